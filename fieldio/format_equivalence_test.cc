// The fast conversion of format_e12_5 against the standard library's correctly
// rounded one, over the values where a shortcut in double arithmetic goes wrong
// first: decimal ties and their neighbours, the edges of each power of ten,
// subnormals and the extremes, plus broad random samples.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>

#include "fieldio/plane_text.h"

namespace fieldio {
namespace {

// Compares both conversions of each value it is given, counting values and
// reporting the first few that differ.
class checker {
 public:
  ~checker() {
    std::cout << "[ values   ] " << checked_ << " compared, " << mismatches_ << " differ\n";
  }

  void check(double v) {
    char fast[12], exact[12];
    format_e12_5_to(fast, v);
    format_e12_5_exact(exact, v);
    ++checked_;
    if (std::memcmp(fast, exact, 12) != 0 && ++mismatches_ <= 20) {
      char hex[40];
      std::snprintf(hex, sizeof hex, "%a", v);
      ADD_FAILURE() << hex << " (" << v << "): fast \"" << std::string(fast, 12) << "\", exact \""
                    << std::string(exact, 12) << "\"";
    }
  }

  // Checks v and its n neighbours on each side, one ulp apart, and -v likewise.
  void check_around(double v, int n) {
    check(v);
    check(-v);
    double up = v, down = v;
    for (int k = 0; k < n; ++k) {
      up = std::nextafter(up, std::numeric_limits<double>::infinity());
      down = std::nextafter(down, -std::numeric_limits<double>::infinity());
      check(up);
      check(down);
      check(-up);
      check(-down);
    }
  }

  std::uint64_t checked() const { return checked_; }

 private:
  std::uint64_t checked_ = 0;
  std::uint64_t mismatches_ = 0;
};

// Returns the double nearest to digits * 10^exponent, read from its decimal text.
double decimal(std::uint64_t digits, int exponent) {
  char text[48];
  const int n = std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(digits),
                              exponent);
  double v = 0;
  std::from_chars(text, text + n, v);
  return v;
}

// Decimal exponents e of the field's mantissa form 0.ddddd x 10^e: the subnormal
// range, both sides of the smallest normal, of two-digit exponents and of 1, and the
// top of the range.
constexpr int sweep_exponents[] = {-322, -319, -315, -310, -307, -306, -100, -99, -98, -15, -1,
                                   0,    1,    5,    16,   23,   99,   100,  101, 300, 308, 309};

// Every five-digit mantissa at each exponent: the value 0.ddddd x 10^e itself, the
// decimal tie 0.ddddd5 x 10^e and three ulps on either side of the tie.
TEST(FormatEquivalence, EveryMantissaAndItsTies) {
  checker c;
  for (int e : sweep_exponents) {
    for (std::uint64_t m = 10000; m <= 99999; ++m) {
      c.check(decimal(m, e - 5));
      const double tie = decimal(10 * m + 5, e - 6);
      if (std::isinf(tie)) continue;
      double up = tie, down = tie;
      c.check(tie);
      for (int k = 0; k < 3; ++k) {
        up = std::nextafter(up, std::numeric_limits<double>::infinity());
        down = std::nextafter(down, 0.0);
        c.check(up);
        c.check(down);
      }
    }
  }
  EXPECT_GT(c.checked(), 10'000'000u);
}

// Each power of ten from the subnormals to the top, with 64 ulps on either side,
// where the exponent changes and rounding may carry into the next one.
TEST(FormatEquivalence, PowersOfTen) {
  checker c;
  for (int k = -323; k <= 308; ++k) c.check_around(decimal(1, k), 64);
  // The largest values that still round down to 0.99999 x 10^e.
  for (int k = -318; k <= 308; ++k) c.check_around(decimal(999995, k - 6), 8);
}

TEST(FormatEquivalence, SubnormalsAndExtremes) {
  checker c;
  const double tiny = std::numeric_limits<double>::denorm_min();
  for (int k = 1; k <= 100000; ++k) c.check(k * tiny);
  c.check_around(std::numeric_limits<double>::min(), 1000);
  c.check_around(std::numeric_limits<double>::max(), 1000);
  std::mt19937_64 random(20261218);
  for (int k = 0; k < 200000; ++k) {
    c.check(std::bit_cast<double>(random() & 0x800f'ffff'ffff'ffffu));  // any subnormal
  }
}

// Random bit patterns cover every binade evenly, NaNs and infinities included.
TEST(FormatEquivalence, RandomBitPatterns) {
  checker c;
  std::mt19937_64 random(12345);
  for (int k = 0; k < 2'000'000; ++k) c.check(std::bit_cast<double>(random()));
}

// Values as a simulation writes them: normally distributed, over many scales.
TEST(FormatEquivalence, GaussianTimesPowersOfTen) {
  checker c;
  std::mt19937_64 random(271828);
  std::normal_distribution<double> gauss;
  for (int k = -300; k <= 300; ++k) {
    const double scale = decimal(1, k);
    for (int n = 0; n < 2000; ++n) c.check(gauss(random) * scale);
  }
}

}  // namespace
}  // namespace fieldio
