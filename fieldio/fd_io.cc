#include "fieldio/fd_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "fieldio/io_error.h"
#include "fieldio/write_gate.h"

namespace fieldio {
namespace {

// The outputs opened and not yet finished, a fixed table so that a signal handler
// can read it without allocating. Any thread may open, close or finish an output,
// and the handler may run on any thread at any point, so an entry is claimed by one
// thread (free to filling), its fields written, and only then published by its
// state (a release store that the handler's acquire load pairs with). The emptying
// frees an entry that no descriptor owner refers to any more.
enum entry_state : int {
  free_entry,  // not in use
  filling,     // claimed by a thread that is filling in its fields
  open_entry,  // fd is the open output
  closed,      // the output is unfinished, but its descriptor is gone: found by path
};

// An until of no_list: the output is not waiting for the list.
constexpr std::uint64_t no_list = UINT64_MAX;

struct unfinished_output {
  std::atomic<int> state{free_entry};
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  bool list = false;  // the list of finished outputs: cut to the listed length
  // For a closed output that close_until_listed finished: the list length that makes
  // it finished.
  std::atomic<std::uint64_t> until{no_list};
  char path[PATH_MAX] = {};  // empty when the path was too long to keep
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the states");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "a signal handler reads them");

unfinished_output unfinished[max_unfinished_outputs];

// The whole bytes of the list (see set_listed); the top bit once a failure or a
// signal has begun to empty the outputs, after which it never changes.
std::atomic<std::uint64_t> listed{0};
constexpr std::uint64_t listed_frozen = std::uint64_t{1} << 63;

void set_state(int entry, entry_state state) {
  unfinished[entry].state.store(state, std::memory_order_release);
}

// Enters the open regular file fd, known as path, among the unfinished outputs and
// returns its entry; throws io_error naming path when the table is full.
int enter_output(int fd, const struct stat& st, const std::string& path, bool list = false) {
  for (int k = 0; k < max_unfinished_outputs; ++k) {
    unfinished_output& e = unfinished[k];
    int expected = free_entry;
    if (!e.state.compare_exchange_strong(expected, filling, std::memory_order_acquire)) continue;
    e.fd = fd;
    e.device = st.st_dev;
    e.inode = st.st_ino;
    e.list = list;
    e.until.store(no_list, std::memory_order_relaxed);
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

// The length an unfinished output is cut to: the listed bytes for the list, else 0.
off_t kept_length(const unfinished_output& e, std::uint64_t listed_bytes) {
  return e.list ? static_cast<off_t>(listed_bytes & ~listed_frozen) : 0;
}

// Opens path again, without creating anything, and empties it if it is still the
// regular file of e. It is looked at by name before it is opened, so that a path that
// now leads to a device or a pipe is never opened.
void empty_by_path(const unfinished_output& e, off_t length) {
  if (e.path[0] == '\0') return;
  struct stat st;
  auto same = [&e, &st] {
    return S_ISREG(st.st_mode) && st.st_dev == e.device && st.st_ino == e.inode;
  };
  if (::stat(e.path, &st) != 0 || !same()) return;
  const int fd = ::open(e.path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fstat(fd, &st) == 0 && same()) (void)::ftruncate(fd, length);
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
    const off_t length = kept_length(unfinished[output_], listed.load());
    set_state(output_, ::ftruncate(fd_, length) == 0 ? free_entry : closed);
  }
  ::close(fd_);
}

void file_descriptor::close() { close_keeping(no_list); }

void file_descriptor::close_until_listed(std::uint64_t list_bytes) { close_keeping(list_bytes); }

void file_descriptor::close_keeping(std::uint64_t until) {
  const int fd = std::exchange(fd_, -1);
  if (fd <= STDERR_FILENO) return;
  const int output = std::exchange(output_, -1);
  // From here on the descriptor may be gone, so the output is found by its path
  // until it is known to be finished.
  if (output >= 0) set_state(output, closed);
  // A file system may report a lost write only at close, so its result counts;
  // EINTR leaves the descriptor closed on Linux and is not a failure.
  if (::close(fd) != 0 && errno != EINTR) throw_system_error("close", name_, errno);
  if (output < 0) return;
  if (until == no_list) {
    set_state(output, free_entry);
  } else {
    // Whole, but finished only once the list names it: set_listed frees the entry.
    unfinished[output].until.store(until, std::memory_order_release);
  }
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

file_descriptor file_descriptor::open_output(const std::string& path, const file_identity* input,
                                             std::uint64_t keep, bool list) {
  const write_pass pass;
  // Opened without O_TRUNC: the file is cut only once it is known not to be the
  // input, and the check looks at the opened file itself, so a name that changes in
  // between cannot slip past it.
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
    keep = std::min(keep, static_cast<std::uint64_t>(st.st_size));
    if (::ftruncate(fd, static_cast<off_t>(keep)) != 0 ||
        (keep > 0 && ::lseek(fd, static_cast<off_t>(keep), SEEK_SET) < 0))
      throw_system_error("open", path, errno);
    if (list) listed.store(keep);
    file.output_ = enter_output(fd, st, path, list);
  }
  return file;
}

file_descriptor open_for_writing(const std::string& path, const file_identity* input) {
  return file_descriptor::open_output(path, input, 0, false);
}

file_descriptor open_list(const std::string& path, const file_identity* input, std::uint64_t keep) {
  return file_descriptor::open_output(path, input, keep, true);
}

void empty_unfinished_outputs() noexcept {
  const int saved = errno;
  // One reading of the list's length decides both what the list keeps and which
  // outputs it names, and no later set_listed changes it.
  const std::uint64_t listed_bytes = listed.fetch_or(listed_frozen) & ~listed_frozen;
  for (int k = 0; k < max_unfinished_outputs; ++k) {
    unfinished_output& e = unfinished[k];
    const int state = e.state.load(std::memory_order_acquire);
    if (state == open_entry) {
      (void)::ftruncate(e.fd, kept_length(e, listed_bytes));
    } else if (state == closed) {
      if (e.until.load(std::memory_order_acquire) <= listed_bytes) continue;  // listed: finished
      // No descriptor owner refers to it any more, so it is emptied once.
      int expected = closed;
      if (!e.state.compare_exchange_strong(expected, filling, std::memory_order_acquire)) continue;
      empty_by_path(e, kept_length(e, listed_bytes));
      set_state(k, free_entry);
    }
  }
  errno = saved;
}

void set_listed(std::uint64_t bytes) noexcept {
  std::uint64_t was = listed.load();
  do {
    if (was & listed_frozen) return;  // the run is ending: the list stays as it was
  } while (!listed.compare_exchange_weak(was, bytes));
  for (unfinished_output& e : unfinished) {
    if (e.state.load(std::memory_order_acquire) != closed ||
        e.until.load(std::memory_order_acquire) > bytes)
      continue;
    int expected = closed;
    e.state.compare_exchange_strong(expected, free_entry, std::memory_order_acq_rel);
  }
}

int write_all(int fd, const char* data, std::size_t n) {
  const write_pass pass;
  const transfer_result r = transfer(::write, fd, data, n, n);
  return r.bytes == n ? 0 : r.error != 0 ? r.error : EIO;
}

}  // namespace fieldio
