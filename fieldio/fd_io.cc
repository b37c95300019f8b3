#include "fieldio/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fieldio/fatal.h"

namespace fieldio {

file_descriptor::file_descriptor(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

file_descriptor::file_descriptor(file_descriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

file_descriptor::~file_descriptor() {
  if (fd_ > STDERR_FILENO) ::close(fd_);
}

void file_descriptor::close() {
  const int fd = std::exchange(fd_, -1);
  // A file system may report a lost write only at close, so its result counts;
  // EINTR leaves the descriptor closed on Linux and is not a failure.
  if (fd > STDERR_FILENO && ::close(fd) != 0 && errno != EINTR)
    throw_system_error("close", name_, errno);
}

file_descriptor open_for_writing(const std::string& path, const file_identity* input) {
  // Opened without O_TRUNC: the file is emptied only once it is known not to be
  // the input, and the check looks at the opened file itself, so a name that
  // changes in between cannot slip past it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw_system_error("open", path, errno);
  file_descriptor file(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_system_error("open", path, errno);
  if (input && st.st_dev == input->device && st.st_ino == input->inode)
    throw io_error("open", path, "is the input file (" + input->name + ")");
  // Only a regular file has a length to cut, as with O_TRUNC: a device or a pipe
  // is written as it is.
  if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) throw_system_error("open", path, errno);
  return file;
}

int write_all(int fd, const char* data, std::size_t n) {
  const transfer_result r = transfer(::write, fd, data, n, n);
  return r.bytes == n ? 0 : r.error != 0 ? r.error : EIO;
}

}  // namespace fieldio
