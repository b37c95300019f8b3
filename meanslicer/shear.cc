/*
 * Reduces a 3D field to one line of x-z plane means per interior y, with the largest signed y and
 * z derivatives, and separately to its mean absolute value.
 */
#include "meanslicer/shear.h"

#include <bit>
#include <cmath>

#include "fieldio/dialogue.h"

namespace meanslicer {

using fieldio::at3;
using fieldio::n3d;
using fieldio::nx;
using fieldio::ny;
using fieldio::nz;

shear_maxima shear_profile(const fieldio::field_3d& zr, fieldio::text_output& profile) {
  constexpr double twodelta = fieldio::delta + fieldio::delta;
  // Exact: the nx * nz points of an x-z plane are a power of two.
  static_assert(std::has_single_bit(nx * nz));
  constexpr double per_plane = 1.0 / static_cast<double>(nx * nz);
  shear_maxima m;
  // Central differences in y need both neighbours, so planes 1 and ny get no line.
  for (std::size_t y = 2; y <= ny - 1; ++y) {
    double s = 0, sdy = 0, sdz = 0;
    for (std::size_t z = 1; z <= nz; ++z) {
      // z wraps round: at z = 1 the neighbours are 2 and nz.
      const std::size_t zp = z == nz ? 1 : z + 1;
      const std::size_t zm = z == 1 ? nz : z - 1;
      for (std::size_t x = 1; x <= nx; ++x) {
        const double f = zr[at3(x, y, z)];
        const double dy = (zr[at3(x, y + 1, z)] - zr[at3(x, y - 1, z)]) / twodelta;
        const double dz = (zr[at3(x, y, zp)] - zr[at3(x, y, zm)]) / twodelta;
        s += f;
        sdy += dy;
        sdz += dz;
        // Signed comparison: a slope of -3 does not replace a maximum of 1, and a NaN is passed
        // over.
        if (dy > m.maxdy) m.maxdy = dy;
        if (dz > m.maxdz) m.maxdz = dz;
      }
    }
    fieldio::put_line(profile, {fieldio::coordinate(static_cast<int>(y)), s * per_plane,
                                sdy * per_plane, sdz * per_plane});
  }
  return m;
}

double mean_abs(const fieldio::field_3d& zr) {
  double sum = 0;
  for (double v : zr) sum += std::fabs(v);
  static_assert(std::has_single_bit(n3d));  // so 1 / n3d is exact
  return sum * (1.0 / static_cast<double>(n3d));
}

}  // namespace meanslicer
