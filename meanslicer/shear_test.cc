#include "meanslicer/shear.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fieldio/grid.h"
#include "fieldio/text_file.h"
#include "tests/captured_text.h"

namespace meanslicer {
namespace {

using fieldio::field_3d;

constexpr double delta = 0.09817477042468103;     // 2*pi / 64
constexpr double twodelta = 0.19634954084936207;  // delta + delta
static_assert(twodelta == delta + delta);
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The 0-based position of the 1-based point (x, y, z).
std::size_t pos(std::size_t x, std::size_t y, std::size_t z) {
  return (x - 1) + 128 * (y - 1) + 8192 * (z - 1);
}

// Returns a field whose value at every point is value(x, y, z).
template <typename F>
std::unique_ptr<field_3d> make_field(F value) {
  auto f = std::make_unique<field_3d>();
  for (std::size_t z = 1; z <= 64; ++z)
    for (std::size_t y = 1; y <= 64; ++y)
      for (std::size_t x = 1; x <= 128; ++x) (*f)[pos(x, y, z)] = value(x, y, z);
  return f;
}

// Reads a number as the profile writes it, the non-finite names included.
double parse(const std::string& text) {
  if (text == "NaN") return nan;
  if (text == "Infinity") return inf;
  if (text == "-Infinity") return -inf;
  double v = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), v);
  EXPECT_TRUE(result.ec == std::errc() && result.ptr == text.data() + text.size()) << text;
  return v;
}

// One profile line: coordinate, mean of the field, of dy and of dz.
struct level {
  std::string text;
  std::array<double, 4> numbers;
};

// The profile of a field, written to a temporary file and read back.
struct profile {
  shear_maxima maxima;
  std::vector<level> levels;  // levels[k] is y = k + 2
};

profile run_profile(const field_3d& zr) {
  fieldio::captured_text file;
  profile result;
  result.maxima = shear_profile(zr, file.out());
  std::istringstream in(file.contents());
  std::string line;
  while (std::getline(in, line)) {
    level l{line, {}};
    EXPECT_EQ(line.substr(0, 1), " ") << line;
    std::istringstream items(line);
    for (double& n : l.numbers) {
      std::string item;
      items >> item;
      n = parse(item);
    }
    std::string extra;
    EXPECT_FALSE(items >> extra) << line;
    result.levels.push_back(l);
  }
  return result;
}

TEST(ShearProfile, ZeroFieldGivesZeroMeansAtEveryLevelCoordinate) {
  auto zr = std::make_unique<field_3d>();
  const profile p = run_profile(*zr);
  ASSERT_EQ(p.levels.size(), 62u);
  EXPECT_EQ(p.levels.front().text, " 0.19634954084936207 0 0 0");
  EXPECT_EQ(p.levels.back().text, " 6.1850105367549055 0 0 0");
  for (std::size_t k = 0; k < 62; ++k) {
    SCOPED_TRACE(p.levels[k].text);
    EXPECT_EQ(bits(p.levels[k].numbers[0]), bits(static_cast<double>(k + 2) * delta));
  }
  EXPECT_EQ(bits(p.maxima.maxdy), bits(0.0));
  EXPECT_EQ(bits(p.maxima.maxdz), bits(0.0));
  EXPECT_EQ(bits(mean_abs(*zr)), bits(0.0));
}

// The maxima start at 0, not at the first derivative.
TEST(ShearProfile, FieldFallingInYHasNoPositiveShear) {
  auto zr = make_field([](std::size_t, std::size_t y, std::size_t) { return 64.0 - double(y); });
  const profile p = run_profile(*zr);
  ASSERT_EQ(p.levels.size(), 62u);
  EXPECT_EQ(p.maxima.maxdy, 0.0);
  EXPECT_EQ(p.maxima.maxdz, 0.0);
  for (std::size_t k = 0; k < 62; ++k) {
    SCOPED_TRACE(p.levels[k].text);
    EXPECT_EQ(p.levels[k].numbers[1], 62.0 - double(k));  // the plane mean 64 - y, exactly
    EXPECT_LT(p.levels[k].numbers[2], 0.0);
    EXPECT_EQ(p.levels[k].numbers[3], 0.0);
  }
}

