#include "fieldio/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fieldio/binary_io.h"
#include "fieldio/io_error.h"
#include "fieldio/text_file.h"
#include "fieldio/write_gate.h"

namespace fieldio {
namespace {

// A system call that answers from a script: a positive entry moves that many bytes
// (at most what is asked), 0 is the end of a file, a negative one fails with that
// errno. It records where each call was asked to go on and for how many bytes.
struct scripted_call {
  std::vector<ssize_t> script;
  const char* base;
  std::vector<std::pair<std::ptrdiff_t, std::size_t>> asked;

  ssize_t operator()(int, const char* at, std::size_t n) {
    asked.emplace_back(at - base, n);
    const ssize_t answer = script.at(asked.size() - 1);
    if (answer >= 0) return std::min(answer, static_cast<ssize_t>(n));
    errno = static_cast<int>(-answer);
    return -1;
  }
};

TEST(Transfer, RetriesInterruptedCallsAndGoesOnAfterShortOnes) {
  using asks = std::vector<std::pair<std::ptrdiff_t, std::size_t>>;
  const struct {
    const char* what;
    std::vector<ssize_t> script;
    std::size_t least;
    transfer_result want;
    asks asked;
  } cases[] = {
      {"whole at once", {10}, 10, {10, 0}, {{0, 10}}},
      {"interrupted and short",
       {-EINTR, 3, -EINTR, 7},
       10,
       {10, 0},
       {{0, 10}, {0, 10}, {3, 7}, {3, 7}}},
      {"in pieces", {3, 3, 3, 3}, 10, {10, 0}, {{0, 10}, {3, 7}, {6, 4}, {9, 1}}},
      {"end of file after a short count", {4, 0}, 10, {4, 0}, {{0, 10}, {4, 6}}},
      {"failure after a short count", {4, -EIO}, 10, {4, EIO}, {{0, 10}, {4, 6}}},
      {"failure at once", {-ENOSPC}, 10, {0, ENOSPC}, {{0, 10}}},
      {"one call that moves anything is enough", {-EINTR, 4}, 1, {4, 0}, {{0, 10}, {0, 10}}},
      {"end of file at once", {0}, 1, {0, 0}, {{0, 10}}},
  };
  char data[10] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scripted_call call{c.script, data, {}};
    const transfer_result r = transfer(std::ref(call), 3, data, sizeof data, c.least);
    EXPECT_EQ(r.bytes, c.want.bytes);
    EXPECT_EQ(r.error, c.want.error);
    EXPECT_EQ(call.asked, c.asked);
  }
}

// Returns whether fd is an open descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A descriptor owner that is moved hands its descriptor over: the moved-from owner
// never closes it, and the new one closes it once, so a number the system hands out
// again afterwards is never closed by either.
TEST(FileDescriptor, MovedOwnerClosesOnceAndTheOldOneNever) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  std::optional<file_descriptor> from(std::in_place, fd, "/dev/null");
  std::optional<file_descriptor> to(std::in_place, std::move(*from));
  EXPECT_EQ(from->get(), -1);
  EXPECT_EQ(to->get(), fd);
  from.reset();
  EXPECT_TRUE(is_open(fd));
  to->close();
  EXPECT_FALSE(is_open(fd));
  const int again = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free number
  ASSERT_EQ(again, fd);
  to->close();
  to.reset();
  EXPECT_TRUE(is_open(again));
  ::close(again);
}

// A fresh directory for the files of one test, removed with them afterwards.
class Outputs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "fd_io_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  static void write_file(const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

// The input is known by its device and inode together: a file on another device
// that happens to have the input's inode number is another file, and so is one
// with another inode on the same device.
TEST_F(Outputs, OnlyTheSameDeviceAndInodeIsTheInput) {
  const std::string p = path("out.dat");
  write_file(p, "earlier");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  const struct {
    const char* what;
    file_identity input;
    bool refused;
  } cases[] = {
      {"the same file", {st.st_dev, st.st_ino, "in.dat"}, true},
      {"another device, the same inode number", {st.st_dev + 1, st.st_ino, "in.dat"}, false},
      {"the same device, another inode", {st.st_dev, st.st_ino + 1, "in.dat"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(p, "earlier");
    try {
      file_descriptor out = open_for_writing(p, &c.input);
      EXPECT_FALSE(c.refused);
      out.close();
      EXPECT_EQ(read_file(p), "");
    } catch (const io_error& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(std::string(e.what()), "open " + p + ": is the input file (in.dat)");
      EXPECT_EQ(read_file(p), "earlier");
    }
  }
}

// An output left without close(), as when a failure unwinds the run, is emptied:
// a text output drops what it has buffered and a binary one keeps none of what it
// wrote. An output that was closed is finished and stays as it is; one still open is
// emptied by empty_unfinished_outputs(), which a failure or a signal calls.
TEST_F(Outputs, UnfinishedOutputsAreLeftEmpty) {
  const std::string more(text_output::capacity + 100, 'x');  // more than one buffer
  const double values[3] = {1, 2, 3};
  {
    text_output text = text_output::create(path("text.dat"), nullptr);
    text.preallocate(1 << 20);  // room reserved past what is written is given back too
    text.write(more);
    binary_output raw = binary_output::create(path("raw.dat"), nullptr);
    raw.preallocate(1 << 20);
    raw.write_doubles(3, values);
    text_output done = text_output::create(path("done.dat"), nullptr);
    done.write("whole\n");
    done.close();
    EXPECT_EQ(read_file(path("text.dat")).size(), text_output::capacity);  // written out so far
    EXPECT_EQ(read_file(path("raw.dat")).size(), 24u);
  }
  for (const char* name : {"text.dat", "raw.dat"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(path(name)), "");
    struct stat st;
    ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_blocks, 0);  // no block of the disk is kept
  }
  EXPECT_EQ(read_file(path("done.dat")), "whole\n");

  text_output open = text_output::create(path("open.dat"), nullptr);
  open.write(more);
  empty_unfinished_outputs();
  EXPECT_EQ(read_file(path("open.dat")), "");
  EXPECT_EQ(read_file(path("done.dat")), "whole\n");
}

// Text left in the buffer when a writer goes away without close() is never written,
// on a file or on a pipe, which has no length to cut.
TEST(TextOutput, DroppedWithoutClose) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    text_output out{file_descriptor(ends[1], "pipe")};
    out.write("partial");
  }
  char c;
  EXPECT_EQ(::read(ends[0], &c, 1), 0);  // the end of the pipe, and nothing before it
  ::close(ends[0]);
}

