#include "fieldio/binary_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "fieldio/fd_io.h"
#include "fieldio/grid.h"
#include "fieldio/io_error.h"
#include "fieldio/progress.h"

namespace fieldio {
namespace {

// Asks the kernel to back the whole 2 MiB pages of a large destination with huge
// pages before it is first filled (where they are given only on request): a field,
// which lies on whole huge pages (grid.h), then takes two or four page faults
// instead of one or two thousand. Only a hint; where it is not supported it fails
// harmlessly.
void hint_huge_pages(char* bytes, std::size_t n) {
  constexpr std::uintptr_t huge = huge_page_bytes;
  const auto begin = (reinterpret_cast<std::uintptr_t>(bytes) + huge - 1) & ~(huge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(bytes) + n) & ~(huge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The failure e of a read of file that held whole blocks, with the note on an early
// end: ": FILE holds N BLOCKs" and note_end.
io_error early_end(const binary_input& file, const end_of_file_error& e, std::int64_t whole,
                   std::string_view block, std::string_view note_end) {
  return io_error(std::string(e.what()) + ": " + file.name() + " holds " + std::to_string(whole) +
                  " " + std::string(block) + (whole == 1 ? "" : "s") + std::string(note_end));
}

// The note on an early end of a read of blocks up to last: " and WANTED LAST was
// asked for".
std::string asked_note(std::int32_t last, const block_words& words) {
  return " and " + std::string(words.wanted) + " " + std::to_string(last) + " was asked for";
}

// read_blocks, with reader the reading of its blocks.
double read_blocks_with(block_reader& reader, std::span<double> field, std::int32_t last,
                        const std::function<void(std::int32_t, double)>& each) {
  double header = 0;
  for (std::int32_t b = 1; b <= last; ++b) {
    header = reader.next_block(field.data());
    if (each) each(b, header);
  }
  return header;
}

}  // namespace

block_reader::block_reader(binary_input& file, std::size_t values, std::int32_t last,
                           const block_words& words)
    : block_reader(file, values, last, words, asked_note(last, words)) {}

block_reader::block_reader(binary_input& file, std::size_t values, std::int32_t last,
                           const block_words& words, std::string note_end)
    : file_(file),
      values_(values),
      last_(last),
      block_(words.block),
      note_end_(std::move(note_end)),
      progress_(words.label, words.unit, last > 0 ? static_cast<std::uint64_t>(last) : 0) {}

double block_reader::next_block(double* into) {
  double header = 0;
  try {
    file_.read_doubles(1, &header);
    file_.read_doubles(values_, into);
  } catch (const end_of_file_error& e) {
    // The blocks before this one were read whole, so the file holds exactly that many.
    progress_.finish();
    throw early_end(file_, e, read_, block_, note_end_);
  }
  ++read_;
  progress_.update(static_cast<std::uint64_t>(read_));
  if (read_ >= last_) progress_.finish();
  return header;
}

binary_input::binary_input(file_descriptor file, file_identity identity,
                           std::optional<std::uint64_t> size)
    : file_(std::move(file)), identity_(std::move(identity)), size_(size) {}

binary_input binary_input::open(const std::string& path) {
  opened_input in = open_for_reading(path);
  // Only a hint that the file is read once from start to end; it may fail harmlessly.
  (void)::posix_fadvise(in.file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return binary_input(std::move(in.file), std::move(in.identity), in.size);
}

void binary_input::read_doubles(std::size_t count, double* destination) {
  char* bytes = reinterpret_cast<char*>(destination);
  const std::size_t want = count * sizeof(double);
  // A file of blocks is read into the same field block after block; it is hinted
  // once. A read shorter than a huge page holds none of them.
  if (want >= huge_page_bytes && (bytes != hinted_ || want > hinted_bytes_)) {
    hint_huge_pages(bytes, want);
    hinted_ = bytes;
    hinted_bytes_ = want;
  }
  const transfer_result r = transfer(::read, file_.get(), bytes, want, want);
  if (r.error != 0) throw_system_error("read", file_.name(), r.error);
  if (r.bytes < want) throw end_of_file_error(file_.name(), position_ + r.bytes, position_ + want);
  position_ += want;
}

void binary_input::read_at(std::uint64_t offset, std::size_t count, double* destination) const {
  char* bytes = reinterpret_cast<char*>(destination);
  const std::size_t want = count * sizeof(double);
  const auto at = [&](int fd, char* to, std::size_t n) {
    return ::pread(fd, to, n, static_cast<off_t>(offset + static_cast<std::size_t>(to - bytes)));
  };
  const transfer_result r = transfer(at, file_.get(), bytes, want, want);
  if (r.error != 0) throw_system_error("read", file_.name(), r.error);
  if (r.bytes < want) throw end_of_file_error(file_.name(), offset + r.bytes, offset + want);
}

io_error blocks_end_error(const binary_input& file, std::uint64_t size, std::uint64_t block_length,
                          std::int32_t last, const block_words& words) {
  // Read in turn, the first block not whole ends the reading at the file's end,
  // in its header or in its values.
  const std::uint64_t whole = size / block_length;
  const std::uint64_t start = whole * block_length;
  const std::uint64_t needed =
      size < start + sizeof(double) ? start + sizeof(double) : start + block_length;
  return early_end(file, end_of_file_error(file.name(), size, needed),
                   static_cast<std::int64_t>(whole), words.block, asked_note(last, words));
}

binary_output binary_output::create(const std::string& path, const file_identity* input) {
  return binary_output(open_for_writing(path, input));
}

void binary_output::write_doubles(std::size_t count, const double* source) {
  const auto* bytes = reinterpret_cast<const char*>(source);
  if (int err = file_.write(bytes, count * sizeof(double)))
    throw_system_error("write", file_.name(), err);
}

double read_blocks(binary_input& file, std::span<double> field, std::int32_t last,
                   const block_words& words,
                   const std::function<void(std::int32_t, double)>& each) {
  block_reader reader(file, field.size(), last, words);
  return read_blocks_with(reader, field, last, each);
}

std::optional<double> find_block(binary_input& file, std::span<double> field, std::int32_t number,
                                 std::int32_t limit, const block_words& words) {
  // The match is looked for before the limit, so block limit itself is still found.
  if (number >= 1 && number <= limit) return read_blocks(file, field, number, words);
  const std::string all = std::to_string(limit);
  block_reader reader(file, field.size(), limit, words,
                      "; a number outside 1.." + all + " searches all " + all + " " +
                          std::string(words.block) + "s");
  read_blocks_with(reader, field, limit, {});
  return std::nullopt;
}

}  // namespace fieldio
