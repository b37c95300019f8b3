// meanslicer: writes one averaged 3D field of avgs.dat whole to avg.raw, its three
// mid-plane cuts as plane text files, its shear profile to fort.33, and prints its
// largest derivatives and its mean absolute value.
#include "fieldio/binary_io.h"
#include "fieldio/dialogue.h"
#include "fieldio/fatal.h"
#include "fieldio/grid.h"
#include "fieldio/plane_text.h"
#include "meanslicer/shear.h"

namespace {

using namespace fieldio;

// The one field of the run, zero until a block is read into it.
field_3d zr;

void run() {
  say({"Which average? (1) rho, (2) U, (3) V,"});
  say({"(4) W, (5) Vrms, (6) Wrms, (7) Urms?"});
  const std::int32_t block = read_int();

  binary_input avgs = binary_input::open("avgs.dat");
  binary_output raw = binary_output::create("avg.raw");
  text_output xy = text_output::create("avg_xy.dat");
  text_output xz = text_output::create("avg_xz.dat");
  text_output yz = text_output::create("avg_yz.dat");

  // Each block overwrites zr, so after the loop it holds the chosen one.
  for (std::int32_t b = 1; b <= block; ++b) {
    double header;
    read_doubles(avgs, 1, &header);
    read_doubles(avgs, n3d, zr.data());
  }
  avgs.close();

  write_doubles(raw, n3d, zr.data());
  raw.close();

  for (std::size_t y = 1; y <= ny; ++y) write_row(xy, zr, at3(1, y, 32), 1, nx);
  xy.close();
  for (std::size_t z = 1; z <= nz; ++z) write_row(xz, zr, at3(1, 32, z), 1, nx);
  xz.close();
  for (std::size_t z = 1; z <= nz; ++z) write_row(yz, zr, at3(64, 1, z), nx, ny);
  yz.close();

  text_output fort33 = text_output::create("fort.33");
  const meanslicer::shear_maxima m = meanslicer::shear_profile(zr, fort33);
  fort33.close();
  say({"max shear: ", m.maxdy, m.maxdz});
  say({"mean: ", meanslicer::mean_abs(zr)});
}

}  // namespace

int main() { return fieldio::run_program("meanslicer", run); }
