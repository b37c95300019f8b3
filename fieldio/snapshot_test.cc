#include "fieldio/snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace fieldio {
namespace {

// What a vort.dat holds, counted from its length: an empty file is called empty,
// a file shorter than a record says so and how long a record is, and whole records
// are counted, the bytes of a partial last one left out. (8388616 bytes a record:
// a time and 1024 x 1024 doubles.)
TEST(Snapshot, SeriesHoldsSaysWhatTheFileHolds) {
  const struct {
    std::uint64_t size;
    const char* said;
  } cases[] = {
      {0, "vort.dat is empty (holds no record)"},
      {1, "vort.dat holds no whole record (1 byte; a record has 8388616)"},
      {8388615, "vort.dat holds no whole record (8388615 bytes; a record has 8388616)"},
      {8388616, "vort.dat holds 1 record"},
      {2 * 8388616 - 1, "vort.dat holds 1 record"},
      {7 * 8388616 + 3, "vort.dat holds 7 records"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(series_holds(c.size), c.said);
  }
}

}  // namespace
}  // namespace fieldio
