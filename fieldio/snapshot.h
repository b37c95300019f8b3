// The snapshots of a series in vort.dat, records of a time and a 2D field, as the
// programs that pick them out number, name and write them: snappicker and
// snapseries share these, so that they write the same bytes for a snapshot.
#pragma once

#include <cstdint>

#include "fieldio/grid.h"
#include "fieldio/planes.h"
#include "fieldio/series_file.h"
#include "fieldio/text_file.h"

namespace fieldio {

// The last snapshot a run reaches: snappicker's search gives up after this many
// records, and a series runs up to it at most.
inline constexpr std::int32_t snapshot_last = 10000;

// The text of a snapshot: rows j = 1..1024 of values i = 1..1024.
inline constexpr plane snapshot_plane = {at2(1, 1), 1, ni, ni, nj};

// The bytes of the text of a snapshot.
inline constexpr std::uint64_t snapshot_text_bytes = plane_text_bytes(snapshot_plane);

// Writes the snapshot in field to file as its text.
inline void write_snapshot(text_output& file, const field_2d& field) {
  write_plane(file, field, snapshot_plane);
}

// Reserves the room of a snapshot's text in file, as write_snapshot does.
inline void reserve_snapshot(text_output& file) { reserve_plane(file, snapshot_plane); }

// Writes the snapshot in field to file as its text, with no room reserved.
inline void write_snapshot_text(text_output& file, const field_2d& field) {
  write_plane_text(file, field, snapshot_plane);
}

}  // namespace fieldio
