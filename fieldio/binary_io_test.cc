#include "fieldio/binary_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fieldio/grid.h"
#include "fieldio/io_error.h"
#include "fieldio/text_file.h"

namespace fieldio {
namespace {

namespace fs = std::filesystem;

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Values whose bits show any mix-up of bytes, and their bytes in a file, written
// out by hand (little-endian: the lowest byte of the bit pattern first).
struct sample {
  const char* what;
  std::uint64_t bits;
  unsigned char file[8];
};
const sample samples[] = {
    {"1.0", 0x3FF0000000000000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
    {"-2.0", 0xC000000000000000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0}},
    {"2*pi", 0x401921FB54442D18, {0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x19, 0x40}},
    {"-0.0", 0x8000000000000000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
    {"least subnormal", 0x0000000000000001, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"largest subnormal", 0x000FFFFFFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}},
    {"NaN with payload 1", 0x7FF8000000000001, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x7F}},
    {"NaN with payload", 0xFFF80000DEADBEEF, {0xEF, 0xBE, 0xAD, 0xDE, 0x00, 0x00, 0xF8, 0xFF}},
    {"eight distinct bytes", 0x0123456789ABCDEF, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
};
constexpr std::size_t sample_count = std::size(samples);

// All the samples' file bytes, one after the other.
std::string sample_file() {
  std::string bytes;
  for (const sample& s : samples) bytes.append(reinterpret_cast<const char*>(s.file), 8);
  return bytes;
}

// The little-endian bytes of v, byte k being bits k*8..k*8+7 of its pattern.
std::string le(double v) {
  std::string bytes(8, '\0');
  for (int k = 0; k < 8; ++k) bytes[k] = static_cast<char>(bits(v) >> (8 * k) & 0xFF);
  return bytes;
}

// The message of the failure that f throws, or "no failure".
template <typename F>
std::string failure_of(F f) {
  try {
    f();
  } catch (const io_error& e) {
    return e.what();
  }
  return "no failure";
}

// A fresh directory for the files of one test, removed with them afterwards.
class BinaryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "binary_io_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
    cwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(cwd_);
    fs::remove_all(dir_);
  }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  void write_file(const std::string& p, const std::string& bytes) const {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }

  std::string read_file(const std::string& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Creates a sparse file of size bytes, all zero.
  void write_sparse(const std::string& p, std::uint64_t size) const {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  // Writes value as little-endian binary64 at byte offset of an existing file.
  void put_value(const std::string& p, std::uint64_t offset, double value) const {
    int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, le(value).data(), 8, static_cast<off_t>(offset)), 8);
    ::close(fd);
  }

  fs::path dir_;
  fs::path cwd_;  // restored afterwards: a test may work inside dir_
};

TEST_F(BinaryFiles, FileBytesReadAsTheirValues) {
  const std::string p = path("values.bin");
  write_file(p, sample_file());
  binary_input in = binary_input::open(p);
  double v[sample_count] = {};
  in.read_doubles(2, v);  // the position advances: the next read goes on from there
  in.read_doubles(sample_count - 2, v + 2);
  for (std::size_t k = 0; k < sample_count; ++k) {
    SCOPED_TRACE(samples[k].what);
    EXPECT_EQ(bits(v[k]), samples[k].bits);
  }
  // Nothing was read beyond them.
  EXPECT_EQ(failure_of([&] { in.read_doubles(1, v); }),
            "read " + p + ": unexpected end of file at byte 72 (needed 80)");
  in.close();
}

TEST_F(BinaryFiles, ValuesWriteAsTheirFileBytesFromTheStartOfAnEmptiedFile) {
  const std::string p = path("avg.raw");
  write_file(p, std::string(1000, 'x'));  // an earlier, longer file: no tail may remain
  double v[sample_count];
  for (std::size_t k = 0; k < sample_count; ++k) v[k] = std::bit_cast<double>(samples[k].bits);
  binary_output out = binary_output::create(p, nullptr);
  out.write_doubles(2, v);
  out.write_doubles(sample_count - 2, v + 2);
  out.close();
  EXPECT_EQ(read_file(p), sample_file());
}

