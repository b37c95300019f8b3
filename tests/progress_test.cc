// The progress counter of a slow read of vort.dat: shown and erased on a terminal,
// never anywhere else. vort.dat is a named pipe fed one record at a time with pauses,
// so that the search takes well over a second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/harness.h"

namespace {

constexpr int records = 4;
constexpr auto pause = std::chrono::milliseconds(600);

// Writes records numbered 1..count to the named pipe path, each a time equal to
// its number and a field of zeros, pausing before every record after the first.
void feed(const std::string& path, int count) {
  int fd = ::open(path.c_str(), O_WRONLY);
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

// Each program reading records 1..4: its answers, what it prints, the output it
// has open while it reads, and the counter's text once record 3 is in.
const struct reader {
  std::string program;
  std::string answers;
  std::string out;
  std::string open_output;
  std::string counter;
} readers[] = {
    {"snappicker", "4\n", " Which output?\n You have selected number 4\n time = 4\n", "vort_a.dat",
     "snappicker: searching vort.dat: 3 of 4 records read"},
    {"snapseries", "4\n4\n1\n",
     " First snapshot?\n Last snapshot?\n Step?\n You have selected number 4\n"
     " Wrote snapshot 4, time 4\n",
     "vort_times.dat", "snapseries: reading vort.dat: 3 of 4 records read"},
};

// Returns what erases the counter line: a carriage return, blanks over it, another.
std::string erase_of(const std::string& line) {
  return "\r" + std::string(line.size(), ' ') + "\r";
}

TEST(Progress, NotShownWhenStandardErrorIsNotATerminal) {
  for (const reader& p : readers) {
    SCOPED_TRACE(p.program);
    harness::run_dir dir;
    ASSERT_EQ(mkfifo((dir / "vort.dat").c_str(), 0600), 0);
    std::thread feeder(feed, (dir / "vort.dat").string(), records);
    harness::result r = harness::run(p.program, dir.path(), p.answers);
    feeder.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, p.out);
    EXPECT_EQ(r.err, "");
  }
}

// What a run on a terminal showed there, and how it ended.
struct terminal_run {
  std::string shown;
  int status = 0;  // as waitpid gives it
};

// Runs p in dir, which holds vort.dat, with standard error on a terminal of its own;
// the answers come from a file and the results go to one, stdout.txt. With sig set,
// sends it once the terminal shows the text when.
terminal_run run_on_terminal(const harness::run_dir& dir, const reader& p, int sig = 0,
                             const std::string& when = "") {
  dir.write("answers", p.answers);
  terminal_run run;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "no terminal";
    return run;
  }
  const std::string exe = harness::program_path(p.program);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    int in = ::open("answers", O_RDONLY);
    int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(slave, 2);
    for (int fd : {in, out, slave, master}) close(fd);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);
  // The terminal's text until the program has closed its side.
  bool sent = sig == 0;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      run.shown.append(buf, static_cast<std::size_t>(n));
      if (!sent && run.shown.find(when) != std::string::npos) {
        kill(pid, sig);
        sent = true;
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the slave side is closed
    }
  }
  close(master);
  waitpid(pid, &run.status, 0);
  return run;
}

TEST(Progress, ShownAndErasedOnATerminal) {
  for (const reader& p : readers) {
    SCOPED_TRACE(p.program);
    harness::run_dir dir;
    ASSERT_EQ(mkfifo((dir / "vort.dat").c_str(), 0600), 0);
    std::thread feeder(feed, (dir / "vort.dat").string(), records);
    const terminal_run run = run_on_terminal(dir, p);
    feeder.join();
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(dir.read("stdout.txt"), p.out);
    // Record 3 arrives after 1.2 s, so the counter shows 3; nothing after the
    // reading may stay on the terminal: the last line is blanked and the cursor
    // returns to its start, with no newline.
    EXPECT_NE(run.shown.find("\r" + p.counter), std::string::npos) << run.shown;
    EXPECT_EQ(run.shown.find('\n'), std::string::npos) << run.shown;
    const std::string erase = erase_of(p.counter);
    ASSERT_GE(run.shown.size(), erase.size());
    EXPECT_EQ(run.shown.substr(run.shown.size() - erase.size()), erase) << run.shown;
  }
}

// A signal that ends the reading erases the counter too, and the run ends as that
// signal, leaving the output it had open empty.
TEST(Progress, ErasedWhenASignalEndsTheRun) {
  signal(SIGPIPE, SIG_IGN);  // the feeder's pipe loses its reader
  for (const reader& p : readers) {
    SCOPED_TRACE(p.program);
    harness::run_dir dir;
    ASSERT_EQ(mkfifo((dir / "vort.dat").c_str(), 0600), 0);
    std::thread feeder(feed, (dir / "vort.dat").string(), records);
    const terminal_run run = run_on_terminal(dir, p, SIGTERM, p.counter);
    feeder.join();
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(WTERMSIG(run.status), SIGTERM);
    EXPECT_EQ(dir.read(p.open_output), "");
    EXPECT_EQ(run.shown.find('\n'), std::string::npos) << run.shown;
    const std::string erase = erase_of(p.counter);
    ASSERT_GE(run.shown.size(), erase.size());
    EXPECT_EQ(run.shown.substr(run.shown.size() - erase.size()), erase) << run.shown;
  }
}

// A failure erases the counter before its message, which then starts on a clean
// line: here the series ends after record 3 of the 4 asked for.
TEST(Progress, ErasedBeforeAFailureMessage) {
  for (const reader& p : readers) {
    SCOPED_TRACE(p.program);
    harness::run_dir dir;
    ASSERT_EQ(mkfifo((dir / "vort.dat").c_str(), 0600), 0);
    std::thread feeder(feed, (dir / "vort.dat").string(), 3);
    const terminal_run run = run_on_terminal(dir, p);
    feeder.join();
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    EXPECT_NE(
        run.shown.find(erase_of(p.counter) + p.program + ": read vort.dat: unexpected end of file"),
        std::string::npos)
        << run.shown;
  }
}

}  // namespace
