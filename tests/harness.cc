#include "tests/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace harness {

run_dir::run_dir() : run_dir(std::filesystem::temp_directory_path()) {}

run_dir::run_dir(const std::filesystem::path& base) {
  std::string pattern = (base / "fieldtools-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

run_dir::~run_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void run_dir::write(const std::string& name, const std::string& bytes) const {
  std::ofstream f(path_ / name, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f.flush()) throw std::runtime_error("cannot write " + name);
}

std::string run_dir::read(const std::string& name) const {
  std::ifstream f(path_ / name, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + name);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool run_dir::exists(const std::string& name) const {
  return std::filesystem::exists(path_ / name);
}

std::string program_path(const std::string& program) {
  return std::string(FIELDTOOLS_BIN_DIR) + "/" + program;
}

result run(const std::string& program, const std::filesystem::path& dir, const std::string& input,
           const options& opts) {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
  const std::string exe = program_path(program);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    dup2(in[0], 0);
    if (opts.close_stdin) close(0);
    if (!opts.stdin_path.empty()) {
      int fd = open(opts.stdin_path.c_str(), O_RDONLY);
      if (fd < 0) _exit(127);
      dup2(fd, 0);
      close(fd);
    }
    if (opts.close_stdout) {
      close(1);
    } else if (!opts.stdout_path.empty()) {
      int fd = open(opts.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0) _exit(127);
      dup2(fd, 1);
      close(fd);
    } else {
      dup2(out[1], 1);
    }
    if (opts.close_stderr) {
      close(2);
    } else {
      dup2(err[1], 2);
    }
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    signal(SIGPIPE, SIG_DFL);
    for (int sig : opts.ignored) signal(sig, SIG_IGN);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (const auto& [name, value] : opts.env) setenv(name.c_str(), value.c_str(), 1);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Feed standard input and drain both outputs together, so that neither side can
  // block the other whatever the sizes. In a dialogue, each answer joins the input
  // only once its prompt has appeared on standard output.
  signal(SIGPIPE, SIG_IGN);
  result r;
  std::string pending = opts.dialogue.empty() ? input : "";
  std::size_t fed = 0, step = 0, searched = 0;
  auto next_answers = [&] {
    for (; step < opts.dialogue.size(); ++step) {
      const auto& [prompt, answer] = opts.dialogue[step];
      const std::size_t at = r.out.find(prompt, searched);
      if (at == std::string::npos) return;
      searched = at + prompt.size();
      if (opts.hang_up && step + 1 == opts.dialogue.size()) {
        close(out[0]);
        out[0] = -1;
      }
      pending += answer;
    }
  };
  auto close_input = [&] {
    if (in[1] >= 0) close(in[1]);
    in[1] = -1;
  };
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  // Returns the milliseconds left before the deadline (-1: no limit), killing the
  // program once none are left.
  auto time_left = [&]() -> int {
    if (opts.timeout_seconds <= 0 || r.timed_out) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() > 0) return static_cast<int>(left.count());
    r.timed_out = true;
    kill(pid, SIGKILL);
    return -1;
  };
  // Sends opts.signal once its time has come; returns the microseconds until then,
  // or -1 when there is none to send.
  bool signalled = opts.signal == 0;
  auto signal_due = [&]() -> long {
    if (signalled) return -1;
    const long left = opts.signal_after_us - std::chrono::duration_cast<std::chrono::microseconds>(
                                                 std::chrono::steady_clock::now() - started)
                                                 .count();
    if (left > 0) return left;
    kill(pid, opts.signal);
    signalled = true;
    return -1;
  };
  while (true) {
    if (step == opts.dialogue.size() && fed == pending.size()) close_input();
    pollfd fds[3];
    int n = 0;
    if (in[1] >= 0 && fed < pending.size()) fds[n++] = {in[1], POLLOUT, 0};
    if (out[0] >= 0) fds[n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0) fds[n++] = {err[0], POLLIN, 0};
    if (n == 0) break;
    const bool waiting = step < opts.dialogue.size();
    const int limit = time_left();
    const int wait = waiting && (limit < 0 || limit > 10000) ? 10000 : limit;
    // The signal's time, to the microsecond, shortens the wait.
    const long until_signal = signal_due();
    const bool signal_first = until_signal >= 0 && (wait < 0 || until_signal < 1000L * wait);
    const long wait_us = signal_first ? until_signal : 1000L * wait;
    timespec wait_time{wait_us / 1000000, (wait_us % 1000000) * 1000};
    const int ready =
        ppoll(fds, static_cast<nfds_t>(n), wait_us < 0 ? nullptr : &wait_time, nullptr);
    if (ready == 0 && signal_first) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    if (ready == 0 && !waiting) continue;  // the time limit: checked above
    if (ready == 0) {                      // a prompt never came: give up the dialogue
      r.stalled = true;
      step = opts.dialogue.size();
      fed = pending.size();
      continue;
    }
    for (int k = 0; k < n; ++k) {
      if (!fds[k].revents) continue;
      int fd = fds[k].fd;
      if (fd == in[1]) {
        ssize_t w =
            ::write(fd, pending.data() + fed, std::min<std::size_t>(65536, pending.size() - fed));
        if (w > 0) fed += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN) {  // the program stopped reading
          fed = pending.size();
          step = opts.dialogue.size();
        }
      } else {
        char buf[65536];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          (fd == out[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
          if (fd == out[0]) next_answers();
        } else if (got == 0 || errno != EINTR) {
          close(fd);
          (fd == out[0] ? out[0] : err[0]) = -1;
        }
      }
    }
  }
  if (step < opts.dialogue.size()) r.stalled = true;
  close_input();
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, opts.timeout_seconds > 0 && !r.timed_out ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (done == 0) {
      time_left();
      usleep(10000);
    }
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

void append_le(std::string& bytes, double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  for (int k = 0; k < 8; ++k) bytes += static_cast<char>((bits >> (8 * k)) & 0xff);
}

std::string le_bytes(const std::vector<double>& values) {
  std::string bytes;
  bytes.reserve(values.size() * 8);
  for (double v : values) append_le(bytes, v);
  return bytes;
}

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace harness
