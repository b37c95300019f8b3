// Runs the real programs with system calls that fail or fall short the way a real
// system may, injected by tests/fault_shim.cc: a close that reports an I/O error, a
// disk that fills up, writes and reads that move fewer bytes than asked, calls and
// closes interrupted by a signal, and a signal that ends the run at a chosen read or
// write. A failed close or a full disk must end the run with one message, a signal
// must end it as that signal, and either way no output may be left partial; the
// others must be retried or taken as done, so the run leaves exactly the files and
// output of an undisturbed one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/programs.h"

namespace {

using programs::program;
using env_list = std::vector<std::pair<std::string, std::string>>;

// The environment that loads the shim with the given settings. The sanitizer
// runtime of the asan build insists on coming first in the library list, which a
// preloaded library prevents; its check is turned off, as the shim calls through
// to it.
env_list with_shim(env_list settings) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  settings.emplace_back("LD_PRELOAD", FAULT_SHIM_PATH);
  settings.emplace_back("ASAN_OPTIONS",
                        std::string(asan ? asan : "") + ":verify_asan_link_order=0");
  return settings;
}

// Returns the usual run of p with the shim loaded with settings (none: no shim),
// each output first holding an earlier result.
programs::outcome run(const program& p, const env_list& settings) {
  harness::options opts;
  if (!settings.empty()) opts.env = with_shim(settings);
  return programs::run_on_usual_input(p, programs::usual_answers(p), opts,
                                      programs::earlier_outputs(p));
}

// A close that fails, of the input or of any output, ends the run with one line
// naming that file and the system's reason. The output whose close failed is
// unfinished, so it is emptied, though its descriptor is gone.
TEST(InjectedFaults, FailedCloseOfAnyFileEndsTheRun) {
  for (const program& p : programs::all()) {
    const programs::outcome plain = run(p, {});
    ASSERT_EQ(plain.r.status, 0) << plain.r.err;
    std::vector<std::string> files = {p.input};
    files.insert(files.end(), p.outputs.begin(), p.outputs.end());
    for (const std::string& file : files) {
      SCOPED_TRACE(p.name + ", close of " + file + " fails");
      const programs::outcome o = run(p, {{"FAULT_CLOSE_EIO", file}});
      EXPECT_EQ(o.r.signal, 0);
      EXPECT_EQ(o.r.status, 1);
      EXPECT_EQ(o.r.err, p.name + ": close " + file + ": Input/output error\n");
      programs::expect_nothing_partial(p, o, plain);
      // The list keeps what it had listed: the outputs it names are whole.
      if (file != p.input && file != p.list) {
        EXPECT_TRUE(o.files.at(file).empty()) << file << ": " << o.files.at(file).size();
      }
    }
  }
}

// A disk that fills up at any point of any output ends the run with one line naming
// that output, which is left empty (the list: cut back to its whole lines); the
// outputs finished before it stay whole, and one held open to the end is left empty
// too, or, for the list, names them.
TEST(InjectedFaults, DiskFullAtAnyOutputLeavesItEmpty) {
  for (const program& p : programs::all()) {
    const programs::outcome plain = run(p, {});
    ASSERT_EQ(plain.r.status, 0) << plain.r.err;
    for (std::size_t k = 0; k < p.outputs.size(); ++k) {
      const std::string& file = p.outputs[k];
      const std::size_t size = plain.files.at(file).size();
      // No room at all, room for half of it, or for all but its last byte.
      for (const std::size_t room : {std::size_t{0}, size / 2, size - 1}) {
        SCOPED_TRACE(p.name + ", " + file + " full after " + std::to_string(room) + " of " +
                     std::to_string(size) + " bytes");
        const programs::outcome o =
            run(p, {{"FAULT_FULL", file}, {"FAULT_FULL_AFTER", std::to_string(room)}});
        fixtures::expect_failure(o.r, p.name + ": write " + file + ": No space left on device\n");
        programs::expect_nothing_partial(p, o, plain);
        if (file != p.list) {
          EXPECT_TRUE(o.files.at(file).empty()) << file << ": " << o.files.at(file).size();
        }
        for (std::size_t j = 0; j < k; ++j) {
          const std::string& before = p.outputs[j];
          if (before == p.list) continue;  // checked by expect_nothing_partial
          if (std::ranges::find(p.finished_last, before) != p.finished_last.end()) {
            EXPECT_TRUE(o.files.at(before).empty()) << before;
          } else {
            EXPECT_TRUE(o.files.at(before) == plain.files.at(before)) << before;
          }
        }
      }
    }
  }
}

