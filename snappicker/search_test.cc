/*
 * Stub readers that log or count their calls check the outcome and which records were requested,
 * with a limit of 3.
 */
#include "snappicker/search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace snappicker {
namespace {

TEST(FindRecord, StopsAtTheNumberOrAfterTheLimit) {
  const struct {
    std::int32_t number;
    bool found;
    std::int32_t reads;
  } cases[] = {
      {1, true, 1},  {2, true, 2},   {3, true, 3},  // the last record searched is still found
      {0, false, 3}, {-1, false, 3}, {4, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    std::vector<std::int32_t> read;
    EXPECT_EQ(find_record(c.number, 3, [&](std::int32_t r) { read.push_back(r); }), c.found);
    std::vector<std::int32_t> expected;
    for (std::int32_t r = 1; r <= c.reads; ++r) expected.push_back(r);
    // Comparing whole lists also catches a skipped, repeated or misordered record, which a count
    // would miss.
    EXPECT_EQ(read, expected);
  }
}

TEST(FindRecord, AFailedReadEndsTheSearch) {
  int reads = 0;
  auto reader = [&](std::int32_t r) {
    ++reads;
    if (r == 2) throw std::runtime_error("record 2");
  };
  EXPECT_THROW(find_record(3, 3, reader), std::runtime_error);
  // Record 3 would have matched, so a count of 2 shows the exception left the loop at once.
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace snappicker
