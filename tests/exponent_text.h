// The tests' own statement of the exponent part of a value's 12-character field
// (see fieldio/plane_text.h), shared by the fixtures, the test of the formatter's
// table and its fuzz target.
#pragma once

#include <cstdio>
#include <string>

namespace fixtures {

// Returns the exponent part of a field whose mantissa 0.ddddd is times 10^e: "E+dd"
// or "E-dd" for exponents of at most two digits, "+ddd" or "-ddd" beyond.
inline std::string exponent_text(int e) {
  char text[16];
  const char sign = e < 0 ? '-' : '+';
  const int magnitude = e < 0 ? -e : e;
  if (magnitude <= 99) {
    std::snprintf(text, sizeof text, "E%c%02d", sign, magnitude);
  } else {
    std::snprintf(text, sizeof text, "%c%03d", sign, magnitude);
  }
  return text;
}

}  // namespace fixtures
