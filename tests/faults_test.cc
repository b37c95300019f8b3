// Runs every program against faults of its surroundings and of its input: each
// output on a full device or taken by a folder, the input cut short, standard
// streams closed, full or without a reader, and answers that are huge, binary,
// empty or missing. Every run must fail cleanly: status 1, no signal, no hang, and
// exactly one line on standard error naming the program, the operation and the
// file. (An input that is a folder is in input_kept_test.cc.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/programs.h"

namespace {

namespace fs = std::filesystem;
using programs::answer_kind;
using programs::program;

// What a case does to the run directory, which holds the usual input, before the
// program starts.
enum class change {
  none,
  full,       // the file is a symbolic link to /dev/full
  folder,     // a folder stands where the output would be
  truncated,  // the input ends one byte before its last value is complete
};

struct fault_case {
  std::string answers;  // everything standard input carries
  change how = change::none;
  std::string file;  // the file changed
  harness::options opts{};
  // The message after "program: ": the whole line when it ends in a newline,
  // otherwise its start, up to the answer it may quote.
  std::string message;
};

// A hostile answer to a question, in place of its usual line, and the start of
// the message it must end in.
struct hostile {
  std::string line;
  std::string message;
};

const std::string huge(10'000'000, '7');
const std::string in = "read answer from standard input: ";

// The first bytes of a PNG image and more binary noise: no blank, no digit first.
std::string garbage() {
  static constexpr char png[] =
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x04\0\0\0\x04\0\x08\x06\0\0\0"
      "\xff\xfe\x7f\x1b[2J\x01\x02\x03\xc3\x28\xa0\xa1\n\x80\x81\n";
  return std::string(png, sizeof png - 1);
}

std::vector<hostile> hostile_answers(answer_kind kind) {
  if (kind == answer_kind::integer) {
    return {
        {huge + "\n", in + "integer out of range"},
        {garbage(), in + "not an integer"},
        // A comma ends an empty answer; the number on the next line is not taken.
        {" ,\n1\n", in + "no value given"},
    };
  }
  return {
      {huge + "\n", in + "answer longer than 256 characters"},
      {std::string(257, 'f') + "\n", in + "answer longer than 256 characters"},
      {"'field.bin\n", in + "no closing ' in answer"},
      {"field" + std::string(1, '\0') + ".bin\n", in + "NUL byte in answer"},
      {"/field.bin\n", in + "no value given"},
  };
}

std::vector<fault_case> cases(const program& p) {
  const std::string answers = programs::usual_answers(p);
  const std::string out = "write standard output: ";
  using enum change;
  std::vector<fault_case> t;
  // Every output, on every way through the run.
  for (const std::vector<std::string>& lines : programs::answer_sets(p)) {
    const std::string typed = programs::joined(lines);
    for (const std::string& o : p.outputs) {
      t.push_back({typed, full, o, {}, "write " + o + ": No space left on device\n"});
      t.push_back({typed, folder, o, {}, "open " + o + ": Is a directory\n"});
    }
  }
  t.push_back({answers, truncated, p.input, {}, "read " + p.input + ": unexpected end of file"});
  // Standard streams.
  t.push_back({answers, none, "", {.close_stdout = true}, out + "Bad file descriptor\n"});
  t.push_back({answers, none, "", {.stdout_path = "/dev/full"}, out + "No space left on device\n"});
  // Standard input, for a program that asks anything.
  if (!p.questions.empty()) {
    t.push_back({answers, none, "", {.close_stdin = true}, in + "end of input"});
    t.push_back({answers, none, "", {.stdin_path = "."}, in + "Is a directory"});
    // An endless answer line of NUL bytes, failing the first answer.
    const bool number_first = p.questions[0].kind == answer_kind::integer;
    const std::string nul = number_first ? "not an integer" : "NUL byte in answer";
    t.push_back({"", none, "", {.stdin_path = "/dev/zero"}, in + nul});
  }
  // Answers: the input ends before each one, or each one is hostile and the
  // usual ones follow it.
  for (std::size_t k = 0; k < p.questions.size(); ++k) {
    std::vector<std::string> before = programs::usual_lines(p);
    before.resize(k);
    t.push_back({programs::joined(before), none, "", {}, in + "end of input"});
    for (const hostile& h : hostile_answers(p.questions[k].kind))
      t.push_back({programs::usual_with(p, k, h.line), none, "", {}, h.message});
  }
  return t;
}

void prepare(const harness::run_dir& dir, const program& p, const fault_case& c) {
  const std::string& input = programs::usual_input(p);
  dir.write(p.input, c.how == change::truncated ? input.substr(0, input.size() - 1) : input);
  if (c.how == change::full) fs::create_symlink("/dev/full", dir / c.file);
  if (c.how == change::folder) fs::create_directory(dir / c.file);
}

TEST(Faults, EveryFaultEndsTheRunWithOneMessage) {
  for (const program& p : programs::all()) {
    for (fault_case& c : cases(p)) {
      SCOPED_TRACE(p.name + ", expecting \"" + c.message + "\", answers \"" +
                   c.answers.substr(0, 20) + "\"");
      harness::run_dir dir;
      prepare(dir, p, c);
      c.opts.timeout_seconds = 30;
      const harness::result r = harness::run(p.name, dir.path(), c.answers, c.opts);
      if (r.timed_out) {
        ADD_FAILURE() << "still running after " << c.opts.timeout_seconds << " s";
        continue;
      }
      fixtures::expect_failure(r, p.name + ": " + c.message);
    }
  }
}

// Returns whether any regular file of the outcome contains text.
bool any_file_contains(const programs::outcome& o, const std::string& text) {
  for (const auto& [name, bytes] : o.files)
    if (bytes.find(text) != std::string::npos) return true;
  return false;
}

// The reader of standard output goes away once the prompt of a question has
// appeared, before its answer is sent, as when a pager quits: the next prompt, or
// the lines written after the last answer, fail. With standard error closed too,
// the message has nowhere to go: it must not land in a file that took its
// descriptor, and the outputs complete by then are left as a run without the
// fault leaves them.
TEST(Faults, StandardOutputWithoutAReaderAfterAPrompt) {
  for (const program& p : programs::all()) {
    for (const std::vector<std::string>& answers : programs::answer_sets(p)) {
      const programs::outcome clean = programs::run_on_usual_input(p, programs::joined(answers));
      ASSERT_EQ(clean.r.status, 0) << clean.r.err;
      for (std::size_t k = 0; k < answers.size(); ++k) {
        const bool last = k + 1 == answers.size();
        if (last && !p.prints_after_answers) continue;  // it succeeds
        harness::options opts{.hang_up = true, .timeout_seconds = 30};
        for (std::size_t j = 0; j <= k; ++j)
          opts.dialogue.emplace_back(p.questions[j].prompt, answers[j]);
        for (const bool stderr_closed : {false, true}) {
          SCOPED_TRACE(p.name + ", answers \"" + programs::joined(answers) +
                       "\", no reader after prompt " + std::to_string(k + 1) +
                       (stderr_closed ? ", standard error closed" : ""));
          opts.close_stderr = stderr_closed;
          const programs::outcome o = programs::run_on_usual_input(p, "", opts);
          ASSERT_FALSE(o.r.timed_out);
          EXPECT_FALSE(o.r.stalled) << o.r.out;
          if (!stderr_closed) {
            fixtures::expect_failure(o.r, p.name + ": write standard output: Broken pipe\n");
            continue;
          }
          EXPECT_EQ(o.r.signal, 0);
          EXPECT_EQ(o.r.status, 1);
          EXPECT_EQ(o.r.err, "");
          EXPECT_FALSE(any_file_contains(o, p.name + ":"));
          for (std::size_t n = 0; last && n < p.outputs_before_print; ++n) {
            const std::string& name = p.outputs[n];
            ASSERT_TRUE(o.files.contains(name)) << name;
            EXPECT_TRUE(o.files.at(name) == clean.files.at(name)) << name;
          }
        }
      }
    }
  }
}

}  // namespace
