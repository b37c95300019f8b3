// Values formatted by static initialisers, before main. This file is linked before
// the library, so its initialisers run before any of the library's own: whatever
// the formatter needs must be valid from the start of the program, not filled in
// at start-up (a table filled then was still zero here, and the field came out as
// " 0.00000" and four NUL bytes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fieldio/plane_text.h"
#include "tests/captured_text.h"

namespace fieldio {
namespace {

const std::string early_fields[] = {format_e12_5(1.0), format_e12_5(-123456.0),
                                    format_e12_5(1e-101)};

const std::string early_row = [] {
  const std::vector<double> row = {2.5, -0.001};
  captured_text file;
  write_row(file.out(), row, 0, 1, 2);
  return file.contents();
}();

TEST(PlaneTextEarly, FormatsFromStaticInitialisers) {
  EXPECT_EQ(early_fields[0], " 0.10000E+01");
  EXPECT_EQ(early_fields[1], "-0.12346E+06");
  EXPECT_EQ(early_fields[2], " 0.10000-100");
  EXPECT_EQ(early_row, "  0.25000E+01\n -0.10000E-02\n            \n");
}

}  // namespace
}  // namespace fieldio
