// The command-line conventions shared by every program: --help, --version and
// usage errors. None of them may read standard input or touch a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace {

harness::options with_args(std::vector<std::string> args) {
  harness::options opts;
  opts.args = std::move(args);
  return opts;
}

bool is_empty_dir(const harness::run_dir& dir) { return std::filesystem::is_empty(dir.path()); }

TEST(Conventions, HelpAndVersionExitZeroWithoutReadingOrWriting) {
  for (const programs::program& p : programs::all()) {
    for (const char* arg : {"--help", "-h", "--version"}) {
      SCOPED_TRACE(p.name + " " + arg);
      harness::run_dir dir;
      // An answer that a normal run would take and fail on (no input files here).
      harness::result r = harness::run(p.name, dir.path(), "1\n", with_args({arg}));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(is_empty_dir(dir));
      if (std::string(arg) == "--version") {
        EXPECT_EQ(r.out, p.name + " (fieldtools) " FIELDTOOLS_VERSION "\n");
      } else {
        EXPECT_EQ(r.out.rfind("Usage: " + p.name + " [--help | --version]\n", 0), 0u) << r.out;
      }
    }
  }
}

TEST(Conventions, HelpNamesWhatEachProgramReadsAndWrites) {
  for (const programs::program& p : programs::all()) {
    harness::run_dir dir;
    harness::result r = harness::run(p.name, dir.path(), "", with_args({"--help"}));
    for (const std::string& name : p.help_names) {
      SCOPED_TRACE(p.name + " " + name);
      EXPECT_NE(r.out.find(name), std::string::npos);
    }
  }
}

TEST(Conventions, OtherArgumentsAreUsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string message;  // after "program: "
  } cases[] = {
      {{"--bogus"}, "unknown argument \"--bogus\"; usage: "},
      {{"avgs.dat"}, "unknown argument \"avgs.dat\"; usage: "},
      {{"-"}, "unknown argument \"-\"; usage: "},
      {{""}, "unknown argument \"\"; usage: "},
      // Control bytes would move the cursor or break the line: each shows as '?'.
      {{"a\x1b[2Jb\nc\rd\te"}, "unknown argument \"a?[2Jb?c?d?e\"; usage: "},
      // A long argument is cut after 40 bytes.
      {{std::string(45, 'x')}, "unknown argument \"" + std::string(40, 'x') + "...\"; usage: "},
      {{"--help", "extra"}, "too many arguments; usage: "},
      {{"--version", "--help"}, "too many arguments; usage: "},
  };
  for (const programs::program& p : programs::all()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(p.name + " " + c.args[0]);
      harness::run_dir dir;
      harness::result r = harness::run(p.name, dir.path(), "1\n", with_args(c.args));
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, p.name + ": " + c.message + p.name + " [--help | --version]\n");
      EXPECT_TRUE(is_empty_dir(dir));
    }
  }
}

TEST(Conventions, FailedWriteOfHelpIsAFailure) {
  for (const programs::program& p : programs::all()) {
    SCOPED_TRACE(p.name);
    harness::run_dir dir;
    harness::options opts = with_args({"--help"});
    opts.stdout_path = "/dev/full";
    harness::result r = harness::run(p.name, dir.path(), "", opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, p.name + ": write standard output: No space left on device\n");
  }
}

}  // namespace
