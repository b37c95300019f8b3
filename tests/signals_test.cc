// Runs the real programs and ends them with real signals, sent from outside at
// points in time that fall before, while and after they read and write: every
// signal of the rule (fieldio::ending_signals) must end the run as that signal (a
// shell then reports 128 + its number), with nothing on standard error and no
// partial output: each output empty, whole or, when the signal came before it was
// opened, as it was. (A signal at a chosen read or write is in
// injected_faults_test.cc.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace {

using programs::program;

// The signals are sent at sixteen points in time taken in turn, each a quarter
// later than the one before, from the program's first steps to past the end of a
// quick run: the four sent most (Ctrl-C, kill's default, a closed terminal,
// Ctrl-backslash) take turns over the sixteen; then each other signal of the rule
// comes once, at the point three quarters of the way through those at which a signal was seen to
// reach the running program, so that it lands while the program's own handlers are in place. A run
// that ends as usual must have ended before its signal came.
TEST(Signals, EndTheRunAsThemselvesAndLeaveNothingPartial) {
  const std::vector<int>& turns = programs::most_sent_signals;
  std::vector<int> others;
  for (const int sig : programs::ending_signals)
    if (std::ranges::find(turns, sig) == turns.end()) others.push_back(sig);
  for (const program& p : programs::all()) {
    const programs::outcome plain = programs::run_on_usual_input(p, programs::usual_answers(p), {},
                                                                 programs::earlier_outputs(p));
    ASSERT_EQ(plain.r.status, 0) << plain.r.err;
    // Sends sig after delay_us; returns whether it reached the running program.
    const auto reached = [&](int sig, long delay_us) {
      SCOPED_TRACE(p.name + ", signal " + std::to_string(sig) + " after " +
                   std::to_string(delay_us) + " us");
      const harness::options opts{.signal = sig, .signal_after_us = delay_us};
      const programs::outcome o = programs::run_on_usual_input(p, programs::usual_answers(p), opts,
                                                               programs::earlier_outputs(p));
      if (!o.r.signal_reached) {  // it had ended by then
        EXPECT_EQ(o.r.signal, 0);
        EXPECT_EQ(o.r.status, 0) << o.r.err;
        EXPECT_TRUE(o.files == plain.files);
        return false;
      }
#ifdef __SANITIZE_THREAD__
      // ThreadSanitizer's runtime holds an asynchronous signal back until its next
      // interception, so one that reaches the program in its last steps can be lost
      // at its exit: that run must then have ended as usual, every output whole.
      if (o.r.signal == 0 && o.r.status == 0 && o.files == plain.files) return true;
#endif
      EXPECT_EQ(o.r.signal, sig) << "status " << o.r.status;
      EXPECT_EQ(o.r.err, "");
      EXPECT_EQ(plain.r.out.rfind(o.r.out, 0), 0u) << o.r.out;
      programs::expect_nothing_partial(p, o, plain);
      return true;
    };
    std::vector<long> reaching;
    long delay_us = 1000;
    for (std::size_t k = 0; k < 16; ++k, delay_us = delay_us * 5 / 4)
      if (reached(turns[k % turns.size()], delay_us)) reaching.push_back(delay_us);
    const long middle = reaching.empty() ? 1000 : reaching[reaching.size() * 3 / 4];
    for (const int sig : others) reached(sig, middle);
  }
}

// A limit on the length of a file, as `ulimit -f` sets, ends the run as SIGXFSZ at
// the write that would pass it, and the output it was writing is left empty, not
// cut at the limit: here 64 KiB, less than an output of every program that writes
// one that long. A program whose outputs all fit ends as usual.
TEST(Signals, FileSizeLimitEndsTheRunAndLeavesNothingPartial) {
  constexpr long limit = 64 * 1024;
  for (const program& p : programs::all()) {
    SCOPED_TRACE(p.name);
    const programs::outcome plain = programs::run_on_usual_input(p, programs::usual_answers(p), {},
                                                                 programs::earlier_outputs(p));
    ASSERT_EQ(plain.r.status, 0) << plain.r.err;
    const harness::options opts{.limits = {{RLIMIT_FSIZE, limit}}};
    const programs::outcome o = programs::run_on_usual_input(p, programs::usual_answers(p), opts,
                                                             programs::earlier_outputs(p));
    bool over = false;
    for (const auto& [name, bytes] : plain.files)
      over = over || (name != p.input && bytes.size() > limit);
    if (!over) {
      EXPECT_EQ(o.r.status, 0) << o.r.err;
      EXPECT_TRUE(o.files == plain.files);
      continue;
    }
    EXPECT_EQ(o.r.signal, SIGXFSZ);
    EXPECT_EQ(o.r.err, "");
    programs::expect_nothing_partial(p, o, plain);
  }
}

}  // namespace
