/*
 * Collects text in one fixed buffer, filled by write() or by reserve() and then commit(), and
 * hands it to the descriptor when room runs out or the output is closed. flush() adds what went
 * out to written_, the length at which a replaced file is cut.
 */
#include "fieldio/text_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "fieldio/fd_io.h"
#include "fieldio/io_error.h"

namespace fieldio {

text_output text_output::create(const std::string& path, const file_identity* input) {
  return text_output(open_for_writing(path, input));
}

text_output text_output::replace(const std::string& path, const file_identity* input) {
  text_output out(open_for_replacing(path, input));
  out.replacing_ = true;
  return out;
}

text_output::text_output(file_descriptor file) : file_(std::move(file)), buf_(new char[capacity]) {}

void text_output::write(std::string_view text) {
  // 300000 bytes into an empty buffer go out as two blocks of 131072, leaving 37856 buffered.
  while (!text.empty()) {
    if (used_ == capacity) flush();
    std::size_t n = std::min(text.size(), capacity - used_);
    std::memcpy(buf_.get() + used_, text.data(), n);
    used_ += n;
    text.remove_prefix(n);
  }
}

char* text_output::reserve(std::size_t n) {
  if (capacity - used_ < n) flush();
  return buf_.get() + used_;
}

void text_output::flush() {
  // Zeroed before the write, so that after a failure a later flush does not send the same bytes
  // again.
  std::size_t n = std::exchange(used_, 0);
  if (int err = file_.write(buf_.get(), n)) throw_system_error("write", file_.name(), err);
  written_ += n;
}

void text_output::close() {
  flush();
  // Only after the flush does written_ cover the whole text.
  if (replacing_) file_.cut(written_);
  file_.close();
}

void text_output::close_until_listed(std::uint64_t list_bytes) {
  flush();
  if (replacing_) file_.cut(written_);
  file_.close_until_listed(list_bytes);
}

text_output& standard_output() {
  static text_output out(file_descriptor(STDOUT_FILENO, "standard output"));
  return out;
}

}  // namespace fieldio
