// The writer of a series, driven by the test as the reader and writing to files of
// the test's own that record what reaches them: each field holds its record's
// number, so a snapshot written from the wrong field shows.
#include "snapseries/series_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fieldio/io_error.h"

namespace {

using fieldio::field_2d;
using fieldio::io_error;
using snapseries::series_writer;

// A snapshot file named as the program names it, for the messages.
std::string name_of(std::int32_t number) { return "snap" + std::to_string(number); }

// Files that record what the writer does with them; a chosen snapshot's open or
// write, or the list's nth extension, fails, and each write first waits for the
// snapshot's own delay so that workers finish out of order.
class recorded_files : public snapseries::series_files, public fieldio::snapshot_fields {
 public:
  std::int32_t fail_open = -1, fail_list = -1, fail_read = -1;
  std::set<std::int32_t> fail_writes;
  std::map<std::int32_t, int> delay_ms;  // by snapshot number
  std::set<std::int32_t> blocked;        // snapshots whose writes wait for release()
  std::uint64_t room_for = 1000;         // the files the disk has room for

  std::uint64_t room() override { return room_for; }

  fieldio::text_output open(std::int32_t number) override {
    {
      const std::lock_guard lock(mutex_);
      opened.push_back(number);
    }
    if (number == fail_open) throw io_error("open", name_of(number), "Permission denied");
    return fieldio::text_output::create("/dev/null", nullptr);
  }

  void prepare(fieldio::text_output&, bool reserve) override {
    const std::lock_guard lock(mutex_);
    reserved.insert(reserve);
  }

  // Fills field with number, as a record that encodes its own number.
  void read_field(std::int32_t number, field_2d& field) override {
    // Slow to fail, so that the workers after it wait for their turns by then.
    if (number == fail_read) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      throw io_error("read", "series", "Input/output error");
    }
    std::ranges::fill(field, number);
  }

  void write(fieldio::text_output& file, const field_2d& field, std::uint64_t listed) override {
    const auto number = static_cast<std::int32_t>(field.front());
    {
      std::unique_lock lock(mutex_);
      most_at_once = std::max(most_at_once, ++at_once_);
      if (blocked.contains(number)) released_.wait(lock, [&] { return release_; });
    }
    if (delay_ms.contains(number))
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms[number]));
    {
      const std::lock_guard lock(mutex_);
      --at_once_;
    }
    if (fail_writes.contains(number))
      throw io_error("write", name_of(number), "No space left on device");
    file.close();
    const std::lock_guard lock(mutex_);
    EXPECT_EQ(field.back(), number) << "a field changed while it was written";
    written[number] = listed;
    threads.insert(std::this_thread::get_id());
  }

  void list(std::string_view lines, std::uint64_t listed) override {
    const std::lock_guard lock(mutex_);
    if (++list_calls == fail_list) throw io_error("write", "times", "Input/output error");
    text += lines;
    EXPECT_EQ(kept + text.size(), listed);
    // Every snapshot listed is whole by then.
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
      EXPECT_TRUE(written.contains(std::stoi(text.substr(at + 1)))) << text;
  }

  void release() {
    {
      const std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
  }

  std::uint64_t kept = 0;
  std::vector<std::int32_t> opened;
  std::set<bool> reserved;
  std::map<std::int32_t, std::uint64_t> written;  // number: the list length it waits for
  std::set<std::thread::id> threads;
  std::string text;  // what the list was given
  int list_calls = 0;
  int most_at_once = 0;  // the most writes seen at once

 private:
  int at_once_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};

// The list's line of snapshot number.
std::string line_of(std::int32_t number) {
  return " " + std::to_string(number) + " " + std::to_string(number) + ".5\n";
}

// Reads records 1..last as the program does, snapshots first, first + step, ...
// chosen; reading record read_fails fails. A positioned writer is only handed the
// chosen ones (its files read them: see recorded_files::fail_read). Returns
// finish()'s failure, or "".
std::string run_series(series_writer& writer, std::int32_t first, std::int32_t last,
                       std::int32_t step, std::int32_t read_fails = -1, bool positioned = false) {
  try {
    for (std::int32_t r = first; positioned && r <= last; r += step) writer.hand(r, r + 0.5);
    for (std::int32_t r = 1; !positioned && r <= last; ++r) {
      const bool chosen = r >= first && (r - first) % step == 0;
      const std::span<double> field = writer.field_for(chosen);
      if (r == read_fails) throw io_error("read", "series", "Input/output error");
      std::ranges::fill(field, r);
      if (chosen) {
        writer.take(r, r + 0.5);
      } else {
        writer.skip();
      }
    }
  } catch (const snapseries::given_up&) {
  } catch (...) {
    writer.reading_failed();
  }
  try {
    writer.finish();
  } catch (const io_error& e) {
    return e.what();
  }
  return "";
}

