// Fuzzes the integer answer reader: it must never crash, and every answer it
// accepts must be the integer the text says, leaving the stream at the start of
// the next line. The expected answer is worked out here from the stated rules,
// independently of the reader: skip blanks, tabs, carriage returns and newlines;
// the answer runs to a blank, tab, carriage return, comma, slash or newline; it
// must be an optional sign and decimal digits within the 32-bit range.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "fieldio/dialogue.h"
#include "fieldio/io_error.h"
#include "fuzz/answer_rules.h"

namespace {

struct expected {
  std::optional<std::int32_t> value;  // empty: the reader must fail
  std::size_t next = 0;               // where the following answer starts
};

expected expected_int(const std::string& text, std::size_t pos) {
  std::size_t i = pos;
  while (i < text.size() && skipped(text[i])) ++i;
  std::size_t end = i;
  while (end < text.size() && !ends_answer(text[end])) ++end;
  const std::string token = text.substr(i, end - i);
  std::size_t next = text.find('\n', end);
  next = next == std::string::npos ? text.size() : next + 1;
  if (token.empty()) return {};
  const std::size_t digits_from = (token[0] == '+' || token[0] == '-') ? 1 : 0;
  if (digits_from == token.size()) return {};
  for (std::size_t k = digits_from; k < token.size(); ++k)
    if (token[k] < '0' || token[k] > '9') return {};
  // std::from_chars takes a minus sign but no plus sign.
  const char* first = token.data() + (token[0] == '+' ? 1 : 0);
  std::int32_t value = 0;
  auto result = std::from_chars(first, token.data() + token.size(), value);
  if (result.ec != std::errc() || result.ptr != token.data() + token.size()) return {};
  return {value, next};
}

[[noreturn]] void fail(const char* what, long long want, long long got) {
  std::fprintf(stderr, "read_int: %s: expected %lld, got %lld\n", what, want, got);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::stringbuf input(text, std::ios::in);
  std::size_t pos = 0;
  // Answers are read one after the other until the first failure; each success
  // consumes at least one character, so the loop ends.
  for (;;) {
    const expected want = expected_int(text, pos);
    std::optional<std::int32_t> got;
    try {
      got = fieldio::read_int(input);
    } catch (const fieldio::io_error&) {
    }
    if (!want.value) {
      if (got) fail("accepted an answer that is not a 32-bit integer", 0, *got);
      return 0;
    }
    if (!got) fail("rejected a valid answer", *want.value, 0);
    if (*got != *want.value) fail("wrong value", *want.value, *got);
    const auto at = static_cast<long long>(input.pubseekoff(0, std::ios::cur, std::ios::in));
    if (at != static_cast<long long>(want.next))
      fail("wrong position after the answer", static_cast<long long>(want.next), at);
    pos = want.next;
  }
}
