#include "fieldio/fd_io.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace fieldio {
namespace {

// A system call that answers from a script: a positive entry moves that many bytes
// (at most what is asked), 0 is the end of a file, a negative one fails with that
// errno. It records where each call was asked to go on and for how many bytes.
struct scripted_call {
  std::vector<ssize_t> script;
  const char* base;
  std::vector<std::pair<std::ptrdiff_t, std::size_t>> asked;

  ssize_t operator()(int, const char* at, std::size_t n) {
    asked.emplace_back(at - base, n);
    const ssize_t answer = script.at(asked.size() - 1);
    if (answer >= 0) return std::min(answer, static_cast<ssize_t>(n));
    errno = static_cast<int>(-answer);
    return -1;
  }
};

TEST(Transfer, RetriesInterruptedCallsAndGoesOnAfterShortOnes) {
  using asks = std::vector<std::pair<std::ptrdiff_t, std::size_t>>;
  const struct {
    const char* what;
    std::vector<ssize_t> script;
    std::size_t least;
    transfer_result want;
    asks asked;
  } cases[] = {
      {"whole at once", {10}, 10, {10, 0}, {{0, 10}}},
      {"interrupted and short",
       {-EINTR, 3, -EINTR, 7},
       10,
       {10, 0},
       {{0, 10}, {0, 10}, {3, 7}, {3, 7}}},
      {"in pieces", {3, 3, 3, 3}, 10, {10, 0}, {{0, 10}, {3, 7}, {6, 4}, {9, 1}}},
      {"end of file after a short count", {4, 0}, 10, {4, 0}, {{0, 10}, {4, 6}}},
      {"failure after a short count", {4, -EIO}, 10, {4, EIO}, {{0, 10}, {4, 6}}},
      {"failure at once", {-ENOSPC}, 10, {0, ENOSPC}, {{0, 10}}},
      {"one call that moves anything is enough", {-EINTR, 4}, 1, {4, 0}, {{0, 10}, {0, 10}}},
      {"end of file at once", {0}, 1, {0, 0}, {{0, 10}}},
  };
  char data[10] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scripted_call call{c.script, data, {}};
    const transfer_result r = transfer(std::ref(call), 3, data, sizeof data, c.least);
    EXPECT_EQ(r.bytes, c.want.bytes);
    EXPECT_EQ(r.error, c.want.error);
    EXPECT_EQ(call.asked, c.asked);
  }
}

}  // namespace
}  // namespace fieldio
