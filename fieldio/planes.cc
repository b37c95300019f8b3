/*
 * Writes a plane as text row by row; write_row checks each row's bounds, so rows before a bad one
 * are already written.
 */
#include "fieldio/planes.h"

namespace fieldio {

void write_plane(text_output& file, std::span<const double> field, const plane& p) {
  reserve_plane(file, p);
  write_plane_text(file, field, p);
}

void reserve_plane(text_output& file, const plane& p) { file.preallocate(plane_text_bytes(p)); }

void write_plane_text(text_output& file, std::span<const double> field, const plane& p) {
  for (std::size_t r = 0; r < p.rows; ++r) {
    const std::size_t start = p.first + r * p.row_step;
    if (p.with_coordinate) {
      write_row(file, field, start, p.step, p.count, coordinate(static_cast<int>(r + 1)));
    } else {
      // An offset of 0.0 here would lose the sign of negative zeros, since -0.0 + 0.0 is +0.0.
      write_row(file, field, start, p.step, p.count);
    }
  }
}

}  // namespace fieldio
