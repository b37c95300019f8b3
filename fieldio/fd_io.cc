#include "fieldio/fd_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fieldio/io_error.h"

namespace fieldio {
namespace {

// The unfinished outputs: a fixed table of slots of atomic words, so that a signal
// handler on any thread can read and claim a slot without a lock or an allocation.
// A slot holds a second descriptor of its output (a dup), taken at open, so that an
// output can be emptied whatever became of its owner's descriptor. Its state is
// one of:
//   free_slot                          not in use;
//   reserved                           taken by an opening that is filling it in;
//   holding(spare)                     an unfinished output, no write in progress;
//   holding(spare) | writer tid << 32  the same while that thread writes it;
//   emptying, emptied                  claimed by end_unfinished_outputs, which is
//                                      emptying it or has done so.
// Beside the state, each slot records the listed length its output waits for
// (not_waiting until close_until_listed) and whether it is the list.
//
// The invariants the handler relies on:
//   1. A slot's until and list are written only while it is reserved, by the one
//      thread that reserved it (and until once more by its owner, at
//      close_until_listed, while it holds its spare); so an output is never cut to
//      the length of the list, nor kept for a length it never waited for, because
//      an earlier output of the same slot was the list or waited for one.
//   2. Only the owner's thread moves a slot between reserved, holding(spare) and
//      busy, and between holding(spare) and free_slot; set_listed, called by one
//      thread, frees only slots whose output waits for a length the list has
//      reached; the handler alone moves a slot to emptying and emptied, and
//      claims it only when no other thread is writing it, so no byte is written
//      after the emptying.
//   3. A reserved slot's file holds nothing the run wrote: an output is cut before
//      its slot is reserved, and a write only ever starts from holding(spare).
//   4. ending is set before the handler looks at any slot, and a writer marks its
//      slot busy before it reads ending (all sequentially consistent), so that a
//      slot the handler passed by as reserved or free is never written.
//   5. The listed length is read once and frozen by the first handler; what the
//      list keeps and which outputs it names are decided from that one reading.
//   6. A slot gives up its spare only when its output is finished (or emptied by
//      its owner), and a spare is never closed while its slot holds it.
using slot_word = std::uint64_t;
constexpr slot_word free_slot = 0;
constexpr slot_word reserved = 1;  // no spare is 0: spares are above the standard streams
constexpr slot_word emptying = ~slot_word{0};
constexpr slot_word emptied = emptying - 1;
constexpr std::uint64_t not_waiting = ~std::uint64_t{0};
// The keep of an output opened for replacing: what it holds is left, to be written
// over.
constexpr std::uint64_t left_whole = ~std::uint64_t{0};
struct output_slot {
  std::atomic<slot_word> state{free_slot};
  std::atomic<std::uint64_t> until{not_waiting};  // the listed length it waits for
  std::atomic<bool> list{false};                  // whether it is the list
};
output_slot slots[max_unfinished_outputs];
static_assert(std::atomic<slot_word>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "a signal handler reads and claims the slots");

// Set once a signal ends the run: a write that begins later waits for the end.
std::atomic<bool> ending{false};

// The whole bytes the list holds (see set_listed), the top bit set once
// end_unfinished_outputs has begun, after which it never changes.
std::atomic<std::uint64_t> listed{0};
constexpr std::uint64_t listed_frozen = std::uint64_t{1} << 63;

// The length the unfinished output of slot k is cut to: the listed bytes for the
// list, else 0.
off_t kept_length(int k) {
  return slots[k].list.load() ? static_cast<off_t>(listed.load() & ~listed_frozen) : 0;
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

// Puts spare, the second descriptor of an unfinished output (the list when list
// is set), in a free slot and returns the slot, or -1 when every slot is in use.
int enter_output(int spare, bool list) {
  for (int k = 0; k < max_unfinished_outputs; ++k) {
    slot_word expected = free_slot;
    if (!slots[k].state.compare_exchange_strong(expected, reserved)) continue;
    // Filled in before it shows its spare (invariant 1): nothing of the slot's last
    // output is taken for this one's.
    slots[k].until.store(not_waiting);
    slots[k].list.store(list);
    slots[k].state.store(holding(spare));
    return k;
  }
  return -1;
}

// The regular outputs this process holds, unfinished or finished, each by its spare
// descriptor, which stays open until the output is emptied, listed or the process
// ends: a finished output's spare holds its lock (see lock_output) as long as the
// run lasts, so that a second run in the same folder can never empty an output
// this one wrote. Since each is held open, no other file can have its device and
// inode meanwhile, and an output opened again is known to be one of them. The
// process is the run: two outputs of it are never one file.
struct held_output {
  dev_t device;
  ino_t inode;
  int spare;
  std::string name;
};
std::mutex held_mutex;
std::vector<held_output> held;

// Returns the message that refuses the output path, which is the regular file st,
// when it is one file with an output this process holds or with its standard
// output, or empty. Called with held_mutex held.
std::string clash_with_held(const std::string& path, const struct stat& st) {
  for (const held_output& h : held)
    if (h.device == st.st_dev && h.inode == st.st_ino) return h.name + " and " + path;
  // Standard output writes a regular file at an offset of its own, over what the
  // output puts there; a pipe, a device or a terminal is never such a file.
  struct stat out;
  if (::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino)
    return path + " and standard output";
  return "";
}

// Records spare, a second descriptor of the regular output path (the file st), among
// the outputs this process holds; throws io_error, holding nothing, when the output is
// one file with another of them or with standard output.
void hold(const std::string& path, const struct stat& st, int spare) {
  const std::lock_guard lock(held_mutex);
  if (const std::string both = clash_with_held(path, st); !both.empty())
    throw io_error(both + " are one file");
  held.push_back({st.st_dev, st.st_ino, spare, path});
}

// Forgets the output held by spare, before spare is closed, so that no other output
// opened meanwhile can take its descriptor's number and be forgotten in its place.
void let_go(int spare) noexcept {
  const std::lock_guard lock(held_mutex);
  std::erase_if(held, [spare](const held_output& h) { return h.spare == spare; });
}

// Takes the lock on the output at path, open as fd, that tells this run's outputs
// from another's: an exclusive flock, held by every descriptor of the opening
// until the last is closed. A file another run holds is refused at once. Where
// the file system keeps no locks, the run goes on without. Throws io_error.
void lock_output(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) return;
    if (err == EWOULDBLOCK)
      throw io_error("open", path,
                     "in use by another run (" + std::string(std::strerror(err)) + ")");
    throw_system_error("lock", path, err);
  }
}

// Frees the slot of an output and hands its spare on: closed for one emptied, kept
// among the held outputs for the lock of one finished (keep). A slot that a signal has
// claimed is left to it, and the thread waits for the end.
void release_output(int slot, int spare, bool keep) {
  slot_word expected = holding(spare);
  if (!slots[slot].state.compare_exchange_strong(expected, free_slot)) wait_for_the_end();
  if (keep) return;
  let_go(spare);
  (void)::close(spare);
}

// Where writing to a path goes, before it is opened: the file it leads to through its
// links, or, where there is none yet, the folder and the name in it that opening the
// path creates (made), since a link that leads nowhere is followed to the file it
// names. known is false where the path cannot be followed; its open then fails, or
// is checked as it opens.
struct destination {
  bool known = false;
  bool regular = false;  // a regular file, or one to be made
  dev_t device = 0;
  ino_t inode = 0;
  std::string made;
};

destination destination_of(const std::string& path) {
  std::string p = path;
  // As many links as the system follows before it gives up (ELOOP).
  for (int links = 0; links <= 40; ++links) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return {true, S_ISREG(st.st_mode), st.st_dev, st.st_ino, ""};
    if (errno != ENOENT) return {};
    const std::size_t slash = p.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    if (::lstat(p.c_str(), &st) != 0) {
      const std::string name = p.substr(folder.size());
      struct stat dir;
      if (name.empty() || ::stat(folder.empty() ? "." : folder.c_str(), &dir) != 0) return {};
      return {true, true, dir.st_dev, dir.st_ino, name};
    }
    if (!S_ISLNK(st.st_mode)) return {};  // made meanwhile
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(n));
    p = target.starts_with('/') ? target : folder + target;
  }
  return {};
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
    (void)::ftruncate(fd_, kept_length(registry_slot_));
    release_output(registry_slot_, spare_, false);
  }
  ::close(fd_);
}

