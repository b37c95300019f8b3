#include "fieldio/program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "fieldio/fd_io.h"
#include "fieldio/io_error.h"

namespace fieldio {
namespace {

// Runs body through the driver with standard error going to a file; returns the
// exit status and sets err to what was written there.
int run_capturing_stderr(void (*body)(), std::string& err) {
  std::string name = (std::filesystem::temp_directory_path() / "program_test.XXXXXX").string();
  const int file = ::mkstemp(name.data());
  if (file < 0) throw std::runtime_error("mkstemp failed");
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  const int status = run_program("prog", body);
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  std::ifstream in(name, std::ios::binary);
  err.assign(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(name);
  return status;
}

// Every kind of failure becomes one line on standard error and status 1.
TEST(RunProgram, EachKindOfFailureIsOneLineAndStatusOne) {
  const struct {
    void (*body)();
    const char* err;
  } cases[] = {
      {[] { throw io_error("read", "x.dat", "unexpected end of file"); },
       "prog: read x.dat: unexpected end of file\n"},
      {[] { throw std::bad_alloc(); }, "prog: allocate memory: out of memory\n"},
      {[] { throw std::out_of_range("row past the field"); },
       "prog: internal error: row past the field\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::string err;
    EXPECT_EQ(run_capturing_stderr(c.body, err), 1);
    EXPECT_EQ(err, c.err);
  }
  std::string err;
  EXPECT_EQ(run_capturing_stderr([] {}, err), 0);
  EXPECT_EQ(err, "");
}

// The ending signals are exactly those whose default action ends a process, as a
// child that takes each at its default shows, but SIGKILL, which cannot be caught;
// none comes twice. The signals of a fault of the program itself are among them.
TEST(EndingSignals, EverySignalThatEndsAProcessButKill) {
  std::set<int> ending;
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || (sig > SIGSYS && sig < SIGRTMIN)) continue;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::signal(sig, SIG_DFL);
      sigset_t just;
      sigemptyset(&just);
      sigaddset(&just, sig);
      ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
      ::raise(sig);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    if (WIFSTOPPED(status)) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == sig) {
      ending.insert(sig);
    }
  }
  const std::span<const int> listed = ending_signals();
  EXPECT_EQ(std::set<int>(listed.begin(), listed.end()), ending);
  EXPECT_EQ(std::set<int>(listed.begin(), listed.end()).size(), listed.size());
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
                        SIGXFSZ, SIGPIPE, SIGVTALRM, SIGPROF})
    EXPECT_TRUE(ending.contains(sig)) << sig;
  for (const int sig : fault_signals) EXPECT_TRUE(ending.contains(sig)) << sig;
}

// The output of the run of the next test, which its bodies write before they fault.
std::string own_fault_output;

// Opens own_fault_output, writes half a line to it and leaves no core file.
void write_half_a_line() {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  file_descriptor out = open_for_writing(own_fault_output, nullptr);
  if (out.write("half", 4) != 0) std::_Exit(100);
  static file_descriptor kept = std::move(out);  // open still when the fault comes
}

// A fault of the program itself keeps its default action: the process ends by that
// signal as it would without the handler, which does nothing of a run's ending (the
// output it was writing is left as the fault found it, for whoever looks into the
// fault), whether the fault is an instruction's or a signal the process sent
// itself. (A fault signal sent by another process ends the run: see
// tests/signals_test.cc.)
TEST(RunProgram, OwnFaultKeepsItsDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One name, in the test and in the child that runs again for each case.
  own_fault_output = (std::filesystem::temp_directory_path() / "program_test_own_fault").string();
  const struct {
    const char* what;
    void (*body)();
    int sig;
  } cases[] = {
      {"a write to a page it may only read",
       [] {
         write_half_a_line();
         void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         if (page == MAP_FAILED) std::_Exit(101);
         *static_cast<volatile char*>(page) = 1;
       },
       SIGSEGV},
      {"an instruction that traps",
       [] {
         write_half_a_line();
         __builtin_trap();
       },
       SIGILL},
      {"abort()",
       [] {
         write_half_a_line();
         std::abort();
       },
       SIGABRT},
      {"kill() of itself",
       [] {
         write_half_a_line();
         ::kill(::getpid(), SIGBUS);
         std::_Exit(102);  // not reached: the signal ends the process first
       },
       SIGBUS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(run_program("prog", c.body), ::testing::KilledBySignal(c.sig), "");
    std::ifstream in(own_fault_output, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "half");
    std::filesystem::remove(own_fault_output);
  }
}

}  // namespace
}  // namespace fieldio
