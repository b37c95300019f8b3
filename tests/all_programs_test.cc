// End-to-end runs of what every program does the same in its dialogue: each
// prompt is shown before its answer is read. (What every program does with
// outputs that cannot be created or written is in faults_test.cc.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace {

// The answers are sent only once their prompts have appeared, as a user would
// type them; a prompt held back in a buffer stalls the run.
TEST(Dialogue, EachPromptIsShownBeforeItsAnswerIsRead) {
  for (const programs::program& p : programs::all()) {
    for (const std::vector<std::string>& answers : programs::answer_sets(p)) {
      SCOPED_TRACE(p.name + ", answers \"" + programs::joined(answers) + "\"");
      harness::options opts;
      for (std::size_t k = 0; k < answers.size(); ++k)
        opts.dialogue.emplace_back(p.questions[k].prompt, answers[k]);
      const programs::outcome o = programs::run_on_usual_input(p, "", opts);
      EXPECT_FALSE(o.r.stalled) << o.r.out;
      EXPECT_EQ(o.r.status, 0) << o.r.err;
    }
  }
}

}  // namespace