int file_descriptor::write(const char* data, std::size_t n) const {
  if (registry_slot_ < 0) return write_all(fd_, data, n);
  std::atomic<slot_word>& slot = slots[registry_slot_].state;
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
  // The spare is kept for the lock.
  if (close_own()) release_output(std::exchange(registry_slot_, -1), spare_, true);
}

void file_descriptor::close_until_listed(std::uint64_t list_bytes) {
  // Whole, but finished only once the list names it: set_listed frees the slot.
  if (close_own()) slots[std::exchange(registry_slot_, -1)].until.store(list_bytes);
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
      (void)::ftruncate(spare_, kept_length(registry_slot_));
      release_output(std::exchange(registry_slot_, -1), spare_, false);
    }
    throw_system_error("close", name_, err);
  }
  return registry_slot_ >= 0;
}

void file_descriptor::preallocate(std::uint64_t bytes) const noexcept {
  // An output emptied and written again is a replacement to ext4, which starts
  // writing it to the disk at close, and the next run's emptying then waits for that;
  // with its blocks reserved beforehand neither happens (bench/README.md has what it
  // saves). On tmpfs the work only moves here from the writes.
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
  // Only a regular file has a length to cut, as with O_TRUNC, and a lock to take:
  // a device or a pipe is written as it is, and left alone when the run fails,
  // and two runs may well write to the same one (/dev/null, a terminal), as may
  // two outputs of one run.
  if (S_ISREG(st.st_mode)) {
    const int spare = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (spare < 0) throw_system_error("open", path, errno);
    // Until the slot holds it, a failure gives the spare back, the file as it was.
    struct spare_guard {
      int fd;
      bool held = false;
      ~spare_guard() {
        if (fd < 0) return;
        if (held) let_go(fd);
        ::close(fd);
      }
    } guard{spare};
    // The outputs of this run are told apart before the lock, which another
    // opening of one of them by this process would take for another run's.
    hold(path, st, spare);
    guard.held = true;
    lock_output(fd, path);
    if (keep != left_whole) keep = std::min(keep, static_cast<std::uint64_t>(st.st_size));
    if (keep != left_whole && (::ftruncate(fd, static_cast<off_t>(keep)) != 0 ||
                               (keep > 0 && ::lseek(fd, static_cast<off_t>(keep), SEEK_SET) < 0)))
      throw_system_error("open", path, errno);
    // The listed length is set before the list's slot shows, so that it is never
    // emptied.
    if (list) listed.store(keep);
    const int slot = enter_output(spare, list);
    if (slot < 0)
      throw io_error(
          "open", path,
          "more than " + std::to_string(max_unfinished_outputs) + " outputs open at once");
    guard.fd = -1;
    file.registry_slot_ = slot;
    file.spare_ = spare;
  }
  return file;
}

