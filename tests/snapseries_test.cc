// End-to-end runs of snapseries on short hand-built snapshot series: the snapshots
// of a range, each with the bytes snappicker writes for it, the times file and the
// result lines, refused ranges, a series that ends early and an output that is the
// input. (The range that reaches snapshot 10,000 is in search_limit_test.cc.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/programs.h"

namespace {

// Keeps this process, and so each program it starts, on the first CPU it may use
// while it lives (unless pin is false), and gives it back all of them at its end.
class first_cpu_only {
 public:
  explicit first_cpu_only(bool pin = true) {
    CPU_ZERO(&all_);
    EXPECT_EQ(::sched_getaffinity(0, sizeof all_, &all_), 0);
    if (!pin) return;
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int c = 0; c < CPU_SETSIZE && CPU_COUNT(&first) == 0; ++c)
      if (CPU_ISSET(c, &all_)) CPU_SET(c, &first);
    EXPECT_EQ(::sched_setaffinity(0, sizeof first, &first), 0);
    pinned_ = true;
  }
  first_cpu_only(const first_cpu_only&) = delete;
  first_cpu_only& operator=(const first_cpu_only&) = delete;
  ~first_cpu_only() {
    if (pinned_) {
      EXPECT_EQ(::sched_setaffinity(0, sizeof all_, &all_), 0);
    }
  }

 private:
  cpu_set_t all_;
  bool pinned_ = false;
};

namespace fs = std::filesystem;
using fixtures::record_bytes;

const programs::program& snapseries = programs::named("snapseries");
const std::string prompts = programs::prompts(snapseries);

using fixtures::matrix_of;
using fixtures::seven_records;

// Returns the names of the regular files and links in dir.
std::set<std::string> names_in(const harness::run_dir& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.insert(entry.path().filename().string());
  return names;
}

// Expects dir to hold vort.dat, vort_times.dat and the snapshot files of numbers
// (from 1 to 9), each whole, and nothing else.
void expect_snapshots(const harness::run_dir& dir, const std::vector<int>& numbers) {
  std::set<std::string> expected = {"vort.dat", "vort_times.dat"};
  for (int n : numbers) {
    const std::string name = "vort_a_0000" + std::to_string(n) + ".dat";
    expected.insert(name);
    EXPECT_TRUE(dir.exists(name) && dir.read(name) == matrix_of(n)) << name;
  }
  EXPECT_EQ(names_in(dir), expected);
}

