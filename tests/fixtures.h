// Input files built by hand and the text the programs must write for them.
//
// Every value of a test field is a five-digit integer d times a power of ten,
// chosen so that d and the exponent together tell where the value came from. Such
// a value shows in a plane text file with exactly the digits of d, so the
// expected text is written down here without any rounding, and a cut that is
// transposed, shifted or taken on the wrong plane shows different digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tests/harness.h"

namespace fixtures {

// The grids: 128 x 64 x 64 values, x fastest; 1024 x 1024 values, i fastest.
inline constexpr int nx = 128, ny = 64, nz = 64;
inline constexpr int ni = 1024, nj = 1024;
inline constexpr std::size_t field_3d_bytes = 4194304;
inline constexpr std::size_t field_2d_bytes = 8388608;
// One block of avgs.dat (a header value and a 3D field) and one record of vort.dat
// (a time and a 2D field).
inline constexpr std::size_t block_bytes = 8 + field_3d_bytes;
inline constexpr std::size_t record_bytes = 8 + field_2d_bytes;

// The y and z grid spacing, 2*pi/64, and the coordinate of index k.
inline constexpr double delta = 0.09817477042468103;
inline constexpr double coordinate(int k) { return k * delta; }

// A value -1^negative * digits * 10^exponent, with 1 <= digits <= 99999.
struct code {
  bool negative;
  std::uint32_t digits;
  int exponent;
};

// Returns the double nearest to the coded value.
double value_of(const code& c);

// Returns the value line (13 characters and a newline) of the coded value.
std::string line_of(const code& c);

// The value line of +0.0.
inline const std::string zero_line = "  0.00000E+00\n";

// The 3D test field of block b (from 1) at (x, y, z): digits yy followed by the
// three digits of x + 128*(b-1), times 10^z. Blocks 1..7 never share a value.
code code_3d(int b, int x, int y, int z);

// The 2D test field of record r (from 1) at (i, j): digits r followed by the four
// digits of i, times 10^((j-1) % 512 - 311), negative in the upper half of j. The
// exponents reach from the smallest normal doubles to three-digit ones.
code code_2d(int r, int i, int j);

// Returns the little-endian bytes of the whole 3D test field of block b.
std::string field_3d(int b);

// Returns the little-endian bytes of a 3D field of one value everywhere.
std::string uniform_3d(double v);

// Returns the little-endian bytes of a 3D field given point by point.
std::string field_3d_of(const std::function<double(int x, int y, int z)>& value);

// Returns block b of the test avgs.dat: a header value (a NaN, so a header read as
// data would show) and the 3D test field of block b.
std::string avgs_block(int b);

// Returns avgs.dat holding blocks 1..blocks.
std::string avgs_dat(int blocks);

// Returns the little-endian bytes of the 2D test field of record r.
std::string field_2d(int r);

// Returns the record of a snapshot file: time t, then the 2D test field of r.
std::string vort_record(int r, double t);

// The time of record r in the test snapshot files: r + 0.25.
inline double time_of(int r) { return r + 0.25; }

// Returns vort.dat holding records 1..7 of the 2D test field at their times
// time_of(r); shorter test files are its prefixes. Built once.
const std::string& seven_records();

// Runs program in a fresh directory whose vort.dat holds the first file_size bytes
// of seven_records(), with answers on standard input, and calls check with the
// result and the directory, under a trace of the answers and the size.
void run_on_records(
    const std::string& program, const std::string& answers, std::size_t file_size,
    const std::function<void(const harness::result& r, const harness::run_dir& dir)>& check);

// Returns the plane text file of record r of the 2D test field, 1024 rows (j) of
// 1024 values (i), written down from the values' codes; built once for each r.
const std::string& matrix_of(int r);

// Returns the text of a plane text file of rows rows, each of count value lines
// line(row, k) for k = 1..count and a separator line.
std::string plane_text(int rows, int count, const std::function<std::string(int row, int k)>& line);

// Returns the shortest decimal text that reads back to v (the number form of the
// console and of fort.33).
std::string shortest(double v);

// Expects a failed run: exit status 1, and one line on standard error that begins
// with prefix.
void expect_failure(const harness::result& r, const std::string& prefix);

}  // namespace fixtures
