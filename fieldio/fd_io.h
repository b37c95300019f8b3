// Thin checked wrappers over the system's file descriptors, shared by the text
// writer and the binary reader and writer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

namespace fieldio {

// An open file descriptor and the name its failures are reported under; the one
// owner of the descriptor, so it moves but is never copied. close() reports a
// failure; the destructor closes quietly, since a run that ends that way has
// already failed. A standard stream (descriptor 0, 1 or 2) is never closed.
class file_descriptor {
 public:
  file_descriptor(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  file_descriptor(file_descriptor&& other) noexcept;
  file_descriptor& operator=(file_descriptor&&) = delete;
  ~file_descriptor();

  // Closes the file; throws io_error naming it if the system reports a failure.
  // Later calls do nothing.
  void close();

  const std::string& name() const { return name_; }

  // Gives up the descriptor, unclosed, and returns it.
  int release() { return std::exchange(fd_, -1); }

 protected:
  // The readers and writers built on it use the descriptor and name directly.
  int fd_;  // -1 once closed
  std::string name_;
};

// An open input as the system knows it: its device and inode, which every name of
// the file shares, a symbolic or a hard link alike, and the name it was opened by.
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
};

// Creates or empties the file at path for writing and returns its descriptor;
// throws io_error on failure. With input given, a path that leads to that file
// by any name or link is a failure too, and the file is left as it was.
int open_for_writing(const std::string& path, const file_identity* input = nullptr);

// Writes all n bytes, retrying short and interrupted writes; returns 0 on success
// or the errno of the failure.
int write_all(int fd, const char* data, std::size_t n);

// Closes fd; throws io_error naming path if the system reports a failure.
void close_checked(int fd, const std::string& path);

}  // namespace fieldio