// run_on_records with vort.dat a named pipe through which the first bytes of
// seven_records() are written.
void run_on_piped_records(
    const std::string& answers, std::size_t bytes,
    const std::function<void(const harness::result& r, const harness::run_dir& dir)>& check) {
  SCOPED_TRACE("answers \"" + answers + "\", " + std::to_string(bytes) + " bytes through a pipe");
  harness::run_dir dir;
  ASSERT_EQ(::mkfifo((dir / "vort.dat").c_str(), 0600), 0);
  std::thread writer([&] {
    // A run that reads no further than it needs closes the pipe first: the write
    // then fails with EPIPE in place of a SIGPIPE to the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const int fd = harness::open_pipe_for_writing(dir / "vort.dat");
    if (fd < 0) return;
    const std::string& series = seven_records();
    for (std::size_t done = 0; done < bytes;) {
      const ssize_t n = ::write(fd, series.data() + done, bytes - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const harness::result r = harness::run("snapseries", dir.path(), answers);
  writer.join();
  check(r, dir);
}

TEST(Snapseries, EachSnapshotHasTheBytesSnappickerWritesForIt) {
  harness::run_dir dir;
  dir.write("vort.dat", seven_records());
  const harness::result r = harness::run("snapseries", dir.path(), "1\n7\n3\n");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* n : {"1", "4", "7"}) {
    SCOPED_TRACE(std::string("snapshot ") + n);
    ASSERT_EQ(harness::run("snappicker", dir.path(), std::string(n) + "\n").status, 0);
    const std::string picked = dir.read("vort_a.dat");
    EXPECT_EQ(picked.size(), 14693376u);
    EXPECT_TRUE(dir.read(std::string("vort_a_0000") + n + ".dat") == picked);
  }
}

TEST(Snapseries, WritesEverySnapshotOfTheRange) {
  const struct {
    std::string answers;
    std::size_t file_size;
    std::vector<int> written;
    std::string echo;    // after the prompts
    std::string times;   // vort_times.dat
    std::string result;  // the last line
  } cases[] = {
      {"1\n1\n1\n",
       7 * record_bytes,
       {1},
       " You have selected number 1\n",
       " 1 1.25\n",
       " Wrote snapshot 1, time 1.25\n"},
      {"2\n7\n2\n",
       7 * record_bytes,
       {2, 4, 6},
       " You have selected 3 snapshots: 2 to 6 in steps of 2\n",
       " 2 2.25\n 4 4.25\n 6 6.25\n",
       " Wrote 3 snapshots, 2 to 6, times 2.25 to 6.25\n"},
      // The series is read up to the last snapshot written, not to the last
      // answered: record 7 is cut short and never read.
      {"2\n7\n2\n",
       6 * record_bytes + 100,
       {2, 4, 6},
       " You have selected 3 snapshots: 2 to 6 in steps of 2\n",
       " 2 2.25\n 4 4.25\n 6 6.25\n",
       " Wrote 3 snapshots, 2 to 6, times 2.25 to 6.25\n"},
      {"5\n7\n1\n",
       7 * record_bytes,
       {5, 6, 7},
       " You have selected 3 snapshots: 5 to 7 in steps of 1\n",
       " 5 5.25\n 6 6.25\n 7 7.25\n",
       " Wrote 3 snapshots, 5 to 7, times 5.25 to 7.25\n"},
      // A step past the last answered gives the first alone; a step of the
      // largest integer does not overflow.
      {"3\n7\n5\n",
       7 * record_bytes,
       {3},
       " You have selected number 3\n",
       " 3 3.25\n",
       " Wrote snapshot 3, time 3.25\n"},
      {"6\n10000\n2147483647\n",
       7 * record_bytes,
       {6},
       " You have selected number 6\n",
       " 6 6.25\n",
       " Wrote snapshot 6, time 6.25\n"},
      // A last snapshot of 0 is the last whole record of vort.dat, as its length
      // tells, and the echo says which.
      {"1\n0\n3\n",
       7 * record_bytes,
       {1, 4, 7},
       " You have selected 3 snapshots: 1 to 7 in steps of 3; the last record of vort.dat is 7\n",
       " 1 1.25\n 4 4.25\n 7 7.25\n",
       " Wrote 3 snapshots, 1 to 7, times 1.25 to 7.25\n"},
      {"2\n0\n2\n",
       6 * record_bytes + 100,
       {2, 4, 6},
       " You have selected 3 snapshots: 2 to 6 in steps of 2; the last record of vort.dat is 6\n",
       " 2 2.25\n 4 4.25\n 6 6.25\n",
       " Wrote 3 snapshots, 2 to 6, times 2.25 to 6.25\n"},
      {"5\n0\n1\n",
       5 * record_bytes + record_bytes - 1,
       {5},
       " You have selected number 5; the last record of vort.dat is 5\n",
       " 5 5.25\n",
       " Wrote snapshot 5, time 5.25\n"},
      // Answers end at a blank, comma or slash and carry a sign.
      {"  +01, 9\n7/5\n\n 6 2\n",
       7 * record_bytes,
       {1, 7},
       " You have selected 2 snapshots: 1 to 7 in steps of 6\n",
       " 1 1.25\n 7 7.25\n",
       " Wrote 2 snapshots, 1 to 7, times 1.25 to 7.25\n"},
  };
  for (const auto& c : cases) {
    fixtures::run_on_records("snapseries", c.answers, c.file_size,
                             [&](const harness::result& r, const harness::run_dir& dir) {
                               ASSERT_EQ(r.status, 0) << r.err;
                               EXPECT_EQ(r.err, "");
                               EXPECT_EQ(r.out, prompts + c.echo + c.result);
                               EXPECT_EQ(dir.read("vort_times.dat"), c.times);
                               expect_snapshots(dir, c.written);
                             });
  }
}

// Each time is written in the shortest form that reads back to it, numbers too
// large or too small for a fixed form included; the fields are zero.
TEST(Snapseries, TimesAreWrittenExactly) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> times = {
      0.5, -0.0, 0.1, 1e-300, 5e-324, 1.7976931348623157e308, -2.5e-7, 123456789.125, -inf, nan};
  std::string series;
  for (double t : times) {
    harness::append_le(series, t);
    series += std::string(fixtures::field_2d_bytes, '\0');
  }
  harness::run_dir dir;
  dir.write("vort.dat", series);
  const harness::result r = harness::run("snapseries", dir.path(), "1\n10\n1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, prompts +
                       " You have selected 10 snapshots: 1 to 10 in steps of 1\n"
                       " Wrote 10 snapshots, 1 to 10, times 0.5 to NaN\n");
  EXPECT_EQ(dir.read("vort_times.dat"),
            " 1 0.5\n 2 -0\n 3 0.1\n 4 1e-300\n 5 5e-324\n 6 1.7976931348623157e+308\n"
            " 7 -2.5e-07\n 8 123456789.125\n 9 -Infinity\n 10 NaN\n");
  const std::string zero_matrix = fixtures::plane_text(
      fixtures::nj, fixtures::ni, [](int, int) { return fixtures::zero_line; });
  EXPECT_TRUE(dir.read("vort_a_00010.dat") == zero_matrix);
}

// A range outside what the series allows is refused as soon as its answer is read
// (a last snapshot of 0 once vort.dat's length is known), before any output is
// opened: the outputs of an earlier run are left as they were and nothing is
// created.
TEST(Snapseries, BadRangesAreRefusedBeforeAnyFileIsOpened) {
  const struct {
    std::string answers;
    std::string asked;   // the prompts shown
    std::string reason;  // after "read answer from standard input: "
  } cases[] = {
      {"0\n", programs::prompts(snapseries, 1),
       "the first snapshot must be from 1 to 10000, not 0"},
      {"-3\n", programs::prompts(snapseries, 1),
       "the first snapshot must be from 1 to 10000, not -3"},
      {"10001\n", programs::prompts(snapseries, 1),
       "the first snapshot must be from 1 to 10000, not 10001"},
      {"5\n4\n", programs::prompts(snapseries, 2),
       "the last snapshot must be from 5 (the first) to 10000, or 0 for the last record of "
       "vort.dat, not 4"},
      {"1\n10001\n", programs::prompts(snapseries, 2),
       "the last snapshot must be from 1 (the first) to 10000, or 0 for the last record of "
       "vort.dat, not 10001"},
      {"1\n-2147483648\n", programs::prompts(snapseries, 2),
       "the last snapshot must be from 1 (the first) to 10000, or 0 for the last record of "
       "vort.dat, not -2147483648"},
      // vort.dat holds two records.
      {"3\n0\n1\n", prompts,
       "the last snapshot must be from 3 (the first) to 10000, not 0: vort.dat holds 2 records"},
      {"1\n2\n0\n", prompts, "the step must be 1 or more, not 0"},
      {"1\n2\n-1\n", prompts, "the step must be 1 or more, not -1"},
  };
  using programs::earlier_result;
  for (const auto& c : cases) {
    SCOPED_TRACE("answers \"" + c.answers + "\"");
    harness::run_dir dir;
    dir.write("vort.dat", seven_records().substr(0, 2 * record_bytes));
    for (const char* name : {"vort_times.dat", "vort_a_00001.dat", "vort_a_00002.dat"})
      dir.write(name, earlier_result);
    const harness::result r = harness::run("snapseries", dir.path(), c.answers);
    EXPECT_EQ(r.err, "snapseries: read answer from standard input: " + c.reason + "\n");
    fixtures::expect_failure(r, "snapseries: read answer from standard input: ");
    EXPECT_EQ(r.out, c.asked);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"vort.dat", "vort_times.dat",
                                                    "vort_a_00001.dat", "vort_a_00002.dat"}));
    for (const char* name : {"vort_times.dat", "vort_a_00001.dat", "vort_a_00002.dat"})
      EXPECT_EQ(dir.read(name), earlier_result) << name;
  }
}