// A signal at any read or write call ends the run as that signal, with nothing on
// standard error: each output is empty, whole or as it was, and standard output
// holds the start of what an undisturbed run prints. The four signals sent most
// (Ctrl-C, kill's default, a closed terminal, Ctrl-backslash) take turns over the
// calls, all of which are hit in turn: each call of a plain run (the first sixteen,
// then every fourth part further on), and again with writes of at most 64 KiB, which
// splits the binary output too, until a run ends before its call comes. Every other
// signal of the rule is sent at three of those calls: half-way, three quarters of
// the way and the last.
// One test a program and size of writes, so that they run side by side.
struct signal_row {
  std::string program;
  bool capped;  // writes of at most 64 KiB
};
// Names the row in GoogleTest's listing, which CTest's test names take in.
void PrintTo(const signal_row& row, std::ostream* os) {
  *os << row.program << (row.capped ? ", writes of at most 64 KiB" : "");
}
class SignalAtAnyReadOrWrite : public ::testing::TestWithParam<signal_row> {};

TEST_P(SignalAtAnyReadOrWrite, LeavesNothingPartial) {
  const std::vector<int>& turns = programs::most_sent_signals;
  {
    const program& p = programs::named(GetParam().program);
    const programs::outcome plain = run(p, {});
    ASSERT_EQ(plain.r.status, 0) << plain.r.err;
    // Runs p with sig raised at call at; returns whether the run ended by it, which
    // it must have done as the test says, or ended before that call.
    const auto ended_by = [&](int sig, std::size_t at, const env_list& more) {
      env_list settings = more;
      settings.emplace_back("FAULT_SIGNAL", std::to_string(sig));
      settings.emplace_back("FAULT_SIGNAL_AT", std::to_string(at));
      SCOPED_TRACE(p.name + ", signal " + std::to_string(sig) + " at call " + std::to_string(at) +
                   (more.empty() ? "" : ", writes of at most 64 KiB"));
      const programs::outcome o = run(p, settings);
      if (o.r.signal == 0) {  // the run ended before that call
        EXPECT_EQ(o.r.status, 0) << o.r.err;
        EXPECT_TRUE(o.files == plain.files);
        return false;
      }
      EXPECT_EQ(o.r.signal, sig);
      EXPECT_EQ(o.r.err, "");
      EXPECT_EQ(plain.r.out.rfind(o.r.out, 0), 0u) << o.r.out;
      programs::expect_nothing_partial(p, o, plain);
      return true;
    };
    {
      const env_list more = GetParam().capped ? env_list{{"FAULT_WRITE_CAP", "65536"}} : env_list{};
      std::vector<std::size_t> hit;
      for (std::size_t at = 1;; at = at < 16 ? at + 1 : at * 5 / 4) {
        if (!ended_by(turns[hit.size() % turns.size()], at, more)) break;
        hit.push_back(at);
        if (at > 100000) {
          ADD_FAILURE() << "the run never ends";
          break;
        }
      }
      // Each output takes at least one write and the input at least one read.
      EXPECT_GT(hit.size(), p.outputs.size());
      if (!more.empty() || hit.empty()) return;
      for (const std::size_t at : {hit[hit.size() / 2], hit[hit.size() * 3 / 4], hit.back()}) {
        for (const int sig : programs::ending_signals) {
          if (std::ranges::find(turns, sig) == turns.end()) {
            EXPECT_TRUE(ended_by(sig, at, more)) << "signal " << sig << " at call " << at;
          }
        }
      }
    }
  }
}

std::vector<signal_row> signal_rows() {
  std::vector<signal_row> rows;
  for (const bool capped : {false, true}) {
    for (const program& p : programs::all()) rows.push_back({p.name, capped});
  }
  return rows;
}

