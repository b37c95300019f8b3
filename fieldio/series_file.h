// vort.dat, the series of snapshots of a run, and vort_times.dat, the list of the
// snapshots snapseries wrote: their names, the layout of a record and what a run
// says of the series.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fieldio/binary_io.h"
#include "fieldio/grid.h"
#include "fieldio/progress.h"

namespace fieldio {

// The name of the series in a run directory.
inline constexpr std::string_view series_name = "vort.dat";
// The name of the list of the snapshots written, one line " NUMBER TIME" each.
inline constexpr std::string_view series_list_name = "vort_times.dat";

// The bytes of a record: its time, one double, then its 2D field.
inline constexpr std::uint64_t record_bytes = sizeof(double) + field_2d_bytes;

// Returns the byte at which the record of snapshot number (from 1) begins, its time.
constexpr std::uint64_t time_offset(std::int32_t number) {
  return static_cast<std::uint64_t>(number - 1) * record_bytes;
}

// Returns the byte at which the field of snapshot number (from 1) begins.
constexpr std::uint64_t field_offset(std::int32_t number) {
  return time_offset(number) + sizeof(double);
}

// Returns how many whole records a series of size bytes holds.
constexpr std::uint64_t whole_records(std::uint64_t size) { return size / record_bytes; }

// Returns what a run says of the series, with doing what the progress counter's
// label says of it ("snappicker: searching" gives "snappicker: searching vort.dat").
block_words series_words(std::string_view doing);

// Returns what a series of size bytes holds, as a run says it when it counts its
// records from its length: "vort.dat holds 7 records" (or "1 record"), "vort.dat
// holds no whole record (5 bytes; a record has 8388616)", or for a file of no byte
// "vort.dat is empty (holds no record)".
std::string series_holds(std::uint64_t size);

// Returns "vort.dat holds no whole record, and a record has 8388616 bytes".
std::string series_without_record();

// Returns what a series of size bytes that ends in a partial record holds: "vort.dat
// has N bytes, K whole records and R bytes more".
std::string series_with_partial_record(std::uint64_t size);

// Where the fields of chosen snapshots are read, each at its place in the series,
// by whoever writes the snapshot.
class snapshot_fields {
 public:
  virtual ~snapshot_fields() = default;
  // Reads the field of snapshot (from 1) into field; callable from several threads
  // at once; throws io_error.
  virtual void read_field(std::int32_t snapshot, field_2d& field) = 0;
};

// vort.dat opened to be read up to a last snapshot: in turn from its start, which a
// pipe allows too, or, for a regular file, at the places of the snapshots chosen.
class series_reader : public snapshot_fields {
 public:
  // Opens vort.dat, with doing the progress counter's label ("snapseries: reading");
  // throws io_error.
  explicit series_reader(std::string_view doing);

  const binary_input& file() const { return file_; }
  // Returns the whole records of a regular file as opened; a pipe has none known.
  std::optional<std::uint64_t> records() const;

  // Starts a reading up to snapshot last, shown by the progress counter.
  void read_up_to(std::int32_t last);
  // Reads the next record in turn, its field into into, and returns its time; throws
  // io_error where the series ends first.
  double next_record(std::span<double> into);
  // Returns the time of snapshot (from 1), read at its place, of a regular file;
  // throws io_error where the series ends before it, as next_record would.
  double time_at(std::int32_t snapshot);
  void read_field(std::int32_t snapshot, field_2d& field) override;
  // Erases the progress counter of the reading.
  void end_reading();
  // See binary_input::close.
  void close() { file_.close(); }

 private:
  binary_input file_;
  block_words words_;
  std::int32_t last_ = 0;
  std::optional<block_reader> in_turn_;    // a reading in turn
  std::optional<progress_counter> shown_;  // a reading at the places of the records
};

}  // namespace fieldio
