// The progress counter of a slow search: shown and erased on a terminal, never
// anywhere else. vort.dat is a named pipe fed one record at a time with pauses,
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

const std::string expected_out = " Which output?\n You have selected number 4\n time = 4\n";

TEST(Progress, NotShownWhenStandardErrorIsNotATerminal) {
  harness::run_dir dir;
  ASSERT_EQ(mkfifo((dir / "vort.dat").c_str(), 0600), 0);
  std::thread feeder(feed, (dir / "vort.dat").string(), records);
  harness::result r = harness::run("snappicker", dir.path(), "4\n");
  feeder.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected_out);
  EXPECT_EQ(r.err, "");
}

// What a run on a terminal showed there, and how it ended.
struct terminal_run {
  std::string shown;
  int status = 0;  // as waitpid gives it
};

// Runs snappicker in dir, which holds vort.dat, with standard error on a terminal of
// its own; the answers come from a file and the results go to one, stdout.txt. With
// sig set, sends it once the terminal shows the text when.
terminal_run run_on_terminal(const harness::run_dir& dir, int sig = 0,
                             const std::string& when = "") {
  dir.write("answers", "4\n");
  terminal_run run;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "no terminal";
    return run;
  }
  const std::string exe = harness::program_path("snappicker");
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
  harness::run_dir dir;
  ASSERT_EQ(mkfifo((dir / "vort.dat").c_str(), 0600), 0);
  std::thread feeder(feed, (dir / "vort.dat").string(), records);
  const terminal_run run = run_on_terminal(dir);
  feeder.join();
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(dir.read("stdout.txt"), expected_out);
  // Record 3 arrives after 1.2 s, so the counter shows 3; nothing after the
  // search may stay on the terminal: the last line is blanked and the cursor
  // returns to its start, with no newline.
  const std::string line = "snappicker: searching vort.dat: 3 records read";
  EXPECT_NE(run.shown.find("\r" + line), std::string::npos) << run.shown;
  EXPECT_EQ(run.shown.find('\n'), std::string::npos) << run.shown;
  const std::string erase = "\r" + std::string(line.size(), ' ') + "\r";
  ASSERT_GE(run.shown.size(), erase.size());
  EXPECT_EQ(run.shown.substr(run.shown.size() - erase.size()), erase) << run.shown;
}

// A signal that ends the search erases the counter too, and the run ends as that
// signal, leaving vort_a.dat empty.
TEST(Progress, ErasedWhenASignalEndsTheRun) {
  signal(SIGPIPE, SIG_IGN);  // the feeder's pipe loses its reader
  harness::run_dir dir;
  ASSERT_EQ(mkfifo((dir / "vort.dat").c_str(), 0600), 0);
  std::thread feeder(feed, (dir / "vort.dat").string(), records);
  const std::string line = "snappicker: searching vort.dat: 3 records read";
  const terminal_run run = run_on_terminal(dir, SIGTERM, line);
  feeder.join();
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_EQ(WTERMSIG(run.status), SIGTERM);
  EXPECT_EQ(dir.read("vort_a.dat"), "");
  EXPECT_EQ(run.shown.find('\n'), std::string::npos) << run.shown;
  const std::string erase = "\r" + std::string(line.size(), ' ') + "\r";
  ASSERT_GE(run.shown.size(), erase.size());
  EXPECT_EQ(run.shown.substr(run.shown.size() - erase.size()), erase) << run.shown;
}

// A failure erases the counter before its message, which then starts on a clean
// line: here the series ends after record 3 of the 4 asked for.
TEST(Progress, ErasedBeforeAFailureMessage) {
  harness::run_dir dir;
  ASSERT_EQ(mkfifo((dir / "vort.dat").c_str(), 0600), 0);
  std::thread feeder(feed, (dir / "vort.dat").string(), 3);
  const terminal_run run = run_on_terminal(dir);
  feeder.join();
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  const std::string line = "snappicker: searching vort.dat: 3 records read";
  const std::string erase = "\r" + std::string(line.size(), ' ') + "\r";
  EXPECT_NE(run.shown.find(erase + "snappicker: read vort.dat: unexpected end of file"),
            std::string::npos)
      << run.shown;
}

}  // namespace
