// The system's file descriptors: their one owner, the one place where outputs are
// created, and the one loop through which every read and write goes.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace fieldio {

// An open file descriptor and the name its failures are reported under; the one
// owner of the descriptor, so it moves but is never copied. close() reports a
// failure; the destructor closes quietly, since a run that ends that way has
// already failed. A standard stream (descriptor 0, 1 or 2) is never closed.
class file_descriptor {
 public:
  file_descriptor(int fd, std::string name);
  file_descriptor(file_descriptor&& other) noexcept;
  file_descriptor& operator=(file_descriptor&&) = delete;
  ~file_descriptor();

  // Returns the descriptor, or -1 once closed.
  int get() const { return fd_; }
  const std::string& name() const { return name_; }

  // Closes the file; throws io_error naming it if the system reports a failure.
  // Later calls do nothing.
  void close();

 private:
  int fd_;
  std::string name_;
};

// An open input as the system knows it: its device and inode, which every name of
// the file shares, a symbolic or a hard link alike, and the name it was opened by.
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
};

// Creates or empties the file at path for writing; throws io_error on failure. A
// path that leads to the file input (unless null) by any name or link is a failure
// too, and the file is left as it was. Every output file is created here.
file_descriptor open_for_writing(const std::string& path, const file_identity* input);

// What a transfer moved, and the errno of the call that failed (0 when none did).
struct transfer_result {
  std::size_t bytes;
  int error;
};

// Moves bytes between fd and data[0..n) with call (::read or ::write) until at least
// least of them have moved: a call interrupted by a signal is made again, and a
// short count goes on from where it stopped. A call that moves nothing (the end of
// a file) or fails ends it early. (close is never retried: see file_descriptor.)
template <typename Call, typename Byte>
transfer_result transfer(Call call, int fd, Byte* data, std::size_t n, std::size_t least) {
  std::size_t done = 0;
  while (done < least) {
    const ssize_t moved = call(fd, data + done, n - done);
    if (moved > 0) {
      done += static_cast<std::size_t>(moved);
    } else if (moved == 0) {
      break;
    } else if (errno != EINTR) {
      return {done, errno};
    }
  }
  return {done, 0};
}

// Writes all n bytes; returns 0, or the errno of the failure (EIO for a write that
// moved nothing).
int write_all(int fd, const char* data, std::size_t n);

}  // namespace fieldio
