// snapseries: writes a range of the snapshots in vort.dat, each to a 1024 x 1024
// text matrix of its own, and their numbers and times to vort_times.dat, in one
// pass over the series; on a machine of several CPUs, several snapshots at once.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fieldio/binary_io.h"
#include "fieldio/dialogue.h"
#include "fieldio/fd_io.h"
#include "fieldio/grid.h"
#include "fieldio/io_error.h"
#include "fieldio/program.h"
#include "fieldio/snapshot.h"

namespace {

using namespace fieldio;

constexpr const char* help = R"(Usage: snapseries [--help | -h | --version]

In a run directory, snapseries asks on standard input
   First snapshot?
   Last snapshot?
   Step?
and writes the snapshots first, first + step, ... up to the last, reading
vort.dat once; it prints how many it wrote and the span of their times.
  reads   vort.dat           records of a time and a 1024 x 1024 field
  writes  vort_a_NNNNN.dat   snapshot NNNNN, as text (vort_a_00006.dat for 6)
  writes  vort_times.dat     the number and time of each snapshot written
Snapshots run from 1 to 10000; a last snapshot of 0 is the last record of
vort.dat; the step is 1 or more. A stopped series is continued from the
snapshot after the last line of vort_times.dat.
See snapseries(1) (man snapseries) for the details.
)";

constexpr std::uint64_t record_bytes = (n2d + 1) * sizeof(double);

// The most snapshots written at once. Each worker formats and writes a whole
// snapshot (about 15 ms of work, two thirds of it the kernel's, for an 8 MiB record
// that one reader reads in 1 to 2 ms); past eight the single reader and the kernel's
// page allocation are the limit: 14 workers were no faster than 8 on 15 CPUs, and
// each one costs a field of 8 MiB.
constexpr unsigned max_workers = 8;

// The field of a run on one CPU, overwritten by every record read; the first field
// of the ring when there are several workers.
field_2d zr;

// Reads the answer to question and refuses one outside lo..hi (but for 0 when
// zero_too), with reason (what is allowed) and the answer given as its message.
std::int32_t ask(const char* question, std::int32_t lo, std::int32_t hi, const std::string& reason,
                 bool zero_too = false) {
  say({question});
  const std::int32_t n = read_int();
  if ((n < lo || n > hi) && !(zero_too && n == 0))
    answer_error(reason + ", not " + std::to_string(n));
  return n;
}

// Returns the name of the file of snapshot n (1..99999): vort_a_00006.dat for 6.
std::string snapshot_name(std::int32_t n) {
  std::string name = "vort_a_00000.dat";
  for (std::size_t k = 11; n > 0; --k, n /= 10) name[k] = static_cast<char>('0' + n % 10);
  return name;
}

// Returns how many bytes at the start of the list at path a run from snapshot first
// keeps: its whole lines " N TIME" whose numbers rise and lie below first, up to the
// first line that is not one. A file that is missing or not a regular file keeps
// nothing. Throws io_error when the file cannot be read.
std::uint64_t kept_lines(const std::string& path, std::int32_t first) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  file_descriptor file(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_system_error("read", path, errno);
  if (!S_ISREG(st.st_mode)) return 0;
  // The longest list of snapshots below 10000: no line is longer than 40 bytes.
  std::string text(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size),
                                           std::uint64_t{snapshot_last} * 40),
                   '\0');
  const transfer_result r = transfer(::read, fd, text.data(), text.size(), text.size());
  if (r.error != 0) throw_system_error("read", path, r.error);
  text.resize(r.bytes);
  std::size_t kept = 0;
  std::int32_t before = 0;
  while (kept < text.size()) {
    const std::size_t end = text.find('\n', kept);
    if (end == std::string::npos || text[kept] != ' ') break;
    std::size_t k = kept + 1;
    std::int32_t n = 0;
    while (k < end && text[k] >= '0' && text[k] <= '9' && n <= snapshot_last)
      n = n * 10 + (text[k++] - '0');
    if (k == kept + 1 || k + 1 >= end || text[k] != ' ' || n <= before || n >= first) break;
    before = n;
    kept = end + 1;
  }
  return kept;
}

