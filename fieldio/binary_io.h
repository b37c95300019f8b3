// Binary field files.
//
// A binary field file is a plain stream of IEEE-754 binary64 values in
// little-endian byte order, with no file header, no record-length markers and no
// padding. Values of a field follow the grid order of grid.h (x or i fastest).
// Two shapes are used:
//   plain field   one field and nothing else;
//   headed block  one 8-byte header value followed directly by one whole field.
// A file of headed blocks holds them back to back, so for a field of F bytes block
// b (from 1) begins at byte (b-1)*(F+8). Blocks are reached by reading every
// earlier block in full, never by seeking, so an input may also be a pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "fieldio/fatal.h"
#include "fieldio/fd_io.h"

namespace fieldio {

// A binary input file, read sequentially from its start.
class binary_input : private file_descriptor {
 public:
  // Opens an existing file for reading; a missing file is a failure (it is never
  // created), and so is a folder, here rather than at the first read. Throws
  // io_error on failure.
  static binary_input open(const std::string& path);

  // Closes the file; throws io_error on failure.
  using file_descriptor::close;
  using file_descriptor::name;
  // Returns the number of bytes read so far.
  std::uint64_t position() const { return position_; }
  // Returns the identity of the file as opened; it stays valid after close().
  const file_identity& identity() const { return identity_; }

 private:
  binary_input(int fd, std::string name) : file_descriptor(fd, std::move(name)) {}
  friend void read_doubles(binary_input& stream, std::size_t count, double* destination);
  std::uint64_t position_ = 0;
  file_identity identity_;
};

// A binary output file, written sequentially from its start.
class binary_output : private file_descriptor {
 public:
  // Creates or empties the file at path and opens it for writing; throws on failure.
  static binary_output create(const std::string& path);
  // The same, but a path that leads to the file input reads, by any name or link,
  // is a failure that leaves the file as it was.
  static binary_output create(const std::string& path, const binary_input& input);

  // Closes the file, reporting any failure the system delays until then.
  using file_descriptor::close;
  using file_descriptor::name;

 private:
  binary_output(int fd, std::string name) : file_descriptor(fd, std::move(name)) {}
  friend void write_doubles(binary_output& stream, std::size_t count, const double* source);
};

// The failure of a read that met the end of its file: the file ended after at
// bytes, and needed bytes were wanted. Its message is "read FILE: unexpected end of
// file at byte AT (needed NEEDED)".
class end_of_file_error : public io_error {
 public:
  end_of_file_error(const std::string& file, std::uint64_t at, std::uint64_t needed)
      : io_error("read", file,
                 "unexpected end of file at byte " + std::to_string(at) + " (needed " +
                     std::to_string(needed) + ")"),
        at_(at),
        needed_(needed) {}
  std::uint64_t at() const { return at_; }
  std::uint64_t needed() const { return needed_; }

 private:
  std::uint64_t at_;
  std::uint64_t needed_;
};

// Reads count little-endian doubles from the current position into destination,
// in large reads straight into the destination. A file that ends first throws
// end_of_file_error; any other failure throws io_error.
void read_doubles(binary_input& stream, std::size_t count, double* destination);

// Writes count doubles from source as little-endian binary64 at the current
// position; throws io_error on failure.
void write_doubles(binary_output& stream, std::size_t count, const double* source);

}  // namespace fieldio