// A series read from a pipe, every record in turn: the snapshots of the range are
// chosen among the records read, and none past the last is read.
TEST(Snapseries, ChoosesTheRangeAmongTheRecordsOfAPipe) {
  const struct {
    std::string answers;
    std::vector<int> written;
    std::string times;
    std::string out;  // after the prompts
  } cases[] = {
      {"2\n7\n2\n",
       {2, 4, 6},
       " 2 2.25\n 4 4.25\n 6 6.25\n",
       " You have selected 3 snapshots: 2 to 6 in steps of 2\n Wrote 3 snapshots, 2 to 6, times "
       "2.25 to 6.25\n"},
      {"3\n7\n3\n",
       {3, 6},
       " 3 3.25\n 6 6.25\n",
       " You have selected 2 snapshots: 3 to 6 in steps of 3\n Wrote 2 snapshots, 3 to 6, times "
       "3.25 to 6.25\n"},
  };
  for (const auto& c : cases) {
    run_on_piped_records(c.answers, 7 * record_bytes,
                         [&](const harness::result& r, const harness::run_dir& dir) {
                           ASSERT_EQ(r.status, 0) << r.err;
                           EXPECT_EQ(r.out, prompts + c.out);
                           expect_snapshots(dir, c.written);
                           EXPECT_EQ(dir.read("vort_times.dat"), c.times);
                         });
  }
}

// A series that ends before the last snapshot fails with the count of whole records
// in the file; the snapshots written before are whole and listed in vort_times.dat,
// and no file is created for the snapshot being read or any after it, whether the
// series is read at the places of its records or in turn from a pipe.
TEST(Snapseries, SeriesEndingEarlyKeepsTheSnapshotsBefore) {
  const struct {
    std::string answers;
    std::size_t file_size;
    std::vector<int> whole;
    std::string times;  // what vort_times.dat may have begun to hold
    std::string err;    // after "snapseries: read vort.dat: "
  } cases[] = {
      // The first snapshot not in the file is not the last one asked for.
      {"1\n7\n2\n",
       4 * record_bytes + 100,
       {1, 3},
       " 1 1.25\n 3 3.25\n",
       "unexpected end of file at byte 33554564 (needed 41943080): vort.dat holds 4 records and "
       "snapshot 7 was asked for"},
      {"1\n7\n3\n",
       6 * record_bytes,
       {1, 4},
       " 1 1.25\n 4 4.25\n",
       "unexpected end of file at byte 50331696 (needed 50331704): vort.dat holds 6 records and "
       "snapshot 7 was asked for"},
      // The header of the first record missing is there, but none of its values.
      {"1\n3\n1\n",
       2 * record_bytes + 8,
       {1, 2},
       " 1 1.25\n 2 2.25\n",
       "unexpected end of file at byte 16777240 (needed 25165848): vort.dat holds 2 records and "
       "snapshot 3 was asked for"},
      {"2\n3\n1\n",
       0,
       {},
       "",
       "unexpected end of file at byte 0 (needed 8): vort.dat holds 0 records and snapshot 3 was "
       "asked for"},
      // Past the end of the series by much: the snapshots up to its end are written.
      {"2\n2000\n1\n",
       5 * record_bytes + 7,
       {2, 3, 4, 5},
       " 2 2.25\n 3 3.25\n 4 4.25\n 5 5.25\n",
       "unexpected end of file at byte 41943087 (needed 41943088): vort.dat holds 5 records and "
       "snapshot 2000 was asked for"},
  };
  for (const auto& c : cases) {
    const auto check = [&](const harness::result& r, const harness::run_dir& dir) {
      EXPECT_EQ(r.err, "snapseries: read vort.dat: " + c.err + "\n");
      fixtures::expect_failure(r, "snapseries: read vort.dat: ");
      expect_snapshots(dir, c.whole);
      // The times of a failed run are those of the snapshots finished.
      EXPECT_EQ(dir.read("vort_times.dat"), c.times);
    };
    // Read at the places of its records, and in turn from a pipe.
    fixtures::run_on_records("snapseries", c.answers, c.file_size, check);
    run_on_piped_records(c.answers, c.file_size, check);
  }
}

