#include "fieldio/plane_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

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

// Correctly rounded powers of ten 10^k for k in [kmin, kmax], parsed once.
constexpr int kmin = -310, kmax = 310;
const std::array<double, kmax - kmin + 1>& powers_of_ten() {
  static const auto table = [] {
    std::array<double, kmax - kmin + 1> t{};
    for (int k = kmin; k <= kmax; ++k) {
      std::string text = "1e" + std::to_string(k);
      std::from_chars(text.data(), text.data() + text.size(), t[k - kmin]);
    }
    return t;
  }();
  return table;
}

// The scaled magnitude y = a * 10^s in at most two correctly rounded steps, so
// that its relative error stays below 5 * 2^-53 even for subnormal a.
double scale10(const std::array<double, kmax - kmin + 1>& p10, double a, int s) {
  if (s > 300) return (a * p10[30 - kmin]) * p10[s - 30 - kmin];
  return a * p10[s - kmin];
}

// Rounds a > 0 to five significant digits.
//
// The fast path scales a by a power of ten into y in [10^4, 10^5) in double
// arithmetic. y carries an absolute error below 5 * 2^-53 * 10^5 < 6e-11, so its
// rounding to an integer is the true one whenever the fraction of y is farther
// than `margin` from one half, and the exponent is the true one whenever y is
// farther than `margin` from 10^4 and 10^5. Every other case (exact ties, values
// within a few ulps of a decimal tie or of a power of ten) takes the standard
// library's correctly rounded conversion. The fast path is about ten times faster
// than std::to_chars with a precision, which dominates the cost of a plane file.
decimal5 round5(double a) {
  constexpr double margin = 1e-8;
  const auto& p10 = powers_of_ten();
  const auto bits = std::bit_cast<std::uint64_t>(a);
  const int biased = static_cast<int>(bits >> 52);
  const int e2 = biased != 0 ? biased - 1023 : static_cast<int>(std::bit_width(bits)) - 1 - 1074;
  // floor(e2 * log10(2)) for |e2| < 1100; the decimal exponent is that plus one,
  // or plus two when a lies above the first power of ten of its binade.
  int e10 = ((e2 * 78913) >> 18) + 1;
  double y = scale10(p10, a, 5 - e10);
  if (y >= 100000.0 + margin) {
    ++e10;
    y = scale10(p10, a, 5 - e10);
  }
  if (y < 10000.0 + margin || y > 100000.0 - margin) return round_exact(a);
  // Truncation is the floor here (y > 0) and needs no call into the C library.
  const double whole = static_cast<double>(static_cast<std::uint32_t>(y));
  const double fraction = y - whole;  // exact: y < 2^17
  if (std::fabs(fraction - 0.5) < margin) return round_exact(a);
  auto digits = static_cast<std::uint32_t>(whole) + (fraction > 0.5 ? 1u : 0u);
  if (digits == 100000) return {10000, e10 + 1};
  return {digits, e10};
}

void write_field(char* out, bool negative, decimal5 d) {
  out[0] = negative ? '-' : ' ';
  out[1] = '0';
  out[2] = '.';
  std::uint32_t n = d.digits;
  for (int k = 7; k >= 3; --k) {
    out[k] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  int e = d.exponent;
  const char sign = e < 0 ? '-' : '+';
  e = std::abs(e);
  if (e <= 99) {
    out[8] = 'E';
    out[9] = sign;
    out[10] = static_cast<char>('0' + e / 10);
    out[11] = static_cast<char>('0' + e % 10);
  } else {
    out[8] = sign;
    out[9] = static_cast<char>('0' + e / 100);
    out[10] = static_cast<char>('0' + e / 10 % 10);
    out[11] = static_cast<char>('0' + e % 10);
  }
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

// The separator line: a list-style line whose one item is eleven blanks.
constexpr std::string_view separator_line = "            \n";
static_assert(separator_line.size() == 13);

}  // namespace

void format_e12_5_to(char* out, double v) {
  if (write_special(out, v)) return;
  write_field(out, std::signbit(v), round5(std::fabs(v)));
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
    for (std::size_t k = 0; k < n; ++k, value += stride) {
      out[0] = ' ';
      format_e12_5_to(out + 1, offset ? *value + *offset : *value);
      out[13] = '\n';
      out += line;
    }
    file.commit(out);
    done += n;
  }
  file.write(separator_line);
}

}  // namespace fieldio