// Returns how many CPUs this process may run on (as sched_getaffinity, a taskset
// or a Slurm task's --cpus-per-task sets them), at least 1.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Returns how many fields the memory of this process may hold: half of the least
// of the machine's memory and the process's limits on its data and address space.
std::uint64_t fields_in_memory() {
  std::uint64_t bytes = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                        static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      bytes = std::min<std::uint64_t>(bytes, limit.rlim_cur);
  }
  return bytes / 2 / sizeof(field_2d);
}

// Returns how many workers write a series of count snapshots: one a CPU, at most
// max_workers and count, and at most as many as memory for their fields and two
// more allows. 1 means that the run writes each snapshot itself, with no thread.
unsigned worker_count(std::int32_t count) {
  const std::uint64_t fields = fields_in_memory();
  std::uint64_t n =
      std::min<std::uint64_t>({usable_cpus(), max_workers, static_cast<std::uint64_t>(count)});
  if (fields < n + 2) n = fields > 2 ? fields - 2 : 1;
  return static_cast<unsigned>(std::max<std::uint64_t>(n, 1));
}

// One snapshot to write: its number, its place in the series (from 0), the field
// that holds it and the length of the list once its line is in.
struct snapshot {
  std::int32_t number;
  std::int32_t place;
  field_2d* field;
  std::uint64_t listed;
};

// A snapshot given up because an earlier failure ends the run.
struct given_up {};

// The series being written: the reader hands each chosen snapshot to the workers
// through a bounded queue of fields, the workers write whole snapshots, and the
// list (vort_times.dat) is extended in snapshot order with each snapshot finished,
// so that it always names exactly the whole files. Everything shared is guarded by
// the mutex but the place of the first failure, which the workers read between
// rows.
class series {
 public:
  series(text_output& list, std::uint64_t kept, const file_identity& input, unsigned workers)
      : list_(list), kept_(kept), input_(input) {
    if (workers < 2) return;
    try {
      // The ring: a field for each worker, one that the reader fills and one ready
      // for it, so that reading goes on while every worker is writing.
      for (unsigned k = 1; k < workers + 2; ++k) ring_.push_back(std::make_unique<field_2d>());
      threaded_ = true;
      for (unsigned k = 0; k < workers; ++k) threads_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      // Where the memory or the threads run out, the workers started do the work,
      // and without any the run writes each snapshot itself.
      if (threads_.empty()) {
        threaded_ = false;
        ring_.clear();
        return;
      }
    }
    free_.push_back(&zr);
    for (const auto& f : ring_) free_.push_back(f.get());
    window_ = static_cast<std::int32_t>(2 * threads_.size() + 2);
  }
  series(const series&) = delete;
  series& operator=(const series&) = delete;
  ~series() { stop_and_join(); }

