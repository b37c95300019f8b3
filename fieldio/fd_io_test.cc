#include "fieldio/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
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
  // Each case a file of its own, since an output this process holds is not opened again.
  const struct {
    const char* what;
    dev_t device_offset;
    ino_t inode_offset;
    bool refused;
  } cases[] = {
      {"the same file", 0, 0, true},
      {"another device, the same inode number", 1, 0, false},
      {"the same device, another inode", 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = path(c.what);
    write_file(p, "earlier");
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    const file_identity input{st.st_dev + c.device_offset, st.st_ino + c.inode_offset, "in.dat"};
    try {
      file_descriptor out = open_for_writing(p, &input);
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

// Every input is opened through one call: a stream input may be any file but a
// folder, a regular one only a regular file, whose length it gives. A named pipe
// asked for as a regular file is refused at once, with no writer to wait for.
TEST_F(Outputs, InputsOpenAsTheirKindAllows) {
  write_file(path("in.dat"), "12345");
  std::filesystem::create_directory(path("folder"));
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  const struct {
    std::string path;
    input_kind kind;
    std::optional<std::uint64_t> size;  // of a file opened
    std::string refused;                // the reason, for one refused
  } cases[] = {
      {path("in.dat"), input_kind::stream, 5, ""},
      {path("in.dat"), input_kind::regular, 5, ""},
      {"/dev/null", input_kind::stream, std::nullopt, ""},
      {"/dev/null", input_kind::regular, std::nullopt, "not a regular file"},
      {path("pipe"), input_kind::regular, std::nullopt, "not a regular file"},
      {path("folder"), input_kind::stream, std::nullopt, "Is a directory"},
      {path("missing"), input_kind::regular, std::nullopt, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.kind == input_kind::regular ? " as a regular file" : " as a stream"));
    try {
      opened_input in = open_for_reading(c.path, c.kind);
      EXPECT_EQ(c.refused, "");
      EXPECT_EQ(in.size, c.size);
      EXPECT_EQ(in.identity.name, c.path);
      in.file.close();
    } catch (const io_error& e) {
      EXPECT_EQ(std::string(e.what()), "open " + c.path + ": " + c.refused);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

// An output left without close(), as when a failure unwinds the run, is emptied:
// a text output drops what it has buffered and a binary one keeps none of what it
// wrote. An output that was closed is finished and stays as it is; one still open is
// emptied by end_unfinished_outputs(), which a signal's handler calls (here in a
// child process, which it leaves unable to write any output again).
TEST_F(Outputs, UnfinishedOutputsAreLeftEmpty) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a sanitizer's runtime may run threads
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

  EXPECT_EXIT(
      {
        text_output open = text_output::create(path("open.dat"), nullptr);
        open.write(more);
        end_unfinished_outputs();
        const bool emptied = read_file(path("open.dat")).empty();
        std::filesystem::remove_all(dir_);  // a child that starts afresh has its own
        std::_Exit(emptied ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");  // the child found open.dat empty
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

// Returns how many descriptors the process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// An output whose close failed is emptied through the second descriptor the registry
// holds of it, whatever its path leads to by then: a file or a named pipe put in its
// place is never opened and stays as it is. No descriptor is left open.
TEST_F(Outputs, OutputWhoseCloseFailedIsEmptiedThroughItsSpareDescriptor) {
  for (const char* replaced : {"", "a file", "a named pipe"}) {
    SCOPED_TRACE(*replaced ? replaced : "in place");
    const std::string p = path("out.dat");
    const std::size_t before = open_descriptors();
    file_descriptor out = open_for_writing(p, nullptr);
    ASSERT_EQ(::write(out.get(), "partial", 7), 7);
    std::filesystem::create_hard_link(p, path("kept.dat"));  // the file itself, by another name
    if (*replaced) {
      std::filesystem::remove(p);
      if (std::string(replaced) == "a file") {
        write_file(p, "another file");
      } else {
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
      }
    }
    ::close(out.get());  // behind its owner's back, so that its close fails (EBADF)
    try {
      out.close();
      ADD_FAILURE() << "the close did not fail";
    } catch (const io_error& e) {
      EXPECT_EQ(std::string(e.what()), "close " + p + ": Bad file descriptor");
    }
    EXPECT_EQ(read_file(path("kept.dat")), "");
    if (std::string(replaced) == "a file") {
      EXPECT_EQ(read_file(p), "another file");
    }
    EXPECT_EQ(open_descriptors(), before);
    std::filesystem::remove(p);
    std::filesystem::remove(path("kept.dat"));
  }
}

// The registry holds max_unfinished_outputs regular files at once; one more is a
// failure that names it and says why, and leaves no descriptor open. A device is
// never counted, and a slot given back at a close is used again. A finished file
// keeps one descriptor, which holds its lock until the process ends.
TEST_F(Outputs, OneOutputMoreThanTheRegistryHoldsIsRefused) {
  const std::size_t before = open_descriptors();
  std::vector<file_descriptor> open;
  for (int k = 0; k < max_unfinished_outputs; ++k)
    open.push_back(open_for_writing(path(("out_" + std::to_string(k)).c_str()), nullptr));
  const std::string extra = path("extra.dat");
  try {
    open_for_writing(extra, nullptr);
    ADD_FAILURE() << "the output was opened";
  } catch (const io_error& e) {
    EXPECT_EQ(std::string(e.what()), "open " + extra + ": more than " +
                                         std::to_string(max_unfinished_outputs) +
                                         " outputs open at once");
  }
  EXPECT_EQ(open_descriptors(), before + 2 * max_unfinished_outputs);
  open_for_writing("/dev/null", nullptr).close();
  open.back().close();
  open.push_back(open_for_writing(extra, nullptr));
  for (file_descriptor& out : open) out.close();
  EXPECT_EQ(open_descriptors(), before + max_unfinished_outputs + 1);
}

// A regular output is locked from its opening to the end of the process: another
// opening of it, as by a second run in the same folder, is refused before it
// changes anything, even once the first is finished. A device is never locked, so
// that any number of runs can write to /dev/null at once.
TEST_F(Outputs, LockedOutputIsRefusedToAnotherOpeningButADeviceNever) {
  const std::string p = path("out.dat");
  file_descriptor first = open_for_writing(p, nullptr);
  ASSERT_EQ(first.write("first", 5), 0);
  for (const bool finished : {false, true}) {
    SCOPED_TRACE(finished ? "the first finished" : "the first still open");
    if (finished) first.close();
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);  // the other run's opening
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
    ::close(fd);
    EXPECT_EQ(read_file(p), "first");
  }
  file_descriptor sink = open_for_writing("/dev/null", nullptr);
  file_descriptor again = open_for_writing("/dev/null", nullptr);
  EXPECT_EQ(sink.write("x", 1), 0);
  EXPECT_EQ(again.write("y", 1), 0);
  sink.close();
  again.close();
}

// An output this process holds, unfinished or finished, is known again by any name
// or link when another output is opened: the opening is refused as one file with it,
// never as another run's, and the file keeps what the first wrote. Once the first is
// given up (emptied, as by a failure), the file is no output of the run any more.
TEST_F(Outputs, OutputOpenedAgainByAnotherNameIsOneFileWithTheFirst) {
  const std::string p = path("out.dat");
  std::filesystem::create_symlink(p, path("symbolic"));
  std::filesystem::create_symlink(path("nowhere"), path("dangling"));
  std::optional<file_descriptor> first = open_for_writing(p, nullptr);
  ASSERT_EQ(first->write("first", 5), 0);
  std::filesystem::create_hard_link(p, path("hard"));
  for (const bool finished : {false, true}) {
    if (finished) first->close();
    for (const char* other : {"symbolic", "hard"}) {
      SCOPED_TRACE(std::string(other) + (finished ? ", the first finished" : ""));
      try {
        open_for_writing(path(other), nullptr);
        ADD_FAILURE() << "opened";
      } catch (const io_error& e) {
        EXPECT_EQ(std::string(e.what()), p + " and " + path(other) + " are one file");
      }
      EXPECT_EQ(read_file(p), "first");
    }
  }
  first.reset();
  // An output emptied is a file of this run no more, nor is one the list names,
  // whose lock the list's stands for.
  const std::string q = path("q.dat");
  std::optional<file_descriptor> emptied = open_for_writing(q, nullptr);
  emptied.reset();
  open_for_writing(q, nullptr).close();
  {
    text_output list(open_list(path("list.dat"), nullptr, 0));
    text_output listed = text_output::create(path("listed.dat"), nullptr);
    listed.close_until_listed(5);
    list.write(" 1 a\n");
    list.flush();
    set_listed(5);
    open_for_writing(path("listed.dat"), nullptr).close();
    list.close();
  }
  // A link that led nowhere and now leads to an output made since.
  std::optional<file_descriptor> made = open_for_writing(path("nowhere"), nullptr);
  EXPECT_THROW(open_for_writing(path("dangling"), nullptr), io_error);
}

// Outputs are told apart before any is opened: every path followed through its links,
// one that leads nowhere to the name its opening would make; devices may be shared.
// The first clash in the order given is refused, naming the first file of it first,
// and nothing is made or changed.
TEST_F(Outputs, OutputsOfOneRunAreCheckedTogetherBeforeAnyIsOpened) {
  write_file(path("a"), "a");
  write_file(path("in"), "in");
  std::filesystem::create_directory(path("folder"));
  std::filesystem::create_directory_symlink("folder", path("also"));
  std::filesystem::create_hard_link(path("a"), path("hard_a"));
  std::filesystem::create_symlink("a", path("to_a"));
  std::filesystem::create_symlink("chain", path("to_chain"));  // to_chain -> chain -> b
  std::filesystem::create_symlink("b", path("chain"));
  std::filesystem::create_symlink("/dev/null", path("null"));
  std::filesystem::create_symlink("in", path("to_in"));
  std::filesystem::create_symlink("x", path("folder/to_x"));  // folder/x, not x
  struct stat st;
  ASSERT_EQ(::stat(path("in").c_str(), &st), 0);
  const file_identity input{st.st_dev, st.st_ino, "in"};
  const struct {
    std::vector<std::string> outputs;
    std::vector<std::string> named;
    std::string refusal;  // empty when none
  } cases[] = {
      {{"a", "b", "c"}, {}, ""},
      {{"a", "hard_a"}, {}, "a and hard_a are one file"},
      {{"to_a", "b", "hard_a"}, {}, "to_a and hard_a are one file"},
      {{"b", "to_chain"}, {}, "b and to_chain are one file"},
      {{"folder/x", "also/x"}, {}, "folder/x and also/x are one file"},
      {{"folder/x", "also/y", "folder/../b"}, {}, ""},
      {{"b", "folder/../b"}, {}, "b and folder/../b are one file"},
      {{"x", "folder/to_x"}, {}, ""},
      {{"folder/x", "folder/to_x"}, {}, "folder/x and folder/to_x are one file"},
      {{"null", "/dev/null", "null"}, {}, ""},
      {{"b", "to_in"}, {}, "open to_in: is the input file (in)"},
      {{"b", "c"}, {"to_chain"}, "to_chain and b are one file"},
      {{"b"}, {"to_in", "in"}, "to_in and in are one file"},
      {{"b"}, {"to_in"}, ""},
  };
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outputs.front() + (c.refusal.empty() ? " kept apart" : ": " + c.refusal));
    try {
      check_outputs(c.outputs, {nullptr, &input}, c.named);
      EXPECT_EQ(c.refusal, "");
    } catch (const io_error& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
  std::size_t names = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++names;
  EXPECT_EQ(names, 10u);  // nothing made
  EXPECT_EQ(read_file(path("a")), "a");
  // An output already held is one of the run's.
  file_descriptor held = open_for_writing(path("a"), nullptr);
  try {
    check_outputs({"b", "hard_a"}, {});
    ADD_FAILURE() << "not refused";
  } catch (const io_error& e) {
    EXPECT_EQ(std::string(e.what()), path("a") + " and hard_a are one file");
  }
  held.close();
  ASSERT_EQ(::chdir("/"), 0);
}

// Threads that open, write and close outputs at once each get a slot of their own
// and finish their files whole.
TEST_F(Outputs, ThreadsOpenWriteAndCloseOutputsAtOnce) {
  constexpr int threads = 8, rounds = 20;
  const std::string line(1000, 'v');
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        text_output out = text_output::create(
            path(("t" + std::to_string(t) + "_" + std::to_string(r)).c_str()), nullptr);
        for (int k = 0; k < 100; ++k) out.write(line);
        out.close();
      }
    });
  }
  for (std::thread& t : running) t.join();
  for (int t = 0; t < threads; ++t)
    for (int r = 0; r < rounds; ++r)
      ASSERT_EQ(read_file(path(("t" + std::to_string(t) + "_" + std::to_string(r)).c_str())).size(),
                100 * line.size());
}

// The outputs of the writers of the next test, in the folder of the test.
std::vector<std::string> written;
std::string written_in;

// Returns how many of them are not empty, and removes them and their folder; only
// async-signal-safe calls.
int outputs_not_empty() {
  int n = 0;
  for (const std::string& name : written) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0 || st.st_size != 0) ++n;
    ::unlink(name.c_str());
  }
  ::rmdir(written_in.c_str());
  return n;
}

// A signal that ends the run while several threads write their outputs, caught on
// one of the writers or on a thread that writes nothing, leaves every output empty:
// no thread writes a byte after the emptying, though the handler here gives them a
// tenth of a second before it looks and ends the process.
TEST_F(Outputs, SignalWhileThreadsWriteLeavesEveryOutputEmpty) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a sanitizer's runtime may run threads
  constexpr int writers = 6;
  written.clear();
  written_in = dir_.string();
  for (int t = 0; t < writers; ++t) written.push_back(path(("w" + std::to_string(t)).c_str()));
  for (const bool on_a_writer : {true, false}) {
    SCOPED_TRACE(on_a_writer ? "caught by a writer" : "caught by a thread that writes nothing");
    const auto run = [&] {
      struct sigaction ending {};
      ending.sa_handler = [](int) {
        end_unfinished_outputs();
        const timespec pause_for{0, 100'000'000};
        ::nanosleep(&pause_for, nullptr);
        std::_Exit(outputs_not_empty());
      };
      ::sigaction(SIGUSR1, &ending, nullptr);
      std::atomic<int> started{0};
      std::vector<std::thread> running;
      for (int t = 0; t < writers; ++t) {
        running.emplace_back([&, t] {
          file_descriptor out = open_for_writing(written[t], nullptr);
          const std::string chunk(4096, 'w');
          for (int k = 0;; ++k) {
            if (out.write(chunk.data(), chunk.size()) != 0) std::_Exit(100);
            if (k == 50) started.fetch_add(1);
          }
        });
      }
      while (started.load() < writers) std::this_thread::yield();
      if (on_a_writer) {
        ::pthread_kill(running[writers / 2].native_handle(), SIGUSR1);
      } else {
        ::raise(SIGUSR1);
      }
      for (;;) ::pause();
    };
    // The status is the number of outputs left with bytes in them.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
  }
}

