#include "fieldio/plane_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "fieldio/plane_text_scales.h"

namespace fieldio {
namespace {

// A finite nonzero magnitude as 0.d1d2d3d4d5 x 10^exponent, digits = d1..d5.
struct decimal5 {
  std::uint32_t digits;
  int exponent;
};

// Correctly rounded digits of a > 0 from the standard library ("d.dddde+XX").
decimal5 round_exact(double a) {
  char buf[32];
  auto result = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, 4);
  std::uint32_t digits = 0;
  for (int k : {0, 2, 3, 4, 5}) digits = digits * 10 + static_cast<std::uint32_t>(buf[k] - '0');
  int e10 = 0;
  std::from_chars(buf + 8, result.ptr, e10);  // after "d.dddde" and the sign
  if (buf[7] == '-') e10 = -e10;
  return {digits, e10 + 1};
}

// Stores the word w at out[0..7] (or out[0..3]), its lowest byte first: the host
// is little-endian (binary_io.h asserts it).
inline void store8(char* out, std::uint64_t w) { std::memcpy(out, &w, 8); }
inline void store4(char* out, std::uint32_t w) { std::memcpy(out, &w, 4); }

void write_field(char* out, bool negative, decimal5 d) {
  out[0] = negative ? '-' : ' ';
  out[1] = '0';
  out[2] = '.';
  std::uint32_t n = d.digits;
  for (int k = 7; k >= 3; --k) {
    out[k] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  store4(out + 8, plane_text_scales::exponent_part(d.exponent));
}

// Writes NaN, the infinities and the zeros; returns false for other values.
bool write_special(char* out, double v) {
  if (std::isnan(v)) {
    std::memcpy(out, "         NaN", 12);
  } else if (std::isinf(v)) {
    std::memcpy(out, v > 0 ? "    Infinity" : "   -Infinity", 12);
  } else if (v == 0) {
    std::memcpy(out, std::signbit(v) ? "-0.00000E+00" : " 0.00000E+00", 12);
  } else {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The fast formatter.
//
// It is written by hand because std::to_chars with a precision is many times
// slower for this job (bench/format_bench.cc; the figures are in bench/README.md),
// and a snapshot holds a million values.
//
// Method. For |v| = a with binary exponent e2 (2^e2 <= a < 2^(e2+1)), let
// k = floor(e2 * log10(2)), so that 10^k <= a < 2 * 10^(k+1). The code compares a
// with fl(10^(k+1)) and takes s = 4 - k below it, s = 3 - k at or above it; then it
// computes y = fl(a * fl(10^s)), with every fl(10^s) correctly rounded from a
// table. Let t = a * 10^s be the exact product. Since fl(10^(k+1)) is within a
// factor (1 +- u) of 10^(k+1), u = 2^-53, t lies in [10^4 (1 - u), 10^5 (1 + u)).
//
// Error bound. fl(10^s) = 10^s (1 + e1) and y = a fl(10^s) (1 + e2) with |e1|,
// |e2| <= u (no underflow or overflow: every power used is a normal double and
// y < 2^17), so |y - t| <= (2u + u^2) t < 2.3e-11.
//
// Why rounding y gives the exact digits. Let R(t) be t rounded to the nearest
// integer, ties to even, and write the field as digits R(t) and exponent 5 - s,
// except that digits 100000 become 10000 with exponent 6 - s. This is the correctly
// rounded field of a in every case: for t in [10^4, 10^5) by definition; for t just
// below 10^4 the true exponent is 4 - s and the digits R(10 t) = 100000 carry to the
// same 10000 x 10^(5-s); for t just above 10^5 the true digits R(t / 10) = 10000 at
// exponent 6 - s are again the same. R(y) = R(t) unless a half-integer lies between
// y and t, and then R(y) = floor(y + 1/2). The code holds y in fixed point with 32
// fraction bits and checks that its fraction is at least 63 / 2^32 (1.4e-8) from one
// half, far more than the 2.3e-11 error; otherwise, and for the rare carry to
// 100000, it takes the reference conversion. Only exact decimal ties and values
// within about 1e-12 relative of one come to the reference path from there, about
// one random value in 3 x 10^7.
//
// Range. The fast path takes e2 in [-976, 1023], so k lies in [-294, 307] and every
// scale used, 10^-304 * 2^32 ... 10^298 * 2^32, is a normal double. Zeros, NaN,
// infinities, subnormals and magnitudes below 2^-976 (about 1.6e-294) take the
// reference path.
// ---------------------------------------------------------------------------

constexpr int fast_e2_min = -976;

// The table of scales, one entry for each k in [k_min, k_max], is a constant built
// at compile time (plane_text_scales.h), so that a value formatted from the static
// initialiser of any other file is formatted in full.
using plane_text_scales::k_min;
using plane_text_scales::scale_entry;
using plane_text_scales::scale_table;

// Returns k - k_min for the biased binary exponent of a value. k = floor(e2 *
// log10(2)) is floor(e2 * 78913 / 2^18) for |e2| < 1100; the bias of e2 and the
// table's first k fold into one constant: k - k_min = floor((e2 * 78913 - k_min *
// 2^18) / 2^18).
constexpr std::int64_t table_index(std::int64_t biased) {
  return (biased * 78913 - (1023 * 78913 + k_min * (1 << 18))) >> 18;
}
// The fast path's binary exponents, fast_e2_min ... 1023, span the table exactly.
static_assert(table_index(fast_e2_min + 1023) == 0);
static_assert(table_index(0x7fe) == plane_text_scales::k_max - k_min);

// The digits of a number as characters, first digit in the lowest byte used: "00"
// ... "99" in bytes 4 and 5, where the line holds them, and "000" ... "999" in bytes
// 0..2 with the line's newline in byte 7. One object, so one base address serves.
struct digit_tables {
  std::array<std::uint64_t, 100> two;
  std::array<std::uint64_t, 1000> three;
};
constexpr digit_tables digits_text = [] {
  digit_tables t{};
  for (unsigned n = 0; n < 100; ++n)
    t.two[n] = std::uint64_t{('0' + n / 10) | ('0' + n % 10) << 8} << 32;
  for (unsigned n = 0; n < 1000; ++n)
    t.three[n] = ('0' + n / 100) | ('0' + n / 10 % 10) << 8 | ('0' + n % 10) << 16 |
                 std::uint64_t{'\n'} << 56;
  return t;
}();

// The pieces of a field as characters, each in the byte positions of the
// little-endian word that write_line stores it with.
struct line_parts {
  std::uint64_t sign;      // 0 for a blank or 0xd00, which turns byte 1 into '-'
  std::uint64_t d12;       // the first two digits, bytes 4 and 5
  std::uint64_t d345;      // the last three digits, bytes 0..2, and the newline
  std::uint64_t exponent;  // the four-character exponent part, bytes 0..3 of its own
};

// Computes the pieces of the field of the double with bit pattern bits by the fast
// method; returns false, leaving parts unset, for every value that must take
// the reference conversion.
inline bool fast_parts(std::uint64_t bits, line_parts& parts) {
  const std::uint64_t magnitude = bits & ~(std::uint64_t{1} << 63);
  const auto biased = static_cast<std::int64_t>(magnitude >> 52);
  // One unsigned comparison rejects zero, subnormals, tiny values, NaN and infinity.
  if (static_cast<std::uint64_t>(biased - (fast_e2_min + 1023)) > 0x7fe - (fast_e2_min + 1023))
    return false;
  const scale_entry& entry = scale_table[static_cast<std::size_t>(table_index(biased))];
  // a >= 10^(k+1) takes the lower power. Comparing with fl(10^(k+1)) rather than the
  // exact power only matters within one rounding of it, where either choice keeps t
  // within the bounds of the error argument above.
  const std::size_t c = magnitude >= entry.threshold;
  // y * 2^32, computed as a * (fl(10^s) * 2^32): the scaling by 2^32 is exact and
  // commutes with the rounding of the product, so this is fl(a * fl(10^s)) * 2^32.
  const double y32 = std::bit_cast<double>(magnitude) * entry.scale[c];
  // Its truncation q holds y in fixed point with 32 fraction bits (y < 2^17, so
  // q < 2^49). Truncation moves the fraction by less than one unit, so a fraction
  // 64 units or more from one half is at least 1.4e-8 away from it, far beyond the
  // 2.3e-11 error of y.
  const auto q = static_cast<std::uint64_t>(static_cast<std::int64_t>(y32));
  if (static_cast<std::uint32_t>(q) - (0x80000000u - 64u) < 128u) return false;
  // Round half up, which is R(y) once ties are excluded; with the fractions within
  // 64 units of one half excluded, adding 2^31 - 64 carries exactly when adding 2^31
  // would. The carry to 100000 needs a value within 5e-6 relative below a power of
  // ten; it takes the reference path.
  const std::uint64_t digits = (q + (0x80000000u - 64u)) >> 32;
  if (digits >= 100000) return false;
  // digits / 1000 as a multiplication by ceil(2^38 / 1000), exact below 2^32.
  const std::uint64_t d12 = (digits * 274877907) >> 38;
  parts.sign = static_cast<std::uint64_t>(static_cast<std::int64_t>(bits) >> 63) & 0xd00;
  parts.d12 = digits_text.two[d12];
  parts.d345 = digits_text.three[digits - d12 * 1000];
  parts.exponent = entry.exponent[c];
  return true;
}

// Writes the whole 14-byte value line of v: a blank, the field, a newline, by the
// reference conversion. Used for every value the fast path does not take.
[[gnu::noinline]] void write_line_slow(char* out, double v) {
  out[0] = ' ';
  format_e12_5_exact(out + 1, v);
  out[13] = '\n';
}

// Writes the 14-byte value line of v to out[0..13] in three overlapping stores, each
// overwriting what the one before left unset: bytes 0..7 are blank, sign, "0.", d1,
// d2; bytes 6..13 d3, d4, d5 and the newline; bytes 9..12 the exponent part.
inline void write_line(char* out, std::uint64_t bits) {
  line_parts f;
  if (!fast_parts(bits, f)) [[unlikely]] {
    write_line_slow(out, std::bit_cast<double>(bits));
    return;
  }
  store8(out, 0x2e302020u | f.sign | f.d12);
  store8(out + 6, f.d345);
  store4(out + 9, static_cast<std::uint32_t>(f.exponent));
}

// The separator line: a list-style line whose one item is eleven blanks.
constexpr std::string_view separator_line = "            \n";
static_assert(separator_line.size() == 13);

template <bool with_offset>
char* write_lines(char* out, const double* value, std::size_t stride, std::size_t n,
                  double offset) {
  for (std::size_t k = 0; k < n; ++k, value += stride, out += 14) {
    if constexpr (with_offset) {
      write_line(out, std::bit_cast<std::uint64_t>(*value + offset));
    } else {
      std::uint64_t bits;  // loaded straight into an integer register
      std::memcpy(&bits, value, 8);
      write_line(out, bits);
    }
  }
  return out;
}

}  // namespace

void format_e12_5_to(char* out, double v) {
  // The field is cut out of a whole value line, so that this function and
  // write_row share every step and a test of one is a test of the other.
  char line[14];
  write_line(line, std::bit_cast<std::uint64_t>(v));
  std::memcpy(out, line + 1, 12);
}

void format_e12_5_exact(char* out, double v) {
  if (write_special(out, v)) return;
  write_field(out, std::signbit(v), round_exact(std::fabs(v)));
}

std::string format_e12_5(double v) {
  std::string field(12, ' ');
  format_e12_5_to(field.data(), v);
  return field;
}

void write_row(text_output& file, std::span<const double> field, std::size_t start,
               std::size_t stride, std::size_t count, std::optional<double> offset) {
  // A stride of zero repeats one value and must not reach the division.
  if (count > 0 &&
      (start >= field.size() || (stride != 0 && (field.size() - 1 - start) / stride < count - 1)))
    throw std::out_of_range("write_row: row runs past the end of the field");
  constexpr std::size_t line = 14;  // a blank, the 12-character field, a newline
  constexpr std::size_t chunk = text_output::capacity / line - 1;
  const double* value = field.data() + start;
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(chunk, count - done);
    char* out = file.reserve(n * line);
    out = offset ? write_lines<true>(out, value, stride, n, *offset)
                 : write_lines<false>(out, value, stride, n, 0.0);
    file.commit(out);
    value += n * stride;
    done += n;
  }
  file.write(separator_line);
}

}  // namespace fieldio
