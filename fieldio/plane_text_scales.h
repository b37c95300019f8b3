// The table of scales of the fast formatter in plane_text.cc, built at compile
// time. Internal to fieldio: only plane_text.cc and its tests include it.
//
// The table holds correctly rounded powers of ten. They are computed here by exact
// integer arithmetic, written by hand, because the standard library's correctly
// rounded parser (std::from_chars) cannot run at compile time in C++20, and a table
// filled when the program starts is still all zero when the static initialiser of
// another file formats a value. As a constant the table is valid from the first
// instruction of the program; a unit test compares every entry with std::from_chars.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace fieldio::plane_text_scales {

// An unsigned integer of 35 limbs of 32 bits, lowest limb first, and the number of
// limbs in use (the limbs above them are zero). Its 1120 bits hold 10^308 (1024
// bits) and hold 2^1119 / 10^304 to 109 significant bits. The loops run over the
// limbs in use alone, and the limbs are a plain array, to keep the evaluation at
// compile time short.
constexpr int limb_count = 35;
struct big {
  std::uint32_t limb[limb_count];
  int used;
};

constexpr void multiply_by_10(big& x) {
  std::uint64_t carry = 0;
  for (int i = 0; i < x.used; ++i) {
    const std::uint64_t p = std::uint64_t{x.limb[i]} * 10 + carry;
    x.limb[i] = static_cast<std::uint32_t>(p);
    carry = p >> 32;
  }
  if (carry != 0) {
    if (x.used == limb_count) throw std::logic_error("multiply_by_10: overflow");
    x.limb[x.used++] = static_cast<std::uint32_t>(carry);
  }
}

// Divides x by 10, rounding down, and returns the remainder.
constexpr std::uint32_t divide_by_10(big& x) {
  std::uint64_t remainder = 0;
  for (int i = x.used - 1; i >= 0; --i) {
    const std::uint64_t d = remainder << 32 | x.limb[i];
    x.limb[i] = static_cast<std::uint32_t>(d / 10);
    remainder = d % 10;
  }
  if (x.used > 0 && x.limb[x.used - 1] == 0) --x.used;
  return static_cast<std::uint32_t>(remainder);
}

// Returns (x + f) * 2^scale rounded to the nearest double, ties to even, for x > 0
// and a fraction 0 <= f < 1 that is nonzero exactly when inexact. The result must be
// a normal double.
constexpr double round_to_double(const big& x, int scale, bool inexact) {
  int top = x.used - 1;
  while (top >= 0 && x.limb[top] == 0) --top;
  if (top < 0) throw std::logic_error("round_to_double: zero");
  const int high = 32 * top + 31 - std::countl_zero(x.limb[top]);
  // f acts only as a sticky bit below the 64 bits kept, so x must have that many.
  if (inexact && high < 63) throw std::logic_error("round_to_double: too few bits");
  // The 64 bits high-63 .. high of x (zeros below bit 0), and whether any bit of
  // x + f below them is set.
  const int low = high - 63;
  std::uint64_t window = 0;
  bool below = inexact;
  for (int i = top; i >= 0; --i) {
    const std::uint32_t limb = x.limb[i];
    const int at = 32 * i - low;    // where bit 0 of the limb lands in the window
    if (at <= -32 && below) break;  // the lower limbs can change nothing
    if (at >= 0) {
      window |= std::uint64_t{limb} << at;
    } else if (at > -32) {
      window |= limb >> -at;
      below = below || static_cast<std::uint32_t>(limb << (32 + at)) != 0;
    } else {
      below = below || limb != 0;
    }
  }
  // 53 bits of mantissa, then the round bit 0x400 and ten more.
  std::uint64_t mantissa = window >> 11;
  const std::uint64_t rest = window & 0x7ff;
  if (rest > 0x400 || (rest == 0x400 && (below || (mantissa & 1) != 0))) ++mantissa;
  int exponent = low + 11 + scale;  // the value is mantissa * 2^exponent
  if (mantissa == std::uint64_t{1} << 53) {
    mantissa >>= 1;
    ++exponent;
  }
  const int biased = exponent + 52 + 1023;
  if (biased < 1 || biased > 2046) throw std::logic_error("round_to_double: not a normal double");
  return std::bit_cast<double>(static_cast<std::uint64_t>(biased) << 52 |
                               (mantissa & ((std::uint64_t{1} << 52) - 1)));
}

