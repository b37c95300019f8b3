#include "fieldio/dialogue.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "fieldio/fd_io.h"
#include "fieldio/io_error.h"
#include "fieldio/printable.h"

namespace fieldio {
namespace {

constexpr int eof = std::char_traits<char>::eof();

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r'; }
bool ends_item(int c) { return c == eof || c == '\n' || is_blank(c) || c == ',' || c == '/'; }

// Skips blanks, tabs and empty lines; returns the first other character, unread.
int skip_to_answer(std::streambuf& input) {
  for (;;) {
    int c = input.sgetc();
    if (c == eof) answer_error("end of input");
    if (!is_blank(c) && c != '\n') return c;
    input.sbumpc();
  }
}

// Discards the rest of the current line, newline included.
void discard_line(std::streambuf& input) {
  for (int c = input.sbumpc(); c != eof && c != '\n'; c = input.sbumpc()) {
  }
}

// Reads the rest of the current line, newline included, and returns it without its
// trailing blanks, tabs and carriage returns; only its first rest_kept characters
// are stored, untrimmed when more text follows them.
std::string read_rest(std::streambuf& input) {
  std::string rest;
  bool more = false;
  for (int c = input.sbumpc(); c != eof && c != '\n'; c = input.sbumpc()) {
    if (rest.size() < rest_kept) {
      rest += static_cast<char>(c);
    } else if (!is_blank(c)) {
      more = true;
    }
  }
  if (!more) rest.erase(rest.find_last_not_of(" \t\r") + 1);
  return rest;
}

// Returns "a name with blanks, commas or slashes is typed in apostrophes: 'AB'" for
// the answer text a followed by b, the example left out when it would be cut.
std::string apostrophe_note(std::string_view a, std::string_view b) {
  std::string typed = "'";
  for (std::string_view part : {a, b}) {
    for (char c : part) {
      typed += c;
      if (c == '\'') typed += c;
    }
  }
  typed += '\'';
  std::string note = "a name with blanks, commas or slashes is typed in apostrophes";
  if (typed.size() <= 40) note += ": " + printable(typed);
  return note;
}

// Standard input as a stream buffer read straight from its descriptor, so that a
// failed read is reported with the system's reason instead of looking like the end
// of input (std::cin cannot tell the two apart).
class standard_input_buffer : public std::streambuf {
 protected:
  int_type underflow() override {
    const transfer_result r = transfer(::read, STDIN_FILENO, buffer_, sizeof buffer_, 1);
    if (r.error != 0) throw_system_error("read answer from", "standard input", r.error);
    if (r.bytes == 0) return eof;
    setg(buffer_, buffer_, buffer_ + r.bytes);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  char buffer_[4096];
};

std::streambuf& standard_input() {
  static standard_input_buffer buffer;
  return buffer;
}

}  // namespace

void answer_error(const std::string& reason) {
  throw io_error("read answer from", "standard input", reason);
}

std::string format_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  auto result = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, result.ptr);
}

void list_item::append_to(std::string& line) const {
  if (kind_ == kind::text) {
    line += text_;
    return;
  }
  if (line.back() != ' ') line += ' ';
  if (kind_ == kind::real) {
    line += format_number(real_);
  } else {
    line += std::to_string(integer_);
  }
}

std::string counted(std::uint64_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
}

std::string list_line(std::initializer_list<list_item> items) {
  std::string line = " ";
  for (const list_item& item : items) item.append_to(line);
  line += '\n';
  return line;
}

void put_line(text_output& stream, std::initializer_list<list_item> items) {
  stream.write(list_line(items));
}

void say(std::initializer_list<list_item> items) {
  put_line(standard_output(), items);
  standard_output().flush();
}

std::int32_t read_int(std::streambuf& input) {
  int c = skip_to_answer(input);
  if (c == ',' || c == '/') answer_error("no value given");
  // The answer is read character by character so that a huge line costs no memory;
  // only its first characters are kept for the message.
  std::string text;
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    text += static_cast<char>(input.sbumpc());
  }
  std::int64_t magnitude = 0;
  bool digits = false, overflow = false, bad = false;
  // A failed answer is not read further once the message has all it shows: an
  // endless line, such as a device of zeros, would otherwise never end.
  for (c = input.sgetc(); !ends_item(c) && !((bad || overflow) && text.size() == 64);
       c = input.sgetc()) {
    input.sbumpc();
    if (text.size() < 64) text += static_cast<char>(c);
    if (c < '0' || c > '9') {
      bad = true;
      continue;
    }
    digits = true;
    if (!overflow) {
      magnitude = magnitude * 10 + (c - '0');
      overflow = magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    }
  }
  if (bad || !digits) answer_error("not an integer: \"" + printable(text) + "\"");
  std::int64_t value = negative ? -magnitude : magnitude;
  if (overflow || value > std::numeric_limits<std::int32_t>::max())
    answer_error("integer out of range: \"" + printable(text) + "\"");
  discard_line(input);
  return static_cast<std::int32_t>(value);
}

std::int32_t read_int() { return read_int(standard_input()); }

std::string read_word(std::streambuf& input, std::size_t width, std::string& rest) {
  int c = skip_to_answer(input);
  std::string word;
  // Characters past width are not stored: blanks there are padding, cut off as the
  // caller would remove them anyway; anything else would change the name.
  auto keep = [&](int ch) {
    if (ch == '\0') answer_error("NUL byte in answer");
    if (word.size() < width) {
      word += static_cast<char>(ch);
    } else if (ch != ' ') {
      answer_error("answer longer than " + std::to_string(width) + " characters");
    }
  };
  if (c == '\'' || c == '"') {
    const int quote = input.sbumpc();
    for (;;) {
      c = input.sbumpc();
      if (c == eof || c == '\n')
        answer_error("no closing " + std::string(1, static_cast<char>(quote)) + " in answer");
      if (c == quote) {
        if (input.sgetc() != quote) break;
        input.sbumpc();
      }
      keep(c);
    }
  } else {
    if (c == '/') {
      // Only the start of the line is read: the message shows no more of it.
      std::string line;
      for (c = input.sgetc(); c != eof && c != '\n' && line.size() < 40; c = input.sgetc())
        line += static_cast<char>(input.sbumpc());
      line.erase(line.find_last_not_of(" \t\r") + 1);
      answer_error("no value given: an answer cannot begin with a slash (" +
                   apostrophe_note("", line) + ")");
    }
    if (c == ',') answer_error("no value given");
    for (c = input.sgetc(); !ends_item(c); c = input.sgetc()) keep(input.sbumpc());
  }
  rest = read_rest(input);
  return word;
}

std::string read_word(std::streambuf& input, std::size_t width) {
  std::string rest;
  return read_word(input, width, rest);
}

std::string read_word(std::size_t width, std::string& rest) {
  return read_word(standard_input(), width, rest);
}

std::string unused_rest_note(std::string_view word, std::string_view rest) {
  if (rest.empty()) return "";
  return " (the answer went on with \"" + printable(rest) + "\"; " + apostrophe_note(word, rest) +
         ")";
}

}  // namespace fieldio
