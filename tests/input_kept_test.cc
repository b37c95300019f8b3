// An output never destroys the input: whatever name or link makes an output the
// file a program reads, the run fails when it opens that output, before emptying
// it, and the input is left byte for byte as it was. An input that is a folder
// fails at its open, before any output is emptied. Each case is run with the usual
// answers and with every other way through the run (meanslicer's 0 reads nothing).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace {

namespace fs = std::filesystem;
using programs::answer_kind;
using programs::program;

// Bytes that no output could produce: every byte value, in a pattern that does
// not repeat at any block, field or record boundary.
const std::string& input_bytes(std::size_t n) {
  static std::map<std::size_t, std::string> made;
  auto [it, fresh] = made.try_emplace(n, n, '\0');
  if (fresh) {
    for (std::size_t k = 0; k < n; ++k)
      it->second[k] = static_cast<char>((k * 131 + k / 251) & 0xff);
  }
  return it->second;
}

using programs::earlier_result;

// How the second name of a case is made.
enum class link { none, symbolic, hard };

struct clash_case {
  std::vector<std::string> answers;
  std::string data;    // the file that holds the input's bytes
  link how;            // how `second` is made to lead to `data`
  std::string second;  // the other name, or empty
  std::string output;  // the output that is the input
  std::string input;   // the input's name in the message
};

// Every way an output can be the input: a link either way or a hard link, or, where
// an answer names the input, that answer naming the output by its own name or by
// another path (a name with a slash is typed in apostrophes).
std::vector<clash_case> clashes(const program& p) {
  using enum link;
  std::vector<clash_case> cases;
  for (const std::vector<std::string>& answers : programs::answer_sets(p)) {
    for (const std::string& o : p.outputs) {
      cases.push_back({answers, p.input, symbolic, o, o, p.input});
      cases.push_back({answers, p.input, hard, o, o, p.input});
      cases.push_back({answers, o, symbolic, p.input, o, p.input});
      for (std::size_t k = 0; k < p.questions.size(); ++k) {
        if (p.questions[k].kind != answer_kind::name) continue;
        for (const std::string& typed : {o, "./" + o}) {
          clash_case c{answers, o, none, "", o, typed};
          c.answers[k] = typed == o ? o + "\n" : "'" + typed + "'\n";
          cases.push_back(c);
        }
      }
    }
  }
  return cases;
}

TEST(InputKept, NoOutputIsTheInputByAnyName) {
  for (const program& p : programs::all()) {
    for (const clash_case& c : clashes(p)) {
      SCOPED_TRACE(p.name + ", answers \"" + programs::joined(c.answers) + "\": " + c.output +
                   " is " + c.data + (c.how == link::none ? "" : " through " + c.second));
      harness::run_dir dir;
      // As long as the usual input, which the usual answers read in full.
      const std::string& bytes = input_bytes(programs::usual_input(p).size());
      dir.write(c.data, bytes);
      if (c.how == link::symbolic) fs::create_symlink(c.data, dir / c.second);
      if (c.how == link::hard) fs::create_hard_link(dir / c.data, dir / c.second);
      for (const std::string& out : p.outputs)
        if (out != c.data && out != c.second) dir.write(out, earlier_result);

      const harness::result r = harness::run(p.name, dir.path(), programs::joined(c.answers));
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, p.name + ": open " + c.output + ": is the input file (" + c.input + ")\n");
      EXPECT_TRUE(dir.read(c.data) == bytes) << "the input was changed";
      // The outputs after the clash are never opened.
      bool after = false;
      for (const std::string& out : p.outputs) {
        if (after) {
          EXPECT_EQ(dir.read(out), earlier_result) << out;
        }
        after = after || out == c.output;
      }
    }
  }
}

TEST(InputKept, FolderInputFailsBeforeAnyOutputIsEmptied) {
  for (const program& p : programs::all()) {
    // The input's name a folder made here, or an answer naming the parent folder.
    std::vector<std::pair<std::vector<std::string>, std::string>> cases;
    for (const std::vector<std::string>& answers : programs::answer_sets(p)) {
      cases.emplace_back(answers, p.input);
      for (std::size_t k = 0; k < p.questions.size(); ++k) {
        if (p.questions[k].kind != answer_kind::name) continue;
        cases.emplace_back(answers, "..");
        cases.back().first[k] = "..\n";
      }
    }
    for (const auto& [answers, folder] : cases) {
      const std::string typed = programs::joined(answers);
      SCOPED_TRACE(p.name + " " + folder + ", answers \"" + typed + "\"");
      harness::run_dir dir;
      if (!fs::exists(dir / folder)) fs::create_directory(dir / folder);
      for (const std::string& out : p.outputs) dir.write(out, earlier_result);

      const harness::result r = harness::run(p.name, dir.path(), typed);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, p.name + ": open " + folder + ": Is a directory\n");
      for (const std::string& out : p.outputs) EXPECT_EQ(dir.read(out), earlier_result) << out;
    }
  }
}

}  // namespace