// The list of finished outputs keeps the lines it had at its start and those listed
// since, and is cut back to them; an output closed until the list reaches a length
// is emptied while the list is shorter, and left whole once it is not. (In a child,
// since the ending of the outputs is for good.)
TEST_F(Outputs, ListAndTheOutputsItNamesAreKeptTogether) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [&] {
    const std::string list_path = path("list.dat");
    write_file(list_path, " 1 a\n 2 b\n junk");
    text_output list(open_list(list_path, nullptr, 10));  // keeps " 1 a\n 2 b\n"
    if (read_file(list_path) != " 1 a\n 2 b\n") std::_Exit(1);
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
    end_unfinished_outputs();
    set_listed(until[2]);  // too late: the run has ended
    end_unfinished_outputs();
    const bool kept = read_file(list_path) == " 1 a\n 2 b\n 3 c\n 4 d\n" &&
                      read_file(path("3.dat")) == "whole 3.dat" &&
                      read_file(path("4.dat")) == "whole 4.dat" && read_file(path("5.dat")).empty();
    std::_Exit(kept ? 0 : 2);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// What the list and its outputs hold when the run ends at the edges of the list's
// life: before anything is listed, the list keeps the lines it was opened with; an
// output closed until a length the list had already reached is finished, though
// no later listing freed its slot; and an output opened once the run is ending is
// never written (its write waits for the end, which an alarm brings here).
TEST_F(Outputs, ListEdgesAndAWriteAfterTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string list_path = path("list.dat");
  const auto ended = [&](bool kept) {
    std::filesystem::remove_all(dir_);
    std::_Exit(kept ? 0 : 1);
  };
  EXPECT_EXIT(
      {
        write_file(list_path, " 1 a\n 2 b\n");
        text_output list(open_list(list_path, nullptr, 10));
        list.write(" 3 ");
        list.flush();
        end_unfinished_outputs();
        ended(read_file(list_path) == " 1 a\n 2 b\n");
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        text_output list(open_list(list_path, nullptr, 0));
        list.write(" 1 a\n");
        list.flush();
        set_listed(5);
        text_output late = text_output::create(path("1.dat"), nullptr);
        late.write("whole");
        late.close_until_listed(5);
        end_unfinished_outputs();
        ended(read_file(list_path) == " 1 a\n" && read_file(path("1.dat")) == "whole");
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        end_unfinished_outputs();
        file_descriptor after = open_for_writing(path("after.dat"), nullptr);
        std::filesystem::remove_all(dir_);  // the file lives on while it is open
        ::alarm(1);
        (void)after.write("written", 7);
        std::_Exit(1);  // the write went on
      },
      ::testing::KilledBySignal(SIGALRM), "");
}

// A slot given back is used again, and its next output is an output of its own:
// never the list, which the slot held before (cut back to the listed length
// instead of emptied), nor one finished at a length of the list that an output the
// slot held before waited for (given up by set_listed while still being written).
// Such an output is emptied whether a failure or a signal ends the run.
TEST_F(Outputs, OutputInAReusedSlotIsEmptiedLikeAnyOther) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum class before { list_closed, listed_output };
  for (const before held : {before::list_closed, before::listed_output}) {
    for (const bool by_signal : {false, true}) {
      SCOPED_TRACE(std::string(held == before::list_closed ? "the list, closed"
                                                           : "an output the list named") +
                   (by_signal ? ", ended by a signal" : ", ended by a failure"));
      const auto run = [&] {
        text_output list(open_list(path("list.dat"), nullptr, 0));
        const std::string line(60, 'l');
        list.write(line);
        list.flush();
        set_listed(60);
        if (held == before::list_closed) {
          list.close();
        } else {
          text_output named = text_output::create(path("named.dat"), nullptr);
          named.write("named");
          named.close_until_listed(70);
          list.write(line.substr(0, 10));
          list.flush();
          set_listed(70);
        }
        std::optional<text_output> probe(text_output::create(path("probe.dat"), nullptr));
        probe->write(std::string(50, 'p'));
        probe->flush();
        const std::size_t open = open_descriptors();
        set_listed(200);                                // the list goes on growing
        if (open_descriptors() != open) std::_Exit(3);  // the probe's slot was given up
        if (by_signal) {
          end_unfinished_outputs();
        } else {
          probe.reset();  // as a failure unwinds the run
        }
        const std::size_t left = read_file(path("probe.dat")).size();
        std::filesystem::remove_all(dir_);
        std::_Exit(left == 0 ? 0 : 4);
      };
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
    }
  }
}

}  // namespace
}  // namespace fieldio
