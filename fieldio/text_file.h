// Buffered text output to a file or to standard output. Every write is checked:
// a failed write, flush or close throws io_error naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fieldio/fd_io.h"

namespace fieldio {

class text_output {
 public:
  // The buffer size; larger than the longest row any program writes at once.
  static constexpr std::size_t capacity = 128 * 1024;

  // Opens the output at path as open_for_writing does (fd_io.h).
  static text_output create(const std::string& path, const file_identity* input);
  // Opens the output at path as open_for_replacing does (fd_io.h): its old bytes are
  // written over, and what is left of them is cut off at close.
  static text_output replace(const std::string& path, const file_identity* input);

  // Writes to an open descriptor, which it then owns.
  explicit text_output(file_descriptor file);
  text_output(text_output&&) noexcept = default;
  text_output& operator=(text_output&&) = delete;
  // Without close(), drops what is buffered, writing none of it, since a run that
  // ends this way has failed and its text is not whole; the descriptor's owner then
  // empties the file (see file_descriptor) and closes it.
  ~text_output() = default;

  // Appends text to the buffer, writing the buffer out when it is full.
  void write(std::string_view text);
  // Returns room for n bytes (n <= capacity) at the end of the buffer; the caller
  // fills some of it and hands the end back through commit().
  char* reserve(std::size_t n);
  void commit(char* end) { used_ = static_cast<std::size_t>(end - buf_.get()); }
  // See file_descriptor::preallocate: a hint, for an output of known length.
  void preallocate(std::uint64_t bytes) const noexcept { file_.preallocate(bytes); }
  // Writes out everything buffered.
  void flush();
  // Flushes, then closes the file (standard output is flushed and left open).
  void close();
  // Flushes, then closes the file as file_descriptor::close_until_listed does: it
  // is finished once the list of finished outputs holds list_bytes bytes.
  void close_until_listed(std::uint64_t list_bytes);

 private:
  file_descriptor file_;
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
  bool replacing_ = false;     // opened by replace()
  std::uint64_t written_ = 0;  // the bytes written out
};

// Returns the buffered writer on standard output shared by the whole program.
text_output& standard_output();

}  // namespace fieldio