// z is periodic: at z = 1 the lower neighbour is z = 64, at z = 64 the upper one is
// z = 1. The mean of dz shows the wrapped differences, in the order they are summed.
TEST(ShearProfile, ZIsPeriodic) {
  auto zr = make_field([](std::size_t, std::size_t, std::size_t z) { return double(z); });
  double sdz = 0;
  for (int z = 1; z <= 64; ++z) {
    const double dz = z == 1    ? (2.0 - 64.0) / twodelta
                      : z == 64 ? (1.0 - 63.0) / twodelta
                                : 2.0 / twodelta;
    for (int x = 1; x <= 128; ++x) sdz += dz;
  }
  const profile p = run_profile(*zr);
  ASSERT_EQ(p.levels.size(), 62u);
  EXPECT_EQ(bits(p.maxima.maxdz), bits(2.0 / twodelta));
  EXPECT_EQ(p.maxima.maxdy, 0.0);
  for (const level& l : p.levels) {
    SCOPED_TRACE(l.text);
    EXPECT_EQ(l.numbers[1], 32.5);  // (1 + ... + 64) / 64, exactly
    EXPECT_EQ(l.numbers[2], 0.0);
    EXPECT_EQ(bits(l.numbers[3]), bits(sdz * (1.0 / 8192)));
  }

  // A field that is 1 on the plane z = 1 and 0 elsewhere rises only across the wrap,
  // from z = 63 to z = 1 around z = 64.
  auto ring = make_field([](std::size_t, std::size_t, std::size_t z) { return z == 1 ? 1.0 : 0; });
  EXPECT_EQ(bits(run_profile(*ring).maxima.maxdz), bits(1.0 / twodelta));
}

// A NaN never becomes a maximum but flows into the sums; an infinity can be one.
TEST(ShearProfile, NonFiniteValuesFlowIntoSums) {
  // The field rises in y and z (dy and dz are 2 / twodelta away from the wrap). A NaN
  // at (5, 10, 7) is in f at level 10, in dy at levels 9 and 11, in dz at level 10.
  // NaNs at (128, 64, 64) and (128, 63, 63) make dy and dz of the very last point
  // NaN, so that a maximum taken with std::max would end as NaN.
  const auto rising = [](std::size_t, std::size_t y, std::size_t z) { return double(y + z); };
  auto zr = make_field(rising);
  (*zr)[pos(5, 10, 7)] = nan;
  (*zr)[pos(128, 64, 64)] = nan;
  (*zr)[pos(128, 63, 63)] = nan;
  profile p = run_profile(*zr);
  ASSERT_EQ(p.levels.size(), 62u);
  EXPECT_EQ(bits(p.maxima.maxdy), bits(2.0 / twodelta));
  EXPECT_EQ(bits(p.maxima.maxdz), bits(2.0 / twodelta));
  for (std::size_t y = 2; y <= 63; ++y) {
    const auto& n = p.levels[y - 2].numbers;
    SCOPED_TRACE(p.levels[y - 2].text);
    EXPECT_EQ(std::isnan(n[1]), y == 10 || y == 63);
    EXPECT_EQ(std::isnan(n[2]), y == 9 || y == 11 || y == 62 || y == 63);
    EXPECT_EQ(std::isnan(n[3]), y == 10 || y == 63);
  }
  EXPECT_TRUE(std::isnan(mean_abs(*zr)));

  zr = make_field(rising);
  (*zr)[pos(5, 10, 7)] = inf;
  p = run_profile(*zr);
  EXPECT_EQ(p.maxima.maxdy, inf);  // (inf - 15) / twodelta at (5, 9, 7)
  EXPECT_EQ(p.maxima.maxdz, inf);  // at (5, 10, 6)
  EXPECT_EQ(p.levels[9 - 2].numbers[2], inf);
  EXPECT_EQ(p.levels[10 - 2].numbers[1], inf);
  EXPECT_TRUE(std::isnan(p.levels[10 - 2].numbers[3]));  // +inf at z = 6, -inf at z = 8
  EXPECT_EQ(p.levels[11 - 2].numbers[2], -inf);
  EXPECT_EQ(mean_abs(*zr), inf);
}

