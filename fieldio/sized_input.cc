#include "fieldio/sized_input.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "fieldio/binary_io.h"
#include "fieldio/io_error.h"

namespace fieldio {

sized_input::sized_input(file_descriptor file, file_identity identity, std::uint64_t size)
    : file_(std::move(file)), identity_(std::move(identity)), size_(size) {}

sized_input sized_input::open(const std::string& path) {
  opened_input in = open_for_reading(path, input_kind::regular);
  return sized_input(std::move(in.file), std::move(in.identity), *in.size);
}

double sized_input::read_double_at(std::uint64_t offset) const {
  char bytes[sizeof(double)];
  // The one loop of every read: after a short count it hands on the rest of the
  // buffer, which is read from the offset of its first byte.
  const auto at = [&bytes, offset](int fd, char* rest, std::size_t n) {
    return ::pread(fd, rest, n,
                   static_cast<off_t>(offset + static_cast<std::uint64_t>(rest - bytes)));
  };
  const transfer_result r = transfer(at, file_.get(), bytes, sizeof bytes, sizeof bytes);
  if (r.error != 0) throw_system_error("read", file_.name(), r.error);
  if (r.bytes < sizeof bytes)
    throw end_of_file_error(file_.name(), offset + r.bytes, offset + sizeof bytes);
  double v;
  std::memcpy(&v, bytes, sizeof v);  // the host is little-endian (binary_io.h)
  return v;
}

}  // namespace fieldio
