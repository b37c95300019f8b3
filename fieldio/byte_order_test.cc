#include "fieldio/byte_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fieldio {
namespace {

// The host's byte order and the other one: every test runs both code paths, the
// one this host ships and the one the other kind of host ships.
constexpr std::endian native = std::endian::native;
constexpr std::endian other =
    native == std::endian::little ? std::endian::big : std::endian::little;

// Values whose bits show any mix-up of bytes, and their bytes in a file, written
// out by hand.
struct sample {
  const char* what;
  std::uint64_t bits;
  unsigned char file[8];  // little-endian
};
const sample samples[] = {
    {"-1.0", 0xbff0000000000000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0xbf}},
    {"-0.0", 0x8000000000000000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
    {"NaN with payload", 0xfff80000deadbeef, {0xef, 0xbe, 0xad, 0xde, 0x00, 0x00, 0xf8, 0xff}},
    {"least subnormal", 0x0000000000000001, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"largest subnormal", 0x000fffffffffffff, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x00}},
    {"eight distinct bytes", 0x0123456789abcdef, {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}},
};

std::string file_bytes(const sample& s) { return std::string(s.file, s.file + 8); }
std::string reversed(std::string bytes) {
  std::reverse(bytes.begin(), bytes.end());
  return bytes;
}
std::string bytes_of(const double& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

TEST(ByteOrder, FileBytesReadAsTheirValues) {
  for (const sample& s : samples) {
    SCOPED_TRACE(s.what);
    double v;
    std::memcpy(&v, s.file, 8);
    little_endian_to_host(&v, 1);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v), s.bits);

    // The code of the other kind of host: a little-endian one keeps the bytes, a
    // big-endian one reverses them.
    std::memcpy(&v, s.file, 8);
    little_endian_to_host<other>(&v, 1);
    EXPECT_EQ(bytes_of(v), other == std::endian::little ? file_bytes(s) : reversed(file_bytes(s)));
  }
}

TEST(ByteOrder, ValuesWriteAsTheirFileBytes) {
  for (const sample& s : samples) {
    SCOPED_TRACE(s.what);
    const double v = std::bit_cast<double>(s.bits);
    std::string written;
    auto collect = [&](const char* bytes, std::size_t n) { written.append(bytes, n); };
    write_little_endian(&v, 1, collect);
    EXPECT_EQ(written, file_bytes(s));
    // The other kind of host sees the value's bytes in the other order, so its code
    // run here must write them reversed.
    written.clear();
    write_little_endian<other>(&v, 1, collect);
    EXPECT_EQ(written, reversed(file_bytes(s)));
  }
}

// A little-endian host writes the field in one call straight from its memory; a
// big-endian one in 64 KiB chunks, the last one short, each value reversed.
TEST(ByteOrder, WritesAWholeFieldStraightOrInChunks) {
  std::vector<double> field(2 * 8192 + 5);
  for (std::size_t k = 0; k < field.size(); ++k) {
    field[k] = std::bit_cast<double>(0x0102030405060700 + k);
  }
  std::vector<std::pair<const char*, std::size_t>> calls;
  std::string written;
  auto collect = [&](const char* bytes, std::size_t n) {
    calls.emplace_back(bytes, n);
    written.append(bytes, n);
  };

  write_little_endian<std::endian::little>(field.data(), field.size(), collect);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, reinterpret_cast<const char*>(field.data()));
  EXPECT_EQ(calls[0].second, field.size() * 8);

  calls.clear();
  written.clear();
  write_little_endian<std::endian::big>(field.data(), field.size(), collect);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].second, 65536u);
  EXPECT_EQ(calls[1].second, 65536u);
  EXPECT_EQ(calls[2].second, 40u);
  ASSERT_EQ(written.size(), field.size() * 8);
  for (std::size_t k = 0; k < field.size(); ++k) {
    if (written.substr(8 * k, 8) != reversed(bytes_of(field[k]))) {
      ADD_FAILURE() << "value " << k << " written wrong";
      break;
    }
  }
}

}  // namespace
}  // namespace fieldio
