// fieldslicer: writes three plane cuts of the 3D field in a file the user names.
// For a density field the z coordinate of each level is added to the values of
// the two vertical cuts, which are then taken on the mid-planes.
#include <cstdint>
#include <optional>
#include <string>

#include "fieldio/averages_file.h"
#include "fieldio/binary_io.h"
#include "fieldio/dialogue.h"
#include "fieldio/fd_io.h"
#include "fieldio/grid.h"
#include "fieldio/io_error.h"
#include "fieldio/planes.h"
#include "fieldio/program.h"

namespace {

using namespace fieldio;

constexpr const char* help = R"(Usage: fieldslicer [--help | -h | --version]

fieldslicer asks on standard input
   Which file?
   Is this rho? (1) yes, (2) no;?
and writes three cuts of the 3D field in that file; for rho (answer 1) the
z coordinate is added to the two vertical cuts.
  reads   the named file   one 3D field, 128 x 64 x 64 doubles
  writes  rho_xy.dat       the cut z = 32, as text
  writes  rho_xz.dat       the cut y = 32 (rho) or y = 16, as text
  writes  rho_yz.dat       the cut x = 64 (rho) or x = 32, as text
A name with a blank, comma or slash is typed in apostrophes: '../run 2/rho.dat'.
See fieldslicer(1) (man fieldslicer) for the details.
)";

// The one field of the run, zero until the input is read into it.
field_3d zr;

// Returns the note for an input of size bytes, which is longer than one field and
// whose first field was read: how long it is and how that compares with one field,
// as a file of headed blocks (the size of avgs.dat, say), of whole fields, or of a
// field and more.
std::string size_note(const std::string& name, std::uint64_t size) {
  constexpr std::uint64_t field = field_3d_bytes, block = block_bytes;
  const std::string not_one = ", not of one field (" + std::to_string(field) + " bytes)";
  std::string compared;
  if (size == block) {
    compared = "the size of one headed block of a field" + not_one;
  } else if (size % block == 0) {
    compared =
        "the size of " + std::to_string(size / block) + " headed blocks of a field" + not_one;
  } else if (size % field == 0) {
    compared = "the size of " + std::to_string(size / field) + " fields" + not_one;
  } else {
    const std::uint64_t more = size - field;
    compared = "one field and " + counted(more, "byte") + " more";
  }
  return name + " has " + std::to_string(size) + " bytes, " + compared + "; only its first " +
         std::to_string(field) + " bytes were read";
}

void run() {
  say({"Which file?"});
  std::string rest;  // what followed the name on its line, unused
  global_params::infile = read_word(256, rest);
  say({"Is this rho? (1) yes, (2) no;?"});
  const bool density = read_int() == 1;

  std::string name = global_params::infile;
  name.erase(name.find_last_not_of(' ') + 1);
  // A name cut at a blank, comma or slash is used as cut; if that file then fails,
  // the message shows what was left out and how to type the whole name.
  const std::string note = unused_rest_note(global_params::infile, rest);
  auto noted = [&note](auto step) {
    try {
      return step();
    } catch (const io_error& e) {
      if (note.empty()) throw;
      throw io_error(e.what() + note);
    }
  };
  binary_input input = noted([&name] { return binary_input::open(name); });
  check_outputs({"rho_xy.dat", "rho_yz.dat", "rho_xz.dat"}, {&input.identity()});
  text_output xy = text_output::create("rho_xy.dat", &input.identity());
  text_output yz = text_output::create("rho_yz.dat", &input.identity());
  text_output xz = text_output::create("rho_xz.dat", &input.identity());

  // Only the first field of the file is read; anything after it is ignored. A file
  // that ends first is most likely no field file at all, and the failure says what
  // one holds.
  noted([&input] {
    try {
      input.read_doubles(n3d, zr.data());
    } catch (const end_of_file_error& e) {
      throw io_error(std::string(e.what()) + ": a 3D field file holds " +
                     std::to_string(field_3d_bytes) + " bytes (" + std::to_string(nx) + " x " +
                     std::to_string(ny) + " x " + std::to_string(nz) + " doubles); this one has " +
                     std::to_string(e.at()));
    }
  });
  input.close();
  // A file of another length is most likely another kind of file (avgs.dat, whose
  // header value would shift every cut by one value): the run goes on, but says so.
  if (const std::optional<std::uint64_t> size = input.size(); size && *size > field_3d_bytes)
    fieldio::note(size_note(name, *size));

  write_plane(xy, zr, mid_xy);
  write_plane(yz, zr, density ? with_z_coordinate(mid_yz) : quarter_yz);
  write_plane(xz, zr, density ? with_z_coordinate(mid_xz) : quarter_xz);
  xy.close();
  yz.close();
  xz.close();
}

}  // namespace

int main(int argc, char** argv) {
  return fieldio::run_program(argc, argv, "fieldslicer", help, run);
}