// Every snapshot chosen is written from its own field, each file opened in order,
// and the list holds their lines in snapshot order after the kept bytes, each
// file waiting for the length with its own line, however the workers finish.
TEST(SeriesWriter, WritesEverySnapshotAndListsThemInOrder) {
  for (const bool positioned : {false, true})
    for (const unsigned workers : {0u, 1u, 2u, 8u}) {
      SCOPED_TRACE(std::to_string(workers) + " workers" + (positioned ? ", positioned" : ""));
      recorded_files files;
      files.kept = 13;
      for (std::int32_t n = 1; n <= 40; ++n) files.delay_ms[n] = (n * 7) % 5;
      std::string failure;
      unsigned started = 0;
      {
        series_writer writer(files, files.kept, workers, workers == 2,
                             positioned ? &files : nullptr);
        started = writer.workers();
        failure = run_series(writer, 3, 40, 2, -1, positioned);
      }
      EXPECT_EQ(failure, "");
      EXPECT_EQ(started, workers < 2 ? 0 : workers);
      std::string list;
      std::vector<std::int32_t> numbers;
      for (std::int32_t n = 3; n <= 40; n += 2) {
        list += line_of(n);
        numbers.push_back(n);
        EXPECT_EQ(files.written[n], files.kept + list.size()) << n;
      }
      EXPECT_EQ(files.text, list);
      EXPECT_EQ(files.opened, numbers);
      EXPECT_EQ(files.written.size(), numbers.size());
      // Alone, the reader writes each snapshot itself, on its own thread.
      if (workers < 2) {
        EXPECT_EQ(files.threads, std::set{std::this_thread::get_id()});
      } else {
        EXPECT_FALSE(files.threads.contains(std::this_thread::get_id()));
      }
      EXPECT_EQ(files.reserved, std::set{workers == 2});
    }
}

// The failure of the earliest snapshot is the one reported, whichever fails first
// in time: the list names exactly the snapshots before it, and no file after a
// failed open is opened.
TEST(SeriesWriter, EarliestFailureWins) {
  const struct {
    std::string what;
    std::int32_t fail_open;
    std::set<std::int32_t> fail_writes;
    std::int32_t fail_list, read_fails;
    std::map<std::int32_t, int> delay_ms;  // by snapshot
    std::string failure;
    std::int32_t listed;       // the snapshots listed, 1 to this
    std::int32_t last_opened;  // the last file opened (0: not checked)
  } cases[] = {
      // Slow to fail, while the snapshots after it are written.
      {"a worker's write",
       -1,
       {5},
       -1,
       -1,
       {{5, 30}},
       "write snap5: No space left on device",
       4,
       0},
      {"an open", 6, {}, -1, -1, {}, "open snap6: Permission denied", 5, 6},
      // While snapshot 2 is still being written: it is not listed after it either.
      {"the list's first extension",
       -1,
       {},
       1,
       -1,
       {{1, 20}, {2, 60}},
       "write times: Input/output error",
       0,
       0},
      {"the reading", -1, {}, -1, 9, {}, "read series: Input/output error", 8, 8},
      {"a write before the reading",
       -1,
       {7},
       -1,
       12,
       {{7, 30}},
       "write snap7: No space left on device",
       6,
       0},
      // Snapshot 8 is being written when 5 fails, and fails later.
      {"two writes, the earlier failing first",
       -1,
       {5, 8},
       -1,
       -1,
       {{5, 15}, {8, 60}},
       "write snap5: No space left on device",
       4,
       0},
  };
  for (const auto& c : cases) {
    for (const bool positioned : {false, true})
      for (const unsigned workers : {0u, 3u}) {
        SCOPED_TRACE(c.what + ", " + std::to_string(workers) + " workers" +
                     (positioned ? ", positioned" : ""));
        recorded_files files;
        files.fail_open = c.fail_open;
        files.fail_writes = c.fail_writes;
        files.fail_list = c.fail_list;
        files.delay_ms = c.delay_ms;
        if (positioned) files.fail_read = c.read_fails;
        std::string failure;
        {
          series_writer writer(files, 0, workers, false, positioned ? &files : nullptr);
          failure = run_series(writer, 1, 20, 1, c.read_fails, positioned);
        }
        EXPECT_EQ(failure, c.failure);
        std::string list;
        for (std::int32_t n = 1; n <= c.listed; ++n) list += line_of(n);
        EXPECT_EQ(files.text, list);
        if (c.last_opened > 0) {
          EXPECT_EQ(files.opened.back(), c.last_opened);
        }
      }
  }
}

