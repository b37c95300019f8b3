// The console dialogue and list-style lines.
//
// A list-style line begins with one blank, then its items in order. A text item is
// written unchanged. A number item follows the preceding item after one blank
// (none is added when the line already ends in a blank): a double in the shortest
// decimal form that reads back to the same double, NaN as "NaN", infinities as
// "Infinity" and "-Infinity"; an integer in plain decimal.
//
// Answers are read from standard input, one per line. Leading blanks, tabs and
// empty lines are skipped; an answer ends at a blank, a tab, a comma, a slash or
// the end of the line (a carriage return before the newline ends it too), and the
// rest of its line is discarded.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <streambuf>
#include <string>
#include <string_view>

#include "fieldio/text_file.h"

namespace fieldio {

// One item of a list-style line: a text, a double or an integer.
class list_item {
 public:
  list_item(std::string_view text) : kind_(kind::text), text_(text) {}
  list_item(const char* text) : kind_(kind::text), text_(text) {}
  list_item(double number) : kind_(kind::real), real_(number) {}
  list_item(int number) : kind_(kind::integer), integer_(number) {}

  // Appends the item's text to line.
  void append_to(std::string& line) const;

 private:
  enum class kind { text, real, integer };
  kind kind_;
  std::string_view text_;
  double real_ = 0;
  std::int64_t integer_ = 0;
};

// Returns the shortest decimal text that reads back to exactly v.
std::string format_number(double v);

// Returns n and what, with an s after what unless n is 1: "1 record", "7 blocks".
std::string counted(std::uint64_t n, std::string_view what);

// Returns one list-style line, its newline included.
std::string list_line(std::initializer_list<list_item> items);

// Writes one list-style line to stream.
void put_line(text_output& stream, std::initializer_list<list_item> items);

// Writes one list-style line to standard output and flushes it, so that a prompt is
// visible before the program waits for its answer.
void say(std::initializer_list<list_item> items);

// Reads the next answer from input as a 32-bit signed integer: an optional sign
// and decimal digits. End of input, an answer that is not an integer, one outside
// the 32-bit range, or a line that gives no value throws io_error.
std::int32_t read_int(std::streambuf& input);
std::int32_t read_int();

// Refuses an answer: throws io_error "read answer from standard input: REASON".
[[noreturn]] void answer_error(const std::string& reason);

// Reads the next answer from input as text of at most width characters. An answer
// that begins with an apostrophe or a quotation mark runs to the matching closing
// mark (a doubled mark inside stands for one) and may hold blanks. A quoted answer
// longer than width whose characters past width are all blanks is cut to width
// characters (the padding is never stored), so a name padded to a fixed width
// still reads as the name once its trailing blanks are removed. End of input, a
// missing closing mark, a non-blank character past width, a NUL byte, or a line
// that gives no value throws io_error.
std::string read_word(std::streambuf& input, std::size_t width);

// The same, and sets rest to what followed the answer on its line, the part that
// is discarded: trailing blanks, tabs and carriage returns removed, and cut to its
// first rest_kept characters when it goes on past them (only those are stored).
constexpr std::size_t rest_kept = 64;
std::string read_word(std::streambuf& input, std::size_t width, std::string& rest);
std::string read_word(std::size_t width, std::string& rest);

// Returns a note for a failure to open or read the file named word when its answer
// went on with rest (as set by read_word): it shows rest and says that a name with
// blanks, commas or slashes is typed in apostrophes, with the line so typed when
// it is short. Returns an empty text when rest is empty.
std::string unused_rest_note(std::string_view word, std::string_view rest);

}  // namespace fieldio
