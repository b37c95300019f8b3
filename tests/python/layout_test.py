"""Tests of fieldtools.layout: the text of a number, and the facts of the run
files that the gnuplot scripts and avg.nhdr state by hand.

The package and the scripts beside it are those of share/ (locations.py). A
change of a grid fact, a size or a name in one place and not the other fails
here, naming the file and the value it states.
"""

import math
import os
import re
import unittest

from locations import SHARE as MODULE_DIR  # noqa: E402
from fieldtools import layout  # noqa: E402

DBL_MAX = 1.7976931348623157e308


class NumberText(unittest.TestCase):
    # (double, the programs' text of it): std::to_chars's shortest form.
    CASES = [
        (3.0, "3"), (-0.0, "-0"), (0.0, "0"), (0.1, "0.1"), (-2.5, "-2.5"),
        (10000.0, "10000"), (100000.0, "1e+05"), (1200000.0, "1200000"),  # a tie: the plain one
        (0.001, "0.001"), (0.0001, "1e-04"), (1.5e-05, "1.5e-05"), (123456.75, "123456.75"),
        (1e300, "1e+300"), (5e-324, "5e-324"), (DBL_MAX, "1.7976931348623157e+308"),
        (2.0**-1022, "2.2250738585072014e-308"),
        # Whole numbers beyond 2**53 written plainly: the double's own digits.
        (123456789012345678.0, "123456789012345680"),
        (1.2345678901234567e21, "1234567890123456774144"),
        (1e22, "1e+22"), (9007199254740993.0, "9007199254740992"),
        (float("nan"), "NaN"), (-float("nan"), "NaN"),
        (float("inf"), "Infinity"), (-float("inf"), "-Infinity"),
    ]

    def test_the_programs_form_that_reads_back(self):
        for value, text in self.CASES:
            with self.subTest(value=value):
                written = layout.number_text(value)
                self.assertEqual(written, text)
                self.assertRegex(written, layout.NUMBER_PATTERN)
                back = float(written)
                self.assertTrue(back == value and math.copysign(1, back) == math.copysign(1, value)
                                or math.isnan(value) and math.isnan(back), written)


def _read(name):
    with open(os.path.join(MODULE_DIR, name), encoding="utf-8") as f:
        return f.read()