// An output whose close failed has lost its descriptor, so it is emptied by its
// path, once, and only while the path still leads to the same file: a file put in
// its place is left as it is.
TEST_F(Outputs, OutputWhoseCloseFailedIsEmptiedByItsPathWhileItIsTheSameFile) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "in place");
    const std::string p = path("out.dat");
    file_descriptor out = open_for_writing(p, nullptr);
    ASSERT_EQ(::write(out.get(), "partial", 7), 7);
    ::close(out.get());  // behind its owner's back, so that its close fails (EBADF)
    EXPECT_THROW(out.close(), io_error);
    if (replaced) {
      write_file(path("other.dat"), "another file");
      std::filesystem::rename(path("other.dat"), p);
    }
    empty_unfinished_outputs();
    EXPECT_EQ(read_file(p), replaced ? "another file" : "");
    write_file(p, "written again");
    empty_unfinished_outputs();  // emptied once: the entry is gone
    EXPECT_EQ(read_file(p), "written again");
    std::filesystem::remove(p);
  }
}

// The list of finished outputs keeps the lines it had at its start and those listed
// since, and is cut back to them; an output closed until the list reaches a length
// is emptied while the list is shorter, and finished, left whole, once it is not.
TEST_F(Outputs, ListAndTheOutputsItNamesAreKeptTogether) {
  const std::string list_path = path("list.dat");
  write_file(list_path, " 1 a\n 2 b\n junk");
  text_output list(open_list(list_path, nullptr, 10));  // keeps " 1 a\n 2 b\n"
  EXPECT_EQ(read_file(list_path), " 1 a\n 2 b\n");
  std::vector<std::uint64_t> until;
  for (const char* name : {"3.dat", "4.dat", "5.dat"}) {
    text_output out = text_output::create(path(name), nullptr);
    out.write(std::string("whole ") + name);
    until.push_back(10 + 5 * (until.size() + 1));  // the list with its line " N x\n"
    out.close_until_listed(until.back());
  }
  list.write(" 3 c\n 4 d\n 5 ");
  list.flush();
  set_listed(until[1]);  // 3 and 4 listed; 5's line is not whole
  empty_unfinished_outputs();
  EXPECT_EQ(read_file(list_path), " 1 a\n 2 b\n 3 c\n 4 d\n");
  EXPECT_EQ(read_file(path("3.dat")), "whole 3.dat");
  EXPECT_EQ(read_file(path("4.dat")), "whole 4.dat");
  EXPECT_EQ(read_file(path("5.dat")), "");
  set_listed(until[2]);  // once emptying has begun, the list no longer grows
  list.write("e\n");
  list.flush();
  empty_unfinished_outputs();
  EXPECT_EQ(read_file(list_path), " 1 a\n 2 b\n 3 c\n 4 d\n");
}

// Once the gate is closed, no other thread's write goes on: a thread writing in a
// loop stops at its next write and the file stays as it is. (In a child process,
// whose writer then waits for good.)
TEST_F(Outputs, ClosedWriteGateStopsEveryOtherThread) {
  const std::string p = path("busy.dat");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    file_descriptor out = open_for_writing(p, nullptr);
    std::atomic<int> writes{0};
    std::thread writer([&] {
      for (;;) {
        (void)write_all(out.get(), "x", 1);
        writes.fetch_add(1);
      }
    });
    while (writes.load() < 1000) std::this_thread::yield();
    close_write_gate();
    struct stat before, after;
    ::fstat(out.get(), &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::fstat(out.get(), &after);
    // The handler's own thread still writes.
    const bool own = write_all(out.get(), "y", 1) == 0;
    ::_exit(before.st_size == after.st_size && own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace fieldio
