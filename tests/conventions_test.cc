// The command-line conventions shared by every program: --help, --version and
// usage errors. None of them may read standard input or touch a file. Also the
// check that --help and the manual page give each program's facts alike, and the
// command line of the demo's sample-run generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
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
        EXPECT_EQ(r.out.rfind("Usage: " + p.name + " [--help | -h | --version]\n", 0), 0u) << r.out;
      }
    }
  }
}

// Returns the whole file at path, or an empty text when there is none.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

// Returns text with every run of white space made one blank.
std::string one_blank(const std::string& text) {
  std::istringstream words(text);
  std::string out, word;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Returns the words of a manual page as they read, near enough to find a line or a
// name in: each request's words without the request and its quotes, the font
// escapes (\fB, \fR ...) dropped and \- read as -.
std::string page_words(const std::string& roff) {
  std::istringstream lines(roff);
  std::string text;
  for (std::string line; std::getline(lines, line); text += line + '\n') {
    if (line.starts_with('.')) {
      line.erase(0, std::min(line.find(' '), line.size()));
      std::erase(line, '"');
    }
    for (std::size_t at; (at = line.find('\\')) != std::string::npos;)
      line.erase(at, line[at + 1] == 'f' ? 3 : 1);
  }
  return one_blank(text);
}

// Each program is described twice where it is installed: its --help summary and
// its manual page (the details). Both give the usage line, every prompt line and
// the name of every file it reads and writes, as the table of the programs has them.
TEST(Conventions, HelpAndPageGiveTheSameFacts) {
  for (const programs::program& p : programs::all()) {
    SCOPED_TRACE(p.name);
    harness::run_dir dir;
    const std::string help = harness::run(p.name, dir.path(), "", with_args({"--help"})).out;
    const std::string page = file_text(FIELDTOOLS_MAN_DIR "/" + p.name + ".1");
    ASSERT_NE(page, "") << "no manual page: write man/" << p.name
                        << ".1.in and add the program to fieldtools_programs in CMakeLists.txt";
    ASSERT_TRUE(help.starts_with("Usage: " + p.name + " ")) << help;
    EXPECT_TRUE(help.ends_with("See " + p.name + "(1) (man " + p.name + ") for the details.\n"))
        << help;

    std::vector<std::string> facts = {help.substr(7, help.find('\n') - 7)};  // after "Usage: "
    std::istringstream prompts(programs::prompts(p));
    for (std::string line; std::getline(prompts, line);) facts.push_back(line);
    facts.insert(facts.end(), p.help_names.begin(), p.help_names.end());
    const struct {
      const char* where;
      std::string words;
    } docs[] = {{"--help", one_blank(help)}, {"the manual page", page_words(page)}};
    for (const auto& doc : docs) {
      for (const std::string& fact : facts)
        EXPECT_NE(doc.words.find(one_blank(fact)), std::string::npos)
            << doc.where << " does not say \"" << one_blank(fact) << "\"";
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
      // Two or more arguments are one mistake, whatever the first is.
      {{"--help", "extra"}, "too many arguments; usage: "},
      {{"--version", "--help"}, "too many arguments; usage: "},
      {{"a", "b"}, "too many arguments; usage: "},
  };
  for (const programs::program& p : programs::all()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(p.name + " " + c.args[0]);
      harness::run_dir dir;
      harness::result r = harness::run(p.name, dir.path(), "1\n", with_args(c.args));
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, p.name + ": " + c.message + p.name + " [--help | -h | --version]\n");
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

// sample_run DIR writes a sample run into the folder DIR; no option is ever taken
// for a folder, and an empty name would put the files at the root.
TEST(SampleRun, CommandLine) {
  const std::string usage = "; usage: sample_run DIR\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{}, 2, "sample_run: no folder named" + usage},
      {{""}, 2, "sample_run: no folder named" + usage},
      {{"--bogus"}, 2, "sample_run: unknown option \"--bogus\"" + usage},
      {{"-"}, 2, "sample_run: unknown option \"-\"" + usage},
      {{"--help", "extra"}, 2, "sample_run: too many arguments" + usage},
      {{"out", "more"}, 2, "sample_run: too many arguments" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : "\"" + c.args[0] + "\"");
    harness::run_dir dir;
    const harness::result r = harness::run("sample_run", dir.path(), "", with_args(c.args));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) {
      EXPECT_EQ(r.out.rfind("Usage: sample_run DIR\n", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(is_empty_dir(dir));
  }
}

}  // namespace
