// The shear profile and statistics of an averaged 3D field.
#pragma once

#include "fieldio/grid.h"
#include "fieldio/text_file.h"

namespace meanslicer {

// The largest y and z derivatives over all interior levels; both start at 0, so a
// field that only falls reports 0, and a NaN derivative never replaces a maximum.
struct shear_maxima {
  double maxdy = 0;
  double maxdz = 0;
};

// For each level y = 2..63 writes to profile one list-style line: the level's
// coordinate y*delta and the x-z plane means of the field, of its centred y
// derivative and of its centred z derivative (periodic in z). The sums run z outer,
// x inner, one value at a time; the derivatives divide by twodelta. Returns the
// maxima of the derivatives; throws io_error if a write fails.
shear_maxima shear_profile(const fieldio::field_3d& zr, fieldio::text_output& profile);

// Returns the mean of |value| over the whole field, summed in storage order.
double mean_abs(const fieldio::field_3d& zr);

}  // namespace meanslicer
