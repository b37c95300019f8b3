// Buffered text output to a file or to standard output. Every write is checked:
// a failed write, flush or close throws io_error naming the file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "fieldio/fd_io.h"

namespace fieldio {

class binary_input;

class text_output : private file_descriptor {
 public:
  // The buffer size; larger than the longest row any program writes at once.
  static constexpr std::size_t capacity = 128 * 1024;

  // Creates or empties the file at path and opens it for writing; throws on failure.
  static text_output create(const std::string& path);
  // The same, but a path that leads to the file input reads, by any name or link,
  // is a failure that leaves the file as it was.
  static text_output create(const std::string& path, const binary_input& input);

  // Adopts an open descriptor; name is used in failure messages.
  text_output(int fd, std::string name);
  text_output(text_output&&) noexcept = default;
  text_output& operator=(text_output&&) = delete;
  // Closes the descriptor if close() was not called, writing out what is buffered
  // as far as it goes but reporting nothing: a run that ends this way has failed.
  ~text_output();

  // Appends text to the buffer, writing the buffer out when it is full.
  void write(std::string_view text);
  // Returns room for n bytes (n <= capacity) at the end of the buffer; the caller
  // fills some of it and hands the end back through commit().
  char* reserve(std::size_t n);
  void commit(char* end) { used_ = static_cast<std::size_t>(end - buf_.get()); }
  // Writes out everything buffered.
  void flush();
  // Flushes, then closes the file (standard output is flushed and left open).
  void close();

  using file_descriptor::name;

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
};

// Returns the buffered writer on standard output shared by the whole program.
text_output& standard_output();

}  // namespace fieldio
