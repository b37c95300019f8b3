// vort.dat, the series of snapshots of a run, and vort_times.dat, the list of the
// snapshots snapseries wrote: their names, the layout of a record and what a run
// says of the series.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fieldio/binary_io.h"
#include "fieldio/grid.h"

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

}  // namespace fieldio
