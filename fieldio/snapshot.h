// The snapshots of a series in vort.dat, records of a time and a 2D field, as the
// programs that pick them out number, name and write them: snappicker and
// snapseries share these, so that they write the same bytes for a snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fieldio/binary_io.h"
#include "fieldio/grid.h"
#include "fieldio/planes.h"
#include "fieldio/text_file.h"

namespace fieldio {

// The last snapshot a run reaches: snappicker's search gives up after this many
// records, and a series runs up to it at most.
inline constexpr std::int32_t snapshot_last = 10000;

// What a run says of vort.dat, with label the progress counter's label
// ("snappicker: searching vort.dat").
constexpr block_words snapshot_words(std::string_view label) {
  return {"record", "snapshot", label, "records read"};
}

// Returns what a vort.dat of size bytes holds, as a run says it when it counts its
// records from its length: "vort.dat holds 7 records" (or "1 record"), "vort.dat
// holds no whole record (5 bytes; a record has 8388616)", or for a file of no byte
// "vort.dat is empty (holds no record)".
inline std::string series_holds(std::uint64_t size) {
  const std::uint64_t records = size / record_bytes;
  if (size == 0) return "vort.dat is empty (holds no record)";
  if (records == 0)
    return "vort.dat holds no whole record (" + std::to_string(size) +
           (size == 1 ? " byte" : " bytes") + "; a record has " + std::to_string(record_bytes) +
           ")";
  return "vort.dat holds " + std::to_string(records) + (records == 1 ? " record" : " records");
}

// The text of a snapshot: rows j = 1..1024 of values i = 1..1024.
inline constexpr plane snapshot_plane = {at2(1, 1), 1, ni, ni, nj};

// Writes the snapshot in field to file as its text.
inline void write_snapshot(text_output& file, const field_2d& field) {
  write_plane(file, field, snapshot_plane);
}

}  // namespace fieldio
