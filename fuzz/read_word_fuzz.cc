// Fuzzes the text answer reader: it must never crash, and every answer it accepts
// must be the text the input says, leaving the stream at the start of the next
// line. The first byte chooses the width (below 200 as given, otherwise 256); the
// rest is the input. The expected answer is worked out here from the stated rules,
// independently of the reader: skip blanks, tabs, carriage returns and newlines;
// an answer opened by an apostrophe or a quotation mark runs to the matching mark
// on the same line, a doubled mark standing for one; any other answer runs to a
// blank, tab, carriage return, comma, slash or newline and may not start with a
// comma or a slash; an answer holding a NUL byte fails, and so does one longer than
// the width unless everything past the width is blanks, which are cut off. What
// followed the answer on its line comes back as the rest: without its trailing
// blanks, tabs and carriage returns, or, when non-blank text follows its first 64
// characters, those 64 as they are.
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
  std::optional<std::string> word;  // empty: the reader must fail
  std::string rest;                 // what followed it on its line
  std::size_t next = 0;             // where the following answer starts
};

expected expected_word(const std::string& text, std::size_t pos, std::size_t width) {
  std::size_t i = pos;
  while (i < text.size() && skipped(text[i])) ++i;
  if (i == text.size()) return {};
  std::string word;
  std::size_t end;
  const char first = text[i];
  if (first == '\'' || first == '"') {
    std::size_t j = i + 1;
    for (;;) {
      if (j == text.size() || text[j] == '\n') return {};  // no closing mark
      if (text[j] == first) {
        if (j + 1 < text.size() && text[j + 1] == first) {
          word += first;
          j += 2;
          continue;
        }
        ++j;
        break;
      }
      word += text[j++];
    }
    end = j;
  } else {
    if (first == ',' || first == '/') return {};
    end = i;
    while (end < text.size() && !ends_answer(text[end])) ++end;
    word = text.substr(i, end - i);
  }
  if (word.find('\0') != std::string::npos) return {};
  if (word.size() > width) {
    if (word.find_first_not_of(' ', width) != std::string::npos) return {};
    word.resize(width);
  }
  std::size_t line_end = text.find('\n', end);
  if (line_end == std::string::npos) line_end = text.size();
  std::string rest = text.substr(end, line_end - end);
  const std::size_t last = rest.find_last_not_of(" \t\r");
  rest.resize(last == std::string::npos ? 0 : last + 1);
  if (rest.size() > 64) rest = text.substr(end, 64);
  return {word, rest, line_end == text.size() ? line_end : line_end + 1};
}

[[noreturn]] void fail(const char* what, const std::string& want, const std::string& got) {
  std::fprintf(stderr, "read_word: %s: expected \"%s\" (%zu), got \"%s\" (%zu)\n", what,
               want.c_str(), want.size(), got.c_str(), got.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t width = data[0] < 200 ? data[0] : 256;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::stringbuf input(text, std::ios::in);
  std::size_t pos = 0;
  // Answers are read one after the other until the first failure; each success
  // consumes at least one character, so the loop ends.
  for (;;) {
    const expected want = expected_word(text, pos, width);
    std::optional<std::string> got;
    std::string rest;
    try {
      got = fieldio::read_word(input, width, rest);
    } catch (const fieldio::io_error&) {
    }
    if (!want.word) {
      if (got) fail("accepted an answer that should fail", "", *got);
      return 0;
    }
    if (!got) fail("rejected a valid answer", *want.word, "");
    if (*got != *want.word) fail("wrong text", *want.word, *got);
    if (rest != want.rest) fail("wrong rest of the line", want.rest, rest);
    const auto at = static_cast<std::size_t>(input.pubseekoff(0, std::ios::cur, std::ios::in));
    if (at != want.next)
      fail("wrong position after the answer", std::to_string(want.next), std::to_string(at));
    pos = want.next;
  }
}
