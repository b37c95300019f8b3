#include "fieldio/fd_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "fieldio/io_error.h"

namespace fieldio {
namespace {

// The outputs opened and not yet finished, a fixed table so that a signal handler
// can read it without allocating. The handler may interrupt the run while it changes
// the table, so an entry is published in two steps: its fields are written first,
// then its state, with a signal fence between them; the handler reads the state
// first and the fields only after a fence. Only the run fills an entry; the
// emptying frees an entry that no descriptor owner refers to any more.
enum entry_state : int {
  free_entry,  // not in use
  open_entry,  // fd is the open output
  closed,      // the output is unfinished, but its descriptor is gone: found by path
};

struct unfinished_output {
  std::atomic<int> state{free_entry};
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  char path[PATH_MAX] = {};  // empty when the path was too long to keep
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the states");

unfinished_output unfinished[max_unfinished_outputs];

void set_state(int entry, entry_state state) {
  std::atomic_signal_fence(std::memory_order_release);
  unfinished[entry].state.store(state, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Enters the open regular file fd, known as path, among the unfinished outputs and
// returns its entry; throws io_error naming path when the table is full.
int enter_output(int fd, const struct stat& st, const std::string& path) {
  for (int k = 0; k < max_unfinished_outputs; ++k) {
    unfinished_output& e = unfinished[k];
    if (e.state.load(std::memory_order_relaxed) != free_entry) continue;
    e.fd = fd;
    e.device = st.st_dev;
    e.inode = st.st_ino;
    if (path.size() < sizeof e.path) {
      std::memcpy(e.path, path.c_str(), path.size() + 1);
    } else {
      e.path[0] = '\0';
    }
    set_state(k, open_entry);
    return k;
  }
  throw io_error("open", path,
                 "more than " + std::to_string(max_unfinished_outputs) + " outputs open at once");
}

// Opens path again, without creating anything, and empties it if it is still the
// regular file of e. It is looked at by name before it is opened, so that a path that
// now leads to a device or a pipe is never opened.
void empty_by_path(const unfinished_output& e) {
  if (e.path[0] == '\0') return;
  struct stat st;
  auto same = [&e, &st] {
    return S_ISREG(st.st_mode) && st.st_dev == e.device && st.st_ino == e.inode;
  };
  if (::stat(e.path, &st) != 0 || !same()) return;
  const int fd = ::open(e.path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fstat(fd, &st) == 0 && same()) (void)::ftruncate(fd, 0);
  (void)::close(fd);
}

}  // namespace

file_descriptor::file_descriptor(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

file_descriptor::file_descriptor(file_descriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      output_(std::exchange(other.output_, -1)),
      name_(std::move(other.name_)) {}

file_descriptor::~file_descriptor() {
  if (fd_ <= STDERR_FILENO) return;
  if (output_ >= 0) {
    // An output destroyed before close() is unfinished: the run has failed. When it
    // cannot be emptied here, the entry stays, to be emptied by its path.
    set_state(output_, ::ftruncate(fd_, 0) == 0 ? free_entry : closed);
  }
  ::close(fd_);
}

void file_descriptor::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd <= STDERR_FILENO) return;
  const int output = std::exchange(output_, -1);
  // From here on the descriptor may be gone, so the output is found by its path
  // until it is known to be finished.
  if (output >= 0) set_state(output, closed);
  // A file system may report a lost write only at close, so its result counts;
  // EINTR leaves the descriptor closed on Linux and is not a failure.
  if (::close(fd) != 0 && errno != EINTR) throw_system_error("close", name_, errno);
  if (output >= 0) set_state(output, free_entry);
}

void file_descriptor::preallocate(std::uint64_t bytes) const noexcept {
  // An output emptied and written again is a replacement to ext4, which starts
  // writing it to the disk at close, and the next run's emptying then waits for that;
  // with its blocks reserved beforehand neither happens, and a quick run on such a
  // disk takes a tenth to a quarter less time. On tmpfs the work only moves here from
  // the writes.
  if (fd_ > STDERR_FILENO && bytes > 0)
    (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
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
  // is written as it is, and left alone when the run fails.
  if (S_ISREG(st.st_mode)) {
    if (::ftruncate(fd, 0) != 0) throw_system_error("open", path, errno);
    file.output_ = enter_output(fd, st, path);
  }
  return file;
}

void empty_unfinished_outputs() noexcept {
  const int saved = errno;
  for (int k = 0; k < max_unfinished_outputs; ++k) {
    const unfinished_output& e = unfinished[k];
    const int state = e.state.load(std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_acquire);
    if (state == open_entry) {
      (void)::ftruncate(e.fd, 0);
    } else if (state == closed) {
      // No descriptor owner refers to it any more, so it is emptied once.
      empty_by_path(e);
      set_state(k, free_entry);
    }
  }
  errno = saved;
}

int write_all(int fd, const char* data, std::size_t n) {
  const transfer_result r = transfer(::write, fd, data, n, n);
  return r.bytes == n ? 0 : r.error != 0 ? r.error : EIO;
}

}  // namespace fieldio
