#include "fieldio/program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "fieldio/fd_io.h"
#include "fieldio/io_error.h"
#include "fieldio/printable.h"
#include "fieldio/progress.h"
#include "fieldio/text_file.h"

namespace fieldio {
namespace {

// The name of the running program, for its notes.
const char* running_program = "";

// A standard stream closed at start would lend its descriptor to the first file
// the program opens, and text meant for the stream, a failure message say, would
// land in that file. Each closed one is held by /dev/null opened read-only, so that
// reading it still finds no answer and writing to it still fails.
void hold_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDONLY) != fd) throw_system_error("open", "/dev/null", errno);
  }
}

// Ends the run on one of ending_signals: ends the outputs not yet finished (see
// end_unfinished_outputs) and erases the progress counter, then ends the process by
// the signal itself, so that its caller sees what ended it (a shell says 128 + its
// number and stops a loop at Ctrl-C). Only async-signal-safe calls are made. The
// other ending signals are blocked while it runs, so that a second one cannot cut
// it short.
void end_run_by_signal(int sig, siginfo_t* info, void*) {
  // A write to a pipe that has lost its reader raises SIGPIPE in the writing thread,
  // sent as if by the process itself; that write then fails with EPIPE and the run
  // reports it as it reports any failed write. A SIGPIPE sent from outside ends the
  // run as the other signals do.
  if (sig == SIGPIPE && info->si_code == SI_USER && info->si_pid == ::getpid()) return;
  end_unfinished_outputs();
  erase_progress_on_signal();
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(sig, &standard, nullptr);
  ::raise(sig);  // pending until unblocked here
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, sig);
  ::sigprocmask(SIG_UNBLOCK, &own, nullptr);
  ::_exit(128 + sig);  // not reached: the signal ends the process first
}

// Installs end_run_by_signal as the handler of each of ending_signals, except one
// the program was started with ignored (as nohup and a shell's background jobs start
// it), which stays ignored.
void install_ending_handlers() {
  struct sigaction handler {};
  handler.sa_sigaction = end_run_by_signal;
  handler.sa_flags = SA_SIGINFO;
  sigemptyset(&handler.sa_mask);
  for (const int sig : ending_signals()) sigaddset(&handler.sa_mask, sig);
  for (const int sig : ending_signals()) {
    struct sigaction was {};
    if (::sigaction(sig, nullptr, &was) == 0 && !(was.sa_flags & SA_SIGINFO) &&
        was.sa_handler == SIG_IGN)
      continue;
    ::sigaction(sig, &handler, nullptr);
  }
}

// Runs body and writes out standard output, turning any failure into one line on
// standard error; returns the exit status. Outputs that a failed run has not
// finished are left empty.
template <typename Body>
int run_checked(const char* program, const Body& body) {
  running_program = program;
  install_ending_handlers();
  try {
    hold_closed_standard_streams();
    body();
    standard_output().close();
    return 0;
  } catch (const io_error& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: allocate memory: out of memory\n", program);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: internal error: %s\n", program, e.what());
  }
  // The outputs it had not finished were emptied as the failure unwound the run, and
  // one whose close failed at that close; what is left are the outputs written whole
  // that the list of finished outputs does not name yet (see open_list).
  end_unfinished_outputs();
  return 1;
}

// Writes text to standard output through the checked writer, so that a failed
// write of the help text is reported like any other; returns the exit status.
int print(const char* program, std::string_view text) {
  return run_checked(program, [text] { standard_output().write(text); });
}

}  // namespace

int run_program(int argc, char** argv, const char* program, std::string_view help, void (*body)()) {
  if (argc <= 1) return run_program(program, body);
  // Two or more arguments are too many, whatever they are; one is known or unknown.
  if (argc > 2) {
    std::fprintf(stderr, "%s: too many arguments; usage: %s [--help | -h | --version]\n", program,
                 program);
    return 2;
  }
  const std::string_view arg = argv[1];
  if (arg == "--help" || arg == "-h") return print(program, help);
  if (arg == "--version")
    return print(program, std::string(program) + " (fieldtools) " FIELDTOOLS_VERSION "\n");
  std::fprintf(stderr, "%s: unknown argument \"%s\"; usage: %s [--help | -h | --version]\n",
               program, printable(arg).c_str(), program);
  return 2;
}

int run_program(const char* program, void (*body)()) { return run_checked(program, body); }

void note(std::string_view text) {
  const std::string line = std::string(running_program) + ": note: " + std::string(text) + "\n";
  (void)write_all(STDERR_FILENO, line.data(), line.size());
}

}  // namespace fieldio
