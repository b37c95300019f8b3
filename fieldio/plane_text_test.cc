#include "fieldio/plane_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace fieldio {
namespace {

TEST(FormatE125, ExamplesAndHardValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* field;
  } cases[] = {
      {1.0, " 0.10000E+01"},
      {-2.5, "-0.25000E+01"},
      {0.0, " 0.00000E+00"},
      {-0.0, "-0.00000E+00"},
      {123456.0, " 0.12346E+06"},
      {0.099999999, " 0.10000E+00"},
      {1.03125, " 0.10312E+01"},   // exact tie, rounds to even
      {1.03135, " 0.10313E+01"},   // inexact: just below the tie in binary
      {1.0e-101, " 0.10000-100"},
      {1.0e100, " 0.10000+101"},
      {9.99995, " 0.10000E+02"},
      {99999.5, " 0.10000E+06"},   // exact tie on an odd digit, carries
      {12345.5, " 0.12346E+05"},   // exact tie on an odd digit
      {12344.5, " 0.12344E+05"},   // exact tie on an even digit
      {std::numeric_limits<double>::max(), " 0.17977+309"},
      {std::numeric_limits<double>::min(), " 0.22251-307"},
      {std::numeric_limits<double>::denorm_min(), " 0.49407-323"},
      {0.1, " 0.10000E+00"},
      {1e-99, " 0.10000E-98"},
      {1e-100, " 0.10000E-99"},
      {9.99999e98, " 0.10000+100"},  // carries into a three-digit exponent
      {9.9999e98, " 0.99999E+99"},
      {9.999996e99, " 0.10000+101"},
      {std::numeric_limits<double>::quiet_NaN(), "         NaN"},
      {inf, "    Infinity"},
      {-inf, "   -Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(format_e12_5(c.v), c.field);
  }
}

}  // namespace
}  // namespace fieldio
