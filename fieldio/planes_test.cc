#include "fieldio/planes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "fieldio/grid.h"
#include "fieldio/plane_text.h"
#include "fieldio/snapshot.h"
#include "tests/captured_text.h"

namespace fieldio {
namespace {

// Writes plane p of field and checks its text, value line by value line, against
// want(row, k), the value expected at value k of row (both from 1); on the first
// wrong line it stops, naming the plane, the row and the value.
template <typename Want>
void expect_plane(const char* name, const plane& p, std::span<const double> field, Want want) {
  captured_text file;
  write_plane(file.out(), field, p);
  const std::string got = file.contents();
  ASSERT_EQ(got.size(), plane_text_bytes(p)) << name;
  std::size_t at = 0;
  for (std::size_t row = 1; row <= p.rows; ++row) {
    for (std::size_t k = 1; k <= p.count; ++k, at += 14) {
      ASSERT_EQ(got.substr(at, 14), " " + format_e12_5(want(row, k)) + "\n")
          << name << ", row " << row << ", value " << k;
    }
    ASSERT_EQ(got.substr(at, 13), "            \n") << name << ", end of row " << row;
    at += 13;
  }
}

enum axis { x, y, z };

// Each cut of a 3D field, written from three index-coded fields that hold at every
// point its x, its y or its z: each value line shows which point the cut took.
TEST(Planes, EachCutOfA3DFieldTakesItsPoints) {
  std::array<std::unique_ptr<field_3d>, 3> coded;
  for (auto& f : coded) f = std::make_unique<field_3d>();
  for (std::size_t k = 1; k <= nz; ++k)
    for (std::size_t j = 1; j <= ny; ++j)
      for (std::size_t i = 1; i <= nx; ++i) {
        (*coded[x])[at3(i, j, k)] = static_cast<double>(i);
        (*coded[y])[at3(i, j, k)] = static_cast<double>(j);
        (*coded[z])[at3(i, j, k)] = static_cast<double>(k);
      }
  // A cut's values run along one axis, its rows along another, at a fixed value of
  // the third; the density cuts add the z coordinate of each row's level.
  const struct {
    const char* name;
    plane p;
    axis along, across, fixed;
    std::size_t at;
  } cuts[] = {
      {"mid_xy", mid_xy, x, y, z, 32},
      {"mid_xz", mid_xz, x, z, y, 32},
      {"mid_yz", mid_yz, y, z, x, 64},
      {"quarter_xz", quarter_xz, x, z, y, 16},
      {"quarter_yz", quarter_yz, y, z, x, 32},
      {"mid_xz with z", with_z_coordinate(mid_xz), x, z, y, 32},
      {"mid_yz with z", with_z_coordinate(mid_yz), y, z, x, 64},
  };
  for (const auto& c : cuts) {
    for (const axis a : {x, y, z}) {
      const std::string name = std::string(c.name) + " of the field coded by " + "xyz"[a];
      expect_plane(name.c_str(), c.p, *coded[a], [&](std::size_t row, std::size_t k) {
        const std::size_t index = a == c.along ? k : a == c.across ? row : c.at;
        const double value = static_cast<double>(index);
        return c.p.with_coordinate ? value + coordinate(static_cast<int>(row)) : value;
      });
    }
  }
}

// The snapshot, from 2D fields coded by i and by j: rows j of values i, all of them.
TEST(Planes, TheSnapshotIsTheWhole2DFieldRowByRow) {
  auto by_i = std::make_unique<field_2d>(), by_j = std::make_unique<field_2d>();
  for (std::size_t j = 1; j <= nj; ++j)
    for (std::size_t i = 1; i <= ni; ++i) {
      (*by_i)[at2(i, j)] = static_cast<double>(i);
      (*by_j)[at2(i, j)] = static_cast<double>(j);
    }
  expect_plane("snapshot by i", snapshot_plane, *by_i,
               [](std::size_t, std::size_t i) { return static_cast<double>(i); });
  expect_plane("snapshot by j", snapshot_plane, *by_j,
               [](std::size_t j, std::size_t) { return static_cast<double>(j); });
  EXPECT_EQ(plane_text_bytes(snapshot_plane), 14693376u);
}

}  // namespace
}  // namespace fieldio
