// The search of a snapshot series for one numbered record.
#pragma once

#include <cstdint>
#include <functional>

namespace snappicker {

// Reads records r = 1, 2, ... one after the other with read_record(r) until r
// equals number, and returns true then; returns false once limit records have been
// read without a match. The match is tested before the limit, so record limit
// itself is still found; a number outside 1..limit reads exactly limit records.
// A failure of read_record propagates.
bool find_record(std::int32_t number, std::int32_t limit,
                 const std::function<void(std::int32_t)>& read_record);

}  // namespace snappicker
