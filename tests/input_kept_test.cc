// An output never destroys the input: whatever name or link makes an output the
// file a program reads, the run fails when it opens that output, before emptying
// it, and the input is left byte for byte as it was. An input that is a folder
// fails at its open, before any output is emptied.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;

// How the second name of a case is made.
enum class link { none, symbolic, hard };

struct program_files {
  const char* program;
  std::size_t input_size;            // one block, field or record
  std::vector<std::string> outputs;  // in the order the program opens them
};

const program_files meanslicer{
    "meanslicer", 8 + 4194304, {"avg.raw", "avg_xy.dat", "avg_xz.dat", "avg_yz.dat", "fort.33"}};
const program_files fieldslicer{"fieldslicer", 4194304, {"rho_xy.dat", "rho_yz.dat", "rho_xz.dat"}};
const program_files snappicker{"snappicker", 8 + 8388608, {"vort_a.dat"}};

// Bytes that no output could produce: every byte value, in a pattern that does
// not repeat at any field or record boundary.
std::string input_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t k = 0; k < n; ++k) bytes[k] = static_cast<char>((k * 131 + k / 251) & 0xff);
  return bytes;
}

// What an output left over from an earlier run holds.
const std::string earlier = "an earlier result\n";

struct clash_case {
  const program_files& files;
  std::string answers;
  std::string data;    // the file that holds the input's bytes
  link how;            // how `second` is made to lead to `data`
  std::string second;  // the other name, or empty
  std::string output;  // the output that is the input
  std::string input;   // the input's name in the message
};

TEST(InputKept, NoOutputIsTheInputByAnyName) {
  using enum link;
  // clang-format off
  const std::vector<clash_case> cases = {
      // fieldslicer: the input named as an output, directly or by another path (a
      // name with a slash is typed in apostrophes).
      {fieldslicer, "rho_xy.dat\n1\n", "rho_xy.dat", none, "", "rho_xy.dat", "rho_xy.dat"},
      {fieldslicer, "'./rho_yz.dat'\n2\n", "rho_yz.dat", none, "", "rho_yz.dat", "./rho_yz.dat"},
      // fieldslicer: the input a link to an output, or an output a link to the input.
      {fieldslicer, "rho.bin\n1\n", "rho_yz.dat", symbolic, "rho.bin", "rho_yz.dat", "rho.bin"},
      {fieldslicer, "rho.bin\n1\n", "rho.bin", symbolic, "rho_xz.dat", "rho_xz.dat", "rho.bin"},
      {fieldslicer, "rho.bin\n2\n", "rho.bin", hard, "rho_xz.dat", "rho_xz.dat", "rho.bin"},
      // snappicker: either name a link to the other.
      {snappicker, "1\n", "vort.dat", symbolic, "vort_a.dat", "vort_a.dat", "vort.dat"},
      {snappicker, "1\n", "vort_a.dat", symbolic, "vort.dat", "vort_a.dat", "vort.dat"},
      {snappicker, "1\n", "vort.dat", hard, "vort_a.dat", "vort_a.dat", "vort.dat"},
      // meanslicer: the outputs opened with the input, and fort.33, opened after
      // the input was read and closed.
      {meanslicer, "1\n", "avgs.dat", symbolic, "avg.raw", "avg.raw", "avgs.dat"},
      {meanslicer, "1\n", "avgs.dat", hard, "avg_xy.dat", "avg_xy.dat", "avgs.dat"},
      {meanslicer, "1\n", "avg_yz.dat", symbolic, "avgs.dat", "avg_yz.dat", "avgs.dat"},
      {meanslicer, "1\n", "avgs.dat", symbolic, "fort.33", "fort.33", "avgs.dat"},
      {meanslicer, "1\n", "avgs.dat", hard, "fort.33", "fort.33", "avgs.dat"},
  };
  // clang-format on
  for (const clash_case& c : cases) {
    SCOPED_TRACE(std::string(c.files.program) + ": " + c.output + " is " + c.data);
    harness::run_dir dir;
    const std::string bytes = input_bytes(c.files.input_size);
    dir.write(c.data, bytes);
    if (c.how == symbolic) fs::create_symlink(c.data, dir / c.second);
    if (c.how == hard) fs::create_hard_link(dir / c.data, dir / c.second);
    for (const std::string& out : c.files.outputs)
      if (out != c.data && out != c.second) dir.write(out, earlier);

    const harness::result r = harness::run(c.files.program, dir.path(), c.answers);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(c.files.program) + ": open " + c.output + ": is the input file (" +
                         c.input + ")\n");
    EXPECT_TRUE(dir.read(c.data) == bytes) << "the input was changed";
    // The outputs after the clash are never opened.
    bool after = false;
    for (const std::string& out : c.files.outputs) {
      if (after) {
        EXPECT_EQ(dir.read(out), earlier) << out;
      }
      after = after || out == c.output;
    }
  }
}

TEST(InputKept, FolderInputFailsBeforeAnyOutputIsEmptied) {
  const struct {
    const program_files& files;
    std::string answers;
    std::string folder;  // the input's name, a folder made here unless it exists
  } cases[] = {
      {meanslicer, "1\n", "avgs.dat"},
      // With average 0 nothing is read, but the folder is refused all the same.
      {meanslicer, "0\n", "avgs.dat"},
      {fieldslicer, "..\n1\n", ".."},
      {fieldslicer, "runs\n2\n", "runs"},
      {snappicker, "1\n", "vort.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.files.program) + " " + c.folder + ", answers " + c.answers);
    harness::run_dir dir;
    if (!fs::exists(dir / c.folder)) fs::create_directory(dir / c.folder);
    for (const std::string& out : c.files.outputs) dir.write(out, earlier);

    const harness::result r = harness::run(c.files.program, dir.path(), c.answers);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(c.files.program) + ": open " + c.folder + ": Is a directory\n");
    for (const std::string& out : c.files.outputs) EXPECT_EQ(dir.read(out), earlier) << out;
  }
}

}  // namespace
