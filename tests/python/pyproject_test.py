"""Builds the loader's wheel from pyproject.toml with pip, as `pip install .` does.

    python3 -m pytest tests/python/pyproject_test.py

The files pip needs (pyproject.toml, VERSION, LICENSE, README.md, the package
share/fieldtools/) are copied to a scratch folder, so that the build leaves nothing
in the sources. The wheel must hold the package's modules as they are in
share/fieldtools/ and nothing else of share/, require numpy and nothing else,
offer xarray, netCDF4 and matplotlib as extras, carry the project's version (the
file VERSION), declare its licence, BSD-3-Clause, with the text of LICENSE, and
declare the xarray engine, which xarray lists once the wheel is installed, and
the command fieldtools, which pip writes with its Python's path in its #! line, so
that it runs with another python3 first on the PATH.
Skipped without pip and setuptools.
"""

import glob
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

from locations import SOURCE  # noqa: E402

if not all(importlib.util.find_spec(module) for module in ("pip", "setuptools")):
    raise unittest.SkipTest("pip or setuptools not found: install python3-pip and python3-setuptools")


def not_python(folder):
    """A PATH whose first python3 is no Python: a command must not need it."""
    bin_folder = os.path.join(folder, "not_python")
    os.makedirs(bin_folder)
    with open(os.path.join(bin_folder, "python3"), "w") as f:
        f.write("#!/bin/sh\necho not this python3 >&2\nexit 97\n")
    os.chmod(os.path.join(bin_folder, "python3"), 0o755)
    return bin_folder + os.pathsep + os.environ.get("PATH", "")


class Wheel(unittest.TestCase):
    def test_wheel_holds_the_loader_and_its_requirements(self):
        with tempfile.TemporaryDirectory(prefix="pyproject_test_") as folder:
            tree = os.path.join(folder, "src")
            package = os.path.join(SOURCE, "share", "fieldtools")
            modules = sorted(n for n in os.listdir(package) if n.endswith(".py"))
            shutil.copytree(os.path.join(SOURCE, "share"), os.path.join(tree, "share"),
                            ignore=shutil.ignore_patterns("__pycache__"))
            for name in ("pyproject.toml", "VERSION", "LICENSE", "README.md"):
                shutil.copy(os.path.join(SOURCE, name), os.path.join(tree, name))
            wheels = os.path.join(folder, "wheels")
            subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-index",
                            "--no-build-isolation", "--quiet", "-w", wheels, tree], check=True)
            (wheel,) = glob.glob(os.path.join(wheels, "fieldtools-*.whl"))
            with zipfile.ZipFile(wheel) as z:
                shipped = sorted(n for n in z.namelist() if ".dist-info/" not in n)
                self.assertEqual(shipped, [f"fieldtools/{m}" for m in modules])
                for m in modules:
                    with open(os.path.join(package, m), "rb") as f:
                        self.assertEqual(z.read(f"fieldtools/{m}"), f.read(), m)
                (metadata,) = [n for n in z.namelist() if n.endswith(".dist-info/METADATA")]
                lines = z.read(metadata).decode().splitlines()
                (license_file,) = [n for n in z.namelist() if n.endswith(".dist-info/LICENSE")]
                with open(os.path.join(SOURCE, "LICENSE"), "rb") as f:
                    self.assertEqual(z.read(license_file), f.read())
                (points,) = [n for n in z.namelist() if n.endswith(".dist-info/entry_points.txt")]
                self.assertEqual(z.read(points).decode().split(), [
                    "[console_scripts]", "fieldtools", "=", "fieldtools.__main__:main",
                    "[xarray.backends]", "fieldtools", "=",
                    "fieldtools.backend:FieldtoolsBackendEntrypoint"])
            # Installed, xarray lists the engine and opens a vort.dat by its name.
            if importlib.util.find_spec("xarray"):
                site = os.path.join(folder, "site")
                subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps", "--no-index",
                                "--quiet", "--target", site, wheel], check=True)
                vort = os.path.join(folder, "vort.dat")
                with open(vort, "wb") as f:
                    f.truncate(8388616)
                listed = subprocess.run(
                    [sys.executable, "-c", "import sys, xarray as xr; "
                     "print(sorted(xr.backends.list_engines())); "
                     "print(dict(xr.open_dataset(sys.argv[1], engine='fieldtools').sizes))", vort],
                    env=dict(os.environ, PYTHONPATH=site), cwd=folder, capture_output=True,
                    text=True, check=True).stdout.splitlines()
                self.assertIn("'fieldtools'", listed[0])
                self.assertEqual(listed[1], "{'time': 1, 'j': 1024, 'i': 1024}")
                command = os.path.join(site, "bin", "fieldtools")
                with open(command) as f:
                    self.assertEqual(f.readline(), f"#!{sys.executable}\n")
                table = subprocess.run(
                    [command, "stats", vort], env=dict(os.environ, PYTHONPATH=site,
                                                       PATH=not_python(folder)),
                    cwd=folder, capture_output=True, text=True)
                self.assertEqual((table.returncode, table.stderr), (0, ""))
                self.assertEqual(table.stdout.splitlines()[-1].split()[:2], ["1", "0"])
            with open(os.path.join(SOURCE, "VERSION")) as f:
                version = f.read().strip()
            self.assertIn(f"Version: {version}", lines)
            self.assertIn("License: BSD-3-Clause", lines)
            requires = sorted(line for line in lines if line.startswith("Requires-Dist:"))
            self.assertEqual(requires, ["Requires-Dist: matplotlib ; extra == 'pictures'",
                                        "Requires-Dist: netCDF4 ; extra == 'xarray'",
                                        "Requires-Dist: numpy",
                                        "Requires-Dist: xarray ; extra == 'xarray'"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