// Returns every file of dir but vort.dat, by name.
std::map<std::string, std::string> outputs_in(const harness::run_dir& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : names_in(dir))
    if (name != "vort.dat") files[name] = dir.read(name);
  return files;
}

// Expects what any ending of a series in dir leaves: vort_times.dat in whole lines
// naming exactly the snapshot files left whole, in order, each other snapshot file
// empty; returns the numbers listed.
std::vector<int> expect_whole_files_listed(const harness::run_dir& dir) {
  const std::string list = dir.read("vort_times.dat");
  std::vector<int> listed;
  for (std::size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1) {
    const int n = std::stoi(list.substr(at + 1));
    EXPECT_EQ(list.substr(at, end + 1 - at),
              " " + std::to_string(n) + " " + fixtures::shortest(fixtures::time_of(n)) + "\n");
    listed.push_back(n);
  }
  EXPECT_TRUE(list.empty() || list.back() == '\n') << list;
  for (const std::string& name : names_in(dir)) {
    if (name == "vort.dat" || name == "vort_times.dat") continue;
    const int n = std::stoi(name.substr(7, 5));
    if (std::ranges::find(listed, n) != listed.end()) {
      EXPECT_TRUE(dir.read(name) == matrix_of(n)) << name << " is listed but not whole";
    } else {
      EXPECT_EQ(dir.read(name).size(), 0u) << name << " is not listed but not empty";
    }
  }
  return listed;
}

using env_list = std::vector<std::pair<std::string, std::string>>;

// The options of a run with faults through the fault shim (none when faults is
// empty).
harness::options with_faults(const env_list& faults) {
  harness::options opts;
  if (faults.empty()) return opts;
  opts.env = faults;
  opts.env.emplace_back("LD_PRELOAD", FAULT_SHIM_PATH);
  const char* asan = std::getenv("ASAN_OPTIONS");
  opts.env.emplace_back("ASAN_OPTIONS",
                        std::string(asan ? asan : "") + ":verify_asan_link_order=0");
  return opts;
}