  // Returns the field that record number (snapshot place, or -1 when it is not
  // chosen) is to be read into; waits for one to be free. Throws given_up when a
  // failure has ended the series.
  double* field_for(std::int32_t place) {
    if (!threaded_) return zr.data();
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
      return stopped() || (!free_.empty() && (place < 0 || place - committed_ < window_));
    });
    if (stopped()) throw given_up{};
    field_2d* f = free_.back();
    free_.pop_back();
    return f->data();
  }

  // Takes record number, read into field (as field_for gave it) with time t: writes
  // it when it is chosen (at place, from 0), else frees the field.
  void take(std::int32_t number, std::int32_t place, double t, double* field) {
    auto* f = reinterpret_cast<field_2d*>(field);
    if (place < 0) {
      if (threaded_) give_back(f);
      return;
    }
    std::string line = list_line({number, t});
    snapshot s{number, place, f, 0};
    {
      const std::lock_guard lock(mutex_);
      s.listed = (listed_.empty() ? kept_ : listed_.back()) + line.size();
      lines_.push_back(std::move(line));
      listed_.push_back(s.listed);
      if (threaded_) jobs_.push_back(s);
    }
    if (!threaded_) {
      write(s);
      return;
    }
    work_.notify_one();
  }

  // Records that the reading failed with the current exception once count snapshots
  // had been handed on.
  void reading_failed(std::int32_t count) { fail(count, std::current_exception()); }

  // Waits for the workers to write every snapshot handed on, then throws the first
  // failure of the series, in snapshot order, if there was one.
  void finish() {
    stop_and_join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void stop_and_join() {
    {
      const std::lock_guard lock(mutex_);
      no_more_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  bool stopped() const { return failed_at_.load() < std::numeric_limits<std::int32_t>::max(); }

  void give_back(field_2d* f) {
    {
      const std::lock_guard lock(mutex_);
      free_.push_back(f);
    }
    room_.notify_one();
  }

  // Records failure e of the snapshot at place (or of the reading after it); the
  // failure of the earliest place is the one reported.
  void fail(std::int32_t place, std::exception_ptr e) {
    {
      const std::lock_guard lock(mutex_);
      if (place < failed_at_.load()) {
        failure_ = e;
        failed_at_.store(place);
      }
    }
    room_.notify_all();
    work_.notify_all();
    turn_.notify_all();
  }

  // The worker: takes snapshots in order and writes each whole, until there are no
  // more; one after a failure of an earlier snapshot is given up.
  void work() {
    for (;;) {
      snapshot s{};
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return !jobs_.empty() || no_more_; });
        if (jobs_.empty()) return;
        s = jobs_.front();
        jobs_.pop_front();
      }
      if (s.place < failed_at_.load()) write(s);
      give_back(s.field);
    }
  }

  // Writes snapshot s to its file, finished once the list names it, then extends the
  // list with every snapshot finished in order.
  void write(const snapshot& s) {
    try {
      text_output out = open_in_turn(s);
      write_snapshot(out, *s.field);
      out.close_until_listed(s.listed);
    } catch (const given_up&) {
      return;
    } catch (...) {
      if (!threaded_) throw;
      fail(s.place, std::current_exception());
      return;
    }
    const std::lock_guard lock(mutex_);
    const auto at = [](std::int32_t place) { return static_cast<std::size_t>(place); };
    if (written_.size() <= at(s.place)) written_.resize(at(s.place) + 1);
    written_[at(s.place)] = true;
    std::string text;
    std::int32_t next = committed_;
    while (next < static_cast<std::int32_t>(written_.size()) && written_[at(next)] &&
           next < failed_at_.load())
      text += lines_.at(at(next++));
    if (next == committed_) return;
    try {
      list_.write(text);
      list_.flush();
    } catch (...) {
      if (!threaded_) throw;
      // Under the lock: the failure is recorded as fail() would, without taking it.
      if (committed_ < failed_at_.load()) {
        failure_ = std::current_exception();
        failed_at_.store(committed_);
      }
      room_.notify_all();
      work_.notify_all();
      turn_.notify_all();
      return;
    }
    committed_ = next;
    set_listed(listed_.at(at(next - 1)));
    room_.notify_all();
  }

  // Opens the file of snapshot s once those of every earlier snapshot are open, so
  // that a failure to open one leaves the files after it as they were. Throws
  // given_up when an earlier snapshot failed.
  text_output open_in_turn(const snapshot& s) {
    {
      std::unique_lock lock(mutex_);
      turn_.wait(lock, [&] { return opened_ == s.place || failed_at_.load() < s.place; });
      if (failed_at_.load() < s.place) throw given_up{};
    }
    auto next = [&] {
      {
        const std::lock_guard lock(mutex_);
        opened_ = s.place + 1;
      }
      turn_.notify_all();
    };
    try {
      text_output out = text_output::create(snapshot_name(s.number), &input_);
      next();
      return out;
    } catch (...) {
      // Recorded before the next file's turn comes, so that it is never opened.
      fail(s.place, std::current_exception());
      next();
      throw;
    }
  }

  text_output& list_;
  const std::uint64_t kept_;  // the list's length before the first snapshot
  const file_identity& input_;
  bool threaded_ = false;
  std::vector<std::unique_ptr<field_2d>> ring_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_, room_, turn_;
  std::deque<snapshot> jobs_;
  std::vector<field_2d*> free_;
  std::vector<std::string> lines_;     // the list line of each snapshot handed on
  std::vector<std::uint64_t> listed_;  // the list's length with each one's line
  std::vector<bool> written_;          // each place whose file is whole
  std::int32_t committed_ = 0;         // the places listed
  std::int32_t opened_ = 0;            // the places whose files have been opened
  std::int32_t window_ = 0;            // the most places handed on and not yet listed
  bool no_more_ = false;
  std::atomic<std::int32_t> failed_at_{std::numeric_limits<std::int32_t>::max()};
  std::exception_ptr failure_;
};

