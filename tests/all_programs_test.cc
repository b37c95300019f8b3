// End-to-end runs of what every program does the same in its dialogue and with
// its outputs: each prompt is shown before its answer is read, and an output that
// is a named pipe is written as it is. (What every program does with outputs that
// cannot be created or written is in faults_test.cc.)
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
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

// Any output may be a named pipe: the program writes into it what it writes into
// the file of that name, and leaves it a pipe, with nothing cut or emptied. Its
// reading end is opened before the run and read until the run has ended.
TEST(Outputs, NamedPipeOutputIsWrittenAsItIs) {
  for (const programs::program& p : programs::all()) {
    const programs::outcome plain = programs::run_on_usual_input(p, programs::usual_answers(p));
    ASSERT_EQ(plain.r.status, 0) << plain.r.err;
    for (const std::string& output : p.outputs) {
      SCOPED_TRACE(p.name + ", " + output + " a named pipe");
      harness::run_dir dir;
      dir.write(p.input, programs::usual_input(p));
      const std::filesystem::path pipe = dir / output;
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
      const int end = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(end, 0);
      std::atomic<bool> ended{false};
      std::string got;
      std::thread reader([&] {
        char buf[1 << 16];
        for (;;) {
          const bool last = ended.load();
          for (ssize_t n; (n = ::read(end, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
          if (last) break;
          pollfd wait{end, POLLIN, 0};
          ::poll(&wait, 1, 1);
        }
      });
      const harness::result r = harness::run(p.name, dir.path(), programs::usual_answers(p));
      ended = true;
      reader.join();
      ::close(end);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, plain.r.out);
      EXPECT_TRUE(got == plain.files.at(output))
          << got.size() << " bytes of " << plain.files.at(output).size();
      EXPECT_TRUE(std::filesystem::is_fifo(pipe));
    }
  }
}

}  // namespace