// Every input is opened here; a missing one is never created.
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

// Every output is created here, so that each is checked against the input and the
// run's other outputs before anything of it changes, locked against another run
// (without waiting; where the file system keeps no locks it is written without, and
// the lock lasts until the process ends), and held, through a second descriptor, in
// the table of unfinished outputs that a signal's handler empties.
file_descriptor open_for_writing(const std::string& path, const file_identity* input) {
  return file_descriptor::open_output(path, input, 0, false);
}

file_descriptor open_for_replacing(const std::string& path, const file_identity* input) {
  return file_descriptor::open_output(path, input, left_whole, false);
}

void file_descriptor::cut(std::uint64_t length) {
  // Only a regular file has a slot, and a length to cut.
  if (registry_slot_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(length)) != 0)
    throw_system_error("write", name_, errno);
}

file_descriptor open_list(const std::string& path, const file_identity* input, std::uint64_t keep) {
  return file_descriptor::open_output(path, input, keep, true);
}

// Each path is followed through its links to the file it leads to or, where there is
// none yet, to the name in a folder that opening it would create (a link that leads
// nowhere to the name it gives), so that two names of one file, or of one name yet to
// be made, are caught: "A and B are one file", A the first in the order given. The
// files in named are checked before the outputs, never against the inputs. Outputs
// that are not regular files (a device, a pipe, a terminal) may be shared. Nothing is
// opened, created or changed; a path that cannot be followed is left to its open,
// which checks it again.
void check_outputs(const std::vector<std::string>& outputs,
                   const std::vector<const file_identity*>& inputs,
                   const std::vector<std::string>& named) {
  // Each file, or each name yet to be made, by the first path that leads to it.
  std::map<std::tuple<dev_t, ino_t, std::string>, const std::string*> first;
  auto check = [&](const std::string& path, bool output) {
    const destination d = destination_of(path);
    if (!d.known) return;
    if (output && d.made.empty()) {
      for (const file_identity* in : inputs)
        if (in && d.device == in->device && d.inode == in->inode)
          throw io_error("open", path, "is the input file (" + in->name + ")");
    }
    if (!d.regular) return;
    const auto [at, fresh] = first.try_emplace({d.device, d.inode, d.made}, &path);
    if (!fresh) throw io_error(*at->second + " and " + path + " are one file");
    if (!d.made.empty()) return;  // a file not there yet is none that is held
    struct stat st {};
    st.st_dev = d.device;
    st.st_ino = d.inode;
    const std::lock_guard lock(held_mutex);
    if (const std::string both = clash_with_held(path, st); !both.empty())
      throw io_error(both + " are one file");
  };
  for (const std::string& path : named) check(path, false);
  for (const std::string& path : outputs) check(path, true);
}

