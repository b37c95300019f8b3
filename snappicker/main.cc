// snappicker: finds the numbered snapshot in the series of 2D vorticity snapshots
// in vort.dat, writes it to vort_a.dat as a 1024 x 1024 text matrix and prints its
// time.
#include <string>

#include "fieldio/binary_io.h"
#include "fieldio/dialogue.h"
#include "fieldio/grid.h"
#include "fieldio/noted_error.h"
#include "fieldio/plane_text.h"
#include "fieldio/program.h"
#include "fieldio/progress.h"
#include "snappicker/search.h"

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

// The bytes of one record of vort.dat: a time and a field.
constexpr std::uint64_t record_bytes = (1 + n2d) * sizeof(double);

// Returns the note added to the failure of a vort.dat that ended after at bytes
// while snapshot number was searched: how many whole records it holds, and which
// one was wanted.
std::string records_note(std::uint64_t at, std::int32_t number) {
  const std::uint64_t records = at / record_bytes;
  std::string note =
      ": vort.dat holds " + std::to_string(records) + (records == 1 ? " record" : " records");
  if (number >= 1 && number <= search_limit)
    return note + " and snapshot " + std::to_string(number) + " was asked for";
  return note + "; a number outside 1.." + std::to_string(search_limit) + " searches all " +
         std::to_string(search_limit) + " records";
}

// The one field of the run, overwritten by every record read.
field_2d zr;

void run() {
  say({"Which output?"});
  const std::int32_t number = read_int();
  say({"You have selected number ", number});

  binary_input vort = binary_input::open("vort.dat");
  text_output out = text_output::create("vort_a.dat", vort);

  // Records are read whole, one after the other, into the same array.
  double t = 0;
  progress_counter progress("snappicker: searching vort.dat", "records read");
  bool found = false;
  try {
    found = snappicker::find_record(number, search_limit, [&](std::int32_t r) {
      read_doubles(vort, 1, &t);
      read_doubles(vort, n2d, zr.data());
      progress.update(static_cast<std::uint64_t>(r));
    });
  } catch (const end_of_file_error& e) {
    throw noted_error(e, records_note(e.at(), number));
  }
  progress.finish();
  vort.close();
  if (!found) {
    out.close();
    return;
  }

  for (std::size_t j = 1; j <= nj; ++j) write_row(out, zr, at2(1, j), 1, ni);
  out.close();
  say({"time = ", t});
}

}  // namespace

int main(int argc, char** argv) {
  return fieldio::run_program(argc, argv, "snappicker", help, run);
}