// fl(10^j) for j in [power_min, power_max], the powers the table below uses: 10^j
// itself for j >= 0, and floor(2^1119 / 10^|j|) with a sticky bit for its remainder
// for j < 0, each rounded once.
constexpr int power_min = -304, power_max = 308;
constexpr std::array<double, power_max - power_min + 1> make_powers_of_ten() {
  std::array<double, power_max - power_min + 1> p{};
  big x{{1}, 1};
  for (int j = 0; j <= power_max; ++j) {
    p[static_cast<std::size_t>(j - power_min)] = round_to_double(x, 0, false);
    multiply_by_10(x);
  }
  big r{{}, limb_count};
  r.limb[limb_count - 1] = 0x80000000u;  // 2^1119
  bool inexact = false;
  for (int j = -1; j >= power_min; --j) {
    inexact = divide_by_10(r) != 0 || inexact;
    p[static_cast<std::size_t>(j - power_min)] = round_to_double(r, -1119, inexact);
  }
  return p;
}
inline constexpr std::array<double, power_max - power_min + 1> powers_of_ten = make_powers_of_ten();

constexpr double power_of_ten(int j) {
  return powers_of_ten[static_cast<std::size_t>(j - power_min)];
}

// A few spot checks against the compiler's own correctly rounded reading of the
// literals; the unit test checks every power.
static_assert(power_of_ten(0) == 1.0 && power_of_ten(22) == 1e22 && power_of_ten(23) == 1e23 &&
              power_of_ten(308) == 1e308 && power_of_ten(-1) == 0.1 && power_of_ten(-23) == 1e-23 &&
              power_of_ten(-304) == 1e-304);

// The decimal exponents k = floor(e2 * log10(2)) of the binary exponents e2 that the
// fast path takes (see plane_text.cc).
constexpr int k_min = -294, k_max = 307;

// Returns the four characters of the exponent part of exponent e (|e| <= 999),
// first character in the low byte: "E", the sign and two digits up to 99, the sign
// and three digits beyond ("E+05", "E-12", "+101", "-100"). The one statement of
// the rule: the fast path takes it from the table, the reference conversion from here.
constexpr std::uint32_t exponent_part(int e) {
  const unsigned m = static_cast<unsigned>(e < 0 ? -e : e);
  const unsigned sign = e < 0 ? '-' : '+';
  if (m <= 99) return 'E' | sign << 8 | ('0' + m / 10) << 16 | ('0' + m % 10) << 24;
  return sign | ('0' + m / 100) << 8 | ('0' + m / 10 % 10) << 16 | ('0' + m % 10) << 24;
}

// Everything the fast path needs for one k = floor(e2 * log10(2)): the bit pattern
// of the threshold fl(10^(k+1)) (for positive doubles the order of the patterns is
// the order of the values), the scales fl(10^(4-k)) * 2^32 and fl(10^(3-k)) * 2^32
// for a below and above it, and the exponent parts of the matching decimal
// exponents k+1 and k+2. One 32-byte entry per k keeps a value's lookups in one
// cache line.
struct scale_entry {
  std::uint64_t threshold;
  double scale[2];
  std::uint32_t exponent[2];
};
static_assert(sizeof(scale_entry) == 32);

// The entries for k in [k_min, k_max]. A constant at namespace scope needs no guard
// on each use, unlike a function-local static, and no initialisation at run time.
constexpr std::array<scale_entry, k_max - k_min + 1> make_scale_table() {
  static_assert(k_min + 1 >= power_min && 4 - k_min <= power_max);
  static_assert(3 - k_max >= power_min && k_max + 1 <= power_max);
  std::array<scale_entry, k_max - k_min + 1> t{};
  for (int k = k_min; k <= k_max; ++k) {
    t[static_cast<std::size_t>(k - k_min)] = {
        std::bit_cast<std::uint64_t>(power_of_ten(k + 1)),
        {power_of_ten(4 - k) * 0x1p32, power_of_ten(3 - k) * 0x1p32},
        {exponent_part(k + 1), exponent_part(k + 2)}};
  }
  return t;
}
inline constexpr std::array<scale_entry, k_max - k_min + 1> scale_table = make_scale_table();

}  // namespace fieldio::plane_text_scales
