// fieldslicer: writes three plane cuts of the 3D field in a file the user names.
// For a density field the z coordinate of each level is added to the values of
// the two vertical cuts, which are then taken on the mid-planes.
#include <string>

#include "fieldio/binary_io.h"
#include "fieldio/dialogue.h"
#include "fieldio/fatal.h"
#include "fieldio/grid.h"
#include "fieldio/plane_text.h"

namespace {

using namespace fieldio;

// The one field of the run, zero until the input is read into it.
field_3d zr;

void run() {
  say({"Which file?"});
  global_params::infile = read_word(256);
  say({"Is this rho? (1) yes, (2) no;?"});
  const bool density = read_int() == 1;

  std::string name = global_params::infile;
  name.erase(name.find_last_not_of(' ') + 1);
  binary_input input = binary_input::open(name);
  text_output xy = text_output::create("rho_xy.dat");
  text_output yz = text_output::create("rho_yz.dat");
  text_output xz = text_output::create("rho_xz.dat");

  // Only the first field of the file is read; anything after it is ignored.
  read_doubles(input, n3d, zr.data());
  input.close();

  for (std::size_t n = 1; n <= nz; ++n) {
    write_row(xy, zr, at3(1, n, 32), 1, nx);
    if (density) {
      const double offset = coordinate(static_cast<int>(n));
      write_row(yz, zr, at3(64, 1, n), nx, ny, offset);
      write_row(xz, zr, at3(1, 32, n), 1, nx, offset);
    } else {
      write_row(xz, zr, at3(1, 16, n), 1, nx);
      write_row(yz, zr, at3(32, 1, n), nx, ny);
    }
  }
  xy.close();
  yz.close();
  xz.close();
}

}  // namespace

int main() { return fieldio::run_program("fieldslicer", run); }