// A series stopped part-way, by the end of vort.dat, a full disk, a failed close or
// a signal, leaves a vort_times.dat that names exactly its whole snapshot files.
// Run again from the snapshot after its last line once the series is whole, it
// keeps those lines and completes the set: the directory then holds byte for byte
// what one whole run leaves.
TEST(Snapseries, StoppedSeriesContinuedGivesTheFilesOfOneWholeRun) {
  const struct {
    std::string what;
    std::size_t file_size;
    int step;
    env_list faults;  // through the fault shim
  } cases[] = {
      {"vort.dat ends inside record 5", 4 * record_bytes + 100, 1, {}},
      {"vort.dat ends inside record 3", 2 * record_bytes + 8, 2, {}},
      {"the disk fills up in snapshot 5",
       7 * record_bytes,
       1,
       {{"FAULT_FULL", "vort_a_00005.dat"}, {"FAULT_FULL_AFTER", "1000000"}}},
      {"the list's disk fills up",
       7 * record_bytes,
       1,
       {{"FAULT_FULL", "vort_times.dat"}, {"FAULT_FULL_AFTER", "20"}}},
      {"the close of snapshot 4 fails",
       7 * record_bytes,
       3,
       {{"FAULT_CLOSE_EIO", "vort_a_00004.dat"}}},
      {"SIGTERM at the 40th read or write",
       7 * record_bytes,
       1,
       {{"FAULT_SIGNAL", std::to_string(SIGTERM)}, {"FAULT_SIGNAL_AT", "40"}}},
      {"SIGINT at the 300th read or write",
       7 * record_bytes,
       2,
       {{"FAULT_SIGNAL", std::to_string(SIGINT)}, {"FAULT_SIGNAL_AT", "300"}}},
      {"SIGHUP at the 600th read or write",
       7 * record_bytes,
       1,
       {{"FAULT_SIGNAL", std::to_string(SIGHUP)}, {"FAULT_SIGNAL_AT", "600"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ", step " + std::to_string(c.step));
    const std::string answers_to_7 = "7\n" + std::to_string(c.step) + "\n";
    harness::run_dir whole;
    whole.write("vort.dat", seven_records());
    ASSERT_EQ(harness::run("snapseries", whole.path(), "1\n" + answers_to_7).status, 0);

    harness::run_dir dir;
    dir.write("vort.dat", seven_records().substr(0, c.file_size));
    const harness::options opts = with_faults(c.faults);
    const harness::result stopped =
        harness::run("snapseries", dir.path(), "1\n" + answers_to_7, opts);
    ASSERT_TRUE(stopped.status == 1 || stopped.signal != 0) << stopped.status << stopped.err;
    const std::vector<int> listed = expect_whole_files_listed(dir);
    EXPECT_LT(listed.size(), 7u / c.step);

    dir.write("vort.dat", seven_records());
    const int next = listed.empty() ? 1 : listed.back() + c.step;
    const harness::result resumed =
        harness::run("snapseries", dir.path(), std::to_string(next) + "\n" + answers_to_7);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(outputs_in(dir) == outputs_in(whole));
  }
}

// A continued run stopped in turn, by a signal, a full disk or a failed close,
// keeps the lines it kept and never cuts a line: the list still names snapshots
// 1 to 3, whole, and then exactly the snapshots of its own left whole.
TEST(Snapseries, StoppedContinuationKeepsTheKeptLines) {
  const struct {
    std::string what;
    env_list faults;
    std::vector<int> listed;  // when known: the snapshots listed after the run
  } cases[] = {
      {"SIGTERM at the 3rd read or write",
       {{"FAULT_SIGNAL", std::to_string(SIGTERM)}, {"FAULT_SIGNAL_AT", "3"}},
       {}},
      {"SIGINT at the 150th read or write",
       {{"FAULT_SIGNAL", std::to_string(SIGINT)}, {"FAULT_SIGNAL_AT", "150"}},
       {}},
      {"SIGHUP at the 300th read or write",
       {{"FAULT_SIGNAL", std::to_string(SIGHUP)}, {"FAULT_SIGNAL_AT", "300"}},
       {}},
      {"SIGTERM at the 440th read or write",
       {{"FAULT_SIGNAL", std::to_string(SIGTERM)}, {"FAULT_SIGNAL_AT", "440"}},
       {}},
      {"the disk fills up in snapshot 7",
       {{"FAULT_FULL", "vort_a_00007.dat"}, {"FAULT_FULL_AFTER", "1000000"}},
       {1, 2, 3, 4, 5, 6}},
      {"the list's disk is full",
       {{"FAULT_FULL", "vort_times.dat"}, {"FAULT_FULL_AFTER", "0"}},
       {1, 2, 3}},
      {"the close of snapshot 6 fails", {{"FAULT_CLOSE_EIO", "vort_a_00006.dat"}}, {1, 2, 3, 4, 5}},
  };
  const std::string kept = " 1 1.25\n 2 2.25\n 3 3.25\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    harness::run_dir dir;
    dir.write("vort.dat", seven_records());
    dir.write("vort_times.dat", kept);
    for (int n : {1, 2, 3}) dir.write("vort_a_0000" + std::to_string(n) + ".dat", matrix_of(n));
    const harness::result r =
        harness::run("snapseries", dir.path(), "4\n7\n1\n", with_faults(c.faults));
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.status == 1 || r.signal != 0) << r.status << r.err;
    EXPECT_EQ(dir.read("vort_times.dat").substr(0, kept.size()), kept);
    const std::vector<int> listed = expect_whole_files_listed(dir);
    if (!c.listed.empty()) {
      EXPECT_EQ(listed, c.listed);
    }
  }
}

// A run keeps the lines of an earlier vort_times.dat that name snapshots before its
// first one, in rising order, up to the first line that is not such a line, and
// writes its own after them; a run from snapshot 1 writes a list of its own.
TEST(Snapseries, ListKeepsTheEarlierLinesBeforeTheFirstSnapshot) {
  const struct {
    std::string earlier;  // vort_times.dat before the run
    std::string answers;
    std::string list;  // after it
  } cases[] = {
      {" 1 1.25\n 2 2.25\n 3 3.25\n", "3\n4\n1\n", " 1 1.25\n 2 2.25\n 3 3.25\n 4 4.25\n"},
      {" 1 1.25\n 2 2.25\n 3 3.25\n", "1\n2\n1\n", " 1 1.25\n 2 2.25\n"},
      {" 1 1.25\n 3 3.25\n", "6\n6\n1\n", " 1 1.25\n 3 3.25\n 6 6.25\n"},
      // Lines out of order, of another form, or cut short end what is kept.
      {" 2 x\n 1 y\n", "5\n5\n1\n", " 2 x\n 5 5.25\n"},
      {" 1 1.25\n2 2.25\n", "5\n5\n1\n", " 1 1.25\n 5 5.25\n"},
      {" 1 1.25\n 2\n", "5\n5\n1\n", " 1 1.25\n 5 5.25\n"},
      {" 1 1.25\n 2 2.2", "5\n5\n1\n", " 1 1.25\n 5 5.25\n"},
      {" 1 1.25\n -2 1\n", "5\n5\n1\n", " 1 1.25\n 5 5.25\n"},
      // A number listed twice, as in a list edited by hand, ends it too.
      {" 1 1.25\n 2 2.25\n 2 2.5\n 3 3.25\n", "5\n5\n1\n", " 1 1.25\n 2 2.25\n 5 5.25\n"},
      {"an earlier result\n", "5\n5\n1\n", " 5 5.25\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("list \"" + c.earlier + "\", answers \"" + c.answers + "\"");
    harness::run_dir dir;
    dir.write("vort.dat", seven_records());
    dir.write("vort_times.dat", c.earlier);
    const harness::result r = harness::run("snapseries", dir.path(), c.answers);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("vort_times.dat"), c.list);
  }
}

