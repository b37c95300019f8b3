// An output never destroys the input, nor another output: whatever name or link makes
// an output the file a program reads, or two outputs of a run one file, the run fails
// before it empties or writes any output, however late it would open them, and every
// file is left byte for byte as it was. An input that is a folder fails at its open,
// before any output is emptied. Each case is run with the usual answers and with
// every other way through the run (meanslicer's 0 reads nothing).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures.h"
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
      // Nor are the others, before it or after it.
      for (const std::string& out : p.outputs)
        if (out != c.data && out != c.second) {
          EXPECT_EQ(dir.read(out), earlier_result) << out;
        }
    }
  }
}

// Returns every name of dir with what it holds: a link's target, a file's bytes.
std::map<std::string, std::string> everything(const harness::run_dir& dir) {
  std::map<std::string, std::string> all;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    all[name] =
        entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string() : dir.read(name);
  }
  return all;
}

// A run whose outputs are to be told apart: a program, its answers, the files it
// finds, and the files that must stay apart, in the order the refusal names them
// (a kept list's snapshots, then the outputs in the order opened).
struct series_of_files {
  std::string what;
  const program* p;
  std::string answers;
  void (*make)(const harness::run_dir& dir, const program& p);
  std::vector<std::string> apart;
};

std::vector<series_of_files> runs_to_keep_apart() {
  std::vector<series_of_files> runs;
  // Each program's usual run, each output holding an earlier result.
  for (const program& p : programs::all())
    runs.push_back({p.name, &p, programs::usual_answers(p),
                    [](const harness::run_dir& dir, const program& q) {
                      dir.write(q.input, programs::usual_input(q));
                      for (const std::string& out : q.outputs) dir.write(out, earlier_result);
                    },
                    p.outputs});
  // fielddescribe with each of its inputs, so each of its outputs; avgs.dat only
  // needs its length.
  runs.push_back({"fielddescribe of three inputs",
                  &programs::named("fielddescribe"),
                  "",
                  [](const harness::run_dir& dir, const program&) {
                    dir.write("vort.dat", fixtures::vort_record(1, 0.5));
                    dir.write("avgs.dat", "");
                    fs::resize_file(dir / "avgs.dat", 7 * fixtures::block_bytes);
                    dir.write("avg.raw", fixtures::field_3d(1));
                    for (const char* out : {"vort.xmf", "avgs.xmf", "avg.xmf"})
                      dir.write(out, earlier_result);
                  },
                  {"vort.xmf", "avgs.xmf", "avg.xmf"}});
  // A stopped series continued: the snapshot its kept list names is kept apart from
  // the one it is to write.
  runs.push_back({"snapseries continued",
                  &programs::named("snapseries"),
                  "2\n2\n1\n",
                  [](const harness::run_dir& dir, const program& q) {
                    dir.write(q.input, programs::usual_input(q));
                    dir.write("vort_times.dat", " 1 1.25\n");
                    for (const char* out : {"vort_a_00001.dat", "vort_a_00002.dat"})
                      dir.write(out, earlier_result);
                  },
                  {"vort_a_00001.dat", "vort_a_00002.dat"}});
  return runs;
}

// Two files of a run made one: the second a hard or a symbolic link to the first, the
// first a symbolic link to the second, or either a link to the other that is missing,
// which the opening of the link would create.
TEST(OutputsApart, NoTwoFilesOfARunAreOneFile) {
  enum class made { hard, second_to_first, first_to_second, second_to_missing, first_to_missing };
  for (const series_of_files& run : runs_to_keep_apart()) {
    for (std::size_t i = 0; i < run.apart.size(); ++i) {
      for (std::size_t j = i + 1; j < run.apart.size(); ++j) {
        const std::string& a = run.apart[i];
        const std::string& b = run.apart[j];
        for (const made how : {made::hard, made::second_to_first, made::first_to_second,
                               made::second_to_missing, made::first_to_missing}) {
          SCOPED_TRACE(run.what + ": " + a + " and " + b + ", made one by way " +
                       std::to_string(static_cast<int>(how)));
          harness::run_dir dir;
          run.make(dir, *run.p);
          const bool second_is_link =
              how == made::hard || how == made::second_to_first || how == made::second_to_missing;
          const std::string& link = second_is_link ? b : a;
          const std::string& target = second_is_link ? a : b;
          fs::remove(dir / link);
          if (how == made::second_to_missing || how == made::first_to_missing)
            fs::remove(dir / target);
          if (how == made::hard) {
            fs::create_hard_link(dir / target, dir / link);
          } else {
            fs::create_symlink(target, dir / link);
          }
          const std::map<std::string, std::string> before = everything(dir);

          const harness::result r = harness::run(run.p->name, dir.path(), run.answers);
          EXPECT_EQ(r.signal, 0);
          EXPECT_EQ(r.status, 1);
          EXPECT_EQ(r.err, run.p->name + ": " + a + " and " + b + " are one file\n");
          EXPECT_TRUE(everything(dir) == before) << "a file was changed";
        }
      }
    }
  }
}

// Standard output that is an output's file, where each would write over the other,
// is refused the same way, with nothing written to the output.
TEST(OutputsApart, StandardOutputThatIsAnOutputIsRefused) {
  for (const program& p : programs::all()) {
    for (const std::string& out : p.outputs) {
      SCOPED_TRACE(p.name + " > " + out);
      const programs::outcome o = programs::run_on_usual_input(
          p, programs::usual_answers(p), {.stdout_path = out}, programs::earlier_outputs(p));
      EXPECT_EQ(o.r.status, 1);
      EXPECT_EQ(o.r.err, p.name + ": " + out + " and standard output are one file\n");
      for (const auto& [name, bytes] : o.files) {
        if (name == p.input) {
          EXPECT_TRUE(bytes == programs::usual_input(p)) << "the input was changed";
        } else if (name != out) {
          EXPECT_EQ(bytes, earlier_result) << name;
        } else {
          EXPECT_EQ(bytes.find(".dat"), std::string::npos) << "an output's text: " << bytes;
        }
      }
    }
  }
}

// Outputs that are one device are written as before: each a link to /dev/null, the
// run ends well.
TEST(OutputsApart, OutputsMayShareADevice) {
  for (const program& p : programs::all()) {
    SCOPED_TRACE(p.name);
    harness::run_dir dir;
    dir.write(p.input, programs::usual_input(p));
    for (const std::string& out : p.outputs) fs::create_symlink("/dev/null", dir / out);
    const harness::result r = harness::run(p.name, dir.path(), programs::usual_answers(p));
    EXPECT_EQ(r.status, 0) << r.err;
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