void set_listed(std::uint64_t bytes) noexcept {
  std::uint64_t was = listed.load();
  do {
    if (was & listed_frozen) return;  // the run is ending: the list stays as it was
  } while (!listed.compare_exchange_weak(was, bytes));
  // The outputs now listed are finished: their slots and spares are given back.
  for (output_slot& slot : slots) {
    slot_word word = slot.state.load();
    if (word == free_slot || word == reserved || word == emptying || word == emptied ||
        writer_of(word) != 0 || slot.until.load() > bytes)
      continue;
    // Its owner has closed it (only that sets until), so the spare is its last
    // descriptor, and its lock goes with it: the list's lock, held until the end,
    // stands for it.
    if (slot.state.compare_exchange_strong(word, free_slot)) {
      let_go(spare_of(word));
      (void)::close(spare_of(word));
    }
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
    for (output_slot& entry : slots) {
      std::atomic<slot_word>& slot = entry.state;
      slot_word word = slot.load();
      // A free or reserved slot has nothing of this run to empty (invariant 3).
      while (word != free_slot && word != reserved && word != emptied) {
        if (word == emptying || (writer_of(word) != 0 && writer_of(word) != self)) {
          again = true;
          break;
        }
        if (slot.compare_exchange_weak(word, emptying)) {
          // An output that the list names is finished and stays as it is.
          if (entry.until.load() > listed_bytes)
            (void)::ftruncate(spare_of(word),
                              entry.list.load() ? static_cast<off_t>(listed_bytes) : 0);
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