// After a failed open no later file is ever opened, however quickly the workers
// waiting for their turns are woken: many runs of four workers whose writes take
// no time.
TEST(SeriesWriter, NoFileAfterAFailedOpenIsOpened) {
#ifdef __SANITIZE_THREAD__
  constexpr int runs = 40;  // ThreadSanitizer's shadow of each run's fields takes long
#else
  constexpr int runs = 300;
#endif
  for (const bool positioned : {false, true}) {
    SCOPED_TRACE(positioned ? "positioned" : "read in turn");
    int later_opened = 0;
    for (int run = 0; run < runs; ++run) {
      recorded_files files;
      files.fail_open = 3;
      std::string failure;
      {
        series_writer writer(files, 0, 4, false, positioned ? &files : nullptr);
        failure = run_series(writer, 1, 6, 1, -1, positioned);
      }
      EXPECT_EQ(failure, "open snap3: Permission denied");
      if (files.opened.back() != 3) ++later_opened;
    }
    EXPECT_EQ(later_opened, 0) << "runs that opened a file after the failed one";
  }
}

// A reader waiting for a field while every one is held, by the workers and the
// queue, is let go by a worker's failure: field_for throws given_up.
TEST(SeriesWriter, FailureLetsGoOfAWaitingReader) {
  recorded_files files;
  // Both fail, so that the first field given back comes after a failure.
  files.blocked = {1, 2};
  files.fail_writes = {1, 2};
  series_writer writer(files, 0, 2, false);  // a ring of 4 fields
  std::mutex m;
  std::string outcome;
  std::thread reader([&] {
    std::string seen = "read all";
    for (std::int32_t r = 1; r <= 20; ++r) {
      try {
        std::ranges::fill(writer.field_for(true), r);
      } catch (const snapseries::given_up&) {
        seen = "field_for gave up at record " + std::to_string(r);
        break;
      }
      try {
        writer.take(r, r + 0.5);
      } catch (const snapseries::given_up&) {
        seen = "take gave up at record " + std::to_string(r);
        break;
      }
    }
    const std::lock_guard lock(m);
    outcome = seen;
  });
  // Records 1 and 2 are being written, 3 and 4 wait in the queue: the reader waits
  // for a fifth field.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  files.release();
  reader.join();
  EXPECT_EQ(outcome, "field_for gave up at record 5");
  EXPECT_THROW(writer.finish(), io_error);
  EXPECT_EQ(files.text, "");
}

// Workers write several snapshots at once while the disk has room for all of them
// whole, and one at a time once it has not, so that a later snapshot never takes
// the room an earlier one needs.
TEST(SeriesWriter, OneFileAtATimeWhenTheDiskIsNearlyFull) {
  const struct {
    std::uint64_t room;
    bool at_once;
  } cases[] = {{1000, true}, {4, true}, {1, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("room for " + std::to_string(c.room));
    recorded_files files;
    files.room_for = c.room;
    for (std::int32_t n = 1; n <= 12; ++n) files.delay_ms[n] = 20;
    std::string failure;
    {
      series_writer writer(files, 0, 4, false);
      failure = run_series(writer, 1, 12, 1);
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(files.written.size(), 12u);
    if (c.at_once) {
      EXPECT_GT(files.most_at_once, 1);
    } else {
      EXPECT_EQ(files.most_at_once, 1);
    }
  }
}

// A snapshot whose write is held up holds up the reader once the window of places
// handed on and not yet listed is full, however many fields are free, whether it
// reads the fields or hands on only the places; let go, the series completes in
// order.
TEST(SeriesWriter, ReaderWaitsForTheWindow) {
  for (const bool positioned : {false, true}) {
    SCOPED_TRACE(positioned ? "positioned" : "read in turn");
    recorded_files files;
    files.blocked = {1};
    series_writer writer(files, 0, 2, false, positioned ? &files : nullptr);
    ASSERT_EQ(writer.window(), 6);
    std::mutex m;
    std::int32_t handed = 0;
    std::string failure = "not finished";
    std::thread reader([&] {
      std::string f;
      try {
        for (std::int32_t r = 1; r <= 20; ++r) {
          if (positioned) {
            writer.hand(r, r + 0.5);
          } else {
            std::ranges::fill(writer.field_for(true), r);
            writer.take(r, r + 0.5);
          }
          const std::lock_guard lock(m);
          ++handed;
        }
        writer.finish();
      } catch (const std::exception& e) {
        f = e.what();
      }
      const std::lock_guard lock(m);
      failure = f;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto handed_now = [&] {
      const std::lock_guard lock(m);
      return handed;
    };
    while (handed_now() < 6 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(handed_now(), 6);
    files.release();
    reader.join();
    EXPECT_EQ(failure, "");
    std::string list;
    for (std::int32_t n = 1; n <= 20; ++n) list += line_of(n);
    EXPECT_EQ(files.text, list);
  }
}

}  // namespace