std::string signal_row_name(const ::testing::TestParamInfo<signal_row>& row) {
  return row.param.program + (row.param.capped ? "_writes_of_64KiB" : "");
}

INSTANTIATE_TEST_SUITE_P(InjectedFaults, SignalAtAnyReadOrWrite, ::testing::ValuesIn(signal_rows()),
                         signal_row_name);

// A program started with every ending signal ignored, as nohup and a shell's
// background jobs start it with some of them, keeps them ignored: all raised at its
// fourth read or write, they change nothing.
TEST(InjectedFaults, SignalsIgnoredAtStartStayIgnored) {
  const std::vector<int>& signals = programs::ending_signals;
  std::string list;
  for (const int sig : signals) list += (list.empty() ? "" : ",") + std::to_string(sig);
  for (const program& p : programs::all()) {
    SCOPED_TRACE(p.name);
    const programs::outcome plain = run(p, {});
    ASSERT_EQ(plain.r.status, 0) << plain.r.err;
    harness::options opts{.ignored = signals};
    opts.env = with_shim({{"FAULT_SIGNAL", list}, {"FAULT_SIGNAL_AT", "4"}});
    const programs::outcome o = programs::run_on_usual_input(p, programs::usual_answers(p), opts,
                                                             programs::earlier_outputs(p));
    EXPECT_EQ(o.r.signal, 0);
    EXPECT_EQ(o.r.status, 0) << o.r.err;
    EXPECT_TRUE(o.files == plain.files);
  }
}

// Short writes and reads and interrupted calls are retried until done, so the run
// leaves byte for byte the files, output and status of an undisturbed one.
TEST(InjectedFaults, RetriedCallsChangeNothing) {
  // Caps that split values and lines at every place (1001 and 7 are no multiple
  // of 8); the 7-byte one only where the outputs are small enough (fieldslicer's)
  // for a write call per 7 bytes to stay quick.
  const env_list cases[] = {
      {{"FAULT_WRITE_CAP", "1000"}},
      {{"FAULT_READ_CAP", "1001"}},
      {{"FAULT_EINTR", "1"}},
      // A close that reports EINTR has closed its descriptor on Linux: the output is done.
      {{"FAULT_CLOSE_EINTR", "1"}},
      {{"FAULT_EINTR", "1"}, {"FAULT_WRITE_CAP", "1000"}, {"FAULT_READ_CAP", "1001"}},
  };
  const env_list tiny_writes = {{"FAULT_WRITE_CAP", "7"}};
  for (const program& p : programs::all()) {
    SCOPED_TRACE(p.name);
    const programs::outcome plain = run(p, {});
    ASSERT_EQ(plain.r.status, 0) << plain.r.err;
    ASSERT_FALSE(plain.r.out.empty());
    std::size_t output_bytes = 0;
    for (const std::string& out : p.outputs) output_bytes += plain.files.at(out).size();
    std::vector<env_list> all(std::begin(cases), std::end(cases));
    if (output_bytes < 1'000'000) all.push_back(tiny_writes);
    for (const env_list& settings : all) {
      std::string what;
      for (const auto& [name, value] : settings) what += " " + name + "=" + value;
      SCOPED_TRACE(what);
      const programs::outcome o = run(p, settings);
      EXPECT_EQ(o.r.signal, 0);
      EXPECT_EQ(o.r.status, 0);
      EXPECT_EQ(o.r.err, plain.r.err);
      EXPECT_TRUE(o.r.out == plain.r.out) << o.r.out.substr(0, 200);
      EXPECT_EQ(o.files.size(), plain.files.size());
      for (const auto& [name, bytes] : plain.files) {
        auto it = o.files.find(name);
        ASSERT_NE(it, o.files.end()) << name;
        EXPECT_TRUE(it->second == bytes)
            << name << ": " << it->second.size() << " bytes, expected " << bytes.size();
      }
    }
  }
}

