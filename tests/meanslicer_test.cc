// End-to-end runs of meanslicer: block selection, raw dump, mid-plane cuts, shear
// profile and statistics, and its failures.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/programs.h"

namespace {

using fixtures::block_bytes;
using fixtures::code_3d;
using fixtures::coordinate;
using fixtures::line_of;
using fixtures::nx;
using fixtures::ny;
using fixtures::nz;
using fixtures::plane_text;
using fixtures::shortest;
using fixtures::zero_line;

const std::string prompts = programs::prompts(programs::named("meanslicer"));

// avgs.dat with eight blocks of the test field; shorter files are its prefixes.
const std::string& eight_blocks() {
  static const std::string bytes = fixtures::avgs_dat(8);
  return bytes;
}

// Returns the expected text of fort.33 for a field whose plane means are all zero.
std::string zero_profile() {
  std::string text;
  for (int y = 2; y <= 63; ++y) text += " " + shortest(coordinate(y)) + " 0 0 0\n";
  return text;
}

TEST(Meanslicer, WritesTheChosenBlock) {
  const struct {
    std::string answer;
    int blocks_in_file;
    int block;
    std::string last_yz_line;  // the value (64, 64, 64), written out by hand
  } cases[] = {
      {"1\n", 7, 1, "  0.64064E+69\n"},      {"7\n", 7, 7, "  0.64832E+69\n"},
      {"  3, 7\n", 7, 3, "  0.64320E+69\n"}, {"\n\t+2/\n", 2, 2, "  0.64192E+69\n"},
      {"8\n", 8, 8, "  0.64960E+69\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("answer \"" + c.answer + "\"");
    harness::run_dir dir;
    dir.write("avgs.dat", eight_blocks().substr(0, c.blocks_in_file * block_bytes));
    dir.write("avg.raw", std::string(5000000, 'x'));  // an older, longer dump
    const harness::result r = harness::run("meanslicer", dir.path(), c.answer);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The dump is the block without its header, and nothing of the older file.
    EXPECT_TRUE(dir.read("avg.raw") == fixtures::field_3d(c.block));

    const int b = c.block;
    const std::string xy = dir.read("avg_xy.dat");
    const std::string xz = dir.read("avg_xz.dat");
    const std::string yz = dir.read("avg_yz.dat");
    EXPECT_EQ(xy.size(), 115520u);
    EXPECT_EQ(xz.size(), 115520u);
    EXPECT_EQ(yz.size(), 58176u);
    EXPECT_EQ(harness::count_lines(xy), 8256u);
    EXPECT_EQ(harness::count_lines(xz), 8256u);
    EXPECT_EQ(harness::count_lines(yz), 4160u);
    EXPECT_TRUE(xy ==
                plane_text(ny, nx, [b](int y, int x) { return line_of(code_3d(b, x, y, 32)); }));
    EXPECT_TRUE(xz ==
                plane_text(nz, nx, [b](int z, int x) { return line_of(code_3d(b, x, 32, z)); }));
    EXPECT_TRUE(yz ==
                plane_text(nz, ny, [b](int z, int y) { return line_of(code_3d(b, 64, y, z)); }));
    EXPECT_EQ(yz.substr(yz.size() - 27, 14), c.last_yz_line);

    EXPECT_EQ(harness::count_lines(dir.read("fort.33")), 62u);
    EXPECT_EQ(r.out.rfind(prompts + " max shear: ", 0), 0u) << r.out;
  }
}

TEST(Meanslicer, BlockZeroOrLessReadsNothing) {
  const struct {
    std::string answer;
    std::string avgs;
  } cases[] = {
      {"0\n", ""},
      {"-3\n", ""},
      {"-2147483648", ""},  // the end of input ends the answer
      {"0\n", "abc"},       // not even one value, and never read
  };
  const std::string zero_xz = plane_text(nz, nx, [](int, int) { return zero_line; });
  const std::string zero_yz = plane_text(nz, ny, [](int, int) { return zero_line; });
  for (const auto& c : cases) {
    SCOPED_TRACE("answer \"" + c.answer + "\", avgs.dat of " + std::to_string(c.avgs.size()) +
                 " bytes");
    harness::run_dir dir;
    dir.write("avgs.dat", c.avgs);
    const harness::result r = harness::run("meanslicer", dir.path(), c.answer);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, prompts + " max shear: 0 0\n mean: 0\n");
    EXPECT_TRUE(dir.read("avg.raw") == std::string(fixtures::field_3d_bytes, '\0'));
    EXPECT_TRUE(dir.read("avg_xy.dat") == zero_xz);
    EXPECT_TRUE(dir.read("avg_xz.dat") == zero_xz);
    EXPECT_TRUE(dir.read("avg_yz.dat") == zero_yz);

    const std::string fort33 = dir.read("fort.33");
    EXPECT_EQ(fort33, zero_profile());
    EXPECT_EQ(fort33.substr(0, fort33.find('\n')), " 0.19634954084936207 0 0 0");
    EXPECT_EQ(fort33.substr(fort33.rfind('\n', fort33.size() - 2) + 1),
              " 6.1850105367549055 0 0 0\n");
  }
}

