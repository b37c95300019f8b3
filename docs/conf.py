# The fieldtools site: Markdown pages (MyST), the Python API from the package's
# numpydoc docstrings, one page of executed code with its pictures.
import os
import re
import sys

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.dirname(here)
# The package as the sources hold it, so that autodoc and the executed example need
# no install; its version is the file VERSION's.
sys.path.insert(0, os.path.join(source, "share"))
with open(os.path.join(source, "VERSION")) as f:
    release = version = f.read().strip()

project = "fieldtools"
author = "The fieldtools developers"
copyright = "the fieldtools developers, BSD 3-Clause licence"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "numpydoc",
    "matplotlib.sphinxext.plot_directive",
]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]
myst_heading_anchors = 3
html_theme = "furo"
html_title = f"fieldtools {release}"

# numpydoc: the docstrings' sections as they are, no autosummary tables of members.
numpydoc_show_class_members = False
numpydoc_validation_checks = set()
autodoc_member_order = "bysource"

# The executed example draws with matplotlib's non-interactive backend, PNG only,
# and shows its code beside the picture.
plot_formats = [("png", 100)]
plot_html_show_formats = False
plot_html_show_source_link = False
plot_include_source = True


def _indent(line):
    return len(line) - len(line.lstrip())


def plain_docstring(app, what, name, obj, options, lines):
    """Read the package's docstrings as the plain text they are written in: an
    indented block under a line (a table of names, an example) stays as it is
    laid out, and |x|, 2**-52, avg_*.dat and the like are text, not markup. A
    docstring in numpydoc's sections (a heading underlined with dashes) is written
    for numpydoc and is left as it is."""
    if any(re.fullmatch(r"\s*-{3,}\s*", line) for line in lines):
        return
    out = []
    k = 0
    while k < len(lines):
        line = lines[k]
        following = lines[k + 1] if k + 1 < len(lines) else ""
        if line.strip() and following.strip() and _indent(following) > _indent(line):
            out += [line.rstrip(":") + "::", ""]
            k += 1
            while k < len(lines) and (not lines[k].strip() or _indent(lines[k]) > _indent(line)):
                out.append(lines[k])
                k += 1
            out.append("")
            continue
        for mark in ("\\", "|", "*", "`"):
            line = line.replace(mark, "\\" + mark)
        # A name followed by _ (avg_*.dat) would be a reference to a target.
        line = re.sub(r"(\w)_(?!\w)", r"\1\\_", line)
        out.append(line)
        k += 1
    lines[:] = out


def setup(app):
    # Before numpydoc (priority 500), so that the lines it adds stay as they are.
    app.connect("autodoc-process-docstring", plain_docstring, priority=400)
