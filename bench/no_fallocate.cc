// Preloaded into snapseries by bench/series.sh: fallocate reserves nothing, as on a
// file system without it, so that the cost of reserving each snapshot file's room
// is measured against the same runs without it.
#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>

extern "C" int fallocate(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  return -1;
}

extern "C" int fallocate64(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  return -1;
}