// Runs meanslicer on a one-block avgs.dat holding field and returns the result.
harness::result run_on_field(const harness::run_dir& dir, const std::string& field) {
  std::string avgs;
  harness::append_le(avgs, 0.0);
  dir.write("avgs.dat", avgs + field);
  return harness::run("meanslicer", dir.path(), "1\n");
}

// The field z - y falls in y and rises in z: every y derivative is -2/twodelta, so
// the largest stays 0; the z derivative is 2/twodelta except where z wraps round.
TEST(Meanslicer, ShearOfAFieldFallingInYAndRisingInZ) {
  harness::run_dir dir;
  const harness::result r =
      run_on_field(dir, fixtures::field_3d_of([](int, int y, int z) { return z - y; }));
  ASSERT_EQ(r.status, 0) << r.err;
  const double twodelta = 2 * fixtures::delta;
  // The mean of |z - y| over the grid is 87360 / 4096, exactly 21.328125.
  EXPECT_EQ(r.out, prompts + " max shear: 0 " + shortest(2 / twodelta) + "\n mean: 21.328125\n");

  const std::string fort33 = dir.read("fort.33");
  ASSERT_EQ(harness::count_lines(fort33), 62u);
  std::size_t at = 0;
  for (int y = 2; y <= 63; ++y) {
    SCOPED_TRACE("level " + std::to_string(y));
    const std::string line = fort33.substr(at, fort33.find('\n', at) - at);
    at += line.size() + 1;
    // The coordinate and the plane mean are exact; the derivative means are sums
    // of 8192 rounded terms.
    const std::string head = " " + shortest(coordinate(y)) + " " + shortest(32.5 - y) + " ";
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    char* end = nullptr;
    const double mean_dy = std::strtod(line.c_str() + head.size(), &end);
    ASSERT_EQ(*end, ' ') << line;
    const double mean_dz = std::strtod(end + 1, &end);
    EXPECT_EQ(*end, '\0') << line;
    EXPECT_NEAR(mean_dy, -2 / twodelta, 1e-9);
    EXPECT_NEAR(mean_dz, 0, 1e-9);
  }
}

// A value that is not finite, in an otherwise zero field, flows into the sums of
// its own and its neighbours' levels; a NaN derivative never becomes a maximum,
// not even as the very last one computed, at (128, 63, 64).
TEST(Meanslicer, NonFiniteValuesFlowIntoTheStatistics) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double value;
    std::vector<std::array<int, 3>> points;  // where the value lies
    std::string out;
    std::map<int, std::string> levels;  // profile lines other than "0 0 0"
  } cases[] = {
      {inf,
       {{5, 10, 20}},
       " max shear: Infinity Infinity\n mean: Infinity\n",
       {{9, "0 Infinity 0"}, {10, "Infinity 0 NaN"}, {11, "0 -Infinity 0"}}},
      {nan,
       {{5, 10, 20}},
       " max shear: 0 0\n mean: NaN\n",
       {{9, "0 NaN 0"}, {10, "NaN 0 NaN"}, {11, "0 NaN 0"}}},
      {nan,
       {{128, 64, 64}, {128, 63, 1}},
       " max shear: 0 0\n mean: NaN\n",
       {{62, "0 NaN 0"}, {63, "NaN NaN NaN"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shortest(c.value) + " at " + std::to_string(c.points.size()) + " points");
    harness::run_dir dir;
    const harness::result r = run_on_field(dir, fixtures::field_3d_of([&c](int x, int y, int z) {
                                             for (const auto& p : c.points)
                                               if (p == std::array{x, y, z}) return c.value;
                                             return 0.0;
                                           }));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, prompts + c.out);
    std::string expected;
    for (int y = 2; y <= 63; ++y) {
      auto it = c.levels.find(y);
      expected += " " + shortest(coordinate(y)) + " " +
                  (it == c.levels.end() ? "0 0 0" : it->second) + "\n";
    }
    EXPECT_EQ(dir.read("fort.33"), expected);
  }
}

