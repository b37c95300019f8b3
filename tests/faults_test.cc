// Runs the real programs against faults of their surroundings and of their input:
// outputs on a full device or taken by a folder, inputs that are folders or cut
// short, standard streams closed, full or without a reader, and answers that are
// huge, binary, empty or missing. Every run must fail cleanly: status 1, no signal,
// no hang, and exactly one line on standard error naming the program, the
// operation and the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;

// What a case does to the run directory before the program starts.
enum class change {
  none,
  full,       // the file is a symbolic link to /dev/full
  folder,     // a folder stands where the file would be
  truncated,  // the input ends one byte before its last value is complete
};

struct fault_case {
  const char* program;
  std::string answers;  // everything standard input carries
  change how = change::none;
  std::string file;  // the file changed
  harness::options opts;
  // The message after "program: ", up to the end or up to the quoted answer it
  // may show. Empty when standard error is closed: then no file of the run may
  // show any message instead.
  std::string message;
};

// The prompts each program writes before it reads its first answer.
const std::string meanslicer_prompts =
    " Which average? (1) rho, (2) U, (3) V,\n (4) W, (5) Vrms, (6) Wrms, (7) Urms?\n";
const std::string fieldslicer_prompt = " Which file?\n";
const std::string snappicker_prompt = " Which output?\n";

// The input file of each program and its size for one block, field or record: an
// 8-byte header and 128 x 64 x 64 doubles; a plain 3D field; an 8-byte time and
// 1024 x 1024 doubles. All bytes are zero, which reads as +0.0 in any byte order.
struct input_file {
  const char* name;
  std::size_t size;
};
input_file input_of(const std::string& program) {
  if (program == "meanslicer") return {"avgs.dat", 8 + 4194304};
  if (program == "fieldslicer") return {"field.bin", 4194304};
  return {"vort.dat", 8 + 8388608};
}

void prepare(const harness::run_dir& dir, const fault_case& c) {
  const input_file input = input_of(c.program);
  std::size_t size = input.size;
  if (c.how == change::truncated && c.file == input.name) size -= 1;
  if (!(c.how == change::folder && c.file == input.name)) {
    dir.write(input.name, std::string(size, '\0'));
  }
  if (c.how == change::full) fs::create_symlink("/dev/full", dir / c.file);
  if (c.how == change::folder) fs::create_directory(dir / c.file);
}

