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

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fieldio/fd_io.h"
#include "fieldio/io_error.h"
#include "fieldio/progress.h"

namespace fieldio {

// Fields are read straight into their array and written straight from it, with
// nothing converted, so the host must keep doubles in the files' byte order.
static_assert(std::endian::native == std::endian::little,
              "binary field files are little-endian and are read into memory as they are: "
              "build for a little-endian host");

// A binary input file, read sequentially from its start.
class binary_input {
 public:
  // Opens an existing file for reading; a missing file is a failure (it is never
  // created), and so is a folder, here rather than at the first read. Throws
  // io_error on failure.
  static binary_input open(const std::string& path);

  // Reads count doubles from the current position into destination, in large
  // reads straight into it. A file that ends first throws end_of_file_error; any
  // other failure throws io_error.
  void read_doubles(std::size_t count, double* destination);
  // Reads count doubles at byte offset of a regular file into destination, leaving
  // the current position as it is; callable from several threads at once. A file
  // that ends first throws end_of_file_error; any other failure throws io_error.
  void read_at(std::uint64_t offset, std::size_t count, double* destination) const;
  // See file_descriptor::close.
  void close() { file_.close(); }
  const std::string& name() const { return file_.name(); }
  // Returns the identity of the file as opened; it stays valid after close().
  const file_identity& identity() const { return identity_; }
  // Returns the length in bytes of a regular file as opened; a pipe or a device has
  // none.
  std::optional<std::uint64_t> size() const { return size_; }

 private:
  binary_input(file_descriptor file, file_identity identity, std::optional<std::uint64_t> size);
  file_descriptor file_;
  file_identity identity_;
  std::optional<std::uint64_t> size_;
  std::uint64_t position_ = 0;  // bytes read so far
  // The destination last given the huge-page hint, and its length.
  const char* hinted_ = nullptr;
  std::size_t hinted_bytes_ = 0;
};

// A binary output file, written sequentially from its start.
class binary_output {
 public:
  // Opens the output at path as open_for_writing does (fd_io.h).
  static binary_output create(const std::string& path, const file_identity* input);

  // Writes count doubles from source at the current position, straight from memory;
  // throws io_error on failure.
  void write_doubles(std::size_t count, const double* source);
  // See file_descriptor::preallocate: a hint, for an output of known length.
  void preallocate(std::uint64_t bytes) const noexcept { file_.preallocate(bytes); }
  // See file_descriptor::close.
  void close() { file_.close(); }

 private:
  explicit binary_output(file_descriptor file) : file_(std::move(file)) {}
  file_descriptor file_;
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
        at_(at) {}
  // Returns the byte the file ended at: its length, for a file read from its start.
  std::uint64_t at() const { return at_; }

 private:
  std::uint64_t at_;
};

// The words of what a run says about a file of headed blocks: what the file calls
// one block and what the run calls the one it asks for, in the note on an early
// end ("vort.dat holds 7 records and snapshot 8 was asked for"), and the label and
// unit of the progress counter ("snappicker: searching vort.dat: 412 of 1000 records
// read").
struct block_words {
  std::string_view block;   // "block", "record"
  std::string_view wanted;  // "block", "snapshot"
  std::string label;        // "snappicker: searching vort.dat"
  std::string_view unit;    // "records read"
};

// Reads blocks 1..last of file, which is at its start, one after the other and each
// one whole: its header, then its values into field, which every block overwrites.
// Calls each(b, header), when given, once block b is in field, and returns the
// header of block last (0 when last < 1, which reads nothing). The progress counter
// shows the blocks read, of last. A file that ends first throws io_error: the message of the
// end_of_file_error and the note ": FILE holds N BLOCKs and WANTED LAST was asked
// for", N the number of whole blocks in it. Other failures, and those of each,
// propagate.
double read_blocks(binary_input& file, std::span<double> field, std::int32_t last,
                   const block_words& words,
                   const std::function<void(std::int32_t, double)>& each = {});

// The reading of blocks 1..last of file, from its start, one block at a time into
// a field the caller gives, with the progress counter and the note on an early end
// of read_blocks.
class block_reader {
 public:
  // Reads blocks of values doubles from file, at its start, up to block last.
  block_reader(binary_input& file, std::size_t values, std::int32_t last, const block_words& words);
  // The same, with note_end the end of the note on an early end, after ": FILE holds
  // N BLOCKs".
  block_reader(binary_input& file, std::size_t values, std::int32_t last, const block_words& words,
               std::string note_end);

  // Reads the next block, its values into into (at least values long), and returns
  // its header; throws io_error as read_blocks does.
  double next_block(double* into);

 private:
  binary_input& file_;
  std::size_t values_;
  std::int32_t last_;
  std::int32_t read_ = 0;  // the blocks read whole
  std::string block_;      // what the file calls a block, for the note
  std::string note_end_;
  progress_counter progress_;
};

// The failure that read_blocks reports for a file of size bytes (the length of file
// as opened) that holds fewer than last blocks of block_length bytes, found from its length
// alone: the same message as if blocks 1..last had been read in turn.
io_error blocks_end_error(const binary_input& file, std::uint64_t size, std::uint64_t block_length,
                          std::int32_t last, const block_words& words);

// The search for block number that gives up after limit blocks (limit >= 1): reads
// blocks 1..number as read_blocks does and returns the header of block number when
// it lies in 1..limit; otherwise reads blocks 1..limit and returns nothing. For a
// number outside 1..limit the note on an early end is ": FILE holds N BLOCKs; a
// number outside 1..LIMIT searches all LIMIT BLOCKs".
std::optional<double> find_block(binary_input& file, std::span<double> field, std::int32_t number,
                                 std::int32_t limit, const block_words& words);

}  // namespace fieldio
