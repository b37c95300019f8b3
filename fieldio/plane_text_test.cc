#include "fieldio/plane_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fieldio/grid.h"
#include "fieldio/io_error.h"
#include "fieldio/text_file.h"
#include "tests/captured_text.h"

namespace fieldio {
namespace {

TEST(FormatE125, ExamplesAndHardValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double v;
    const char* field;
  } cases[] = {
      {1.0, " 0.10000E+01"},
      {-2.5, "-0.25000E+01"},
      {0.0, " 0.00000E+00"},
      {-0.0, "-0.00000E+00"},
      {123456.0, " 0.12346E+06"},
      {0.099999999, " 0.10000E+00"},  // rounds up across a power of ten
      {0.15625, " 0.15625E+00"},      // exactly five digits, nothing to round
      {0.5, " 0.50000E+00"},
      // Exact binary ties, rounded to even, and their neighbours one ulp away.
      {1.03125, " 0.10312E+01"},
      {-1.03125, "-0.10312E+01"},
      {0x1.0800000000001p+0, " 0.10313E+01"},  // 1.03125 + 1 ulp
      {0x1.07fffffffffffp+0, " 0.10312E+01"},  // 1.03125 - 1 ulp
      {1.09375, " 0.10938E+01"},               // tie on an odd digit rounds up
      {0.00390625, " 0.39062E-02"},            // 2^-8 = 0.00390625, tie on an even digit
      {12345.5, " 0.12346E+05"},
      {12344.5, " 0.12344E+05"},
      {0x1.81cbfffffffffp+13, " 0.12345E+05"},  // 12345.5 - 1 ulp
      {1.03135, " 0.10313E+01"},                // decimal tie in the source text, but not in binary
      // Carries into the next power of ten.
      {9.99995, " 0.10000E+02"},  // the nearest double lies just above the tie
      {9.999949999999999, " 0.99999E+01"},
      {99999.5, " 0.10000E+06"},  // exact tie on an odd digit
      {99999.49999999999, " 0.99999E+05"},
      {999995.0, " 0.10000E+07"},
      // Exponents at and beyond two digits.
      {1e99, " 0.10000+100"},
      {1e-99, " 0.10000E-98"},
      {1e-100, " 0.10000E-99"},
      {5e-100, " 0.50000E-99"},
      {9.9999e-101, " 0.99999-100"},
      {9.99999e-101, " 0.10000E-99"},  // carries back into a two-digit exponent
      {1.0e-101, " 0.10000-100"},
      {1.0e100, " 0.10000+101"},
      {-1e200, "-0.10000+201"},
      {9.9999e98, " 0.99999E+99"},
      {9.99994e98, " 0.99999E+99"},
      {9.99999e98, " 0.10000+100"},  // carries into a three-digit exponent
      {9.999996e99, " 0.10000+101"},
      // Extremes and subnormals.
      {std::numeric_limits<double>::max(), " 0.17977+309"},
      {-std::numeric_limits<double>::max(), "-0.17977+309"},
      {std::numeric_limits<double>::min(), " 0.22251-307"},
      {2.225073858507201e-308, " 0.22251-307"},  // the largest subnormal
      {1e-310, " 0.10000-309"},
      {1e-323, " 0.98813-323"},
      {std::numeric_limits<double>::denorm_min(), " 0.49407-323"},
      {-std::numeric_limits<double>::denorm_min(), "-0.49407-323"},
      // The grid spacing and 2*pi, as the offsets of the vertical cuts show them.
      {delta, " 0.98175E-01"},
      {global_params::twopi, " 0.62832E+01"},
      {nan, "         NaN"},
      {-nan, "         NaN"},
      {inf, "    Infinity"},
      {-inf, "   -Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(format_e12_5(c.v), c.field);
    char out[13] = "............";
    format_e12_5_exact(out, c.v);
    EXPECT_EQ(std::string(out, 12), c.field) << "reference conversion";
  }
}

// A magnitude below 1e-100, or from 1e99 up (as rounded to five digits), is written
// with a three-digit exponent and no letter E; the formatter must agree at both bounds.
TEST(FormatE125, ThreeDigitExponentsBeginAtTheirBounds) {
  const double low = 1e-100, high = 1e99;
  auto has_e = [](double v) { return format_e12_5(v).find('E') != std::string::npos; };
  for (const double sign : {1.0, -1.0}) {
    const double lowest = sign * low, highest = sign * high;
    SCOPED_TRACE(lowest);
    EXPECT_TRUE(has_e(lowest)) << format_e12_5(lowest);
    EXPECT_FALSE(has_e(0.9 * lowest)) << format_e12_5(0.9 * lowest);
    EXPECT_TRUE(has_e(0.9 * highest)) << format_e12_5(0.9 * highest);
    EXPECT_FALSE(has_e(highest)) << format_e12_5(highest);
  }
}

// A temporary file written through text_output and read back byte for byte.
class PlaneFile : public ::testing::Test {
 protected:
  // Closes the writer and returns everything it wrote.
  std::string contents() { return file_.contents(); }
  captured_text file_;
  text_output* out_ = &file_.out();
};

constexpr const char* separator = "            \n";  // twelve blanks

// The value line of an integer n with exactly five digits.
std::string five_digit_line(long n) { return "  0." + std::to_string(n) + "E+05\n"; }

// The three row shapes of the programs over fields whose values are their own
// linear positions, chosen where every position has five digits, so that a wrong
// start, stride or count shows in the text.
TEST(PlaneText, LengthOfAPlane) {
  // The lengths of the outputs: 14 bytes a value line, 13 a separator line.
  EXPECT_EQ(plane_text_bytes(64, 128), 115520u);
  EXPECT_EQ(plane_text_bytes(64, 64), 58176u);
  EXPECT_EQ(plane_text_bytes(0, 5), 0u);
}

TEST_F(PlaneFile, RowShapesWriteTheirPositionsInOrder) {
  auto f3 = std::make_unique<field_3d>();
  for (std::size_t p = 0; p < f3->size(); ++p) (*f3)[p] = static_cast<double>(p);
  auto f2 = std::make_unique<field_2d>();
  for (std::size_t p = 0; p < f2->size(); ++p) (*f2)[p] = static_cast<double>(p);

  // Along x at y = 5, z = 3: start 4*128 + 2*8192.
  write_row(*out_, *f3, 16896, 1, 128);
  // Along y at x = 64, z = 3: start 63 + 2*8192.
  write_row(*out_, *f3, 16447, 128, 64);
  // Along i at j = 50: start 49*1024.
  write_row(*out_, *f2, 50176, 1, 1024);
  // Along x again with an offset of 1, added to every value.
  write_row(*out_, *f3, 16896, 1, 128, 1.0);

  std::string want;
  for (long k = 0; k < 128; ++k) want += five_digit_line(16896 + k);
  want += separator;
  for (long k = 0; k < 64; ++k) want += five_digit_line(16447 + 128 * k);
  want += separator;
  for (long k = 0; k < 1024; ++k) want += five_digit_line(50176 + k);
  want += separator;
  for (long k = 0; k < 128; ++k) want += five_digit_line(16897 + k);
  want += separator;

  const std::string got = contents();
  ASSERT_EQ(got.size(), (129 + 65 + 1025 + 129) * 14u - 4);  // separators are one byte shorter
  EXPECT_EQ(got, want);
}

TEST_F(PlaneFile, NegativeZeroKeepsItsSignOnlyWithoutAnOffset) {
  const std::vector<double> row = {-0.0, 0.0, 1.0, -2.5};
  write_row(*out_, row, 0, 1, 4);
  write_row(*out_, row, 0, 1, 4, 0.0);  // -0.0 + 0.0 is +0.0
  write_row(*out_, row, 0, 1, 4, 0.5);
  write_row(*out_, row, 0, 1, 4, -0.0);  // -0.0 + -0.0 stays -0.0
  EXPECT_EQ(contents(),
            " -0.00000E+00\n  0.00000E+00\n  0.10000E+01\n -0.25000E+01\n            \n"
            "  0.00000E+00\n  0.00000E+00\n  0.10000E+01\n -0.25000E+01\n            \n"
            "  0.50000E+00\n  0.50000E+00\n  0.15000E+01\n -0.20000E+01\n            \n"
            " -0.00000E+00\n  0.00000E+00\n  0.10000E+01\n -0.25000E+01\n            \n");
}

// A whole 1024 x 1024 plane is many times the writer's buffer, and its rows do not
// line up with it; every line must still be whole and in place.
TEST_F(PlaneFile, WholePlaneAcrossBufferBoundaries) {
  auto f2 = std::make_unique<field_2d>();
  for (std::size_t p = 0; p < f2->size(); ++p) (*f2)[p] = p % 2 ? -1.0 : 0.5;
  (*f2)[1024 * 1023 + 1023] = 7.0;  // the last value, (1024, 1024)
  for (std::size_t j = 1; j <= 1024; ++j) write_row(*out_, *f2, (j - 1) * 1024, 1, 1024);
  const std::string got = contents();
  ASSERT_EQ(got.size(), 14693376u);
  EXPECT_EQ(plane_text_bytes(1024, 1024), got.size());
  std::istringstream lines(got);
  std::string line;
  for (std::size_t n = 0; std::getline(lines, line); ++n) {
    const std::size_t k = n % 1025;  // position of the line within its row
    const char* want = "  0.50000E+00";
    if (k == 1024) {
      want = "            ";
    } else if (n == 1024 * 1025 - 2) {
      want = "  0.70000E+01";
    } else if (k % 2) {
      want = " -0.10000E+01";
    }
    if (line != want) {
      FAIL() << "line " << n + 1 << ": \"" << line << "\"";
    }
  }
}

// No program writes a row longer than 1024 values, but write_row takes any count:
// a row longer than the writer's buffer holds (text_output::capacity / 14 value
// lines) is written in pieces, and each piece must go on from the value where the
// last one stopped, at its stride.
TEST_F(PlaneFile, RowLongerThanTheBufferIsWrittenInPieces) {
  constexpr std::size_t count = 2 * (text_output::capacity / 14) + 100;  // three pieces
  std::vector<double> field(3 * count);
  // Values 10000 + position: five digits throughout, and distinct.
  for (std::size_t p = 0; p < field.size(); ++p) field[p] = 10000.0 + static_cast<double>(p);
  write_row(*out_, field, 1, 3, count);
  write_row(*out_, field, 2, 3, count, 1.0);  // starts part-way into the buffer

  std::string want;
  for (std::size_t k = 0; k < count; ++k) want += five_digit_line(static_cast<long>(10001 + 3 * k));
  want += separator;
  for (std::size_t k = 0; k < count; ++k) want += five_digit_line(static_cast<long>(10003 + 3 * k));
  want += separator;

  const std::string got = contents();
  ASSERT_EQ(got.size(), want.size());
  std::istringstream got_lines(got), want_lines(want);
  std::string g, w;
  for (std::size_t n = 1; std::getline(want_lines, w) && std::getline(got_lines, g); ++n) {
    if (g != w) FAIL() << "line " << n << ": \"" << g << "\", want \"" << w << "\"";
  }
}

TEST_F(PlaneFile, RowsMustLieInsideTheField) {
  auto f3 = std::make_unique<field_3d>();
  const struct {
    std::size_t start, stride, count;
    bool fits;
  } cases[] = {
      {524288 - 128, 1, 128, true},      // the last row along x, (x, 64, 64)
      {524288 - 127, 1, 128, false},     // one value past the end
      {127 + 63 * 8192, 128, 64, true},  // the last row along y, (128, y, 64)
      {127 + 63 * 8192, 128, 65, false},
      {524287, 1, 1, true},
      {524288, 1, 1, false},
      {0, std::numeric_limits<std::size_t>::max(), 2, false},  // would wrap around
      {0, 0, 3, true},                                         // a stride of zero repeats one value
      {524288, 1, 0, true},  // an empty row is only its separator line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " " << c.stride << " " << c.count);
    if (c.fits) {
      EXPECT_NO_THROW(write_row(*out_, *f3, c.start, c.stride, c.count));
    } else {
      EXPECT_THROW(write_row(*out_, *f3, c.start, c.stride, c.count), std::out_of_range);
    }
  }
  // Only the rows that fit were written, and nothing of the others.
  const std::size_t lines = 129 + 65 + 2 + 4 + 1;
  EXPECT_EQ(contents().size(), lines * 14 - 5);
}

TEST(PlaneText, FailedWriteIsReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  text_output out = text_output::create("/dev/full", nullptr);
  const std::vector<double> row = {1.0, 2.0};
  write_row(out, row, 0, 1, 2);
  try {
    out.close();
    FAIL() << "close of /dev/full succeeded";
  } catch (const io_error& e) {
    EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace fieldio
