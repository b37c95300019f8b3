// The system's file descriptors: their one owner, the one place where inputs are
// opened and the one where outputs are created, the record of the outputs a run has not yet
// finished, and the one loop through which every read and write goes.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fieldio {

struct file_identity;

// An open file descriptor and the name its failures are reported under; the one
// owner of the descriptor, so it moves but is never copied, and a moved-from owner
// closes nothing. close() reports a failure; the destructor closes quietly, since a
// run that ends that way has already failed, and first empties an output that
// open_for_writing opened, which was not finished. A standard stream (descriptor 0,
// 1 or 2) is never closed. One owner is used by one thread at a time; owners of
// different files may be used by different threads at once.
class file_descriptor {
 public:
  file_descriptor(int fd, std::string name);
  file_descriptor(file_descriptor&& other) noexcept;
  file_descriptor& operator=(file_descriptor&&) = delete;
  ~file_descriptor();

  // Returns the descriptor, or -1 once closed.
  int get() const { return fd_; }
  const std::string& name() const { return name_; }

  // Writes all n bytes, as write_all does, and returns 0 or the errno of the failure;
  // a write to an unfinished output that a signal is ending waits for the end of the
  // process instead of writing.
  int write(const char* data, std::size_t n) const;

  // Closes the file; throws io_error naming it if the system reports a failure, after
  // emptying an output whose close failed. An output closed without failure is
  // finished, and nothing later in the run empties it; the registry keeps one
  // descriptor of it, which holds its lock until the process ends. Later calls do
  // nothing.
  void close();

  // Reserves room on the disk for the first bytes of the file, leaving its length as
  // it is, so that writing them finds their blocks allocated. Only a hint: where the
  // file system cannot do it, nothing happens, and a full disk shows at the writes.
  void preallocate(std::uint64_t bytes) const noexcept;

  // Closes the file as close() does, but leaves it unfinished until the list of
  // finished outputs holds list_bytes bytes (see open_list): a run that ends before
  // then empties it with the others. Once listed, its lock is given up with its last
  // descriptor: the list's lock stands for it. Throws io_error on failure.
  void close_until_listed(std::uint64_t list_bytes);

  // Cuts a regular file that open_for_replacing opened to its first length bytes,
  // what was written over it, dropping what is left of its old bytes (anything else
  // is left as it is); throws io_error ("write") on failure.
  void cut(std::uint64_t length);

 private:
  friend file_descriptor open_for_writing(const std::string& path, const file_identity* input);
  friend file_descriptor open_for_replacing(const std::string& path, const file_identity* input);
  friend file_descriptor open_list(const std::string& path, const file_identity* input,
                                   std::uint64_t keep);
  // Both: the output at path, its first keep bytes kept; the list when list is set.
  static file_descriptor open_output(const std::string& path, const file_identity* input,
                                     std::uint64_t keep, bool list);
  // Closes the descriptor; on failure empties the output and throws. Returns whether
  // the output has a slot among the unfinished ones, which it keeps.
  bool close_own();
  int fd_;
  int registry_slot_ = -1;  // for an unfinished output, its slot among them, or -1
  int spare_ = -1;          // for an unfinished output, the second descriptor its slot holds
  std::string name_;
};

// An open input as the system knows it: its device and inode, which every name of
// the file shares, a symbolic or a hard link alike, and the name it was opened by.
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
};

// How an input is read: from its start to its end, which a pipe or a device allows
// too, or at chosen offsets and to a length known when it is opened, which only a
// regular file allows.
enum class input_kind { stream, regular };

// An input opened for reading: its owner, its identity and, for a regular file, its
// length as opened.
struct opened_input {
  file_descriptor file;
  file_identity identity;
  std::optional<std::uint64_t> size;
};

// Opens the existing file at path for reading, refusing a missing file or a folder
// and, with input_kind::regular, anything but a regular file; throws io_error.
opened_input open_for_reading(const std::string& path, input_kind kind = input_kind::stream);

// Creates or empties the file at path for writing, locked for this run and counted
// among the unfinished outputs until it is closed; throws io_error, leaving the file
// as it was, for the input, an output of this run, standard output, a file another
// run holds, or more than max_unfinished_outputs at once. Thread-safe.
file_descriptor open_for_writing(const std::string& path, const file_identity* input);
inline constexpr int max_unfinished_outputs = 64;

// Refuses, before any is opened, outputs of one run that are one file, one that is
// an input, an output this process holds or its standard output, with named (files
// the run's list goes on naming) checked as outputs; throws io_error.
void check_outputs(const std::vector<std::string>& outputs,
                   const std::vector<const file_identity*>& inputs,
                   const std::vector<std::string>& named = {});

// Opens the output at path as open_for_writing does, every check made, but leaves
// what it holds, to be written over from its start and cut at the end of the new
// bytes (file_descriptor::cut): pages that a file of the same length already has
// are then used again, not freed and allocated afresh. A run that fails empties it
// as it does any unfinished output.
file_descriptor open_for_replacing(const std::string& path, const file_identity* input);

// Ends every regular file that open_for_writing opened and that was not finished,
// for a run that a signal ends (and, after a failure, those that close_until_listed
// left waiting for the list): the list is cut back to its listed length; it empties each through
// the registry's descriptor of it, once every other thread's write in progress to it is over, and
// from then on a write to any output of the registry, or a close of one, waits for the end of the
// process. Nothing is opened or created and no other file is touched; outputs that
// are not regular files (a pipe, a device, a terminal) are left alone. Callable from
// a signal handler on any thread, and from several at once: it takes no lock,
// allocates nothing, makes only system calls that a handler may make, and keeps errno.
void end_unfinished_outputs() noexcept;

// The list of finished outputs. A run that writes many outputs and names those it
// finished in a list file (snapseries: the snapshot files and vort_times.dat) keeps
// the two in step whatever ends it: the list is cut back to the length it had when
// it was last extended by set_listed, not emptied, and an output closed with
// close_until_listed stays unfinished until the list has reached the length given,
// so that it is emptied unless the list names it. Both are decided from one reading
// of the listed length, so a signal at any point leaves a list that names exactly
// the outputs left whole. A run has at most one list, and opens it before the
// outputs it names, so that a second run of the same program in the same folder
// meets the list's lock before it touches any of them.

// Opens the list at path as open_for_writing opens an output, but a regular file
// keeps its first keep bytes (cut to them, or to its length if shorter) and is
// written on from there; those bytes are the listed length until set_listed.
// Throws io_error on failure.
file_descriptor open_list(const std::string& path, const file_identity* input, std::uint64_t keep);

// Records that the list now holds bytes whole bytes: each output closed with
// close_until_listed up to that length is then finished. Called by one thread at a
// time; once end_unfinished_outputs has begun, it changes nothing.
void set_listed(std::uint64_t bytes) noexcept;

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
