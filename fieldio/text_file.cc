#include "fieldio/text_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "fieldio/binary_io.h"
#include "fieldio/fatal.h"
#include "fieldio/fd_io.h"

namespace fieldio {

text_output text_output::create(const std::string& path) {
  return text_output(open_for_writing(path), path);
}

text_output text_output::create(const std::string& path, const binary_input& input) {
  return text_output(open_for_writing(path, &input.identity()), path);
}

text_output::text_output(int fd, std::string name)
    : file_descriptor(fd, std::move(name)), buf_(new char[capacity]) {}

text_output::~text_output() {
  if (fd_ < 0) return;
  write_all(fd_, buf_.get(), used_);
}

void text_output::write(std::string_view text) {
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
  if (fd_ < 0) throw io_error("write", name_, "file is already closed");
  std::size_t n = std::exchange(used_, 0);
  if (int err = write_all(fd_, buf_.get(), n)) throw_system_error("write", name_, err);
}

void text_output::close() {
  flush();
  file_descriptor::close();
}

text_output& standard_output() {
  static text_output out(STDOUT_FILENO, "standard output");
  return out;
}

}  // namespace fieldio
