// The plane cuts the programs write, each described once as data, and the one
// writer of a plane text file (see plane_text.h for the text of its lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "fieldio/grid.h"
#include "fieldio/plane_text.h"
#include "fieldio/text_file.h"

namespace fieldio {

// A plane of a field as rows of values: row r (from 1) holds count values, step
// apart in the field, from first + (r - 1) * row_step. With with_coordinate, each
// value of row r is written plus coordinate(r), the height of its level.
struct plane {
  std::size_t first;     // the linear position of the first value of the first row
  std::size_t step;      // from one value of a row to the next
  std::size_t count;     // the values of a row
  std::size_t row_step;  // from the first value of a row to that of the next
  std::size_t rows;
  bool with_coordinate = false;
};

// Returns the length in bytes of the plane text file of p.
constexpr std::uint64_t plane_text_bytes(const plane& p) {
  return plane_text_bytes(p.rows, p.count);
}

// The cut z = z of a 3D field: rows y = 1..64 of values x = 1..128.
constexpr plane cut_xy(std::size_t z) { return {at3(1, 1, z), 1, nx, nx, ny}; }
// The cut y = y: rows z = 1..64 of values x = 1..128.
constexpr plane cut_xz(std::size_t y) { return {at3(1, y, 1), 1, nx, nx * ny, nz}; }
// The cut x = x: rows z = 1..64 of values y = 1..64.
constexpr plane cut_yz(std::size_t x) { return {at3(x, 1, 1), nx, ny, nx * ny, nz}; }

// The same cut with the z coordinate of each level added to its values.
constexpr plane with_z_coordinate(plane p) {
  p.with_coordinate = true;
  return p;
}

// The mid-planes of a 3D field, z = 32, y = 32, x = 64, and the quarter planes
// y = 16, x = 32.
inline constexpr plane mid_xy = cut_xy(32), mid_xz = cut_xz(32), mid_yz = cut_yz(64);
inline constexpr plane quarter_xz = cut_xz(16), quarter_yz = cut_yz(32);

// Reserves the length of the plane text file of p in file (a hint) and writes the
// plane of field to it. Throws std::out_of_range if the plane runs past the field,
// io_error if a write fails.
void write_plane(text_output& file, std::span<const double> field, const plane& p);
// Reserves the length of the plane text file of p in file, as write_plane does.
void reserve_plane(text_output& file, const plane& p);
// Writes the plane of field to file as write_plane does, with no room reserved.
void write_plane_text(text_output& file, std::span<const double> field, const plane& p);

}  // namespace fieldio
