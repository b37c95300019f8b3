// Runs the real programs in temporary run directories, for end-to-end tests.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace harness {

// The outcome of one run of a program.
struct result {
  int status = -1;              // exit status, or -1 if the program was killed by a signal
  int signal = 0;               // the signal that killed it, or 0
  std::string out;              // everything written to standard output
  std::string err;              // everything written to standard error
  bool stalled = false;         // a dialogue ended before all its prompts had appeared
  bool timed_out = false;       // it outlived options::timeout_seconds and was killed
  bool signal_reached = false;  // options::signal_after_us's signal came while it ran
};

// A fresh, empty directory under the system's temporary directory (or under base),
// removed with everything in it when the object goes away.
class run_dir {
 public:
  run_dir();
  explicit run_dir(const std::filesystem::path& base);
  ~run_dir();
  run_dir(const run_dir&) = delete;
  run_dir& operator=(const run_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes bytes to the file name in the directory.
  void write(const std::string& name, const std::string& bytes) const;
  // Returns the whole content of the file name in the directory.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Returns the path of the built program called program (one of programs::all()).
std::string program_path(const std::string& program);

// Runs program with no arguments in dir, feeding input on standard input, and
// waits for it. With stdout_path set, standard output goes to that file instead of
// being captured (for example /dev/full); with close_stdout, it is closed.
// With a dialogue of (prompt, answer) pairs, input is ignored: each answer is sent
// only after its prompt has appeared on standard output, following the one before;
// if a prompt does not appear within ten seconds or before the program ends,
// standard input is closed and result::stalled is set. With hang_up, the reading
// end of standard output is closed once the last prompt has appeared, before its
// answer is sent, as when a pager quits. With close_stderr, standard error is
// closed. close_stdin starts the program with standard input closed; with
// stdin_path set, standard input is that file instead (for example /dev/zero). A
// program still running after timeout_seconds (0: no limit; by default a little
// less than a test may take, 44 s in the dev build, so that a program that hangs
// fails its test in under a minute) is killed, the result marked timed_out and the
// test failed with a message that says so.
// With signal set, that signal is sent to the program signal_after_us
// microseconds after it was started, unless it has ended by then: the program is
// stopped (SIGSTOP) and continued around it, so that result::signal_reached tells
// whether it was still running.
// With signal_when_err_shows set, the signal is sent instead once standard error
// shows that text. Each signal of ignored starts the program with that signal
// ignored. With stderr_terminal, standard error is a terminal of its own (a
// pseudo-terminal), and result::err what the program wrote to it. Each (resource,
// value) of limits is the program's soft limit of that resource, as a shell's ulimit
// sets it (RLIMIT_FSIZE in bytes, RLIMIT_CPU in seconds). The program never leaves
// a core file. Each (name, value) of env is set in the program's environment.
struct options {
  std::string stdout_path{};
  bool close_stdout = false;
  bool close_stdin = false;
  std::string stdin_path{};
  bool close_stderr = false;
  bool hang_up = false;
  int timeout_seconds = FIELDTOOLS_RUN_TIMEOUT;
  int signal = 0;
  long signal_after_us = 0;
  std::string signal_when_err_shows{};
  bool stderr_terminal = false;
  std::vector<int> ignored{};
  std::vector<std::pair<int, long>> limits{};
  std::vector<std::string> args{};
  std::vector<std::pair<std::string, std::string>> dialogue{};
  std::vector<std::pair<std::string, std::string>> env{};
};
result run(const std::string& program, const std::filesystem::path& dir, const std::string& input,
           const options& opts = {});

// Returns bytes holding the given doubles in little-endian order.
std::string le_bytes(const std::vector<double>& values);
// Appends the little-endian bytes of v to bytes.
void append_le(std::string& bytes, double v);

// Opens the named pipe at path for writing once a program has opened its reading
// end, trying for ten seconds; returns the descriptor (blocking), or -1 after that
// time, so that a program that never opens the pipe fails its test instead of
// hanging it.
int open_pipe_for_writing(const std::filesystem::path& path);

// Returns the number of newline characters in text.
std::size_t count_lines(const std::string& text);

}  // namespace harness
