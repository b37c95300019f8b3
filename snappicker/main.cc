// snappicker: finds the numbered snapshot in the series of 2D vorticity snapshots
// in vort.dat, writes it to vort_a.dat as a 1024 x 1024 text matrix and prints its
// time.
#include "fieldio/binary_io.h"
#include "fieldio/dialogue.h"
#include "fieldio/fatal.h"
#include "fieldio/grid.h"
#include "fieldio/plane_text.h"

namespace {

using namespace fieldio;

// The search gives up after this many records.
constexpr std::int32_t search_limit = 10000;

// The one field of the run, overwritten by every record read.
field_2d zr;

void run() {
  say({"Which output?"});
  const std::int32_t number = read_int();
  say({"You have selected number ", number});

  binary_input vort = binary_input::open("vort.dat");
  text_output out = text_output::create("vort_a.dat");

  // Records are read whole, one after the other, into the same array. The match is
  // tested before the limit, so the last record searched can still be chosen.
  double t = 0;
  for (std::int32_t r = 1;; ++r) {
    read_doubles(vort, 1, &t);
    read_doubles(vort, n2d, zr.data());
    if (r == number) break;
    if (r == search_limit) {
      vort.close();
      out.close();
      return;
    }
  }
  vort.close();

  for (std::size_t j = 1; j <= nj; ++j) write_row(out, zr, at2(1, j), 1, ni);
  out.close();
  say({"time = ", t});
}

}  // namespace

int main() { return fieldio::run_program("snappicker", run); }
