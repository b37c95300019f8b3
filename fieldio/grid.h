// The two fixed grids of the suite and the constants every program shares.
//
// A field_3d holds 128 x 64 x 64 values indexed (x, y, z) from 1; value (x, y, z)
// lies at linear position (x-1) + 128*(y-1) + 8192*(z-1), x varying fastest.
// A field_2d holds 1024 x 1024 values indexed (i, j) from 1; value (i, j) lies at
// (i-1) + 1024*(j-1). The same order is used in memory and in every binary file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fieldio {

inline constexpr std::size_t nx = 128, ny = 64, nz = 64;
inline constexpr std::size_t n3d = nx * ny * nz;  // 524,288 values, 4,194,304 bytes
inline constexpr std::size_t ni = 1024, nj = 1024;
inline constexpr std::size_t n2d = ni * nj;  // 1,048,576 values, 8,388,608 bytes

// A field lies on whole 2 MiB huge pages, so that the kernel can back all of it
// with them: a fresh field then costs a few page faults instead of thousands (a
// 3D field two, a 2D field four), which is a large part of a quick run.
inline constexpr std::size_t huge_page_bytes = std::size_t{1} << 21;
struct alignas(huge_page_bytes) field_3d : std::array<double, n3d> {};
struct alignas(huge_page_bytes) field_2d : std::array<double, n2d> {};
static_assert(sizeof(field_3d) == n3d * sizeof(double) && sizeof(field_2d) == n2d * sizeof(double));

// The bytes of each field; the files that hold them add their own headers
// (averages_file.h, series_file.h).
inline constexpr std::uint64_t field_3d_bytes = n3d * sizeof(double);  // 4,194,304
inline constexpr std::uint64_t field_2d_bytes = n2d * sizeof(double);  // 8,388,608

// Returns the 0-based linear position of the 1-based point (x, y, z) of a field_3d.
constexpr std::size_t at3(std::size_t x, std::size_t y, std::size_t z) {
  return (x - 1) + nx * (y - 1) + nx * ny * (z - 1);
}

// Returns the 0-based linear position of the 1-based point (i, j) of a field_2d.
constexpr std::size_t at2(std::size_t i, std::size_t j) { return (i - 1) + ni * (j - 1); }

namespace global_params {
// The double nearest 2*pi (bit pattern 0x401921FB54442D18).
inline constexpr double twopi = 0x1.921fb54442d18p+2;
// The input file name of the plane extractor, as typed (at most 256 characters).
inline std::string infile;
}  // namespace global_params

// The y and z grid spacing: twopi / 64, exact since 1/64 is a power of two.
inline constexpr double delta = 0.015625 * global_params::twopi;

// Returns the coordinate of y or z index k: k * delta, so index 1 lies at delta
// and index 64 at twopi.
constexpr double coordinate(int k) { return static_cast<double>(k) * delta; }

static_assert(delta == 0.09817477042468103);

}  // namespace fieldio