// The files of an earlier run are written over: each ends up with exactly its new
// text, whatever it held, longer, shorter or of the same length; a run that fails
// in one leaves it empty, never its new text over what is left of the old.
TEST(Snapseries, EarlierFilesAreReplacedWhole) {
  const std::string longer = matrix_of(5) + std::string(100000, 'x');
  const std::string same_length = matrix_of(7);
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the disk fills up in snapshot 2" : "a whole run");
    harness::run_dir dir;
    dir.write("vort.dat", seven_records());
    dir.write("vort_a_00001.dat", "short");
    dir.write("vort_a_00002.dat", longer);
    dir.write("vort_a_00003.dat", same_length);
    const env_list faults = {{"FAULT_FULL", "vort_a_00002.dat"}, {"FAULT_FULL_AFTER", "1000000"}};
    const harness::result r = harness::run("snapseries", dir.path(), "1\n3\n1\n",
                                           with_faults(fails ? faults : env_list{}));
    EXPECT_TRUE(dir.read("vort_a_00001.dat") == matrix_of(1));
    if (!fails) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(dir.read("vort_a_00002.dat") == matrix_of(2));
      EXPECT_TRUE(dir.read("vort_a_00003.dat") == matrix_of(3));
      continue;
    }
    fixtures::expect_failure(r, "snapseries: write vort_a_00002.dat: ");
    EXPECT_EQ(dir.read("vort_a_00002.dat").size(), 0u);
    const std::string third = dir.read("vort_a_00003.dat");
    EXPECT_TRUE(third.empty() || third == same_length) << third.size();
    EXPECT_EQ(dir.read("vort_times.dat"), " 1 1.25\n");
  }
}

// A series read at the places of its records shows its progress on a terminal as
// one read in turn does, and erases it: here on one CPU, its writes made slow (32
// bytes a call) so that the run takes well over the second before it shows.
TEST(Snapseries, ProgressOfASeriesReadAtItsPlaces) {
  harness::run_dir dir;
  dir.write("vort.dat", seven_records());
  harness::options opts = with_faults({{"FAULT_WRITE_CAP", "32"}});
  opts.stderr_terminal = true;
  const harness::result r = [&] {
    const first_cpu_only cpu;
    return harness::run("snapseries", dir.path(), "1\n7\n1\n", opts);
  }();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string shown = "\rsnapseries: reading vort.dat: ";
  const std::size_t at = r.err.find(shown);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::size_t end = r.err.find(" of 7 records read", at);
  ASSERT_NE(end, std::string::npos) << r.err;
  const std::string line = r.err.substr(at + 1, end + 18 - at - 1);
  EXPECT_EQ(r.err.substr(r.err.size() - line.size() - 2),
            "\r" + std::string(line.size(), ' ') + "\r")
      << r.err;
}

