// snappicker: finds the numbered snapshot in the series of 2D vorticity snapshots
// in vort.dat, writes it to vort_a.dat as a 1024 x 1024 text matrix and prints its
// time.
#include <optional>

#include "fieldio/binary_io.h"
#include "fieldio/dialogue.h"
#include "fieldio/grid.h"
#include "fieldio/plane_text.h"
#include "fieldio/program.h"

namespace {

using namespace fieldio;

constexpr const char* help = R"(Usage: snappicker [--help | --version]

Run in a run directory. snappicker asks for the number of a snapshot (from 1)
and searches vort.dat, a series of records each holding a time (one
little-endian double) and a 1024 x 1024 vorticity field (i fastest). It writes:
  vort_a.dat   the snapshot: 1024 rows (j = 1..1024) of 1024 values (i)
and prints "time =" with the snapshot's time. The search stops after 10000
records: with a vort.dat of at least 10000 records, a number it does not reach
(0, a negative number, or one above 10000) writes nothing and exits with 0;
with a shorter file it ends in an end-of-file failure.

The answer is read from standard input. Any failure, such as a vort.dat that
ends before the snapshot, prints "snappicker: operation file: reason" on
standard error and exits with 1.
)";

// The search gives up after this many records.
constexpr std::int32_t search_limit = 10000;

// The one field of the run, overwritten by every record read.
field_2d zr;

void run() {
  say({"Which output?"});
  const std::int32_t number = read_int();
  say({"You have selected number ", number});

  binary_input vort = binary_input::open("vort.dat");
  text_output out = text_output::create("vort_a.dat", &vort.identity());

  // Records are read whole, one after the other, into the same array.
  const std::optional<double> t =
      find_block(vort, zr, number, search_limit,
                 {"record", "snapshot", "snappicker: searching vort.dat", "records read"});
  vort.close();
  if (!t) {
    out.close();
    return;
  }

  out.preallocate(plane_text_bytes(nj, ni));
  for (std::size_t j = 1; j <= nj; ++j) write_row(out, zr, at2(1, j), 1, ni);
  out.close();
  say({"time = ", *t});
}

}  // namespace

int main(int argc, char** argv) {
  return fieldio::run_program(argc, argv, "snappicker", help, run);
}
