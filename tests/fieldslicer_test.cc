// End-to-end runs of fieldslicer: the cuts in both modes, the density background,
// file-name answers and failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/programs.h"

namespace {

using fixtures::code_3d;
using fixtures::line_of;
using fixtures::nx;
using fixtures::ny;
using fixtures::nz;
using fixtures::plane_text;
using fixtures::zero_line;

const std::string prompts = programs::prompts(programs::named("fieldslicer"));
const std::string negative_zero_line = " -0.00000E+00\n";

// Returns the value line of the z coordinate n*delta, rounded to five digits by
// plain scaling, which is exact enough for these values (none lies near a tie).
std::string coordinate_line(int n) {
  const double v = fixtures::coordinate(n);
  int e = -1;  // the exponent with 10^(e-1) <= v < 10^e
  while (v >= std::pow(10.0, e)) ++e;
  const double scaled = v * std::pow(10.0, 5 - e);
  EXPECT_GT(std::fabs(scaled - std::floor(scaled) - 0.5), 1e-6);
  return line_of({false, static_cast<std::uint32_t>(std::lround(scaled)), e - 5});
}

TEST(Fieldslicer, CutsTheIndexFieldInBothModes) {
  const struct {
    std::string mode;
    bool density;
    std::size_t surplus;  // bytes after the field, never read
    std::string err;
  } cases[] = {
      {"1", true, 0, ""},
      {"2", false, 0, ""},
      {"0", false, 0, ""},
      {"7", false, 0, ""},
      {"1", true, 4100,
       "fieldslicer: note: field.bin has 4198404 bytes, one field and 4100 bytes more; only its "
       "first 4194304 bytes were read\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + c.mode + ", surplus " + std::to_string(c.surplus));
    harness::run_dir dir;
    dir.write("field.bin", fixtures::field_3d(1) + std::string(c.surplus, '\xff'));
    const harness::result r =
        harness::run("fieldslicer", dir.path(), "field.bin\n" + c.mode + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, prompts);

    // The vertical cuts lie on y = 32 and x = 64 in density mode, on y = 16 and
    // x = 32 otherwise. Every test value is at least 10010, so adding a coordinate
    // of at most 2*pi leaves its five digits unchanged.
    const int y_cut = c.density ? 32 : 16;
    const int x_cut = c.density ? 64 : 32;
    const std::string xy = dir.read("rho_xy.dat");
    const std::string xz = dir.read("rho_xz.dat");
    const std::string yz = dir.read("rho_yz.dat");
    EXPECT_EQ(harness::count_lines(xy), 8256u);
    EXPECT_EQ(harness::count_lines(xz), 8256u);
    EXPECT_EQ(harness::count_lines(yz), 4160u);
    EXPECT_TRUE(xy ==
                plane_text(ny, nx, [](int y, int x) { return line_of(code_3d(1, x, y, 32)); }));
    EXPECT_TRUE(xz == plane_text(nz, nx, [y_cut](int z, int x) {
                  return line_of(code_3d(1, x, y_cut, z));
                }));
    EXPECT_TRUE(yz == plane_text(nz, ny, [x_cut](int z, int y) {
                  return line_of(code_3d(1, x_cut, y, z));
                }));
  }
}

// A file longer than one field, such as avgs.dat typed in by mistake, whose header
// value shifts every cut by one value, is read as before, but a note on standard
// error says how long it is and how that compares with one field. A file of exactly
// one field, and a pipe, which has no length, get no note.
TEST(Fieldslicer, NotesAFileLongerThanOneField) {
  const std::size_t field = fixtures::field_3d_bytes, block = fixtures::block_bytes;
  const std::string not_one =
      ", not of one field (4194304 bytes); only its first 4194304 bytes "
      "were read\n";
  const struct {
    std::size_t size;
    std::string note;  // after "fieldslicer: note: f.bin has SIZE bytes, "
  } cases[] = {
      {7 * block, "the size of 7 headed blocks of a field" + not_one},
      {block, "the size of one headed block of a field" + not_one},
      {2 * field, "the size of 2 fields" + not_one},
      {field + 1, "one field and 1 byte more; only its first 4194304 bytes were read\n"},
      // Past two whole fields, but not a whole number of them: told from one field.
      {2 * field + 5, "one field and 4194309 bytes more; only its first 4194304 bytes were read\n"},
      {field, ""},
  };
  const std::string first = fixtures::field_3d(1);
  const std::string xy =
      plane_text(ny, nx, [](int y, int x) { return line_of(code_3d(1, x, y, 32)); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    harness::run_dir dir;
    dir.write("f.bin", first + std::string(c.size - field, '\x7f'));
    const harness::result r = harness::run("fieldslicer", dir.path(), "f.bin\n2\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.note.empty() ? ""
                                    : "fieldslicer: note: f.bin has " + std::to_string(c.size) +
                                          " bytes, " + c.note);
    EXPECT_TRUE(dir.read("rho_xy.dat") == xy);
  }
  // The same bytes as the first case, through a pipe, which loses its reader.
  signal(SIGPIPE, SIG_IGN);
  harness::run_dir dir;
  ASSERT_EQ(mkfifo((dir / "f.bin").c_str(), 0600), 0);
  std::thread writer([&dir, &first] {
    std::ofstream pipe(dir / "f.bin", std::ios::binary);
    pipe << first << std::string(7 * block - field, '\x7f');
  });
  const harness::result r = harness::run("fieldslicer", dir.path(), "f.bin\n2\n");
  writer.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(dir.read("rho_xy.dat") == xy);
}

// In density mode row n of the vertical cuts gets n*delta added; the horizontal
// cut never does, and a value written without an offset keeps its sign even when
// it is zero.
TEST(Fieldslicer, DensityBackgroundAndSignedZero) {
  EXPECT_EQ(coordinate_line(1), "  0.98175E-01\n");
  EXPECT_EQ(coordinate_line(32), "  0.31416E+01\n");
  EXPECT_EQ(coordinate_line(64), "  0.62832E+01\n");
  using line_fn = std::function<std::string(int n)>;
  const line_fn zero = [](int) { return zero_line; };
  const line_fn negative_zero = [](int) { return negative_zero_line; };
  const struct {
    std::string name;
    std::string field;
    std::string mode;
    line_fn xy_row;        // the value line of every value of row n of rho_xy.dat
    line_fn vertical_row;  // the same for rho_xz.dat and rho_yz.dat
  } cases[] = {
      {"zero field", fixtures::uniform_3d(0.0), "1", zero, coordinate_line},
      {"field minus its background",
       fixtures::field_3d_of([](int, int, int z) { return -fixtures::coordinate(z); }), "1",
       [](int) { return std::string(" -0.31416E+01\n"); }, zero},
      {"negative zero, density", fixtures::uniform_3d(-0.0), "1", negative_zero, coordinate_line},
      {"negative zero, other", fixtures::uniform_3d(-0.0), "2", negative_zero, negative_zero},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::run_dir dir;
    dir.write("f.bin", c.field);
    const harness::result r = harness::run("fieldslicer", dir.path(), "f.bin\n" + c.mode + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = [](int count, const line_fn& row) {
      return plane_text(nz, count, [&row](int n, int) { return row(n); });
    };
    EXPECT_TRUE(dir.read("rho_xy.dat") == rows(nx, c.xy_row));
    EXPECT_TRUE(dir.read("rho_xz.dat") == rows(nx, c.vertical_row));
    EXPECT_TRUE(dir.read("rho_yz.dat") == rows(ny, c.vertical_row));
  }
}

TEST(Fieldslicer, FileNameAnswers) {
  const std::string long_name = "d/" + std::string(254, 'n');  // 256 characters
  const struct {
    std::string answer;
    std::string file;  // the file the answer names
  } cases[] = {
      {"'my run/rho.dat'\n", "my run/rho.dat"},
      {"data/run1.bin\n", "data"},  // cut at the slash
      {"'it''s.bin'\n", "it's.bin"},
      {"'tab.bin\t'\n", "tab.bin\t"},  // only blanks are cut from the end of a name
      {"\"it's.bin\"\n", "it's.bin"},
      {"\"a \"\"b\"\" c.bin\"\n", "a \"b\" c.bin"},
      {"  'padded   ' rest, of the line\n", "padded"},
      {"\n\t\nplain.bin, other.bin\n", "plain.bin"},
      {"'" + long_name + "'\n", long_name},
      // A name padded with blanks past 256 characters, as fixed-width scripts write it.
      {"'rho.bin" + std::string(300, ' ') + "'\n", "rho.bin"},
  };
  const std::string field = fixtures::uniform_3d(2.5);
  const std::string expected = plane_text(nz, nx, [](int, int) { return "  0.25000E+01\n"; });
  for (const auto& c : cases) {
    SCOPED_TRACE("answer " + c.answer);
    harness::run_dir dir;
    std::filesystem::create_directories((dir / c.file).parent_path());
    dir.write(c.file, field);
    const harness::result r = harness::run("fieldslicer", dir.path(), c.answer + "2\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // a name cut short that opens a good file is no failure
    EXPECT_EQ(r.out, prompts);
    EXPECT_TRUE(dir.read("rho_xy.dat") == expected);
  }
}

TEST(Fieldslicer, FailuresNameTheirFile) {
  const std::string answer_error = "fieldslicer: read answer from standard input: ";
  const std::string field = fixtures::uniform_3d(1.0);
  const struct {
    std::string input;
    std::vector<std::pair<std::string, std::string>> files;
    std::string err;  // the start of the message
    std::string out;
    bool opened;  // whether the outputs were created before the failure
  } cases[] = {
      {"nosuch.bin\n2\n",
       {},
       "fieldslicer: open nosuch.bin: No such file or directory\n",
       prompts,
       false},
      // A name cut at a blank or a slash: the message shows what was left out.
      {"data/run1.bin\n2\n",
       {},
       "fieldslicer: open data: No such file or directory (the answer went on with "
       "\"/run1.bin\"; a name with blanks, commas or slashes is typed in apostrophes: "
       "'data/run1.bin')\n",
       prompts,
       false},
      {"my run/rho.dat  \n2\n",
       {{"run", field}},
       "fieldslicer: open my: No such file or directory (the answer went on with \" "
       "run/rho.dat\"; a name with blanks, commas or slashes is typed in apostrophes: 'my "
       "run/rho.dat')\n",
       prompts,
       false},
      {"../runs/run1/rho.dat\n2\n",
       {},
       "fieldslicer: open ..: Is a directory (the answer went on with \"/runs/run1/rho.dat\"; "
       "a name with blanks, commas or slashes is typed in apostrophes: '../runs/run1/rho.dat')\n",
       prompts,
       false},
      {"short.bin, 2\n2\n",
       {{"short.bin", field.substr(0, 800)}},
       "fieldslicer: read short.bin: unexpected end of file at byte 800 (needed 4194304): a 3D "
       "field file holds 4194304 bytes (128 x 64 x 64 doubles); this one has 800 (the "
       "answer went on with \", 2\"; a name with blanks, commas or slashes is typed in "
       "apostrophes: 'short.bin, 2')\n",
       prompts,
       true},
      {"/data/rho.dat\n2\n",
       {},
       "fieldslicer: read answer from standard input: no value given: an answer cannot begin "
       "with a slash (a name with blanks, commas or slashes is typed in apostrophes: "
       "'/data/rho.dat')\n",
       " Which file?\n",
       false},
      {"short.bin\n2\n",
       {{"short.bin", field.substr(0, field.size() - 1)}},
       "fieldslicer: read short.bin: unexpected end of file at byte 4194303 (needed 4194304): a "
       "3D field file holds 4194304 bytes (128 x 64 x 64 doubles); this one has 4194303\n",
       prompts,
       true},
      {"empty.bin\n1\n",
       {{"empty.bin", ""}},
       "fieldslicer: read empty.bin: unexpected end of file at byte 0 (needed 4194304): a 3D "
       "field file holds 4194304 bytes (128 x 64 x 64 doubles); this one has 0\n",
       prompts,
       true},
      {"", {}, answer_error, " Which file?\n", false},
      {"'unclosed.bin\n2\n", {{"unclosed.bin", field}}, answer_error, " Which file?\n", false},
      {"'" + std::string(257, 'n') + "'\n2\n", {}, answer_error, " Which file?\n", false},
      {"f.bin\n", {{"f.bin", field}}, answer_error, prompts, false},
      {"f.bin\nyes\n", {{"f.bin", field}}, answer_error, prompts, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input " + c.input.substr(0, 40));
    harness::run_dir dir;
    for (const auto& [name, bytes] : c.files) dir.write(name, bytes);
    const harness::result r = harness::run("fieldslicer", dir.path(), c.input);
    fixtures::expect_failure(r, c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(dir.exists("nosuch.bin"));
    EXPECT_FALSE(dir.exists("data"));
    for (const char* name : {"rho_xy.dat", "rho_yz.dat", "rho_xz.dat"}) {
      EXPECT_EQ(dir.exists(name), c.opened) << name;
      if (c.opened) {
        EXPECT_EQ(dir.read(name), "") << name;
      }
    }
  }
}

}  // namespace
