// Plane text files.
//
// A plane text file holds one value per line. A value line is exactly 13
// characters and a newline: one blank, then the value in a 12-character exponent
// field, right-justified:
//   " 0.12346E+06"   mantissa 0.d1d2d3d4d5 in [0.1, 1), five significant digits
//   "-0.25000E+01"   correctly rounded from the exact binary value, ties to even
//   " 0.00000E+00"   zero (negative zero keeps its minus sign)
//   " 0.10000-100"   exponents of three digits drop the letter E
//   "         NaN"   NaN and "    Infinity", "   -Infinity"
// Each row of a cut is a run of value lines followed by a separator line of twelve
// blanks. Rows follow each other with no header and nothing after the last one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fieldio/text_file.h"

namespace fieldio {

// Returns the 12-character exponent field of v.
std::string format_e12_5(double v);

// Writes the 12-character exponent field of v to out[0..11].
void format_e12_5_to(char* out, double v);

// The same field by the standard library's correctly rounded conversion alone; the
// reference that the fast path of format_e12_5 is tested against.
void format_e12_5_exact(char* out, double v);

// Returns the length in bytes of a plane text file of rows rows of count values.
constexpr std::uint64_t plane_text_bytes(std::size_t rows, std::size_t count) {
  return std::uint64_t{rows} * (std::uint64_t{count} * 14 + 13);
}

// Writes count value lines for field[start], field[start + stride], ..., then one
// separator line. With an offset, each value plus the offset (added in double) is
// written; without one, the stored value itself, so a negative zero stays negative.
// Throws std::out_of_range if the row runs past the field, io_error if a write fails.
void write_row(text_output& file, std::span<const double> field, std::size_t start,
               std::size_t stride, std::size_t count, std::optional<double> offset = std::nullopt);

}  // namespace fieldio
