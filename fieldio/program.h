// The driver of every program's main routine: the command line, help and version,
// and the one place where a failure becomes a message and an exit status.
#pragma once

#include <signal.h>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace fieldio {

// Returns the signals that end a run from outside, each handled alike (see
// run_program): every signal whose default action ends the process, but SIGKILL,
// which no program can catch, and those that report a fault of the program itself
// (SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS).
inline std::span<const int> ending_signals() {
  static const auto list = [] {
    std::array<int, 64> signals{};
    std::size_t n = 0;
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                          SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR})
      signals[n++] = sig;
    // The real-time signals the C library leaves to programs (it keeps the first few).
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && n < signals.size(); ++sig) signals[n++] = sig;
    return std::pair{signals, n};
  }();
  return {list.first.data(), list.second};
}

// Runs a program's main routine: flushes standard output at the end, and turns any
// failure into one line on standard error and exit status 1; a write to a pipe
// without a reader is such a failure. A failed run leaves every output it had not
// finished empty; so does one ended by any of ending_signals, which then ends the
// process as that signal would have without the program's handler, with no progress
// counter left on the terminal. A signal ignored at start stays ignored. Returns the
// process exit status.
int run_program(const char* program, void (*body)());

// Handles the command line, then runs body as above when there are no arguments.
// "--help" or "-h" prints help to standard output, "--version" prints the suite's
// version; both return 0 without reading standard input or opening any file. Any
// other argument, and any two or more, are a usage error: one line on standard
// error ("unknown argument" or "too many arguments", then the usage) and status 2.
int run_program(int argc, char** argv, const char* program, std::string_view help, void (*body)());

// Writes "PROGRAM: note: TEXT" as one line on standard error, PROGRAM the name the
// run was started under by run_program: what a run that goes on says of an input it
// found unusual. A failed write of a note is no failure of the run.
void note(std::string_view text);

}  // namespace fieldio
