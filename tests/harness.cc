#include "tests/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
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
#include <string_view>
#include <thread>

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

namespace {

// The ends of the three standard streams of a run: [0] the reading end, [1] the
// writing end; -1 once closed. With stderr_terminal, err holds a pseudo-terminal:
// [0] its master side, [1] the terminal the program gets.
struct streams {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
};

streams open_streams(const options& opts) {
  streams s;
  if (pipe(s.in) || pipe(s.out)) throw std::runtime_error("pipe failed");
  if (opts.stderr_terminal) {
    if (openpty(&s.err[0], &s.err[1], nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
  } else if (pipe(s.err)) {
    throw std::runtime_error("pipe failed");
  }
  return s;
}

// The arguments and the environment of a run, made before the fork: the child of a
// process with threads (the test's, a sanitizer's) must not allocate, as another
// thread may have held the allocator's lock at the fork.
struct command {
  std::vector<std::string> words;  // the environment's NAME=VALUE strings
  std::vector<char*> argv, envp;
};

command prepare(const std::string& exe, const options& opts) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view word(*e);
    const std::size_t eq = word.find('=');
    if (eq != std::string_view::npos)
      env.emplace_back(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
  }
  const auto set = [&env](const std::string& name, const std::string& value) {
    const auto at =
        std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
    if (at == env.end()) {
      env.emplace_back(name, value);
    } else {
      at->second = value;
    }
  };
  for (const auto& [name, value] : opts.env) set(name, value);
  // In a sanitizer build the runtime would take SIGSEGV, SIGBUS and SIGFPE for its
  // own reports from the program's first instruction, an ignored one too, so that a
  // signal sent from outside before the program's handlers are in place would not
  // end it as itself; it is told to leave them as the program starts with them.
  for (const std::string name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    const auto at =
        std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
    set(name,
        (at == env.end() ? "" : at->second) + ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0");
  }
  command c;
  for (const auto& [name, value] : env) c.words.push_back(name + "=" + value);
  c.argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : opts.args) c.argv.push_back(const_cast<char*>(a.c_str()));
  c.argv.push_back(nullptr);
  for (std::string& w : c.words) c.envp.push_back(w.data());
  c.envp.push_back(nullptr);
  return c;
}

// In the child: sets up the standard streams, the signals and the limits opts asks
// for, and runs exe in dir as c.
[[noreturn]] void exec_program(const std::string& exe, const std::filesystem::path& dir,
                               const streams& s, const options& opts, const command& c) {
  if (chdir(dir.c_str()) != 0) _exit(127);
  dup2(s.in[0], 0);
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
    dup2(s.out[1], 1);
  }
  if (opts.close_stderr) {
    close(2);
  } else {
    dup2(s.err[1], 2);
  }
  for (int fd : {s.in[0], s.in[1], s.out[0], s.out[1], s.err[0], s.err[1]}) close(fd);
  // The program starts with every signal at its default (but those of ignored),
  // as a shell starts it, whatever handlers the test's own runtime had (a
  // sanitizer's of SIGSEGV, say): a signal sent before the program is running ends
  // this child as it would the program. Until then they were held (see run).
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  for (int sig : opts.ignored) signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  for (const auto& [resource, value] : opts.limits) {
    const auto which = static_cast<decltype(RLIMIT_CORE)>(resource);
    rlimit limit{};
    getrlimit(which, &limit);
    limit.rlim_cur = static_cast<rlim_t>(value);
    if (setrlimit(which, &limit) != 0) _exit(127);
  }
  execve(exe.c_str(), c.argv.data(), c.envp.data());
  _exit(127);
}

// The parent's side of a running program: feeds its standard input and drains both
// outputs together, so that neither side can block the other whatever the sizes. In
// a dialogue, each answer joins the input only once its prompt has appeared on
// standard output. Keeps the time limit and sends the signal of opts.
class exchange {
 public:
  // For the program pid, started at started, with the parent's ends of s.
  exchange(pid_t pid, std::chrono::steady_clock::time_point started, streams& s,
           const options& opts, const std::string& input, result& r)
      : pid_(pid),
        started_(started),
        s_(s),
        opts_(opts),
        r_(r),
        pending_(opts.dialogue.empty() ? input : "") {
    fcntl(s_.in[1], F_SETFL, O_NONBLOCK);
  }

  // Runs until the program has closed both outputs.
  void pump() {
    while (true) {
      if (step_ == opts_.dialogue.size() && fed_ == pending_.size()) close_input();
      pollfd fds[3];
      int n = 0;
      if (s_.in[1] >= 0 && fed_ < pending_.size()) fds[n++] = {s_.in[1], POLLOUT, 0};
      if (s_.out[0] >= 0) fds[n++] = {s_.out[0], POLLIN, 0};
      if (s_.err[0] >= 0) fds[n++] = {s_.err[0], POLLIN, 0};
      if (n == 0) break;
      const bool waiting = step_ < opts_.dialogue.size();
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
        r_.stalled = true;
        step_ = opts_.dialogue.size();
        fed_ = pending_.size();
        continue;
      }
      for (int k = 0; k < n; ++k)
        if (fds[k].revents) transfer(fds[k].fd);
    }
    if (step_ < opts_.dialogue.size()) r_.stalled = true;
    close_input();
  }

