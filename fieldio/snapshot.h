// The snapshots of a series in vort.dat, records of a time and a 2D field, as the
// programs that pick them out number, name and write them: snappicker and
// snapseries share these, so that they write the same bytes for a snapshot.
#pragma once

#include <cstdint>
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

// The text of a snapshot: rows j = 1..1024 of values i = 1..1024.
inline constexpr plane snapshot_plane = {at2(1, 1), 1, ni, ni, nj};

// Writes the snapshot in field to file as its text.
inline void write_snapshot(text_output& file, const field_2d& field) {
  write_plane(file, field, snapshot_plane);
}

}  // namespace fieldio
