// snappicker: finds the numbered snapshot in the series of 2D vorticity snapshots
// in vort.dat, writes it to vort_a.dat as a 1024 x 1024 text matrix and prints its
// time.
#include <optional>
#include <string>

#include "fieldio/binary_io.h"
#include "fieldio/dialogue.h"
#include "fieldio/grid.h"
#include "fieldio/program.h"
#include "fieldio/snapshot.h"

namespace {

using namespace fieldio;

constexpr const char* help = R"(Usage: snappicker [--help | -h | --version]

In a run directory, snappicker asks on standard input
   Which output?
for the number of a snapshot, from 1, and prints its time.
  reads   vort.dat     records of a time and a 1024 x 1024 field
  writes  vort_a.dat   the chosen snapshot, as text
The search gives up after 10000 records.
See snappicker(1) (man snappicker) for the details.
)";

// The one field of the run, overwritten by every record read.
field_2d zr;

void run() {
  say({"Which output?"});
  const std::int32_t number = read_int();
  say({"You have selected number ", number});

  binary_input vort = binary_input::open(std::string(series_name));
  text_output out = text_output::create("vort_a.dat", &vort.identity());

  // Records are read whole, one after the other, into the same array.
  const std::optional<double> t =
      find_block(vort, zr, number, snapshot_last, series_words("snappicker: searching"));
  vort.close();
  if (!t) {
    // Standard output and the status stay those of a search that ended well; the
    // note says why there is no time and no snapshot.
    out.close();
    note("snapshot " + std::to_string(number) + " was not searched for (the search takes 1 to " +
         std::to_string(snapshot_last) + "): " + std::to_string(snapshot_last) + " records of " +
         std::string(series_name) + " were read and vort_a.dat is left empty");
    return;
  }

  write_snapshot(out, zr);
  out.close();
  say({"time = ", *t});
}

}  // namespace

int main(int argc, char** argv) {
  return fieldio::run_program(argc, argv, "snappicker", help, run);
}
