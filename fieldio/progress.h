// A progress counter for long reads, shown on standard error.
//
// The counter is a single line such as
// "snappicker: searching vort.dat: 412 of 1000 records read",
// redrawn in place with a carriage return and erased when the read ends. It appears
// only when standard error is a terminal and the read has already taken more than
// a second, so scripts, pipes and files see exactly the program's usual output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fieldio {

class progress_counter {
 public:
  // Starts the clock for a read described by label (for example
  // "snappicker: searching vort.dat"); unit names what is counted ("records read").
  // With total (not 0), the counter shows it too: "3 of 12 records read".
  progress_counter(std::string_view label, std::string_view unit, std::uint64_t total = 0);
  progress_counter(const progress_counter&) = delete;
  progress_counter& operator=(const progress_counter&) = delete;
  // Erases the counter if it is still shown, also when a failure unwinds the run,
  // so that a failure message starts on a clean line.
  ~progress_counter() { finish(); }

  // Reports that count items have been read. Reads the clock once and does nothing
  // else unless the counter is due to be drawn; never fails.
  void update(std::uint64_t count);

  // Erases the counter if it is shown; later updates draw nothing.
  void finish();

 private:
  using clock = std::chrono::steady_clock;
  bool enabled_;
  clock::time_point next_draw_;
  std::string label_;
  std::string unit_;
  std::uint64_t total_;
  std::size_t shown_ = 0;  // length of the line on the terminal, 0 when none
};

// Erases the counter line if one is shown, for a run that a signal ends while it
// reads. Async-signal-safe: it only writes blanks to standard error.
void erase_progress_on_signal() noexcept;

}  // namespace fieldio
