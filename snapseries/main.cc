// snapseries: writes a range of the snapshots in vort.dat, each to a 1024 x 1024
// text matrix of its own, and their numbers and times to vort_times.dat, in one
// pass over the series; on a machine of several CPUs, several snapshots at once.
#include <linux/magic.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fieldio/binary_io.h"
#include "fieldio/dialogue.h"
#include "fieldio/fd_io.h"
#include "fieldio/grid.h"
#include "fieldio/io_error.h"
#include "fieldio/planes.h"
#include "fieldio/program.h"
#include "fieldio/series_file.h"
#include "fieldio/snapshot.h"
#include "snapseries/series_writer.h"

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
vort.dat; the step is 1 or more. A stopped series is continued from the last
snapshot listed in vort_times.dat plus the step (from its first snapshot again
when the list is empty).
See snapseries(1) (man snapseries) for the details.
)";

// The most snapshots written at once: each worker formats and writes a whole
// snapshot, and past eight the single reader and the kernel's page allocation are
// the limit (bench/README.md), while each worker costs a field of 8 MiB.
constexpr unsigned max_workers = 8;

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
// first line that is not one; adds the file of each snapshot they name to named. A
// file that cannot be opened (missing, or not a regular file) keeps nothing. Throws
// io_error when a read of it fails.
std::uint64_t kept_lines(const std::string& path, std::int32_t first,
                         std::vector<std::string>& named) {
  std::optional<opened_input> list;
  try {
    list.emplace(open_for_reading(path, input_kind::regular));
  } catch (const io_error&) {
    return 0;
  }
  // The longest list of snapshots below 10000: no line is longer than 40 bytes.
  std::string text(
      std::min<std::uint64_t>(list->size.value_or(0), std::uint64_t{snapshot_last} * 40), '\0');
  const transfer_result r =
      transfer(::read, list->file.get(), text.data(), text.size(), text.size());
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
    named.push_back(snapshot_name(n));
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

// The files of a series in the run directory: vort_a_NNNNN.dat for each snapshot,
// vort_times.dat as the list.
class run_files : public snapseries::series_files {
 public:
  run_files(text_output& list, const binary_input& vort) : list_(list), vort_(vort) {}

  text_output open(std::int32_t snapshot) override {
    return text_output::replace(snapshot_name(snapshot), &vort_.identity());
  }
  void prepare(text_output& file, bool reserve) override {
    if (reserve) reserve_snapshot(file);
  }
  std::uint64_t room() override {
    struct statvfs fs {};
    if (::statvfs(".", &fs) != 0) return std::numeric_limits<std::uint64_t>::max();
    // Each file whole, with a margin for the blocks that map it.
    constexpr std::uint64_t file_bytes = snapshot_text_bytes + (1 << 20);
    return std::uint64_t{fs.f_bavail} * fs.f_frsize / file_bytes;
  }
  void write(text_output& file, const field_2d& field, std::uint64_t listed) override {
    write_snapshot_text(file, field);
    file.close_until_listed(listed);
  }
  void list(std::string_view lines, std::uint64_t listed) override {
    list_.write(lines);
    list_.flush();
    set_listed(listed);
  }

 private:
  text_output& list_;
  const binary_input& vort_;
};

// Returns whether reserving a snapshot file's room before writing it pays on the
// file system of the run directory: on a disk the blocks are then allocated at
// once, but tmpfs allocates its pages as fast either way and the reservation is
// only more work (bench/README.md).
bool reserving_pays() {
  struct statfs fs {};
  return ::statfs(".", &fs) != 0 || fs.f_type != TMPFS_MAGIC;
}

void run() {
  const std::string vort_dat(series_name), list_name(series_list_name);
  const std::string limit = std::to_string(snapshot_last);
  const std::int32_t first =
      ask("First snapshot?", 1, snapshot_last, "the first snapshot must be from 1 to " + limit);
  const std::int32_t asked_last =
      ask("Last snapshot?", first, snapshot_last,
          "the last snapshot must be from " + std::to_string(first) + " (the first) to " + limit +
              ", or 0 for the last record of " + vort_dat,
          true);
  const std::int32_t step =
      ask("Step?", 1, std::numeric_limits<std::int32_t>::max(), "the step must be 1 or more");

  series_reader vort("snapseries: reading");
  // 0 is the last whole record of vort.dat, known from its length before anything
  // is written.
  std::int32_t last = asked_last;
  std::string told;
  if (asked_last == 0) {
    const auto size = vort.file().size();
    if (!size)
      answer_error("a last snapshot of 0 needs the length of " + vort_dat +
                   ", which is not a regular file");
    const std::uint64_t records = whole_records(*size);
    // Without a whole record, 0 names no record at all: the file is at fault, not
    // the answer.
    if (records == 0)
      answer_error("a last snapshot of 0 stands for the last record of " + vort_dat + ", but " +
                   series_holds(*size));
    if (records < static_cast<std::uint64_t>(first) || records > std::uint64_t{snapshot_last})
      answer_error("the last snapshot must be from " + std::to_string(first) + " (the first) to " +
                   limit + ", not 0: " + series_holds(*size));
    last = static_cast<std::int32_t>(records);
    told = "; the last record of " + vort_dat + " is " + std::to_string(last);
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
  std::vector<std::string> named;
  const std::uint64_t kept = kept_lines(list_name, first, named);
  // Every file of the series, the snapshots the kept lines name among them, is told
  // apart before the list is cut.
  std::vector<std::string> outputs = {list_name};
  for (std::int32_t k = 0; k < count; ++k) outputs.push_back(snapshot_name(first + k * step));
  check_outputs(outputs, {&vort.file().identity()}, named);
  text_output times(open_list(list_name, &vort.file().identity(), kept));
  double first_time = 0, end_time = 0;
  run_files files(times, vort.file());
  // A regular vort.dat is read at the places of the chosen records, each by the
  // worker that writes it, its length known from the start: what a reading in
  // turn would meet before the last of them is found from it. A pipe is read in
  // turn, every record.
  const bool positioned = vort.records().has_value();
  snapseries::series_writer writer(files, kept, worker_count(count), reserving_pays(),
                                   positioned ? &vort : nullptr);
  vort.read_up_to(end);
  try {
    if (positioned) {
      for (std::int32_t snapshot = first;; snapshot += step) {
        const double t = vort.time_at(snapshot);
        if (snapshot == first) first_time = t;
        end_time = t;
        writer.hand(snapshot, t);
        if (snapshot > end - step) break;
      }
    } else {
      // Records are read whole, one after the other; a chosen one is handed to the
      // writer, which writes it before its field is read into again. Its file is
      // opened only then, so a series that ends early leaves no file of a snapshot it
      // never reached.
      for (std::int32_t snapshot = 1; snapshot <= end; ++snapshot) {
        const bool chosen = snapshot >= first && (snapshot - first) % step == 0;
        const double t = vort.next_record(writer.field_for(chosen));
        if (!chosen) {
          writer.skip();
          continue;
        }
        if (snapshot == first) first_time = t;
        end_time = t;
        writer.take(snapshot, t);
      }
    }
  } catch (const snapseries::given_up&) {
  } catch (...) {
    writer.reading_failed();
  }
  vort.end_reading();
  writer.finish();
  vort.close();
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