std::vector<fault_case> cases() {
  const std::string huge(10'000'000, '7');
  // The first bytes of a PNG image and more binary noise: no blank, no digit first.
  static constexpr char png[] =
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x04\0\0\0\x04\0\x08\x06\0\0\0"
      "\xff\xfe\x7f\x1b[2J\x01\x02\x03\xc3\x28\xa0\xa1\n\x80\x81\n";
  const std::string garbage(png, sizeof png - 1);
  // An endless answer line of NUL bytes.
  const harness::options zeros{.stdin_path = "/dev/zero"};
  // The usual answers of fieldslicer, and the start of the messages about the
  // standard streams.
  const std::string fs = "field.bin\n1\n";
  const std::string in = "read answer from standard input: ";
  const std::string out = "write standard output: ";
  using enum change;
  // One case a line, so that the cases read as a table.
  // clang-format off
  std::vector<fault_case> t = {
      // meanslicer: every output on a full device, then taken by a folder.
      {"meanslicer", "1\n", full, "avg.raw", {}, "write avg.raw: No space left on device"},
      {"meanslicer", "1\n", full, "avg_xy.dat", {}, "write avg_xy.dat: No space left on device"},
      {"meanslicer", "1\n", full, "avg_xz.dat", {}, "write avg_xz.dat: No space left on device"},
      {"meanslicer", "1\n", full, "avg_yz.dat", {}, "write avg_yz.dat: No space left on device"},
      {"meanslicer", "1\n", full, "fort.33", {}, "write fort.33: No space left on device"},
      {"meanslicer", "1\n", folder, "avg.raw", {}, "open avg.raw: Is a directory"},
      {"meanslicer", "1\n", folder, "avg_xy.dat", {}, "open avg_xy.dat: Is a directory"},
      {"meanslicer", "1\n", folder, "avg_xz.dat", {}, "open avg_xz.dat: Is a directory"},
      {"meanslicer", "1\n", folder, "avg_yz.dat", {}, "open avg_yz.dat: Is a directory"},
      {"meanslicer", "1\n", folder, "fort.33", {}, "open fort.33: Is a directory"},
      // meanslicer: its input a folder or cut inside the last value.
      {"meanslicer", "1\n", folder, "avgs.dat", {}, "open avgs.dat: Is a directory"},
      {"meanslicer", "1\n", truncated, "avgs.dat", {}, "read avgs.dat: unexpected end of file"},
      // meanslicer: standard streams.
      {"meanslicer", "1\n", none, "", {.close_stdout = true}, out + "Bad file descriptor"},
      {"meanslicer", "1\n", none, "", {.stdout_path = "/dev/full"},
       out + "No space left on device"},
      {"meanslicer", "1\n", none, "", {.close_stdout_after = meanslicer_prompts.size()},
       out + "Broken pipe"},
      {"meanslicer", "1\n", none, "", {.close_stdin = true}, in + "end of input"},
      {"meanslicer", "1\n", none, "", {.stdin_path = "."}, in + "Is a directory"},
      // With standard error closed, the failure message must not land in a file
      // that took its descriptor.
      {"meanslicer", "1\n", none, "",
       {.close_stdout_after = meanslicer_prompts.size(), .close_stderr = true}, ""},
      // meanslicer: answers.
      {"meanslicer", "", none, "", {}, in + "end of input"},
      {"meanslicer", huge + "\n", none, "", {}, in + "integer out of range"},
      {"meanslicer", garbage, none, "", {}, in + "not an integer"},
      {"meanslicer", "", none, "", zeros, in + "not an integer"},
      {"meanslicer", " ,\n1\n", none, "", {}, in + "no value given"},

      // fieldslicer: every output on a full device, then taken by a folder.
      {"fieldslicer", fs, full, "rho_xy.dat", {}, "write rho_xy.dat: No space left on device"},
      {"fieldslicer", fs, full, "rho_yz.dat", {}, "write rho_yz.dat: No space left on device"},
      {"fieldslicer", fs, full, "rho_xz.dat", {}, "write rho_xz.dat: No space left on device"},
      {"fieldslicer", fs, folder, "rho_xy.dat", {}, "open rho_xy.dat: Is a directory"},
      {"fieldslicer", fs, folder, "rho_yz.dat", {}, "open rho_yz.dat: Is a directory"},
      {"fieldslicer", fs, folder, "rho_xz.dat", {}, "open rho_xz.dat: Is a directory"},
      // fieldslicer: its input a folder or cut inside the last value.
      {"fieldslicer", fs, folder, "field.bin", {}, "open field.bin: Is a directory"},
      {"fieldslicer", fs, truncated, "field.bin", {}, "read field.bin: unexpected end of file"},
      // fieldslicer: standard streams; without a reader the second prompt fails.
      {"fieldslicer", fs, none, "", {.close_stdout = true}, out + "Bad file descriptor"},
      {"fieldslicer", fs, none, "", {.stdout_path = "/dev/full"}, out + "No space left on device"},
      {"fieldslicer", fs, none, "",
       {.close_stdout_after = fieldslicer_prompt.size()}, out + "Broken pipe"},
      // fieldslicer: answers to both prompts; the file name is checked while read.
      {"fieldslicer", "", none, "", {}, in + "end of input"},
      {"fieldslicer", "field.bin\n", none, "", {}, in + "end of input"},
      {"fieldslicer", huge + "\n1\n", none, "", {}, in + "answer longer than 256 characters"},
      {"fieldslicer", "field.bin\n" + huge + "\n", none, "", {}, in + "integer out of range"},
      {"fieldslicer", std::string(257, 'f') + "\n1\n", none, "", {},
       in + "answer longer than 256 characters"},
      {"fieldslicer", "'field.bin\n1\n", none, "", {}, in + "no closing ' in answer"},
      {"fieldslicer", "field" + std::string(1, '\0') + ".bin\n1\n", none, "", {},
       in + "NUL byte in answer"},
      {"fieldslicer", "/field.bin\n1\n", none, "", {}, in + "no value given"},
      {"fieldslicer", garbage, none, "", {}, in + "not an integer"},
      {"fieldslicer", "", none, "", zeros, in + "NUL byte in answer"},

      // snappicker: its output on a full device and taken by a folder.
      {"snappicker", "1\n", full, "vort_a.dat", {}, "write vort_a.dat: No space left on device"},
      {"snappicker", "1\n", folder, "vort_a.dat", {}, "open vort_a.dat: Is a directory"},
      // snappicker: its input a folder or cut inside the last value.
      {"snappicker", "1\n", folder, "vort.dat", {}, "open vort.dat: Is a directory"},
      {"snappicker", "1\n", truncated, "vort.dat", {}, "read vort.dat: unexpected end of file"},
      // snappicker: standard streams; without a reader the echo line fails.
      {"snappicker", "1\n", none, "", {.close_stdout = true}, out + "Bad file descriptor"},
      {"snappicker", "1\n", none, "", {.stdout_path = "/dev/full"},
       out + "No space left on device"},
      {"snappicker", "1\n", none, "", {.close_stdout_after = snappicker_prompt.size()},
       out + "Broken pipe"},
      // snappicker: answers.
      {"snappicker", "", none, "", {}, in + "end of input"},
      {"snappicker", huge + "\n", none, "", {}, in + "integer out of range"},
      {"snappicker", garbage, none, "", {}, in + "not an integer"},
      {"snappicker", "", none, "", zeros, in + "not an integer"},
  };
  // clang-format on
  return t;
}

// Returns whether any regular file under dir contains text.
bool any_file_contains(const harness::run_dir& dir, const std::string& text) {
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    if (dir.read(entry.path().filename().string()).find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(Faults, EveryFaultEndsTheRunWithOneMessage) {
  for (fault_case& c : cases()) {
    SCOPED_TRACE(std::string(c.program) + ", expecting \"" + c.message + "\", answers \"" +
                 c.answers.substr(0, 20) + "\"");
    harness::run_dir dir;
    prepare(dir, c);
    c.opts.timeout_seconds = 30;
    const harness::result r = harness::run(c.program, dir.path(), c.answers, c.opts);
    if (r.timed_out) {
      ADD_FAILURE() << "still running after " << c.opts.timeout_seconds << " s";
      continue;
    }
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    if (c.message.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(any_file_contains(dir, std::string(c.program) + ":"));
      continue;
    }
    const std::string expected = std::string(c.program) + ": " + c.message;
    EXPECT_EQ(r.err.substr(0, expected.size()), expected) << r.err.substr(0, 300);
    EXPECT_EQ(harness::count_lines(r.err), 1u) << r.err.substr(0, 300);
    EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n');
  }
}

}  // namespace
