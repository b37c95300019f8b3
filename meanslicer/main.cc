// meanslicer: writes one averaged 3D field of avgs.dat whole to avg.raw, its three
// mid-plane cuts as plane text files, its shear profile to fort.33, and prints its
// largest derivatives and its mean absolute value.
#include <string>

#include "fieldio/averages_file.h"
#include "fieldio/binary_io.h"
#include "fieldio/dialogue.h"
#include "fieldio/fd_io.h"
#include "fieldio/grid.h"
#include "fieldio/planes.h"
#include "fieldio/program.h"
#include "meanslicer/shear.h"

namespace {

using namespace fieldio;

constexpr const char* help = R"(Usage: meanslicer [--help | -h | --version]

In a run directory, meanslicer asks on standard input
   Which average? (1) rho, (2) U, (3) V,
   (4) W, (5) Vrms, (6) Wrms, (7) Urms?
and prints the field's largest y and z derivatives and its mean absolute value.
  reads   avgs.dat     seven averaged 3D fields, each after one header double
  writes  avg.raw      the chosen field, 128 x 64 x 64 doubles
  writes  avg_xy.dat   its cut z = 32, as text
  writes  avg_xz.dat   its cut y = 32, as text
  writes  avg_yz.dat   its cut x = 64, as text
  writes  fort.33      its plane means and those of its y and z derivatives
See meanslicer(1) (man meanslicer) for the details.
)";

// The one field of the run, zero until a block is read into it.
field_3d zr;

// Asks which average, each with its number, the question on two lines.
void ask_average() {
  constexpr std::size_t first_line = 3;  // the averages on the question's first line
  std::string line = "Which average?";
  for (std::size_t k = 0; k < average_count; ++k) {
    if (k == first_line) {
      say({std::string_view(line)});
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += "(" + std::to_string(k + 1) + ") " + std::string(average_names[k]) +
            (k + 1 == average_count ? "?" : ",");
  }
  say({std::string_view(line)});
}

void run() {
  ask_average();
  const std::int32_t block = read_int();

  binary_input avgs = binary_input::open(std::string(averages_name));
  // fort.33 too, which is opened only after the cuts are written.
  check_outputs({"avg.raw", "avg_xy.dat", "avg_xz.dat", "avg_yz.dat", "fort.33"},
                {&avgs.identity()});
  binary_output raw = binary_output::create("avg.raw", &avgs.identity());
  text_output xy = text_output::create("avg_xy.dat", &avgs.identity());
  text_output xz = text_output::create("avg_xz.dat", &avgs.identity());
  text_output yz = text_output::create("avg_yz.dat", &avgs.identity());

  // Each block overwrites zr, so afterwards it holds the chosen one.
  read_blocks(avgs, zr, block, averages_words("meanslicer: reading"));
  avgs.close();

  raw.preallocate(field_3d_bytes);
  raw.write_doubles(n3d, zr.data());
  raw.close();

  write_plane(xy, zr, mid_xy);
  xy.close();
  write_plane(xz, zr, mid_xz);
  xz.close();
  write_plane(yz, zr, mid_yz);
  yz.close();

  text_output fort33 = text_output::create("fort.33", &avgs.identity());
  const meanslicer::shear_maxima m = meanslicer::shear_profile(zr, fort33);
  fort33.close();
  say({"max shear: ", m.maxdy, m.maxdz});
  say({"mean: ", meanslicer::mean_abs(zr)});
}

}  // namespace

int main(int argc, char** argv) {
  return fieldio::run_program(argc, argv, "meanslicer", help, run);
}
