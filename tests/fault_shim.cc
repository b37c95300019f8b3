// A fault injector for the end-to-end tests, loaded into a program with
// LD_PRELOAD. It stands in front of the C library's read, pread, write, close and flock and
// makes them fail or fall short the way a real system may, as set by the
// environment (pread goes through the same faults as read):
//
//   FAULT_CLOSE_EIO=NAME  close of a descriptor open on a file called NAME (its
//                         last path component) closes it and then fails with EIO,
//                         as when a file system reports a lost write only at close;
//   FAULT_WRITE_CAP=N     every write takes at most N bytes (N >= 1);
//   FAULT_READ_CAP=N      every read returns at most N bytes (N >= 1);
//   FAULT_READ_EIO=NAME   reads of a file called NAME fail with EIO, as on a disk
//                         with a bad block;
//   FAULT_EINTR=1         every other read and every other write on each
//                         descriptor, from the first, fails with EINTR before doing
//                         anything, as when a signal arrives;
//   FAULT_CLOSE_EINTR=1   every close closes its descriptor and then fails with
//                         EINTR, as Linux may when a signal arrives during close;
//   FAULT_FULL=NAME       writes to files called NAME fail with ENOSPC once
//   FAULT_FULL_AFTER=N    N bytes (N >= 0, 0 when unset) have been written to them
//                         in all, the write that reaches N falling short, as on a
//                         disk that fills up;
//   FAULT_FLOCK=ERR       every flock fails with errno ERR, as on a file system
//                         that keeps no locks (ENOLCK, EOPNOTSUPP) or fails;
//   FAULT_SIGNAL=SIG,...  the Nth call of read or write (N >= 1, on any descriptor,
//   FAULT_SIGNAL_AT=N     counted from the first) raises signal number SIG (or each
//                         of a list of them, in turn) before it does anything, so
//                         that a signal lands at a chosen point of the run; it
//                         comes as if the parent process had sent it (sigqueue),
//                         as a signal from outside does, not as the program's own.
//
// Without these variables every call goes straight to the C library. The shim is
// built only for the tests and is never linked into a program.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

using read_fn = ssize_t (*)(int, void*, size_t);
using pread_fn = ssize_t (*)(int, void*, size_t, off_t);
using write_fn = ssize_t (*)(int, const void*, size_t);
using close_fn = int (*)(int);
using flock_fn = int (*)(int, int);

struct settings {
  read_fn real_read = nullptr;
  pread_fn real_pread = nullptr;
  write_fn real_write = nullptr;
  close_fn real_close = nullptr;
  flock_fn real_flock = nullptr;
  int flock_error = 0;              // 0: flock as the C library does it
  const char* close_eio = nullptr;  // the file name whose close fails, or null
  const char* read_eio = nullptr;   // the file name whose reads fail, or null
  size_t write_cap = 0;             // 0: no cap
  size_t read_cap = 0;
  bool eintr = false;
  bool close_eintr = false;
  const char* full = nullptr;  // the file name whose writes run out of room, or null
  size_t full_after = 0;
  int signals[64] = {};  // the signals raised, in turn
  size_t signal_count = 0;
  size_t signal_at = 0;
};

// Returns a size from the environment variable name, or 0 when unset; at least
// least.
size_t size_from_env(const char* name, unsigned long long least = 1) {
  const char* text = getenv(name);
  if (!text || !*text) return 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(text, &end, 10);
  if (*end != '\0' || v < least) {
    fprintf(stderr, "fault_shim: %s must be an integer of at least %llu, not \"%s\"\n", name, least,
            text);
    abort();
  }
  return static_cast<size_t>(v);
}

// Returns the text of the environment variable name, or null when unset or empty.
const char* text_from_env(const char* name) {
  const char* text = getenv(name);
  return text && *text ? text : nullptr;
}

