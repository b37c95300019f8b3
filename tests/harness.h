// Runs the real programs in temporary run directories, for end-to-end tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace harness {

// The outcome of one run of a program.
struct result {
  int status = -1;  // exit status, or -1 if the program was killed by a signal
  int signal = 0;   // the signal that killed it, or 0
  bool timed_out = false;  // it outlived options::timeout_seconds and was killed
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// A fresh, empty directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class run_dir {
 public:
  run_dir();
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

// Returns the path of the built program (meanslicer, fieldslicer or snappicker).
std::string program_path(const std::string& program);

// Runs program with no arguments in dir, feeding input on standard input, and
// waits for it. With stdout_path set, standard output goes to that file instead of
// being captured (for example /dev/full); with close_stdout, it is closed; with
// close_stdout_after, the reading end of its pipe is closed once that many bytes
// have arrived, and only then is standard input fed, so the program meets a pipe
// with no reader right after its prompts. close_stdin and close_stderr start the
// program with that descriptor closed; with stdin_path set, standard input is
// that file instead (for example /dev/zero). A program still running after
// timeout_seconds (0: no limit) is killed and the result marked timed_out.
struct options {
  std::string stdout_path{};
  bool close_stdout = false;
  std::size_t close_stdout_after = 0;
  bool close_stdin = false;
  std::string stdin_path{};
  bool close_stderr = false;
  int timeout_seconds = 0;
  std::vector<std::string> args{};
};
result run(const std::string& program, const std::filesystem::path& dir,
           const std::string& input, const options& opts = {});

// Returns bytes holding the given doubles in little-endian order.
std::string le_bytes(const std::vector<double>& values);
// Appends the little-endian bytes of v to bytes.
void append_le(std::string& bytes, double v);

// Returns the number of newline characters in text.
std::size_t count_lines(const std::string& text);

}  // namespace harness
