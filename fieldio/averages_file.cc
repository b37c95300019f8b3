/*
 * Words what programs say about the averages file, from the header's constants; nothing here opens
 * the file or checks the size passed in.
 */
#include "fieldio/averages_file.h"

#include "fieldio/dialogue.h"

namespace fieldio {

namespace {
// The messages call the averages "the seven".
static_assert(average_count == 7);
const std::string count = std::to_string(average_count);
}  // namespace

std::string average_list() {
  std::string list;
  // The separator goes in before the name, and is empty only while list is.
  for (const std::string_view a : average_names) (list += list.empty() ? "" : ", ") += a;
  return list;
}

block_words averages_words(std::string_view doing) {
  return {"block", "block", std::string(doing) + " " + std::string(averages_name), "blocks"};
}

std::string averages_too_few(std::uint64_t size) {
  // Integer division drops a partial block: 29360183 bytes, one short of seven blocks, counts as
  // 6.
  return std::string(averages_name) + " holds " + counted(size / block_bytes, "block") +
         ", and the seven averages need " + count;
}

std::string averages_too_long(std::uint64_t size) {
  return std::string(averages_name) + " has " + std::to_string(size) + " bytes, more than its " +
         count + " blocks (" + std::to_string(averages_bytes) + " bytes)";
}

}  // namespace fieldio