// Read on first use: the shim may be called before static constructors run.
const settings& config() {
  static const settings s = [] {
    settings c;
    c.real_read = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    c.real_pread = reinterpret_cast<pread_fn>(dlsym(RTLD_NEXT, "pread"));
    c.real_write = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    c.real_close = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
    c.real_flock = reinterpret_cast<flock_fn>(dlsym(RTLD_NEXT, "flock"));
    if (!c.real_read || !c.real_pread || !c.real_write || !c.real_close || !c.real_flock) abort();
    c.flock_error = static_cast<int>(size_from_env("FAULT_FLOCK"));
    c.close_eio = text_from_env("FAULT_CLOSE_EIO");
    c.read_eio = text_from_env("FAULT_READ_EIO");
    c.write_cap = size_from_env("FAULT_WRITE_CAP");
    c.read_cap = size_from_env("FAULT_READ_CAP");
    const char* eintr = getenv("FAULT_EINTR");
    c.eintr = eintr && strcmp(eintr, "1") == 0;
    const char* close_eintr = getenv("FAULT_CLOSE_EINTR");
    c.close_eintr = close_eintr && strcmp(close_eintr, "1") == 0;
    c.full = text_from_env("FAULT_FULL");
    c.full_after = size_from_env("FAULT_FULL_AFTER", 0);
    if (const char* list = text_from_env("FAULT_SIGNAL")) {
      for (const char* at = list; *at; ++at) {
        char* end = nullptr;
        const long sig = strtol(at, &end, 10);
        if (end == at || sig < 1 || sig >= NSIG || (*end != ',' && *end != '\0') ||
            c.signal_count == sizeof c.signals / sizeof c.signals[0]) {
          fprintf(stderr, "fault_shim: FAULT_SIGNAL must list signal numbers, not \"%s\"\n", list);
          abort();
        }
        c.signals[c.signal_count++] = static_cast<int>(sig);
        at = end;
        if (!*at) break;
      }
    }
    c.signal_at = size_from_env("FAULT_SIGNAL_AT");
    return c;
  }();
  return s;
}

// Whether the next read or write on each descriptor is to be interrupted; a
// descriptor's state starts afresh when it is closed; threads that read one
// descriptor at once share its turns.
constexpr int tracked = 4096;
std::atomic<bool> read_done[tracked], write_done[tracked];

// Returns whether this call on fd is the one of the pair that fails with EINTR.
bool interrupt(std::atomic<bool>* done, int fd) {
  if (!config().eintr || fd < 0 || fd >= tracked) return false;
  bool was = done[fd].load();
  while (!done[fd].compare_exchange_weak(was, !was)) {
  }
  return !was;
}

// Bytes written so far to the files of FAULT_FULL, and read and write calls made
// (on any thread).
size_t full_written;
std::atomic<size_t> calls;

// Raises the signals of FAULT_SIGNAL if this call is the one of FAULT_SIGNAL_AT.
void count_call() {
  const settings& s = config();
  if (s.signal_count == 0 || ++calls != s.signal_at) return;
  // A signal queued to this thread, which it takes before the call goes on, with
  // the parent's pid as its sender's: the program tells a signal it raised itself
  // (a fault of its own) from one sent to it.
  for (size_t k = 0; k < s.signal_count; ++k) {
    siginfo_t info{};
    info.si_signo = s.signals[k];
    info.si_code = SI_QUEUE;
    info.si_pid = getppid();
    info.si_uid = getuid();
    syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), s.signals[k], &info);
  }
}

// Returns whether fd is open on a file whose last path component is name.
bool names(int fd, const char* name) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const char* slash = strrchr(target, '/');
  return strcmp(slash ? slash + 1 : target, name) == 0;
}

}  // namespace

extern "C" {

// Returns whether a read of count bytes on fd is to fail (with errno set), after
// capping count as FAULT_READ_CAP says.
bool read_fails(int fd, size_t& count) {
  const settings& s = config();
  count_call();
  if (interrupt(read_done, fd)) {
    errno = EINTR;
    return true;
  }
  if (s.read_eio && names(fd, s.read_eio)) {
    errno = EIO;
    return true;
  }
  if (s.read_cap && count > s.read_cap) count = s.read_cap;
  return false;
}

ssize_t read(int fd, void* buf, size_t count) {
  if (read_fails(fd, count)) return -1;
  return config().real_read(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  if (read_fails(fd, count)) return -1;
  return config().real_pread(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  return pread(fd, buf, count, offset);
}

ssize_t write(int fd, const void* buf, size_t count) {
  const settings& s = config();
  count_call();
  if (interrupt(write_done, fd)) {
    errno = EINTR;
    return -1;
  }
  if (s.write_cap && count > s.write_cap) count = s.write_cap;
  const bool filling = s.full && names(fd, s.full);
  if (filling) {
    if (full_written >= s.full_after) {
      errno = ENOSPC;
      return -1;
    }
    if (count > s.full_after - full_written) count = s.full_after - full_written;
  }
  const ssize_t written = s.real_write(fd, buf, count);
  if (filling && written > 0) full_written += static_cast<size_t>(written);
  return written;
}

int close(int fd) {
  const settings& s = config();
  const bool fail = s.close_eio && names(fd, s.close_eio);
  if (fd >= 0 && fd < tracked) {
    read_done[fd] = false;
    write_done[fd] = false;
  }
  const int result = s.real_close(fd);
  if (result != 0) return result;
  if (fail || s.close_eintr) {
    errno = fail ? EIO : EINTR;
    return -1;
  }
  return 0;
}

int flock(int fd, int operation) {
  const settings& s = config();
  if (s.flock_error == 0) return s.real_flock(fd, operation);
  errno = s.flock_error;
  return -1;
}

}  // extern "C"