  // Waits for the program to end, still keeping the time limit, and sets the
  // status or signal of the result.
  void wait() {
    int status = 0;
    for (;;) {
      pid_t done = waitpid(pid_, &status, opts_.timeout_seconds > 0 && !r_.timed_out ? WNOHANG : 0);
      if (done == pid_) break;
      if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
      if (done == 0) {
        time_left();
        usleep(10000);
      }
    }
    if (WIFEXITED(status)) r_.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r_.signal = WTERMSIG(status);
  }

 private:
  // Writes what is pending to standard input, or reads what fd, an output, holds.
  void transfer(int fd) {
    if (fd == s_.in[1]) {
      ssize_t w =
          ::write(fd, pending_.data() + fed_, std::min<std::size_t>(65536, pending_.size() - fed_));
      if (w > 0) fed_ += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN) {  // the program stopped reading
        fed_ = pending_.size();
        step_ = opts_.dialogue.size();
      }
      return;
    }
    char buf[65536];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      (fd == s_.out[0] ? r_.out : r_.err).append(buf, static_cast<std::size_t>(got));
      if (fd == s_.out[0]) next_answers();
      if (fd == s_.err[0]) signal_on_err();
    } else if (got == 0 || errno != EINTR) {  // a terminal ends with EIO
      close(fd);
      (fd == s_.out[0] ? s_.out[0] : s_.err[0]) = -1;
    }
  }

  // Adds the answers whose prompts have appeared to what is pending.
  void next_answers() {
    for (; step_ < opts_.dialogue.size(); ++step_) {
      const auto& [prompt, answer] = opts_.dialogue[step_];
      const std::size_t at = r_.out.find(prompt, searched_);
      if (at == std::string::npos) return;
      searched_ = at + prompt.size();
      if (opts_.hang_up && step_ + 1 == opts_.dialogue.size()) {
        close(s_.out[0]);
        s_.out[0] = -1;
      }
      pending_ += answer;
    }
  }

  void close_input() {
    if (s_.in[1] >= 0) close(s_.in[1]);
    s_.in[1] = -1;
  }

  // Returns the milliseconds left before the deadline (-1: no limit), killing the
  // program once none are left.
  int time_left() {
    if (opts_.timeout_seconds <= 0 || r_.timed_out) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() > 0) return static_cast<int>(left.count());
    r_.timed_out = true;
    kill(pid_, SIGKILL);
    return -1;
  }

  // Sends opts.signal once its time has come; returns the microseconds until then,
  // or -1 when there is none to send (or it waits for standard error's text).
  long signal_due() {
    if (signalled_ || !opts_.signal_when_err_shows.empty()) return -1;
    const long left = opts_.signal_after_us - std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::steady_clock::now() - started_)
                                                  .count();
    if (left > 0) return left;
    signalled_ = true;
    // The program is stopped first, so that the signal is known to reach it while
    // it runs: one that has already ended, or is ending, shows its end instead.
    if (kill(pid_, SIGSTOP) != 0) return -1;
    siginfo_t state{};
    while (waitid(P_PID, pid_, &state, WEXITED | WSTOPPED | WNOWAIT) != 0 && errno == EINTR) {
    }
    if (state.si_code == CLD_STOPPED) {
      kill(pid_, opts_.signal);
      r_.signal_reached = true;
    }
    kill(pid_, SIGCONT);
    return -1;
  }

  // Sends opts.signal once standard error shows opts.signal_when_err_shows.
  void signal_on_err() {
    if (signalled_ || opts_.signal_when_err_shows.empty()) return;
    if (r_.err.find(opts_.signal_when_err_shows) == std::string::npos) return;
    kill(pid_, opts_.signal);
    signalled_ = true;
  }

  const pid_t pid_;
  const std::chrono::steady_clock::time_point started_;
  streams& s_;
  const options& opts_;
  result& r_;
  const std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(opts_.timeout_seconds);
  bool signalled_ = opts_.signal == 0;
  std::string pending_;
  std::size_t fed_ = 0, step_ = 0, searched_ = 0;
};

}  // namespace

result run(const std::string& program, const std::filesystem::path& dir, const std::string& input,
           const options& opts) {
  streams s = open_streams(opts);
  const std::string exe = program_path(program);
  const command c = prepare(exe, opts);
  const auto started = std::chrono::steady_clock::now();
  // Signals are held across the fork, so that none reaches the child before it has
  // set them to their defaults.
  sigset_t all, was;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &was);
  pid_t pid = fork();
  if (pid == 0) exec_program(exe, dir, s, opts, c);
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  if (pid < 0) throw std::runtime_error("fork failed");
  for (int* fd : {&s.in[0], &s.out[1], &s.err[1]}) {
    close(*fd);
    *fd = -1;
  }
  signal(SIGPIPE, SIG_IGN);
  result r;
  exchange e(pid, started, s, opts, input, r);
  e.pump();
  e.wait();
  // A hung program fails its test here, with what was waited for, before CTest's own
  // deadline ends the test without a word.
  if (r.timed_out) {
    ADD_FAILURE() << program << " in " << dir.string() << " was still running after "
                  << opts.timeout_seconds << " s and was killed";
  }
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

int open_pipe_for_writing(const std::filesystem::path& path) {
  // Without a reader, a writer's open that does not wait fails with ENXIO.
  for (int tries = 0; tries < 2000; ++tries) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, 0);
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace harness