// Two fields worked out by hand, the same at every level, whose profile comes out
// right to the bit only when the sums run z outer, x inner, one value at a time,
// the derivatives divide by twodelta, z wraps around and the means take 1/8192.
//
// Both rest on one effect of rounding: for A = 2^59 y or more and a = 9.5 y or less,
// A + a and A - a round back to A (a is below half a unit in the last place of A).
// So terms A, a, -A, -a, A, a, -A, -a, ... summed in that order leave -a, and
// summed x outer, or from the end, they leave 0. Two constants recur: X = 2^60 /
// twodelta = 2^60 * 5.092958178940651 (a power of two over twodelta scales its
// rounded reciprocal exactly) and Y = 19 / twodelta = 96.76620539987236 (19 times
// the rounded reciprocal is 96.76620539987238; see the next test).
//
// Alternating planes: f = 2^59 y at x = 1 and 9.5 y at x = 2, minus those on even
// z, 0 elsewhere. The plane sum meets A, a, -A, -a, ... and leaves s = -9.5 y. The y
// differences are +-2^60 and +-19 exactly, so dy takes +-X and +-Y in the same
// pattern and sdy = -Y; the largest dy is X. Neighbours in z have the same sign,
// across the wrap too, so every dz is 0.
//
// Spike at z = 64: f = 2^60 at x = 1 and 19 at x = 2 of the plane z = 64, 0
// elsewhere. s = 2^60 (the 19 is lost) and dy = 0. dz is X and Y at z = 63 and, only
// through the wrap, -X and -Y at z = 1, which comes first: sdz = (-X - Y) + X + Y =
// -X + X + Y = Y. A one-sided difference at either end of z gives X or 0 instead.
TEST(ShearProfile, HandWorkedFieldsCatchOrderDivisionWrapAndFactor) {
  constexpr double big = 0x1p60 * 5.092958178940651;  // X
  constexpr double nineteen = 96.76620539987236;      // Y
  static_assert(big == 0x1p60 / twodelta && nineteen == 19 / twodelta);
  struct means {
    double s, sdy, sdz;  // each already times 1/8192
  };
  const struct {
    const char* what;
    double (*value)(std::size_t x, std::size_t y, std::size_t z);
    means (*at_level)(double y);
    double maxdy, maxdz;
  } cases[] = {
      {"alternating planes",
       [](std::size_t x, std::size_t y, std::size_t z) {
         const double v = x == 1 ? 0x1p59 * double(y) : x == 2 ? 9.5 * double(y) : 0;
         return z % 2 == 1 ? v : -v;
       },
       [](double y) {
         return means{-9.5 * y * 0x1p-13, -nineteen * 0x1p-13, 0};
       },
       big, 0},
      {"spike at z = 64",
       [](std::size_t x, std::size_t, std::size_t z) {
         return z == 64 && x <= 2 ? (x == 1 ? 0x1p60 : 19.0) : 0;
       },
       [](double) {
         return means{0x1p47, 0, nineteen * 0x1p-13};
       },
       0, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const profile p = run_profile(*make_field(c.value));
    ASSERT_EQ(p.levels.size(), 62u);
    for (std::size_t y = 2; y <= 63; ++y) {
      const level& l = p.levels[y - 2];
      SCOPED_TRACE(l.text);
      const means want = c.at_level(double(y));
      EXPECT_EQ(bits(l.numbers[0]), bits(double(y) * delta));
      EXPECT_EQ(bits(l.numbers[1]), bits(want.s));
      EXPECT_EQ(bits(l.numbers[2]), bits(want.sdy));
      EXPECT_EQ(bits(l.numbers[3]), bits(want.sdz));
    }
    EXPECT_EQ(bits(p.maxima.maxdy), bits(c.maxdy));
    EXPECT_EQ(bits(p.maxima.maxdz), bits(c.maxdz));
  }
}

// A case worked out by hand. For the field 9.5 * y every difference across two
// levels is 9.5 * (y + 1) - 9.5 * (y - 1) = 19 exactly (all values are multiples of
// 0.5 well below 2^52), so every dy is 19 / twodelta, with twodelta =
// 2 * 0.09817477042468103 = 0.19634954084936207 (doubling is exact). True
// division rounds once: 19 / 0.19634954084936207 = 96.76620539987236. Multiplying
// by the reciprocal rounds twice, 1 / twodelta = 5.092958178940651 and then
// 19 * 5.092958178940651 = 96.76620539987238, two units in the last place higher;
// so a profile rewritten to multiply by a stored reciprocal fails here.
TEST(ShearProfile, LinearFieldGivesTheHandComputedDerivative) {
  auto zr = make_field([](std::size_t, std::size_t y, std::size_t) { return 9.5 * double(y); });
  const profile p = run_profile(*zr);
  ASSERT_EQ(p.levels.size(), 62u);
  EXPECT_EQ(bits(p.maxima.maxdy), bits(96.76620539987236));
  EXPECT_EQ(p.maxima.maxdz, 0.0);
  // The two ways round differently, so the check above tells them apart.
  const double reciprocal = 1.0 / twodelta;
  EXPECT_EQ(bits(reciprocal), bits(5.092958178940651));
  EXPECT_EQ(bits(19.0 * reciprocal), bits(96.76620539987238));
  EXPECT_NE(bits(19.0 * reciprocal), bits(p.maxima.maxdy));
}

TEST(MeanAbs, HalfNegativeField) {
  auto zr = make_field([](std::size_t x, std::size_t, std::size_t) { return x % 2 ? -1.5 : 0.5; });
  EXPECT_EQ(mean_abs(*zr), 1.0);
}

}  // namespace
}  // namespace meanslicer
