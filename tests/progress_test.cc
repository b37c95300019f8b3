// The progress counter of a slow read of vort.dat, in snappicker and snapseries:
// shown and erased on a terminal, never anywhere else. vort.dat is a named pipe fed
// one record at a time with pauses, so that the reading takes well over a second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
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

// Writes records numbered 1..records to the named pipe path, each a time equal to
// its number and a field of zeros, pausing before every record after the first.
void feed(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return;
  const std::string zeros(1024 * 1024 * 8, '\0');
  for (int r = 1; r <= records; ++r) {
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

// Each program reading records 1..4, what it prints, and the counter's text once
// record 3 is in.
const struct reader {
  std::string program;
  std::string answers;
  std::string out;
  std::string counter;
} readers[] = {
    {"snappicker", "4\n", " Which output?\n You have selected number 4\n time = 4\n",
     "snappicker: searching vort.dat: 3 records read"},
    {"snapseries", "4\n4\n1\n",
     " First snapshot?\n Last snapshot?\n Step?\n You have selected number 4\n"
     " Wrote snapshot 4, time 4\n",
     "snapseries: reading vort.dat: 3 records read"},
};

TEST(Progress, NotShownWhenStandardErrorIsNotATerminal) {
  for (const reader& p : readers) {
    SCOPED_TRACE(p.program);
    harness::run_dir dir;
    ASSERT_EQ(mkfifo((dir / "vort.dat").c_str(), 0600), 0);
    std::thread feeder(feed, (dir / "vort.dat").string());
    harness::result r = harness::run(p.program, dir.path(), p.answers);
    feeder.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, p.out);
    EXPECT_EQ(r.err, "");
  }
}

// Runs p with only standard error on a terminal, and checks what the terminal shows.
void expect_counter_shown_and_erased(const reader& p) {
  harness::run_dir dir;
  ASSERT_EQ(mkfifo((dir / "vort.dat").c_str(), 0600), 0);
  dir.write("answers", p.answers);
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::thread feeder(feed, (dir / "vort.dat").string());
  const std::string exe = harness::program_path(p.program);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only standard error is the terminal; the answers come from a file and the
    // results go to one.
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
  std::string shown;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      shown.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the slave side is closed
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  feeder.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir.read("stdout.txt"), p.out);
  // Record 3 arrives after 1.2 s, so the counter shows 3; nothing after the
  // reading may stay on the terminal: the last line is blanked and the cursor
  // returns to its start, with no newline.
  const std::string& line = p.counter;
  EXPECT_NE(shown.find("\r" + line), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
  const std::string erase = "\r" + std::string(line.size(), ' ') + "\r";
  ASSERT_GE(shown.size(), erase.size());
  EXPECT_EQ(shown.substr(shown.size() - erase.size()), erase) << shown;
}

TEST(Progress, ShownAndErasedOnATerminal) {
  for (const reader& p : readers) {
    SCOPED_TRACE(p.program);
    expect_counter_shown_and_erased(p);
  }
}

}  // namespace
