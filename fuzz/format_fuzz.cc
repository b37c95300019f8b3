// Fuzzes the 12-character exponent field. For every double the field must be 12
// characters; NaN and the infinities have their fixed forms; a finite value must
// show its sign, "0.", five digits and the exponent part, and those must be the
// value correctly rounded to five significant digits as the C library's "%.4e"
// gives it, with the exponent moved by one for the 0.ddddd mantissa. The field is
// also parsed back and compared with that rounding.
//
// The first byte chooses how the next bytes make the value: as its raw 64 bits,
// or as a decimal tie d.dddd5 x 10^k moved by a few units in the last place, where
// rounding is hardest and a fast conversion most likely to go wrong.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fieldio/plane_text.h"
#include "tests/exponent_text.h"

namespace {

// Reads n bytes little-endian from data, as far as they go.
std::uint64_t take(const std::uint8_t*& data, std::size_t& size, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < n && size > 0; ++k, --size) v |= std::uint64_t{*data++} << (8 * k);
  return v;
}

double value_from(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t mode = take(data, size, 1);
  if (mode % 2 == 0) return std::bit_cast<double>(take(data, size, 8));
  const std::uint64_t digits = 10000 + take(data, size, 4) % 90000;
  const int k = static_cast<int>(take(data, size, 2) % 645) - 335;
  const int steps = static_cast<int>(take(data, size, 1) % 9) - 4;
  char text[40];
  std::snprintf(text, sizeof text, "%s%llu5e%d", (mode & 2) ? "-" : "",
                static_cast<unsigned long long>(digits), k);
  double v = std::strtod(text, nullptr);
  for (int s = 0; s < std::abs(steps); ++s) v = std::nextafter(v, steps > 0 ? INFINITY : -INFINITY);
  return v;
}

// The field as it must read, worked out from the C library's rounding.
std::string expected_field(double v) {
  if (std::isnan(v)) return "         NaN";
  if (std::isinf(v)) return v > 0 ? "    Infinity" : "   -Infinity";
  std::string digits = "00000";
  int exponent = 0;
  if (v != 0) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.4e", std::fabs(v));  // d.dddde+XX
    digits = std::string(1, buf[0]) + std::string(buf + 2, 4);
    exponent = std::atoi(buf + 7) + 1;
  }
  return std::string(std::signbit(v) ? "-" : " ") + "0." + digits +
         fixtures::exponent_text(exponent);
}

// Returns the double the field denotes: "0.ddddd" times ten to its exponent.
double parse_back(const std::string& field) {
  std::string text = field.substr(0, 8) + "e" + field.substr(field[8] == 'E' ? 9 : 8);
  return std::strtod(text.c_str(), nullptr);
}

[[noreturn]] void fail(const char* what, double v, const std::string& want,
                       const std::string& got) {
  std::fprintf(stderr, "format_e12_5(%a): %s: expected \"%s\", got \"%s\"\n", v, what, want.c_str(),
               got.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const double v = value_from(data, size);
  const std::string want = expected_field(v);
  const std::string got = fieldio::format_e12_5(v);
  if (got.size() != 12) fail("not 12 characters", v, want, got);
  if (got != want) fail("wrong field", v, want, got);
  std::string exact(12, ' ');
  fieldio::format_e12_5_exact(exact.data(), v);
  if (exact != want) fail("wrong field from the exact conversion", v, want, exact);
  if (std::isfinite(v)) {
    if (v != 0 && got[3] == '0') fail("leading digit zero", v, want, got);
    char rounded[40];
    std::snprintf(rounded, sizeof rounded, "%.4e", v);
    const double back = parse_back(got);
    if (back != std::strtod(rounded, nullptr) || std::signbit(back) != std::signbit(v))
      fail("parses back to another value", v, rounded, got);
  }
  return 0;
}
