#include "fieldio/sized_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "fieldio/binary_io.h"
#include "fieldio/io_error.h"

namespace fieldio {

sized_input::sized_input(file_descriptor file, file_identity identity, std::uint64_t size)
    : file_(std::move(file)), identity_(std::move(identity)), size_(size) {}

sized_input sized_input::open(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer; a regular
  // file reads the same either way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_system_error("open", path, errno);
  file_descriptor file(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_system_error("open", path, errno);
  if (S_ISDIR(st.st_mode)) throw_system_error("open", path, EISDIR);
  // A pipe or a device has no length to describe, and no offsets to read at.
  if (!S_ISREG(st.st_mode)) throw io_error("open", path, "not a regular file");
  return sized_input(std::move(file), {st.st_dev, st.st_ino, path},
                     static_cast<std::uint64_t>(st.st_size));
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
