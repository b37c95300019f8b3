#include "fieldio/write_gate.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace fieldio {
namespace {

// The passes held now, by all threads; the handler waits for them to end. Each
// thread's own count of nested passes is in passes_here; a signal handler reads it
// on its own thread (a variable of the program itself, so reading it is a plain
// load).
std::atomic<int> passes_held{0};
std::atomic<bool> gate_closed{false};
thread_local int passes_here = 0;
thread_local bool closed_here = false;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "a signal handler uses them");

// The longest wait for the other threads' writes.
constexpr long wait_seconds = 5;

}  // namespace

write_pass::write_pass() noexcept {
  if (closed_here) return;  // the handler's own writes, such as erasing the counter
  if (passes_here++ > 0) return;
  passes_held.fetch_add(1);
  if (!gate_closed.load()) return;
  // The run is ending on another thread: this one gives up its pass and waits for
  // the signal to end the process.
  passes_held.fetch_sub(1);
  passes_here = 0;
  for (;;) ::pause();
}

write_pass::~write_pass() {
  if (closed_here) return;
  if (--passes_here == 0) passes_held.fetch_sub(1);
}

void close_write_gate() noexcept {
  // A write this thread was making when the signal came is never resumed.
  if (passes_here > 0 && !closed_here) passes_held.fetch_sub(1);
  passes_here = 0;
  closed_here = true;
  gate_closed.store(true);
  timespec start{}, now{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  while (passes_held.load() > 0) {
    ::sched_yield();
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > wait_seconds) break;
  }
}

}  // namespace fieldio
