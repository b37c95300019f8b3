// An input read at chosen offsets rather than from its start: a regular file whose
// length is known when it is opened, so that a program can describe a file of any
// number of records by reading a few bytes of each (see fielddescribe).
#pragma once

#include <cstdint>
#include <string>

#include "fieldio/fd_io.h"

namespace fieldio {

class sized_input {
 public:
  // Opens an existing regular file for reading; a missing file, a folder, a pipe
  // or a device is a failure (a missing file is never created). Throws io_error.
  static sized_input open(const std::string& path);

  // Returns the file's length in bytes as opened.
  std::uint64_t size() const { return size_; }
  const std::string& name() const { return file_.name(); }
  // Returns the identity of the file as opened; it stays valid after close().
  const file_identity& identity() const { return identity_; }

  // Returns the little-endian double at byte offset, read with one positioned read
  // (retried when interrupted or short). A file that ends before the double does
  // throws end_of_file_error; any other failure throws io_error.
  double read_double_at(std::uint64_t offset) const;

  // Closes the file; throws io_error on failure.
  void close() { file_.close(); }

 private:
  sized_input(file_descriptor file, file_identity identity, std::uint64_t size);
  file_descriptor file_;
  file_identity identity_;
  std::uint64_t size_;
};

}  // namespace fieldio
