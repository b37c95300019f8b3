// The writer of a series of snapshots: the fields a reader fills, the workers that
// write each whole snapshot, and the list of the snapshots finished, extended in
// snapshot order so that it always names exactly the whole files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fieldio/grid.h"
#include "fieldio/series_file.h"
#include "fieldio/text_file.h"

namespace snapseries {

// Where a series goes: the file of each snapshot and the list. Each call throws on
// failure (fieldio::io_error for a file). open is called for one snapshot at a time,
// in snapshot order; write from several workers at once, each on its own file; list
// by one at a time.
class series_files {
 public:
  virtual ~series_files() = default;
  // Creates the file of snapshot (from 1), or opens the one there to write over what
  // it holds: every check that may refuse it is made here.
  virtual fieldio::text_output open(std::int32_t snapshot) = 0;
  // Readies file, just opened, for its text, out of its turn: with reserve, the
  // room for its whole text is taken on the disk at once.
  virtual void prepare(fieldio::text_output& file, bool reserve) = 0;
  // Returns how many more whole snapshot files the disk has room for.
  virtual std::uint64_t room() = 0;
  // Writes field to file as its text and closes it, finished once the list holds
  // listed bytes.
  virtual void write(fieldio::text_output& file, const fieldio::field_2d& field,
                     std::uint64_t listed) = 0;
  // Appends lines to the list, which then holds listed bytes.
  virtual void list(std::string_view lines, std::uint64_t listed) = 0;
};

// Thrown to the reader once a failure has ended the series: it reads no further.
struct given_up {};

// The series being written, its snapshots handed on in order. A reader of a stream
// asks field_for a field for each record, reads the record into it and hands it on
// with take (or frees it with skip); with several workers each chosen snapshot goes
// to a worker through a bounded ring of fields, else the reader writes it itself,
// with no thread. A reader of a positioned series hands on only each snapshot and
// its time with hand, and whoever writes a snapshot reads its field itself
// (fieldio::snapshot_fields) into a field of its own. A
// snapshot's file is opened only once those of the snapshots before it are open,
// so a failed open leaves the files after it as they were; it is readied and
// written after the next one's turn has come, so that the files are readied side
// by side. A file is opened while
// others are being written only when the disk has room for all of them whole; else once they are
// finished, so that on a disk that fills up the room goes to the earlier snapshots, as one after
// the other. The first failure in snapshot order is the one reported (the reading's counts as one
// after the snapshots it handed on); none after it is written.
class series_writer {
 public:
  // The writer of a series to files whose list already holds kept bytes, with the
  // given number of workers (below 2: none); with reserve, each file's room is
  // reserved when it is readied; with positioned, the writers read the fields from it
  // (hand), else the reader does (field_for and take).
  series_writer(series_files& files, std::uint64_t kept, unsigned workers, bool reserve,
                fieldio::snapshot_fields* positioned = nullptr);
  series_writer(const series_writer&) = delete;
  series_writer& operator=(const series_writer&) = delete;
  ~series_writer();

  // The threads started: 0 when the reader writes each snapshot itself.
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
  // The most places handed on and not yet listed (with workers).
  std::int32_t window() const { return window_; }

  // Returns the field that the next record is to be read into, chosen when it is the
  // series' next snapshot; waits for one to be free. Throws given_up once a failure
  // has ended the series.
  std::span<double> field_for(bool chosen);

  // Hands on the chosen record just read into the field that field_for gave: snapshot
  // with time t. Throws given_up once a failure has ended the series.
  void take(std::int32_t snapshot, double t);
  // Frees the field that field_for gave a record not chosen.
  void skip();

  // Hands on the next snapshot, with time t, of a positioned series, once the window
  // has room for it. Throws given_up once a failure has ended the series.
  void hand(std::int32_t snapshot, double t);

  // Records that the reading failed with the current exception, after the snapshots
  // handed on.
  void reading_failed();

  // Waits for every snapshot handed on to be written, then throws the first failure
  // of the series, in snapshot order, if there was one.
  void finish();

 private:
  struct job {
    std::int32_t snapshot;
    std::int32_t place;        // its place in the series, from 0
    fieldio::field_2d* field;  // null for a positioned series: read by the writer
    std::uint64_t listed;      // the list's length once its line is in
  };

  void stop_and_join();
  bool stopped() const { return failed_at_.load() < std::numeric_limits<std::int32_t>::max(); }
  void give_back(fieldio::field_2d* f);
  void fail(std::int32_t place, std::exception_ptr e);
  void record_failure(std::int32_t place, std::exception_ptr e);
  void wake_all();
  void queue(std::int32_t snapshot, fieldio::field_2d* field, double t);
  void work(std::unique_ptr<fieldio::field_2d>* own_field);
  void write(const job& j);
  void list_in_order(std::int32_t place);
  fieldio::text_output open_in_turn(const job& j);

  series_files& files_;
  const std::uint64_t kept_;  // the list's length before the first snapshot
  const bool reserve_;
  fieldio::snapshot_fields* const positioned_;
  std::vector<std::unique_ptr<fieldio::field_2d>> fields_;
  fieldio::field_2d* reading_ = nullptr;  // the field field_for gave last
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_, room_, turn_;
  std::deque<job> jobs_;
  std::vector<fieldio::field_2d*> free_;
  std::vector<std::string> lines_;     // the list line of each snapshot handed on
  std::vector<std::uint64_t> listed_;  // the list's length with each one's line
  std::vector<bool> written_;          // each place whose file is whole
  std::int32_t handed_ = 0;            // the places handed on
  std::int32_t committed_ = 0;         // the places listed
  std::int32_t opened_ = 0;            // the places whose files have been opened
  std::uint64_t writing_ = 0;          // the files opened and not yet written
  std::int32_t window_ = 0;
  bool no_more_ = false;
  std::atomic<std::int32_t> failed_at_{std::numeric_limits<std::int32_t>::max()};
  std::exception_ptr failure_;
};

}  // namespace snapseries