TEST(Meanslicer, AvgsDatEndingEarlyIsFatal) {
  const struct {
    std::string answer;
    std::size_t avgs_size;
    std::string err;  // the message after "meanslicer: read avgs.dat: "
  } cases[] = {
      {"1\n", 0,
       "unexpected end of file at byte 0 (needed 8): avgs.dat holds 0 blocks and block 1 was "
       "asked for"},
      // A header and no field.
      {"1\n", 8,
       "unexpected end of file at byte 8 (needed 4194312): avgs.dat holds 0 blocks and block 1 "
       "was asked for"},
      // The field one value short.
      {"1\n", block_bytes - 8,
       "unexpected end of file at byte 4194304 (needed 4194312): avgs.dat holds 0 blocks and "
       "block 1 was asked for"},
      // Two blocks and one byte.
      {"3\n", 2 * block_bytes + 1,
       "unexpected end of file at byte 8388625 (needed 8388632): avgs.dat holds 2 blocks and "
       "block 3 was asked for"},
      // Seven blocks, read in full before the failure.
      {"8\n", 7 * block_bytes,
       "unexpected end of file at byte 29360184 (needed 29360192): avgs.dat holds 7 blocks and "
       "block 8 was asked for"},
      {"2\n", block_bytes + 100,
       "unexpected end of file at byte 4194412 (needed 8388624): avgs.dat holds 1 block and "
       "block 2 was asked for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("answer \"" + c.answer + "\", avgs.dat of " + std::to_string(c.avgs_size) +
                 " bytes");
    harness::run_dir dir;
    dir.write("avgs.dat", eight_blocks().substr(0, c.avgs_size));
    dir.write("avg.raw", "older content");
    const harness::result r = harness::run("meanslicer", dir.path(), c.answer);
    EXPECT_EQ(r.err, "meanslicer: read avgs.dat: " + c.err + "\n");
    fixtures::expect_failure(r, "meanslicer: read avgs.dat: ");
    EXPECT_EQ(r.out, prompts);
    // The outputs were opened, and emptied, before the read; nothing was written.
    for (const char* name : {"avg.raw", "avg_xy.dat", "avg_xz.dat", "avg_yz.dat"})
      EXPECT_EQ(dir.read(name), "") << name;
    EXPECT_FALSE(dir.exists("fort.33"));
  }
}

TEST(Meanslicer, MissingAvgsDatFailsAtOpen) {
  for (const char* answer : {"1\n", "0\n"}) {
    SCOPED_TRACE(answer);
    harness::run_dir dir;
    const harness::result r = harness::run("meanslicer", dir.path(), answer);
    fixtures::expect_failure(r, "meanslicer: open avgs.dat: No such file or directory\n");
    EXPECT_EQ(r.out, prompts);
    EXPECT_FALSE(dir.exists("avgs.dat"));
    EXPECT_FALSE(dir.exists("avg.raw"));
  }
}

TEST(Meanslicer, UnreadableAnswerIsFatal) {
  for (const char* answer : {"", "\n \n\t\n", "x\n", "3x\n", "1.5\n", "2147483648\n",
                             "-2147483649\n", "99999999999999999999\n", "+\n", ",\n", "/ 3\n"}) {
    SCOPED_TRACE(std::string("answer \"") + answer + "\"");
    harness::run_dir dir;
    dir.write("avgs.dat", "");
    const harness::result r = harness::run("meanslicer", dir.path(), answer);
    fixtures::expect_failure(r, "meanslicer: read answer from standard input: ");
    EXPECT_EQ(r.out, prompts);
    EXPECT_FALSE(dir.exists("avg.raw"));
  }
}

}  // namespace
