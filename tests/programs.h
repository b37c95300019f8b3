// The programs under test, one row each: what the end-to-end tests that run every
// program (faults, inputs kept, injected faults, the dialogue, the command line and
// its documentation) need to know of it. Each kind of fault is a loop over these
// rows, so a program gets all of those tests from its row alone.
//
// Each output can be made to fail by its name alone: a link to /dev/full fails its
// writes (or its close, for a file small enough to be written only then), a folder
// in its place fails its open, FAULT_CLOSE_EIO (see fault_shim.cc) fails its close.
#pragma once

#include <signal.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "fieldio/program.h"
#include "tests/harness.h"

namespace programs {

// How an answer is read.
enum class answer_kind {
  integer,  // a number, ending at a blank, comma or slash
  name,     // a file name, ending at a blank, comma or slash unless in apostrophes
};

// One question of a program's dialogue.
struct question {
  // The lines printed before the answer is read.
  std::string prompt;
  answer_kind kind;
  // The answer line of the usual run.
  std::string usual;
  // Another answer line that takes another way through the run to the same outputs
  // (meanslicer's 0 reads no block), or empty.
  std::string other{};
};

struct program {
  std::string name;
  // The file it reads, as the usual answers name it.
  std::string input;
  // One block, field or record of the input, and unit k of a hand-built input
  // (k from 1; every value tells where it came from).
  std::size_t unit_bytes;
  std::string (*unit)(int k);
  // How many units the usual input holds; the usual answers read them all.
  int units;
  // In the order asked.
  std::vector<question> questions;
  // As the usual answers name them, in the order opened.
  std::vector<std::string> outputs;
  // Whether it writes to standard output after its last answer, and how many
  // outputs are complete by then.
  bool prints_after_answers;
  std::size_t outputs_before_print;
  // The names of the files it reads and writes, as its --help summary and its
  // manual page both give them (conventions_test.cc checks);
  // a pattern such as vort_a_NNNNN.dat stands for many outputs.
  std::vector<std::string> help_names;
  // The outputs it holds open while it writes the others and finishes last (the
  // table of times of a series), so they are unfinished whenever another one fails.
  std::vector<std::string> finished_last{};
  // The label of the counter it shows on a terminal while it reads its input, or
  // empty when it shows none.
  std::string progress{};
  // The output that lists the others as they are finished (vort_times.dat), or
  // empty: whatever ends a run, it holds whole lines of the undisturbed list, in
  // order, and names exactly the outputs left whole. listed gives the output that
  // one of its lines names.
  std::string list{};
  std::string (*listed)(const std::string& line) = nullptr;
};

// Every program, meanslicer first.
const std::vector<program>& all();

// The row of the program called name; throws if there is none.
const program& named(const std::string& name);

// Returns the usual input of p, units 1..units; built once.
const std::string& usual_input(const program& p);

// Returns every prompt of p, in order, or those of its first count questions.
std::string prompts(const program& p);
std::string prompts(const program& p, std::size_t count);

// Returns the usual answer lines of p, one a question.
std::vector<std::string> usual_lines(const program& p);

// Returns answer lines joined into what standard input carries.
std::string joined(const std::vector<std::string>& lines);

// Returns the usual answers of p as standard input carries them.
std::string usual_answers(const program& p);

// Returns the usual answers of p with the answer to question k (from 0) replaced
// by line.
std::string usual_with(const program& p, std::size_t k, const std::string& line);

// Returns the usual answer lines of p, then for each question with an other line
// the usual lines with that one in its place: every way through the run.
std::vector<std::vector<std::string>> answer_sets(const program& p);

// What a run left: its result and every regular file of its directory, by name.
struct outcome {
  harness::result r;
  std::map<std::string, std::string> files;
};

// Returns every regular file of dir, by name (not those that are links).
std::map<std::string, std::string> files_of(const harness::run_dir& dir);

// Runs p in a fresh directory holding its usual input and the files of before (name
// and bytes), with answers on standard input (or the dialogue of opts), and returns
// what it left.
outcome run_on_usual_input(const program& p, const std::string& answers,
                           const harness::options& opts = {},
                           const std::map<std::string, std::string>& before = {});

// The signals that end a run of every program as themselves, leaving nothing
// partial: the programs' own list (every signal that ends a process and can come
// from outside).
inline const std::vector<int> ending_signals(fieldio::ending_signals().begin(),
                                             fieldio::ending_signals().end());

// The four of them sent most, which the tests try at every point: Ctrl-C, kill's
// default, a closed terminal, Ctrl-backslash.
inline const std::vector<int> most_sent_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What each output holds before a run that checks what the run left of it.
inline const std::string earlier_result = "an earlier result\n";

// Returns every output of p, by name, holding earlier_result.
std::map<std::string, std::string> earlier_outputs(const program& p);

// Expects what a run of p on its usual input that failed or was ended by a signal
// left in o: the input as it was, each output empty, whole (as in undisturbed, a run
// without the fault) or, when the run ended before opening it, holding
// earlier_result, and no other file; p's list, where it has one, holds the start of
// the undisturbed list in whole lines and names exactly the outputs left whole.
void expect_nothing_partial(const program& p, const outcome& o, const outcome& undisturbed);

}  // namespace programs