class ShippedFiles(unittest.TestCase):
    """Each fact as a script states it, against fieldtools.layout."""

    G = layout.GRID_POINTS
    SPACING = repr(layout.SPACING)
    ORIGIN = repr(layout.coordinates(1)[0])
    LEVELS = f"{layout.PROFILE_LEVELS[0]}..{layout.PROFILE_LEVELS[1]}"
    LINES = str(layout.PROFILE_LINES)
    # (file, what, a pattern whose group is the value stated, the layout's value);
    # every match of the pattern must state it, and there must be one.
    FACTS = [
        ("profile.gp", "the y spacing", r"^delta = (.*)$", f"2 * pi / {G}"),
        ("profile.gp", "the spacing's label", r"2π/(\d+)", str(G)),
        ("profile.gp", "the spacing in a comment", r"2pi/(\d+)", str(G)),
        ("profile.gp", "the file checked", r'base eq "([^"]+)" && LINES_records',
         layout.PROFILE_FILE),
        ("profile.gp", "the lines of fort.33", r"LINES_records != (\d+)", LINES),
        ("profile.gp", "the lines of fort.33", r"lines of (\d+)", LINES),
        ("profile.gp", "the lines of fort.33", r"the (\d+) of its levels", LINES),
        ("profile.gp", "the levels of fort.33", r"y = (\d+\.\.\d+)", LEVELS),
        ("profile.gp", "the index range", r"set yrange \[0\.5 : ([0-9.]+)\]", f"{G + 0.5}"),
        ("profile.gp", "the coordinate range",
         r"set y2range \[0\.5 \* delta : ([0-9.]+) \* delta\]", f"{G + 0.5}"),
        ("plane.gp", "the spacing", r'step = \(coords eq "physical" \? (.*) : 1\)',
         f"2 * pi / {G}"),
        ("plane.gp", "the spacing's label", r"2pi/(\d+)", str(G)),
        ("series.gp", "the list of snapshots", r'times = "([^"]+)"', layout.TIMES_FILE),
        ("avg.nhdr", "the field's file", r"^data file: (.*)$", layout.RAW_FILE),
        ("avg.nhdr", "the sizes, x first", r"^sizes: (.*)$",
         " ".join(map(str, reversed(layout.RAW_SHAPE)))),
        ("avg.nhdr", "the value type", r"^type: (.*)$",
         {"<f8": "double"}.get(layout.VALUE_TYPE)),
        ("avg.nhdr", "the byte order", r"^endian: (.*)$",
         {"<": "little", ">": "big"}.get(layout.VALUE_TYPE[0])),
        ("avg.nhdr", "the spacing", r"^space directions: (.*)$",
         f"({SPACING},0,0) (0,{SPACING},0) (0,0,{SPACING})"),
        ("avg.nhdr", "the coordinate of index 1", r"^space origin: (.*)$",
         f"({ORIGIN},{ORIGIN},{ORIGIN})"),
        ("avg.nhdr", "the spacing in a comment", r"spacing 2\*pi/\d+ = ([0-9]+\.[0-9]+)", SPACING),
        ("avg.nhdr", "the spacing in a comment", r"2\*pi/(\d+)", str(G)),
    ]

    def test_each_fact_as_the_layout_has_it(self):
        for name, what, pattern, value in self.FACTS:
            with self.subTest(file=name, fact=what):
                stated = re.findall(pattern, _read(name), re.M)
                self.assertTrue(stated, f"share/{name} no longer states {what} ({pattern})")
                for found in stated:
                    self.assertEqual(found, value, f"share/{name} states {what} as {found!r}, "
                                     f"and fieldtools.layout as {value!r}")

    def test_the_names_and_shapes_of_the_planes(self):
        """plane.gp's row length of each name, and its rows of each row length,
        against layout.PLANE_SHAPES; its snapshots' names against the layout's."""
        text = _read("plane.gp")
        per_row_expression = re.search(r"^want_n = \((.*?)\)$", text, re.M | re.S).group(1)
        per_row = {}
        for names, n in re.findall(r'((?:base eq "[^"]+"|snapshot_name\(base\)|[|\s\\])+)\? '
                                   r'(\d+)', per_row_expression):
            for name in re.findall(r'base eq "([^"]+)"', names):
                per_row[name] = int(n)
            if "snapshot_name(base)" in names:
                per_row["snapshot_name"] = int(n)
        rows_expression = re.search(r"^want_rows = \((.*)\)$", text, re.M).group(1)
        rows = {int(n): int(r) for ns, r in re.findall(r"((?:want_n == \d+(?: \|\| )?)+) \? (\d+)",
                                                       rows_expression)
                for n in re.findall(r"\d+", ns)}
        stated = {name: (rows.get(n), n) for name, n in per_row.items()}
        snapshot = stated.pop("snapshot_name", None)
        self.assertEqual(stated, {name: shape for name, shape in layout.PLANE_SHAPES.items()
                                  if name != layout.SNAPSHOT_FILE},
                         "share/plane.gp's shapes of the planes by name, against fieldtools.layout")
        self.assertEqual(snapshot, layout.SNAPSHOT_SHAPE,
                         "share/plane.gp's shape of a snapshot, against fieldtools.layout")
        # snapshot_name(b): vort_a.dat, and vort_a_ then five digits then .dat.
        named = re.search(r'^snapshot_name\(b\) = b eq "([^"]+)" \\\s*\|\| strlen\(b\) == (\d+) '
                          r'&& b\[1:7\] eq "([^"]+)" && b\[13:\] eq "([^"]+)" '
                          r'&& digits\(b\[8:12\]\)', text, re.M)
        self.assertIsNotNone(named, "share/plane.gp no longer names its snapshots as it did")
        single, length, start, end = named.groups()
        self.assertEqual(single, layout.SNAPSHOT_FILE, "share/plane.gp's snapshot file")
        example = start + "01234" + end
        self.assertEqual(len(example), int(length), "share/plane.gp's length of a snapshot's name")
        self.assertRegex(example, layout.SERIES_PLANE_NAME,
                         "share/plane.gp's name of a series' snapshot, against fieldtools.layout")

    def test_the_series_pattern_names_the_snapshots(self):
        pattern = re.search(r'pattern = "([^"]+)"', _read("series.gp")).group(1)
        for number in (1, 12, 99999):
            self.assertRegex(pattern % number, layout.SERIES_PLANE_NAME,
                             f"share/series.gp's pattern {pattern!r}, against fieldtools.layout")


class Module(unittest.TestCase):
    def test_the_sizes_of_the_binary_files(self):
        # As the programs' manuals give them, in bytes.
        self.assertEqual((layout.RECORD_BYTES, layout.BLOCK_BYTES, layout.RAW_BYTES),
                         (8388616, 4194312, 4194304))
        self.assertEqual(len(layout.AVERAGES), 7)
    def test_the_examples_of_the_docstrings_hold(self):
        import doctest

        self.assertEqual(doctest.testmod(layout).failed, 0)


if __name__ == "__main__":
    unittest.main()