// A snapshot file that is a device is written to as it is, with no length to cut:
// a link to /dev/null leaves that snapshot out.
TEST(Snapseries, SnapshotFileThatIsADeviceIsWrittenAsItIs) {
  harness::run_dir dir;
  dir.write("vort.dat", seven_records());
  fs::create_symlink("/dev/null", dir / "vort_a_00002.dat");
  const harness::result r = harness::run("snapseries", dir.path(), "1\n3\n1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir / "vort_a_00002.dat"));
  EXPECT_TRUE(dir.read("vort_a_00001.dat") == matrix_of(1));
  EXPECT_TRUE(dir.read("vort_a_00003.dat") == matrix_of(3));
}

// A snapshot file that is the input stops the run before any file is made, emptied
// or written, though it would be opened only after snapshot 2 is written.
TEST(Snapseries, SnapshotFileThatIsTheInputStopsTheSeries) {
  harness::run_dir dir;
  const std::string series = seven_records().substr(0, 6 * record_bytes);
  dir.write("vort.dat", series);
  fs::create_hard_link(dir / "vort.dat", dir / "vort_a_00004.dat");
  const harness::result r = harness::run("snapseries", dir.path(), "2\n6\n2\n");
  EXPECT_EQ(r.err, "snapseries: open vort_a_00004.dat: is the input file (vort.dat)\n");
  fixtures::expect_failure(r, "snapseries: open vort_a_00004.dat: ");
  EXPECT_TRUE(dir.read("vort.dat") == series);
  for (const char* never : {"vort_times.dat", "vort_a_00002.dat", "vort_a_00006.dat"})
    EXPECT_FALSE(dir.exists(never)) << never;
}

// Memory-backed when the system has it, for the long series of zero fields.
fs::path memory_base() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

// Makes vort.dat in dir a sparse file of records records of zeros.
void make_zero_series(const harness::run_dir& dir, std::uint64_t records) {
  const int fd = ::open((dir / "vort.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(records * record_bytes)), 0);
  ASSERT_EQ(::close(fd), 0);
}

// A last snapshot of 0 is refused when vort.dat holds more records than a series
// reaches, or no whole record at all, before any output is opened; an empty file
// is called empty, not taken for a wrong answer.
TEST(Snapseries, LastZeroPastTheLimitOrOfNoRecordIsRefused) {
  const struct {
    std::uint64_t bytes;
    std::string why;
  } cases[] = {
      {10001 * record_bytes,
       "the last snapshot must be from 1 (the first) to 10000, not 0: vort.dat holds 10001 "
       "records"},
      {0,
       "a last snapshot of 0 stands for the last record of vort.dat, but vort.dat is empty "
       "(holds no record)"},
      {record_bytes - 1,
       "a last snapshot of 0 stands for the last record of vort.dat, but vort.dat holds no whole "
       "record (8388615 bytes; a record has 8388616)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    harness::run_dir dir(memory_base());
    const int fd = ::open((dir / "vort.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.bytes)), 0);
    ASSERT_EQ(::close(fd), 0);
    const harness::result r = harness::run("snapseries", dir.path(), "1\n0\n1\n", with_faults({}));
    EXPECT_EQ(r.err, "snapseries: read answer from standard input: " + c.why + "\n");
    fixtures::expect_failure(r, "snapseries: read answer from standard input: ");
    EXPECT_EQ(names_in(dir), std::set<std::string>{"vort.dat"});
  }
}

// A long kept list is kept whole: 1,999 and 7,999 lines of times in their longest
// form (the second longer than 20 bytes a line of a list of 10,000).
TEST(Snapseries, LongListIsKeptWhole) {
  for (const int first : {2000, 8000}) {
    SCOPED_TRACE(first);
    harness::run_dir dir(memory_base());
    make_zero_series(dir, static_cast<std::uint64_t>(first));
    std::string kept;
    for (int n = 1; n < first; ++n) kept += " " + std::to_string(n) + " -2.2250738585072014e-308\n";
    ASSERT_GT(kept.size(), static_cast<std::size_t>(first) * 20);
    dir.write("vort_times.dat", kept);
    const std::string answer = std::to_string(first) + "\n";
    const harness::result r = harness::run("snapseries", dir.path(), answer + answer + "1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dir.read("vort_times.dat") == kept + " " + std::to_string(first) + " 0\n");
  }
}

// A list that cannot be read stops a continued run before anything is changed: the
// list and the snapshots it names are left as they were.
TEST(Snapseries, ListThatCannotBeReadStopsTheRun) {
  harness::run_dir dir;
  dir.write("vort.dat", seven_records());
  const std::string kept = " 1 1.25\n 2 2.25\n 3 3.25\n";
  dir.write("vort_times.dat", kept);
  for (int n : {1, 2, 3}) dir.write("vort_a_0000" + std::to_string(n) + ".dat", matrix_of(n));
  const harness::result r = harness::run("snapseries", dir.path(), "4\n7\n1\n",
                                         with_faults({{"FAULT_READ_EIO", "vort_times.dat"}}));
  EXPECT_EQ(r.err, "snapseries: read vort_times.dat: Input/output error\n");
  fixtures::expect_failure(r, "snapseries: read vort_times.dat: ");
  EXPECT_EQ(dir.read("vort_times.dat"), kept);
  expect_snapshots(dir, {1, 2, 3});
}

// A long series keeps its open descriptors bounded: none is left behind by a
// snapshot once it is listed.
TEST(Snapseries, LongSeriesUnderADescriptorLimit) {
  harness::run_dir dir(memory_base());
  make_zero_series(dir, 48);
  harness::options opts = with_faults({});
  opts.limits = {{RLIMIT_NOFILE, 40}};
  const harness::result r = harness::run("snapseries", dir.path(), "1\n48\n1\n", opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(harness::count_lines(dir.read("vort_times.dat")), 48u);
}

// The most threads and the peak memory (kB) a run was seen with.
struct seen_peak {
  int threads = 0;
  long memory_kb = 0;
};

// Returns the value of field (as "Threads:") in the /proc status text status.
long status_value(const std::string& status, const std::string& field) {
  const std::size_t at = status.find("\n" + field);
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 1 + field.size()));
}

// Runs snapseries in dir with answers (on the first CPU this process may use, with
// one_cpu; with faults through the fault shim) and watches its process's threads
// and peak memory while it runs.
seen_peak run_watched(const harness::run_dir& dir, const std::string& answers, bool one_cpu,
                      const env_list& faults = {}) {
  std::atomic<bool> done = false;
  seen_peak seen;
  std::thread watcher([&] {
    const std::string parent = std::to_string(::getpid());
    while (!done) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state, ppid;
        if (!(stat >> pid >> comm >> state >> ppid) || comm != "(snapseries)" || ppid != parent)
          continue;
        std::ifstream in(entry.path() / "status");
        const std::string status((std::istreambuf_iterator<char>(in)), {});
        seen.threads = std::max(seen.threads, static_cast<int>(status_value(status, "Threads:")));
        seen.memory_kb = std::max(seen.memory_kb, status_value(status, "VmHWM:"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const harness::result r = [&] {
    const first_cpu_only cpu(one_cpu);
    return harness::run("snapseries", dir.path(), answers, with_faults(faults));
  }();
  done = true;
  watcher.join();
  EXPECT_EQ(r.status, 0) << r.err;
  return seen;
}

#ifdef __SANITIZE_THREAD__
// ThreadSanitizer starts a thread of its own with a program's first thread, and
// its shadow of each field is several times the field: only the threads are
// counted there.
constexpr int sanitizer_threads = 1;
constexpr bool memory_counted = false;
#else
constexpr int sanitizer_threads = 0;
constexpr bool memory_counted = true;
#endif

// One worker a CPU this process may use, at most eight, each with one field of
// 8 MiB and the ring's two more; on one CPU no thread and the one field.
TEST(Snapseries, WorkersFollowTheCpusGiven) {
  harness::run_dir dir(memory_base());
  make_zero_series(dir, 20);
  // A single snapshot starts no worker: what the process is without them. It is
  // quick: its writes are made slow (1 KiB a call) so that the watcher sees it
  // after its field is read, and it is run again until seen.
  seen_peak alone;
  for (int k = 0; k < 20 && alone.threads == 0; ++k)
    alone = run_watched(dir, "1\n1\n1\n", false, {{"FAULT_WRITE_CAP", "1024"}});
  ASSERT_GT(alone.threads, 0) << "the run was never seen";
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const int cpus = CPU_COUNT(&set);
  const int workers = cpus < 2 ? 0 : std::min(cpus, 8);
  constexpr long field_kb = 8192 + 1024;  // a field, with room for a sanitizer's shadow
  const struct {
    bool one_cpu;
    int workers;
  } cases[] = {{true, 0}, {false, workers}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.one_cpu ? "on one CPU" : "on " + std::to_string(cpus) + " CPUs");
    const seen_peak series = run_watched(dir, "1\n20\n1\n", c.one_cpu);
    EXPECT_EQ(series.threads, alone.threads + c.workers + (c.workers > 0 ? sanitizer_threads : 0));
    const long extra_fields = c.workers == 0 ? 0 : c.workers + 1;
    if (memory_counted) {
      EXPECT_LE(series.memory_kb, alone.memory_kb + extra_fields * field_kb + 8192);
    }
  }
}

// A disk that fills up keeps as many whole snapshots, listed in order, with the
// workers as on one CPU: each file's room is taken in snapshot order, so a later
// snapshot half written never takes the room an earlier one needs. The disk here
// is a memory file system of room for 3.5 snapshots, in a mount namespace of the
// test's own.
TEST(Snapseries, FullDiskKeepsTheEarlierSnapshotsWhole) {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "a mount namespace needs root: " << std::strerror(errno);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  harness::run_dir source;
  source.write("vort.dat", fixtures::seven_records());
  constexpr std::uint64_t snapshot_file = 14693376;
  // Empty, and filled with other data but for the same room: the room is what is
  // free, not the disk's size.
  for (const std::uint64_t other : {std::uint64_t{0}, 10 * snapshot_file})
    for (const bool one_cpu : {true, false}) {
      SCOPED_TRACE(std::string(one_cpu ? "on one CPU" : "on every CPU") + ", " +
                   std::to_string(other) + " bytes of other data");
      harness::run_dir dir;
      const std::uint64_t room = snapshot_file * 7 / 2 + other;
      ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0,
                        ("size=" + std::to_string(room)).c_str()),
                0)
          << std::strerror(errno);
      if (other > 0) dir.write("other.dat", std::string(other, 'x'));
      fs::create_symlink(source / "vort.dat", dir / "vort.dat");
      const harness::result r = [&] {
        const first_cpu_only cpu(one_cpu);
        return harness::run("snapseries", dir.path(), "1\n7\n1\n", with_faults({}));
      }();
      EXPECT_EQ(r.err, "snapseries: write vort_a_00004.dat: No space left on device\n");
      fixtures::expect_failure(r, "snapseries: write vort_a_00004.dat: ");
      if (other > 0) fs::remove(dir / "other.dat");
      EXPECT_EQ(expect_whole_files_listed(dir), (std::vector<int>{1, 2, 3}));
      ASSERT_EQ(::umount2(dir.path().c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
}

}  // namespace
