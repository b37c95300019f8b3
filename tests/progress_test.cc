// The progress counter of a slow read of vort.dat: shown and erased on a terminal,
// never anywhere else. vort.dat is a named pipe fed one record at a time with pauses,
// so that the search takes well over a second.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/harness.h"
#include "tests/programs.h"

namespace {

constexpr int records = 4;
constexpr auto pause = std::chrono::milliseconds(600);

// Writes records numbered 1..count to the named pipe path, each a time equal to
// its number and a field of zeros, pausing before every record after the first;
// gives up when no program opens the pipe.
void feed(const std::string& path, int count) {
  const int fd = harness::open_pipe_for_writing(path);
  if (fd < 0) return;
  const std::string zeros(1024 * 1024 * 8, '\0');
  for (int r = 1; r <= count; ++r) {
    if (r > 1) std::this_thread::sleep_for(pause);
    std::string time;
    harness::append_le(time, r);
    if (::write(fd, time.data(), time.size()) < 0) break;
    for (std::size_t done = 0; done < zeros.size();) {
      ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}

// The programs that read vort.dat, each asked for records 1..4: its answers and
// what it prints after its prompts.
const struct reading {
  std::string program;
  std::string answers;
  std::string result;
} readings[] = {
    {"snappicker", "4\n", " You have selected number 4\n time = 4\n"},
    {"snapseries", "4\n4\n1\n", " You have selected number 4\n Wrote snapshot 4, time 4\n"},
    // With a snapshot for each record, written by workers while the reader reads on.
    {"snapseries", "1\n4\n1\n",
     " You have selected 4 snapshots: 1 to 4 in steps of 1\n Wrote 4 snapshots, 1 to 4, times 1 to "
     "4\n"},
};

// Returns the counter's text once record 3 of the 4 is in.
std::string counter_of(const programs::program& p) { return p.progress + ": 3 of 4 records read"; }

// Returns what erases the counter line: a carriage return, blanks over it, another.
std::string erase_of(const std::string& line) {
  return "\r" + std::string(line.size(), ' ') + "\r";
}

// Runs the reading c in dir with vort.dat a named pipe fed count records, under
// opts.
harness::result run_fed(const harness::run_dir& dir, const reading& c, int count,
                        const harness::options& opts = {}) {
  if (mkfifo((dir / "vort.dat").c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo failed";
    return {};
  }
  std::thread feeder(feed, (dir / "vort.dat").string(), count);
  harness::result r = harness::run(c.program, dir.path(), c.answers, opts);
  feeder.join();
  return r;
}

TEST(Progress, NotShownWhenStandardErrorIsNotATerminal) {
  for (const reading& c : readings) {
    SCOPED_TRACE(c.program);
    harness::run_dir dir;
    const harness::result r = run_fed(dir, c, records);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, programs::prompts(programs::named(c.program)) + c.result);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Progress, ShownAndErasedOnATerminal) {
  for (const reading& c : readings) {
    SCOPED_TRACE(c.program);
    const programs::program& p = programs::named(c.program);
    harness::run_dir dir;
    const harness::result r = run_fed(dir, c, records, {.stderr_terminal = true});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, programs::prompts(p) + c.result);
    // Record 3 arrives after 1.2 s, so the counter shows 3; nothing after the
    // reading may stay on the terminal: the last line is blanked and the cursor
    // returns to its start, with no newline.
    EXPECT_NE(r.err.find("\r" + counter_of(p)), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), std::string::npos) << r.err;
    const std::string erase = erase_of(counter_of(p));
    ASSERT_GE(r.err.size(), erase.size());
    EXPECT_EQ(r.err.substr(r.err.size() - erase.size()), erase) << r.err;
  }
}

// A signal that ends the reading erases the counter too, and the run ends as that
// signal, leaving the output it had open empty, or, for a list of the outputs
// finished, naming only the snapshots finished before (1 and 2, and 3 if its
// worker was quick).
TEST(Progress, ErasedWhenASignalEndsTheRun) {
  signal(SIGPIPE, SIG_IGN);  // the feeder's pipe loses its reader
  for (const reading& c : readings) {
    SCOPED_TRACE(c.program);
    const programs::program& p = programs::named(c.program);
    harness::run_dir dir;
    const harness::result r = run_fed(
        dir, c, records,
        {.signal = SIGTERM, .signal_when_err_shows = counter_of(p), .stderr_terminal = true});
    EXPECT_EQ(r.signal, SIGTERM);
    const std::string open = dir.read(p.outputs.front());
    if (p.outputs.front() == p.list && c.answers == "1\n4\n1\n") {
      EXPECT_TRUE(open == " 1 1\n 2 2\n" || open == " 1 1\n 2 2\n 3 3\n") << open;
    } else {
      EXPECT_EQ(open, "");
    }
    EXPECT_EQ(r.err.find('\n'), std::string::npos) << r.err;
    const std::string erase = erase_of(counter_of(p));
    ASSERT_GE(r.err.size(), erase.size());
    EXPECT_EQ(r.err.substr(r.err.size() - erase.size()), erase) << r.err;
  }
}

// A failure erases the counter before its message, which then starts on a clean
// line: here the series ends after record 3 of the 4 asked for.
TEST(Progress, ErasedBeforeAFailureMessage) {
  for (const reading& c : readings) {
    SCOPED_TRACE(c.program);
    const programs::program& p = programs::named(c.program);
    harness::run_dir dir;
    const harness::result r = run_fed(dir, c, 3, {.stderr_terminal = true});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find(erase_of(counter_of(p)) + c.program + ": read vort.dat: unexpected end of file"),
        std::string::npos)
        << r.err;
  }
}

}  // namespace
