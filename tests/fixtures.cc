/*
 * Builds binary inputs and their expected text from the same integer codes along two separate
 * paths: value_of turns a code into a double, which append_le stores as bytes, while line_of lays
 * out the code's digits as text with no floating-point step. The field, block and record builders
 * stack the first path, and plane_text assembles lines from the second. seven_records and
 * matrix_of keep their results in function-local statics, so tests in one process share them.
 */
#include "tests/fixtures.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>

#include "tests/exponent_text.h"

namespace fixtures {

double value_of(const code& c) {
  // The standard library reads decimal text correctly rounded, so the double is the
  // nearest one; its five-digit form is then the coded one, since a coded value lies
  // far from every rounding boundary.
  const std::string text = std::to_string(c.digits) + "e" + std::to_string(c.exponent);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A zero, a subnormal or an out-of-range value throws here, because it could not carry five
  // exact digits; a mistyped code thus stops the test instead of weakening it.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isnormal(v))
    throw std::logic_error("bad test value " + text);
  return c.negative ? -v : v;
}

std::string line_of(const code& c) {
  std::string digits = std::to_string(c.digits);
  const int e = c.exponent + static_cast<int>(digits.size());  // mantissa in [0.1, 1)
  // Zeros go on the right because the digits follow the decimal point: digits 2010 with exponent 3
  // give e = 7 and the mantissa 0.20100.
  digits.resize(5, '0');
  return (c.negative ? " -0." : "  0.") + digits + exponent_text(e) + "\n";
}

code code_3d(int b, int x, int y, int z) {
  // Up to b = 7 the term x + 128 * (b - 1) is at most 896, so it never carries into y: b = 2, x =
  // 5, y = 3 gives 3133.
  return {false, static_cast<std::uint32_t>(1000 * y + x + 128 * (b - 1)), z};
}

code code_2d(int r, int i, int j) {
  // The exponent runs from -311 at j = 1 to 200 at j = 512, then starts over at j = 513 with the
  // sign flipped.
  return {j > 512, static_cast<std::uint32_t>(10000 * r + i), (j - 1) % 512 - 311};
}

std::string field_3d_of(const std::function<double(int x, int y, int z)>& value) {
  std::string bytes;
  bytes.reserve(field_3d_bytes);
  for (int z = 1; z <= nz; ++z)
    for (int y = 1; y <= ny; ++y)
      for (int x = 1; x <= nx; ++x) harness::append_le(bytes, value(x, y, z));
  return bytes;
}

std::string field_3d(int b) {
  return field_3d_of([b](int x, int y, int z) { return value_of(code_3d(b, x, y, z)); });
}

std::string uniform_3d(double v) {
  return field_3d_of([v](int, int, int) { return v; });
}

std::string avgs_block(int b) {
  std::string bytes;
  harness::append_le(bytes, std::numeric_limits<double>::quiet_NaN());
  return bytes + field_3d(b);
}

std::string avgs_dat(int blocks) {
  std::string bytes;
  for (int b = 1; b <= blocks; ++b) bytes += avgs_block(b);
  return bytes;
}

std::string field_2d(int r) {
  std::string bytes;
  bytes.reserve(field_2d_bytes);
  for (int j = 1; j <= nj; ++j)
    for (int i = 1; i <= ni; ++i) harness::append_le(bytes, value_of(code_2d(r, i, j)));
  return bytes;
}

std::string vort_record(int r, double t) {
  std::string bytes;
  harness::append_le(bytes, t);
  return bytes + field_2d(r);
}

const std::string& seven_records() {
  static const std::string bytes = [] {
    std::string all;
    for (int r = 1; r <= 7; ++r) all += vort_record(r, time_of(r));
    return all;
  }();
  return bytes;
}

void run_on_records(
    const std::string& program, const std::string& answers, std::size_t file_size,
    const std::function<void(const harness::result& r, const harness::run_dir& dir)>& check) {
  SCOPED_TRACE("answers \"" + answers + "\", vort.dat of " + std::to_string(file_size) + " bytes");
  harness::run_dir dir;
  // substr stops at the end of the seven records, so a larger file_size adds no bytes.
  dir.write("vort.dat", seven_records().substr(0, file_size));
  check(harness::run(program, dir.path(), answers), dir);
}

const std::string& matrix_of(int r) {
  static std::map<int, std::string> built;
  // A std::map leaves its elements in place as others are added, so references returned for
  // earlier records stay valid.
  auto [it, fresh] = built.try_emplace(r);
  if (fresh) {
    it->second = plane_text(nj, ni, [r](int j, int i) { return line_of(code_2d(r, i, j)); });
  }
  return it->second;
}

std::string plane_text(int rows, int count,
                       const std::function<std::string(int row, int k)>& line) {
  std::string text;
  for (int row = 1; row <= rows; ++row) {
    for (int k = 1; k <= count; ++k) text += line(row, k);
    text += std::string(12, ' ') + "\n";
  }
  return text;
}

std::string shortest(double v) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, result.ptr);
}

void expect_failure(const harness::result& r, const std::string& prefix) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.signal, 0);
  // rfind from position 0 can match only at the very start.
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  EXPECT_EQ(harness::count_lines(r.err), 1u) << r.err;
  EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n') << r.err;
}

}  // namespace fixtures
