// The compile-time table of the fast formatter against the standard library's
// correctly rounded parser, entry by entry and bit for bit.
#include "fieldio/plane_text_scales.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/exponent_text.h"

namespace fieldio::plane_text_scales {
namespace {

// fl(10^j) as std::from_chars reads "1e<j>".
double parsed_power(int j) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "1e%d", j);
  double p = 0;
  const auto result = std::from_chars(text, text + n, p);
  EXPECT_EQ(result.ptr, text + n) << text;
  return p;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

using fixtures::exponent_text;

// The four characters of a packed exponent part, low byte first.
std::string unpacked(std::uint32_t w) {
  std::string s;
  for (int k = 0; k < 4; ++k) s += static_cast<char>(w >> (8 * k) & 0xff);
  return s;
}

TEST(PlaneTextScales, EveryPowerIsCorrectlyRounded) {
  for (int j = power_min; j <= power_max; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(bits(power_of_ten(j)), bits(parsed_power(j)));
  }
}

TEST(PlaneTextScales, EveryEntryHoldsItsPowersAndExponents) {
  ASSERT_EQ(scale_table.size(), static_cast<std::size_t>(k_max - k_min + 1));
  for (int k = k_min; k <= k_max; ++k) {
    SCOPED_TRACE(k);
    const scale_entry& e = scale_table[static_cast<std::size_t>(k - k_min)];
    EXPECT_EQ(e.threshold, bits(parsed_power(k + 1)));
    EXPECT_EQ(bits(e.scale[0]), bits(parsed_power(4 - k) * 0x1p32));
    EXPECT_EQ(bits(e.scale[1]), bits(parsed_power(3 - k) * 0x1p32));
    EXPECT_EQ(unpacked(e.exponent[0]), exponent_text(k + 1));
    EXPECT_EQ(unpacked(e.exponent[1]), exponent_text(k + 2));
  }
}

// The cases of the rounding that no power of ten reaches: exact ties, a tie broken
// by the sticky bit alone, and a carry into the next binary exponent.
TEST(PlaneTextScales, RoundingTiesAndCarries) {
  const struct {
    std::uint64_t x;
    bool inexact;
    double want;
  } cases[] = {
      {(1ull << 53) + 1, false, 0x1p53},                     // tie, down to even
      {(1ull << 53) + 3, false, 0x1p53 + 4},                 // tie, up to even
      {(1ull << 63) + (1ull << 10), false, 0x1p63},          // tie, down to even
      {(1ull << 63) + (1ull << 10), true, 0x1p63 + 0x1p11},  // the fraction breaks the tie
      {(1ull << 63) + (1ull << 10) - 1, true, 0x1p63},       // just below the tie
      {~0ull, false, 0x1p64},                                // carries into 2^64
      {12345, false, 12345.0},                               // fewer than 53 bits, exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << (c.inexact ? " inexact" : ""));
    const big x{{static_cast<std::uint32_t>(c.x), static_cast<std::uint32_t>(c.x >> 32)}, 2};
    EXPECT_EQ(bits(round_to_double(x, 0, c.inexact)), bits(c.want));
    // The same integer moved up by a whole number of limbs and scaled back.
    big y{{}, 22};
    y.limb[20] = x.limb[0];
    y.limb[21] = x.limb[1];
    EXPECT_EQ(bits(round_to_double(y, -640, c.inexact)), bits(c.want));
  }
}

}  // namespace
}  // namespace fieldio::plane_text_scales
