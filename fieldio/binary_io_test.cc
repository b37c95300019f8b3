#include "fieldio/binary_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "fieldio/fatal.h"
#include "fieldio/grid.h"

namespace fieldio {
namespace {

namespace fs = std::filesystem;

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Six values as little-endian binary64, byte by byte.
const unsigned char six_values[] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // 1.0    = 0x3FF0000000000000
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0,  // -2.0   = 0xC000000000000000
    0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x19, 0x40,  // 2*pi   = 0x401921FB54442D18
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,  // -0.0   = 0x8000000000000000
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 2^-1074, the smallest subnormal
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x7F,  // a NaN with payload 1
};

// A fresh directory for the files of one test, removed with them afterwards.
class BinaryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "binary_io_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  void write_file(const std::string& p, const void* data, std::size_t n) const {
    std::ofstream out(p, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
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
    unsigned char le[8];
    for (int k = 0; k < 8; ++k) le[k] = static_cast<unsigned char>(bits(value) >> (8 * k));
    ASSERT_EQ(::pwrite(fd, le, 8, static_cast<off_t>(offset)), 8);
    ::close(fd);
  }

  fs::path dir_;
};

TEST_F(BinaryFiles, ReadsLittleEndianValuesInOrder) {
  const std::string p = path("values.bin");
  write_file(p, six_values, sizeof six_values);
  binary_input in = binary_input::open(p);
  double v[6] = {};
  read_doubles(in, 2, v);  // the position advances: the next read goes on from there
  read_doubles(in, 4, v + 2);
  EXPECT_EQ(in.position(), 48u);
  EXPECT_EQ(bits(v[0]), 0x3FF0000000000000u);
  EXPECT_EQ(bits(v[1]), 0xC000000000000000u);
  EXPECT_EQ(bits(v[2]), 0x401921FB54442D18u);
  EXPECT_EQ(bits(v[3]), 0x8000000000000000u);
  EXPECT_EQ(bits(v[4]), 0x0000000000000001u);
  EXPECT_EQ(bits(v[5]), 0x7FF8000000000001u);
  in.close();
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
  for (int b = 1; b <= 3; ++b) {
    SCOPED_TRACE(b);
    double header = 0;
    read_doubles(in, 1, &header);
    read_doubles(in, n3d, zr->data());
    EXPECT_EQ(header, 100.0 * b);
    EXPECT_EQ((*zr)[0], b + 0.25);
    EXPECT_EQ((*zr)[n3d - 1], b + 0.75);
    EXPECT_EQ((*zr)[n3d / 2], 0.0);
  }
  EXPECT_EQ(in.position(), 12582936u);
}

TEST_F(BinaryFiles, ShortFileIsAnEndOfFileFailure) {
  const std::string p = path("short.dat");
  const struct {
    std::uint64_t size;  // bytes in the file
    std::size_t blocks;  // headed field_3d blocks read from it
  } cases[] = {
      {0, 1},
      {7, 1},                // not even a header
      {4194312 - 1, 1},      // one byte short of the first block
      {2 * 4194312 + 8, 3},  // the third block has only its header
      {3 * 4194312 - 1, 3},  // its last value is one byte short
  };
  auto zr = std::make_unique<field_3d>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    write_sparse(p, c.size);
    binary_input in = binary_input::open(p);
    try {
      for (std::size_t b = 1; b <= c.blocks; ++b) {
        double header;
        read_doubles(in, 1, &header);
        read_doubles(in, n3d, zr->data());
      }
      ADD_FAILURE() << "read " << c.blocks << " blocks";
    } catch (const io_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("end of file"), std::string::npos) << message;
      EXPECT_NE(message.find(p), std::string::npos) << message;
    }
  }
}

TEST_F(BinaryFiles, MissingInputFailsAtOpenAndIsNotCreated) {
  const std::string p = path("missing.dat");
  try {
    binary_input::open(p);
    ADD_FAILURE() << "opened a missing file";
  } catch (const io_error& e) {
    EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(BinaryFiles, WritesExactBytesFromTheStartOfAnEmptiedFile) {
  const std::string p = path("avg.raw");
  const std::string longer(1000, 'x');  // an earlier, longer file: no tail may remain
  write_file(p, longer.data(), longer.size());
  const double values[] = {1.0,  -2.0,      global_params::twopi,
                           -0.0, 0x1p-1074, std::bit_cast<double>(0x7FF8000000000001u)};
  binary_output out = binary_output::create(p);
  write_doubles(out, 2, values);
  write_doubles(out, 4, values + 2);
  out.close();
  EXPECT_EQ(read_file(p), std::string(reinterpret_cast<const char*>(six_values), 48));
}

TEST_F(BinaryFiles, WholeFieldRoundTrip) {
  const std::string p = path("field.raw");
  auto zr = std::make_unique<field_3d>();
  std::uint64_t state = 1;
  for (double& v : *zr) {  // every bit pattern class: a simple generator over all 64 bits
    state = state * 6364136223846793005u + 1442695040888963407u;
    v = std::bit_cast<double>(state);
  }
  binary_output out = binary_output::create(p);
  write_doubles(out, n3d, zr->data());
  out.close();
  EXPECT_EQ(fs::file_size(p), 4194304u);

  auto back = std::make_unique<field_3d>();
  binary_input in = binary_input::open(p);
  read_doubles(in, n3d, back->data());
  for (std::size_t k = 0; k < n3d; ++k) {
    if (bits((*back)[k]) != bits((*zr)[k])) FAIL() << "value " << k << " differs";
  }
}

// Values that arrive through a pipe in small pieces, with pauses between them, are
// still read whole: a short read is not the end of the file.
TEST_F(BinaryFiles, PipeDeliveringPiecesIsReadWhole) {
  const std::string p = path("fifo");
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  std::thread writer([&] {
    int fd = ::open(p.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (std::size_t done = 0; done < sizeof six_values; done += 5) {
      const std::size_t n = std::min<std::size_t>(5, sizeof six_values - done);
      if (::write(fd, six_values + done, n) != static_cast<ssize_t>(n)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
  });
  binary_input in = binary_input::open(p);
  double v[6] = {};
  read_doubles(in, 6, v);
  writer.join();
  EXPECT_EQ(bits(v[2]), 0x401921FB54442D18u);
  EXPECT_EQ(bits(v[5]), 0x7FF8000000000001u);
}

TEST(BinaryOutput, WriteToFullDeviceFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto zr = std::make_unique<field_3d>();
  try {
    binary_output out = binary_output::create("/dev/full");
    write_doubles(out, n3d, zr->data());
    out.close();
    FAIL() << "writing to /dev/full succeeded";
  } catch (const io_error& e) {
    EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace fieldio
