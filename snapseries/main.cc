// snapseries: writes a range of the snapshots in vort.dat, each to a 1024 x 1024
// text matrix of its own, and their numbers and times to vort_times.dat, in one
// pass over the series.
#include <cstdint>
#include <limits>
#include <string>

#include "fieldio/binary_io.h"
#include "fieldio/dialogue.h"
#include "fieldio/grid.h"
#include "fieldio/io_error.h"
#include "fieldio/program.h"
#include "fieldio/snapshot.h"

namespace {

using namespace fieldio;

constexpr const char* help = R"(Usage: snapseries [--help | -h | --version]

In a run directory, snapseries asks on standard input
   First snapshot?
   Last snapshot?
   Step?
and writes the snapshots first, first + step, ... up to the last, reading
vort.dat once; it prints how many it wrote and the span of their times.
  reads   vort.dat           records of a time and a 1024 x 1024 field
  writes  vort_a_NNNNN.dat   snapshot NNNNN, as text (vort_a_00006.dat for 6)
  writes  vort_times.dat     the number and time of each snapshot written
Snapshots run from 1 to 10000; the step is 1 or more.
See snapseries(1) (man snapseries) for the details.
)";

// The one field of the run, overwritten by every record read.
field_2d zr;

// Reads the answer to question and refuses one outside lo..hi, with reason (what
// is allowed) and the answer given as its message.
std::int32_t ask(const char* question, std::int32_t lo, std::int32_t hi,
                 const std::string& reason) {
  say({question});
  const std::int32_t n = read_int();
  if (n < lo || n > hi) answer_error(reason + ", not " + std::to_string(n));
  return n;
}

// Returns the name of the file of snapshot n (1..99999): vort_a_00006.dat for 6.
std::string snapshot_name(std::int32_t n) {
  std::string name = "vort_a_00000.dat";
  for (std::size_t k = 11; n > 0; --k, n /= 10) name[k] = static_cast<char>('0' + n % 10);
  return name;
}

void run() {
  const std::string limit = std::to_string(snapshot_last);
  const std::int32_t first =
      ask("First snapshot?", 1, snapshot_last, "the first snapshot must be from 1 to " + limit);
  const std::int32_t last =
      ask("Last snapshot?", first, snapshot_last,
          "the last snapshot must be from " + std::to_string(first) + " (the first) to " + limit);
  const std::int32_t step =
      ask("Step?", 1, std::numeric_limits<std::int32_t>::max(), "the step must be 1 or more");
  // The snapshots first, first + step, ... up to last; the series is read up to
  // the last of them, not beyond.
  const std::int32_t count = (last - first) / step + 1;
  const std::int32_t end = first + (count - 1) * step;
  if (count == 1) {
    say({"You have selected number ", first});
  } else {
    say({"You have selected", count, " snapshots:", first, " to", end, " in steps of", step});
  }

  binary_input vort = binary_input::open("vort.dat");
  text_output times = text_output::create("vort_times.dat", &vort.identity());
  double first_time = 0, end_time = 0;
  // Records are read whole, one after the other, into the same array; a chosen
  // one is written out before the next is read. Its file is opened only then, so
  // a series that ends early leaves no file of a snapshot it never reached.
  read_blocks(vort, zr, end, snapshot_words("snapseries: reading vort.dat"),
              [&](std::int32_t r, double t) {
                if (r < first || (r - first) % step != 0) return;
                text_output out = text_output::create(snapshot_name(r), &vort.identity());
                write_snapshot(out, zr);
                out.close();
                put_line(times, {r, t});
                if (r == first) first_time = t;
                end_time = t;
              });
  vort.close();
  times.close();
  if (count == 1) {
    say({"Wrote snapshot", first, ", time", first_time});
  } else {
    say({"Wrote", count, " snapshots,", first, " to", end, ", times", first_time, " to", end_time});
  }
}

}  // namespace

int main(int argc, char** argv) {
  return fieldio::run_program(argc, argv, "snapseries", help, run);
}