// A file system that keeps no locks (flock fails with ENOLCK, EOPNOTSUPP or ENOSYS)
// leaves runs as they were before locks: the run goes on and writes what an
// undisturbed one does. Any other failure of the lock is a failure of the run,
// which names its first output and leaves every file as it was.
TEST(InjectedFaults, OutputsWithoutLocks) {
  for (const program& p : programs::all()) {
    const programs::outcome plain = run(p, {});
    ASSERT_EQ(plain.r.status, 0) << plain.r.err;
    for (const int err : {ENOLCK, EOPNOTSUPP, ENOSYS, EIO}) {
      SCOPED_TRACE(p.name + ", flock failing with " + std::string(std::strerror(err)));
      const programs::outcome o = run(p, {{"FAULT_FLOCK", std::to_string(err)}});
      if (err != EIO) {
        EXPECT_EQ(o.r.status, 0) << o.r.err;
        EXPECT_TRUE(o.files == plain.files);
        continue;
      }
      EXPECT_EQ(o.r.status, 1);
      EXPECT_EQ(o.r.err, p.name + ": lock " + p.outputs.front() + ": Input/output error\n");
      for (const std::string& output : p.outputs)
        EXPECT_EQ(o.files.at(output), programs::earlier_result) << output;
    }
  }
}

// Returns the process stopped in the folder dir (its working folder), looked for
// until done is set; 0 when there is none by then.
pid_t stopped_in(const std::filesystem::path& dir, const std::atomic<bool>& done) {
  namespace fs = std::filesystem;
  while (!done.load()) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "cwd", ec) != dir) continue;
      std::string stat;
      std::getline(std::ifstream(entry.path() / "stat"), stat);
      const std::size_t end = stat.rfind(')');  // after the program's name, its state
      if (end != std::string::npos && stat.compare(end, 3, ") T") == 0) return std::stoi(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

// One run per folder: a second run of a program, started while a first run of it
// in the same folder has opened its first output (here stopped by a SIGSTOP at a
// read or write, at points before, while and after it finishes outputs), refuses at
// once, naming that output, and leaves every file as the first has it; the first
// then finishes as if alone.
TEST(InjectedFaults, SecondRunInAFolderInUseRefusesAndChangesNothing) {
  for (const char* name : {"meanslicer", "snapseries"}) {
    const program& p = programs::named(name);
    const programs::outcome plain = run(p, {});
    ASSERT_EQ(plain.r.status, 0) << plain.r.err;
    int refused = 0;
    std::vector<int> points;  // each call of a quick run, then further and further apart
    for (int at = 2; at <= 16; ++at) points.push_back(at);
    for (int at = 21; at <= 233; at = at * 8 / 5) points.push_back(at);
    for (const int at : points) {
      SCOPED_TRACE(p.name + ", the first run stopped at call " + std::to_string(at));
      const harness::run_dir dir;
      dir.write(p.input, programs::usual_input(p));
      for (const auto& [file, bytes] : programs::earlier_outputs(p)) dir.write(file, bytes);
      std::atomic<bool> done{false};
      harness::result first;
      const harness::options stopped{.env = with_shim({{"FAULT_SIGNAL", std::to_string(SIGSTOP)},
                                                       {"FAULT_SIGNAL_AT", std::to_string(at)}})};
      std::thread running([&] {
        first = harness::run(p.name, dir.path(), programs::usual_answers(p), stopped);
        done.store(true);
      });
      const pid_t pid = stopped_in(std::filesystem::canonical(dir.path()), done);
      // The first output is emptied once it is locked, and from then on it is the
      // first run's.
      if (pid > 0 && dir.read(p.outputs.front()) != programs::earlier_result) {
        const std::map<std::string, std::string> before = programs::files_of(dir);
        const harness::result second = harness::run(p.name, dir.path(), programs::usual_answers(p));
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err, p.name + ": open " + p.outputs.front() +
                                  ": in use by another run (Resource temporarily unavailable)\n");
        EXPECT_TRUE(programs::files_of(dir) == before);
        ++refused;
      }
      if (pid > 0) ::kill(pid, SIGCONT);
      running.join();
      EXPECT_EQ(first.status, 0) << first.err;
      EXPECT_TRUE(programs::files_of(dir) == plain.files);
    }
    EXPECT_GE(refused, 5);
  }
}

}  // namespace