void run() {
  const std::string limit = std::to_string(snapshot_last);
  const std::int32_t first =
      ask("First snapshot?", 1, snapshot_last, "the first snapshot must be from 1 to " + limit);
  const std::int32_t asked_last =
      ask("Last snapshot?", first, snapshot_last,
          "the last snapshot must be from " + std::to_string(first) + " (the first) to " + limit +
              ", or 0 for the last record of vort.dat",
          true);
  const std::int32_t step =
      ask("Step?", 1, std::numeric_limits<std::int32_t>::max(), "the step must be 1 or more");

  binary_input vort = binary_input::open("vort.dat");
  // 0 is the last whole record of vort.dat, known from its length before anything
  // is written.
  std::int32_t last = asked_last;
  std::string told;
  if (asked_last == 0) {
    const auto size = vort.size();
    if (!size)
      answer_error(
          "a last snapshot of 0 needs the length of vort.dat, which is not a regular file");
    const std::uint64_t records = *size / record_bytes;
    const std::string held =
        "vort.dat holds " + std::to_string(records) + " record" + (records == 1 ? "" : "s");
    if (records < static_cast<std::uint64_t>(first) || records > std::uint64_t{snapshot_last})
      answer_error("the last snapshot must be from " + std::to_string(first) + " (the first) to " +
                   limit + ", not 0: " + held);
    last = static_cast<std::int32_t>(records);
    told = "; the last record of vort.dat is " + std::to_string(last);
  }
  // The snapshots first, first + step, ... up to last; the series is read up to
  // the last of them, not beyond.
  const std::int32_t count = (last - first) / step + 1;
  const std::int32_t end = first + (count - 1) * step;
  if (count == 1) {
    say({"You have selected number ", first, std::string_view(told)});
  } else {
    say({"You have selected", count, " snapshots:", first, " to", end, " in steps of", step,
         std::string_view(told)});
  }

  // A list that names snapshots before the first one keeps those lines: that is how
  // a stopped series is continued.
  const std::uint64_t kept = kept_lines("vort_times.dat", first);
  text_output times(open_list("vort_times.dat", &vort.identity(), kept));
  double first_time = 0, end_time = 0;
  series writer(times, kept, vort.identity(), worker_count(count));
  // Records are read whole, one after the other; a chosen one is handed to the
  // writer, which writes it before its field is read into again. Its file is opened
  // only then, so a series that ends early leaves no file of a snapshot it never
  // reached.
  auto place_of = [&](std::int32_t r) {
    return r < first || (r - first) % step != 0 ? -1 : (r - first) / step;
  };
  double* field = nullptr;
  std::int32_t handed = 0;
  try {
    read_blocks_into(
        vort, n2d, end, snapshot_words("snapseries: reading vort.dat"),
        [&](std::int32_t r) { return field = writer.field_for(place_of(r)); },
        [&](std::int32_t r, double t) {
          const std::int32_t place = place_of(r);
          writer.take(r, place, t, field);
          if (place < 0) return;
          ++handed;
          if (r == first) first_time = t;
          end_time = t;
        });
    vort.close();
  } catch (const given_up&) {
  } catch (...) {
    writer.reading_failed(handed);
  }
  writer.finish();
  times.close();
  if (count == 1) {
    say({"Wrote snapshot", first, ", time", first_time});
  } else {
    say({"Wrote", count, " snapshots,", first, " to", end, ", times", first_time, " to", end_time});
  }
}

}  // namespace

int main(int argc, char** argv) {
  return fieldio::run_program(argc, argv, "snapseries", help, run);
}
