#include "fieldio/fd_io.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "fieldio/io_error.h"

namespace fieldio {
namespace {

// The unfinished outputs, a fixed table of atomic words so that a signal handler on
// any thread can read and claim a slot without a lock or an allocation. A slot
// holds a second descriptor of its output (a dup), taken at open and given back at
// a successful close, so that an output can be emptied whatever became of its
// owner's descriptor. A word is one of:
//   free_slot                          not in use;
//   holding(spare)                     an unfinished output, no write in progress;
//   holding(spare) | writer tid << 32  the same while that thread writes it;
//   emptying, emptied                  claimed by end_unfinished_outputs, which is
//                                      emptying it or has done so.
// Only the thread of its owner moves a slot between the first three; a handler
// claims it only when no other thread is in the middle of writing it, so no byte is
// written after the emptying.
using slot_word = std::uint64_t;
constexpr slot_word free_slot = 0;
constexpr slot_word emptying = ~slot_word{0};
constexpr slot_word emptied = emptying - 1;
std::atomic<slot_word> slots[max_unfinished_outputs];
static_assert(std::atomic<slot_word>::is_always_lock_free, "a signal handler claims the slots");

// Set once a signal ends the run: a write that begins later waits for the end.
std::atomic<bool> ending{false};

// The list of finished outputs: the whole bytes it holds (see set_listed), the top
// bit set once end_unfinished_outputs has begun, after which it never changes; and
// the spare descriptor of the list, which tells its slot. An output waiting for the
// list to reach a length has that length as its slot's until.
std::atomic<std::uint64_t> listed{0};
constexpr std::uint64_t listed_frozen = std::uint64_t{1} << 63;
std::atomic<int> list_spare{-1};
constexpr std::uint64_t not_waiting = ~std::uint64_t{0};
std::atomic<std::uint64_t> until[max_unfinished_outputs];
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "a signal handler reads them");

// The length an unfinished output with spare descriptor spare is cut to: the listed
// bytes for the list, else 0.
off_t kept_length(int spare) {
  return spare == list_spare.load() ? static_cast<off_t>(listed.load() & ~listed_frozen) : 0;
}

slot_word holding(int spare) { return slot_word{static_cast<std::uint32_t>(spare)} + 1; }
int spare_of(slot_word word) { return static_cast<int>((word & 0xffffffffu) - 1); }
pid_t writer_of(slot_word word) { return static_cast<pid_t>(word >> 32); }

// The calling thread's id, asked of the system once a thread.
pid_t this_thread() {
  thread_local const pid_t tid = ::gettid();
  return tid;
}

// Where a thread goes that finds its output claimed by a signal that ends the run:
// the handler ends the process, this thread with it.
[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

// Puts spare, the second descriptor of an unfinished output, in a free slot and
// returns the slot, or -1 when every slot is in use.
int enter_output(int spare) {
  for (int k = 0; k < max_unfinished_outputs; ++k) {
    slot_word expected = free_slot;
    if (!slots[k].compare_exchange_strong(expected, holding(spare))) continue;
    // Until this, a handler may take an until of the slot's last output as this one's
    // and pass it by: harmless, since nothing has been written to it yet.
    until[k].store(not_waiting);
    return k;
  }
  return -1;
}

// Frees the slot of a finished or emptied output and closes its spare descriptor;
// returns 0, or the errno of that close. A slot that a signal has claimed is left to
// it, and the thread waits for the end.
int release_output(int slot, int spare) {
  slot_word expected = holding(spare);
  if (!slots[slot].compare_exchange_strong(expected, free_slot)) wait_for_the_end();
  return ::close(spare) == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace

file_descriptor::file_descriptor(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

file_descriptor::file_descriptor(file_descriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      registry_slot_(std::exchange(other.registry_slot_, -1)),
      spare_(std::exchange(other.spare_, -1)),
      name_(std::move(other.name_)) {}

file_descriptor::~file_descriptor() {
  if (fd_ <= STDERR_FILENO) return;
  if (registry_slot_ >= 0) {
    // An output destroyed before close() is unfinished: the run has failed. It is
    // emptied (the list cut back) before its slot is given up, so that a signal in
    // between finds it.
    (void)::ftruncate(fd_, kept_length(spare_));
    (void)release_output(registry_slot_, spare_);
  }
  ::close(fd_);
}

int file_descriptor::write(const char* data, std::size_t n) const {
  if (registry_slot_ < 0) return write_all(fd_, data, n);
  std::atomic<slot_word>& slot = slots[registry_slot_];
  const slot_word idle = holding(spare_);
  const slot_word busy = idle | slot_word{static_cast<std::uint32_t>(this_thread())} << 32;
  slot_word expected = idle;
  if (!slot.compare_exchange_strong(expected, busy)) wait_for_the_end();
  // A handler that set ending before this slot showed busy may have passed it by; it
  // is handed back unwritten.
  if (ending.load()) {
    expected = busy;
    slot.compare_exchange_strong(expected, idle);
    wait_for_the_end();
  }
  const int err = write_all(fd_, data, n);
  expected = busy;
  if (!slot.compare_exchange_strong(expected, idle)) wait_for_the_end();
  return err;
}

void file_descriptor::close() {
  if (!close_own()) return;
  // The spare is the file's last descriptor, so its close counts too.
  const int slot = std::exchange(registry_slot_, -1);
  if (const int err = release_output(slot, spare_)) throw_system_error("close", name_, err);
}

void file_descriptor::close_until_listed(std::uint64_t list_bytes) {
  // Whole, but finished only once the list names it: set_listed frees the slot.
  if (close_own()) until[std::exchange(registry_slot_, -1)].store(list_bytes);
}

bool file_descriptor::close_own() {
  const int fd = std::exchange(fd_, -1);
  if (fd <= STDERR_FILENO) return false;
  // A file system may report a lost write only at close, so its result counts;
  // EINTR leaves the descriptor closed on Linux and is not a failure. The spare
  // descriptor keeps the file open, so an output whose close failed is emptied
  // through it.
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    if (registry_slot_ >= 0) {
      (void)::ftruncate(spare_, kept_length(spare_));
      (void)release_output(std::exchange(registry_slot_, -1), spare_);
    }
    throw_system_error("close", name_, err);
  }
  return registry_slot_ >= 0;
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
    const int spare = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (spare < 0) throw_system_error("open", path, errno);
    if (list) {
      // Known as the list before its slot shows, so that it is never emptied.
      listed.store(keep);
      list_spare.store(spare);
    }
    const int slot = enter_output(spare);
    if (slot < 0) {
      ::close(spare);
      throw io_error(
          "open", path,
          "more than " + std::to_string(max_unfinished_outputs) + " outputs open at once");
    }
    file.registry_slot_ = slot;
    file.spare_ = spare;
  }
  return file;
}

opened_input open_for_reading(const std::string& path, input_kind kind) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer, as a stream input
  // should; a regular file reads the same either way.
  const int flags =
      O_RDONLY | O_NOCTTY | O_CLOEXEC | (kind == input_kind::regular ? O_NONBLOCK : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) throw_system_error("open", path, errno);
  file_descriptor file(fd, path);
  // A folder opens for reading and fails only at the first read, after the outputs
  // have been emptied; it is refused here, before any of them is opened.
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_system_error("open", path, errno);
  if (S_ISDIR(st.st_mode)) throw_system_error("open", path, EISDIR);
  const bool regular = S_ISREG(st.st_mode);
  // A pipe or a device has no length, and no offsets to read at.
  if (kind == input_kind::regular && !regular) throw io_error("open", path, "not a regular file");
  std::optional<std::uint64_t> size;
  if (regular) size = static_cast<std::uint64_t>(st.st_size);
  return {std::move(file), {st.st_dev, st.st_ino, path}, size};
}

file_descriptor open_for_writing(const std::string& path, const file_identity* input) {
  return file_descriptor::open_output(path, input, 0, false);
}

file_descriptor open_list(const std::string& path, const file_identity* input, std::uint64_t keep) {
  return file_descriptor::open_output(path, input, keep, true);
}

void set_listed(std::uint64_t bytes) noexcept {
  std::uint64_t was = listed.load();
  do {
    if (was & listed_frozen) return;  // the run is ending: the list stays as it was
  } while (!listed.compare_exchange_weak(was, bytes));
  // The outputs now listed are finished: their slots and spares are given back.
  for (int k = 0; k < max_unfinished_outputs; ++k) {
    slot_word word = slots[k].load();
    if (word == free_slot || word == emptying || word == emptied || writer_of(word) != 0 ||
        until[k].load() > bytes)
      continue;
    if (slots[k].compare_exchange_strong(word, free_slot)) (void)::close(spare_of(word));
  }
}

void end_unfinished_outputs() noexcept {
  const int saved = errno;
  ending.store(true);
  // One reading of the list's length decides both what the list keeps and which
  // outputs it names, and no later set_listed changes it.
  const std::uint64_t listed_bytes = listed.fetch_or(listed_frozen) & ~listed_frozen;
  const pid_t self = ::gettid();
  // Slots that another thread is writing, or another handler emptying, are come
  // back to until they are done; this thread's own write, which the signal
  // interrupted, never goes on.
  for (bool again = true; again;) {
    again = false;
    for (int k = 0; k < max_unfinished_outputs; ++k) {
      std::atomic<slot_word>& slot = slots[k];
      slot_word word = slot.load();
      while (word != free_slot && word != emptied) {
        if (word == emptying || (writer_of(word) != 0 && writer_of(word) != self)) {
          again = true;
          break;
        }
        if (slot.compare_exchange_weak(word, emptying)) {
          // An output that the list names is finished and stays as it is.
          const int spare = spare_of(word);
          if (until[k].load() > listed_bytes)
            (void)::ftruncate(spare,
                              spare == list_spare.load() ? static_cast<off_t>(listed_bytes) : 0);
          slot.store(emptied);
          break;
        }
      }
    }
    if (again) (void)::sched_yield();
  }
  errno = saved;
}

int write_all(int fd, const char* data, std::size_t n) {
  const transfer_result r = transfer(::write, fd, data, n, n);
  return r.bytes == n ? 0 : r.error != 0 ? r.error : EIO;
}

}  // namespace fieldio
