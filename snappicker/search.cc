/*
 * A counting loop drives the caller's reader, so the records' contents never pass through the
 * search itself.
 */
#include "snappicker/search.h"

namespace snappicker {

bool find_record(std::int32_t number, std::int32_t limit,
                 const std::function<void(std::int32_t)>& read_record) {
  for (std::int32_t r = 1;; ++r) {
    read_record(r);
    if (r == number) return true;
    if (r == limit) return false;
  }
}

}  // namespace snappicker
