// End-to-end runs of what the three programs have in common: each prompt is shown
// before its answer is read, and an output that cannot be created or written is
// reported, naming the output, with exit status 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"

namespace {

// Writes the inputs of a short successful run of program and returns its answers.
std::string prepare(const std::string& program, const harness::run_dir& dir) {
  if (program == "meanslicer") {
    dir.write("avgs.dat", "");
    return "0\n";
  }
  if (program == "fieldslicer") {
    dir.write("f.bin", fixtures::uniform_3d(0.0));
    return "f.bin\n2\n";
  }
  std::string record;
  harness::append_le(record, 1.0);
  dir.write("vort.dat", record + std::string(fixtures::field_2d_bytes, '\0'));
  return "1\n";
}

// The answers are sent only once their prompts have appeared, as a user would
// type them; a prompt held back in a buffer stalls the run.
TEST(Dialogue, EachPromptIsShownBeforeItsAnswerIsRead) {
  const struct {
    std::string program;
    std::vector<std::pair<std::string, std::string>> dialogue;
  } cases[] = {
      {"meanslicer", {{"(7) Urms?\n", "0\n"}}},
      {"fieldslicer", {{" Which file?\n", "f.bin\n"}, {" no;?\n", "2\n"}}},
      {"snappicker", {{" Which output?\n", "1\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    harness::run_dir dir;
    prepare(c.program, dir);
    harness::options opts;
    opts.dialogue = c.dialogue;
    const harness::result r = harness::run(c.program, dir.path(), "", opts);
    EXPECT_FALSE(r.stalled) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST(FailedWrites, AreFatalAndNameTheOutput) {
  const std::string full = ": No space left on device\n";
  const struct {
    std::string program;
    std::string output;  // "stdout", "closed stdout", or a file made a link to /dev/full
    std::string err;
  } cases[] = {
      {"meanslicer", "stdout", "meanslicer: write standard output" + full},
      {"meanslicer", "closed stdout", "meanslicer: write standard output: Bad file descriptor\n"},
      {"fieldslicer", "stdout", "fieldslicer: write standard output" + full},
      {"snappicker", "stdout", "snappicker: write standard output" + full},
      {"meanslicer", "avg.raw", "meanslicer: write avg.raw" + full},
      {"meanslicer", "avg_yz.dat", "meanslicer: write avg_yz.dat" + full},
      {"meanslicer", "fort.33", "meanslicer: write fort.33" + full},  // only at its close
      {"fieldslicer", "rho_xz.dat", "fieldslicer: write rho_xz.dat" + full},
      {"snappicker", "vort_a.dat", "snappicker: write vort_a.dat" + full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + ", " + c.output);
    harness::run_dir dir;
    const std::string answers = prepare(c.program, dir);
    harness::options opts;
    if (c.output == "stdout") {
      opts.stdout_path = "/dev/full";
    } else if (c.output == "closed stdout") {
      opts.close_stdout = true;
    } else {
      std::filesystem::create_symlink("/dev/full", dir / c.output);
    }
    const harness::result r = harness::run(c.program, dir.path(), answers, opts);
    fixtures::expect_failure(r, c.err);
  }
}

// Standard output is closed by its reader after the prompts, so only the lines
// written after the answer fail.
TEST(FailedWrites, ResultLinesToAClosedPipeAreFatal) {
  const struct {
    std::string program;
    std::string last_prompt;
  } cases[] = {
      {"meanslicer", "(7) Urms?\n"},
      {"snappicker", " Which output?\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    harness::run_dir dir;
    harness::options opts;
    opts.dialogue = {{c.last_prompt, prepare(c.program, dir)}};
    opts.hang_up = true;
    const harness::result r = harness::run(c.program, dir.path(), "", opts);
    EXPECT_FALSE(r.stalled);
    fixtures::expect_failure(r, c.program + ": write standard output: Broken pipe\n");
  }
}

TEST(FailedWrites, OutputThatCannotBeCreatedIsFatal) {
  const struct {
    std::string program;
    std::string output;  // made a directory
  } cases[] = {
      {"meanslicer", "avg.raw"},
      {"meanslicer", "fort.33"},  // created only after the cuts
      {"fieldslicer", "rho_yz.dat"},
      {"snappicker", "vort_a.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + ", " + c.output);
    harness::run_dir dir;
    const std::string answers = prepare(c.program, dir);
    std::filesystem::create_directory(dir / c.output);
    const harness::result r = harness::run(c.program, dir.path(), answers);
    fixtures::expect_failure(r, c.program + ": open " + c.output + ": Is a directory\n");
  }
}

}  // namespace