// A whole field, written in one piece, lands in the file value by value, each in
// its little-endian bytes, and reads back bit for bit.
TEST_F(BinaryFiles, WholeFieldWritesItsBytesInOrderAndReadsBack) {
  const std::string p = path("field.raw");
  auto zr = std::make_unique<field_3d>();
  std::uint64_t state = 1;
  for (double& v : *zr) {  // every bit pattern class: a simple generator over all 64 bits
    state = state * 6364136223846793005u + 1442695040888963407u;
    v = std::bit_cast<double>(state);
  }
  binary_output out = binary_output::create(p, nullptr);
  out.write_doubles(n3d, zr->data());
  out.close();
  const std::string file = read_file(p);
  ASSERT_EQ(file.size(), 4194304u);
  for (std::size_t k = 0; k < n3d; ++k) {
    if (file.compare(8 * k, 8, le((*zr)[k])) != 0) FAIL() << "value " << k << " written wrong";
  }

  auto back = std::make_unique<field_3d>();
  binary_input in = binary_input::open(p);
  in.read_doubles(n3d, back->data());
  for (std::size_t k = 0; k < n3d; ++k) {
    if (bits((*back)[k]) != bits((*zr)[k])) FAIL() << "value " << k << " differs";
  }
}

// Values that arrive through a pipe in small pieces, with pauses between them, are
// still read whole: a short read is not the end of the file.
TEST_F(BinaryFiles, PipeDeliveringPiecesIsReadWhole) {
  const std::string p = path("fifo");
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  const std::string bytes = sample_file();
  std::thread writer([&] {
    int fd = ::open(p.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (std::size_t done = 0; done < bytes.size(); done += 5) {
      const std::size_t n = std::min<std::size_t>(5, bytes.size() - done);
      if (::write(fd, bytes.data() + done, n) != static_cast<ssize_t>(n)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
  });
  binary_input in = binary_input::open(p);
  double v[sample_count] = {};
  in.read_doubles(sample_count, v);
  writer.join();
  for (std::size_t k = 0; k < sample_count; ++k) EXPECT_EQ(bits(v[k]), samples[k].bits) << k;
}

TEST_F(BinaryFiles, MissingInputFailsAtOpenAndIsNotCreated) {
  const std::string p = path("missing.dat");
  EXPECT_EQ(failure_of([&] { binary_input::open(p); }),
            "open " + p + ": No such file or directory");
  EXPECT_FALSE(fs::exists(p));
}

// An output that is the input by any name is refused, and the input keeps its bytes.
TEST_F(BinaryFiles, OutputThatIsTheInputIsRefused) {
  const std::string p = path("rho.dat");
  write_file(p, sample_file());
  ASSERT_EQ(::symlink(p.c_str(), path("symbolic").c_str()), 0);
  ASSERT_EQ(::link(p.c_str(), path("hard").c_str()), 0);
  binary_input in = binary_input::open(p);
  for (const std::string& name :
       {p, path("symbolic"), path("hard"), dir_.string() + "/./rho.dat"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure_of([&] { binary_output::create(name, &in.identity()); }),
              "open " + name + ": is the input file (" + p + ")");
    EXPECT_EQ(failure_of([&] { text_output::create(name, &in.identity()); }),
              "open " + name + ": is the input file (" + p + ")");
  }
  in.close();
  EXPECT_EQ(read_file(p), sample_file());
}

TEST(BinaryOutput, WriteToFullDeviceFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto zr = std::make_unique<field_3d>();
  EXPECT_EQ(failure_of([&] {
              binary_output out = binary_output::create("/dev/full", nullptr);
              out.write_doubles(n3d, zr->data());
              out.close();
            }),
            "write /dev/full: No space left on device");
}

// Three headed blocks of a field_3d: 8 + 4,194,304 = 4,194,312 bytes each, block b
// starting at (b-1) * 4,194,312. Each header and the first and last value of each
// field carry a marker, so a block read from the wrong place shows.
TEST_F(BinaryFiles, HeadedBlocksFollowEachOther) {
  const std::string p = path("avgs.dat");
  write_sparse(p, 3 * 4194312u);
  const std::uint64_t begins[] = {0, 4194312, 8388624};
  for (int b = 1; b <= 3; ++b) {
    const std::uint64_t begin = begins[b - 1];
    put_value(p, begin, 100.0 * b);               // header
    put_value(p, begin + 8, b + 0.25);            // value (1, 1, 1)
    put_value(p, begin + 8 + 4194296, b + 0.75);  // value (128, 64, 64)
  }

  auto zr = std::make_unique<field_3d>();
  binary_input in = binary_input::open(p);
  std::vector<std::int32_t> seen;
  const block_words words{"block", "block", "test: reading", "blocks"};
  const double last = read_blocks(in, *zr, 3, words, [&](std::int32_t b, double header) {
    SCOPED_TRACE(b);
    seen.push_back(b);
    EXPECT_EQ(header, 100.0 * b);
    EXPECT_EQ((*zr)[0], b + 0.25);
    EXPECT_EQ((*zr)[n3d - 1], b + 0.75);
    EXPECT_EQ((*zr)[n3d / 2], 0.0);
  });
  EXPECT_EQ(last, 300.0);
  EXPECT_EQ(seen, (std::vector<std::int32_t>{1, 2, 3}));
  double more;
  EXPECT_EQ(failure_of([&] { in.read_doubles(1, &more); }),
            "read " + p + ": unexpected end of file at byte 12582936 (needed 12582944)");
}

// The early end of a file of headed blocks says how many whole blocks it holds.
TEST_F(BinaryFiles, ShortFileSaysHowManyBlocksItHolds) {
  const std::string p = path("avgs.dat");
  const struct {
    std::uint64_t size;  // bytes in the file
    std::int32_t last;   // headed field_3d blocks asked for
    const char* message;
  } cases[] = {
      {0, 1, "unexpected end of file at byte 0 (needed 8): avgs.dat holds 0 blocks and block 1"},
      {7, 1, "unexpected end of file at byte 7 (needed 8): avgs.dat holds 0 blocks and block 1"},
      {4194312 - 1, 1,
       "unexpected end of file at byte 4194311 (needed 4194312): avgs.dat holds 0 blocks and "
       "block 1"},
      {4194312 + 3, 2,
       "unexpected end of file at byte 4194315 (needed 4194320): avgs.dat holds 1 block and block "
       "2"},
      {2 * 4194312 + 8, 3,
       "unexpected end of file at byte 8388632 (needed 12582936): avgs.dat holds 2 blocks and "
       "block 3"},
      {3 * 4194312, 8,
       "unexpected end of file at byte 12582936 (needed 12582944): avgs.dat holds 3 blocks and "
       "block 8"},
  };
  auto zr = std::make_unique<field_3d>();
  const block_words words{"block", "block", "test: reading", "blocks"};
  fs::current_path(dir_);  // the note names the file as it was opened
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    write_sparse(p, c.size);
    binary_input in = binary_input::open("avgs.dat");
    // Found from the length alone, it is the failure of the reading in turn.
    EXPECT_EQ(blocks_end_error(in, c.size, 4194312, c.last, words).what(),
              std::string("read avgs.dat: ") + c.message + " was asked for");
    EXPECT_EQ(failure_of([&] { read_blocks(in, *zr, c.last, words); }),
              std::string("read avgs.dat: ") + c.message + " was asked for");
  }
}

// Values read at an offset are the file's there, whatever was read before; a file
// that ends first fails with where it ended and what was wanted.
TEST_F(BinaryFiles, ValuesReadAtTheirPlace) {
  const std::string p = path("values.bin");
  write_file(p, sample_file());
  const binary_input in = binary_input::open(p);
  double v[3] = {};
  in.read_at(5 * 8, 3, v);
  in.read_at(8, 1, v + 1);
  EXPECT_EQ(bits(v[0]), samples[5].bits);
  EXPECT_EQ(bits(v[1]), samples[1].bits);
  EXPECT_EQ(bits(v[2]), samples[7].bits);
  EXPECT_EQ(failure_of([&] { in.read_at(7 * 8, 3, v); }),
            "read " + p + ": unexpected end of file at byte 72 (needed 80)");
}

// A small field of two values makes blocks of 24 bytes: header b, values 10b and
// 10b + 1 for block b.
class SmallBlocks : public BinaryFiles {
 protected:
  void write_blocks(int count) {
    std::string bytes;
    for (int b = 1; b <= count; ++b) bytes += le(b) + le(10.0 * b) + le(10.0 * b + 1);
    write_file(path("vort.dat"), bytes);
  }
  // Returns the header of the next block in, which tells how far it was read.
  static double next_header(binary_input& in) {
    double header = 0;
    in.read_doubles(1, &header);
    return header;
  }
  std::array<double, 2> field_{};
  const block_words words_{"record", "snapshot", "test: searching", "records read"};
};

TEST_F(SmallBlocks, ReadBlocksReadsExactlyTheBlocksAsked) {
  write_blocks(4);
  for (std::int32_t last : {-3, 0, 1, 2, 4}) {
    SCOPED_TRACE(last);
    field_ = {-1, -1};
    binary_input in = binary_input::open(path("vort.dat"));
    std::vector<std::int32_t> seen;
    const double header = read_blocks(in, field_, last, words_, [&](std::int32_t b, double h) {
      seen.push_back(b);
      EXPECT_EQ(h, b);
      EXPECT_EQ(field_, (std::array<double, 2>{10.0 * b, 10.0 * b + 1}));  // block b is in place
    });
    std::vector<std::int32_t> want;
    for (std::int32_t b = 1; b <= last; ++b) want.push_back(b);
    EXPECT_EQ(seen, want);
    if (last < 1) {
      EXPECT_EQ(header, 0.0);  // nothing read: the field is as it was
      EXPECT_EQ(field_, (std::array<double, 2>{-1, -1}));
    } else {
      EXPECT_EQ(header, last);
    }
    if (last < 4) {
      EXPECT_EQ(next_header(in), std::max(last, 0) + 1);
    }
  }
}

// The search stops at the number or after the limit, whichever comes first; the
// match is tested before the limit, so the last record searched is still found.
TEST_F(SmallBlocks, FindBlockStopsAtTheNumberOrAfterTheLimit) {
  write_blocks(4);
  const struct {
    std::int32_t number;
    bool found;
    double next;  // the header of the first record left unread
  } cases[] = {
      {1, true, 2}, {2, true, 3}, {3, true, 4}, {0, false, 4}, {-1, false, 4}, {4, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    binary_input in = binary_input::open(path("vort.dat"));
    const std::optional<double> header = find_block(in, field_, c.number, 3, words_);
    ASSERT_EQ(header.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(*header, c.number);
      EXPECT_EQ(field_, (std::array<double, 2>{10.0 * c.number, 10.0 * c.number + 1}));
    }
    EXPECT_EQ(next_header(in), c.next);
  }
}

TEST_F(SmallBlocks, FindBlockSaysWhatTheShortFileHolds) {
  const struct {
    int records;  // in the file
    std::int32_t number;
    const char* message;
  } cases[] = {
      {2, 3,
       "unexpected end of file at byte 48 (needed 56): vort.dat holds 2 records and snapshot 3 "
       "was asked for"},
      {1, 2,
       "unexpected end of file at byte 24 (needed 32): vort.dat holds 1 record and snapshot 2 "
       "was asked for"},
      {2, 0,
       "unexpected end of file at byte 48 (needed 56): vort.dat holds 2 records; a number outside "
       "1..3 searches all 3 records"},
      {0, 7,
       "unexpected end of file at byte 0 (needed 8): vort.dat holds 0 records; a number outside "
       "1..3 searches all 3 records"},
  };
  fs::current_path(dir_);  // the note names the file as it was opened
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    write_blocks(c.records);
    binary_input in = binary_input::open("vort.dat");
    EXPECT_EQ(failure_of([&] { find_block(in, field_, c.number, 3, words_); }),
              std::string("read vort.dat: ") + c.message);
  }
}

}  // namespace
}  // namespace fieldio
