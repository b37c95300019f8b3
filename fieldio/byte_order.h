// The byte order of binary field files: IEEE-754 binary64 values, little-endian.
//
// Fields are read straight into their array and written straight from it, so on
// a little-endian host there is nothing to convert and these functions compile to
// nothing beyond the write itself. On a big-endian host each value's eight bytes
// are reversed. The host's order is a template parameter defaulting to the real
// one, so that the unit tests run the big-endian code on every host too.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fieldio {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

// Reverses the eight bytes of each of count values in place. (std::byteswap is
// C++23; the compiler's builtin is the same single instruction.)
inline void reverse_bytes(double* values, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const auto bits = std::bit_cast<std::uint64_t>(values[k]);
    values[k] = std::bit_cast<double>(__builtin_bswap64(bits));
  }
}

// Turns count values just read as little-endian bytes into the host's doubles, in
// place.
template <std::endian host = std::endian::native>
void little_endian_to_host(double* values, std::size_t count) {
  if constexpr (host != std::endian::little) reverse_bytes(values, count);
}

// Hands the little-endian bytes of count values to write(const char* bytes,
// std::size_t n), in order: on a little-endian host in one call straight from
// source, with no copy; otherwise in chunks of 64 KiB, each a reversed copy.
template <std::endian host = std::endian::native, typename Write>
void write_little_endian(const double* source, std::size_t count, Write&& write) {
  if constexpr (host == std::endian::little) {
    write(reinterpret_cast<const char*>(source), count * sizeof(double));
  } else {
    constexpr std::size_t chunk_values = 8192;
    double chunk[chunk_values];
    for (std::size_t k = 0; k < count; k += chunk_values) {
      const std::size_t n = std::min(chunk_values, count - k);
      std::memcpy(chunk, source + k, n * sizeof(double));
      reverse_bytes(chunk, n);
      write(reinterpret_cast<const char*>(chunk), n * sizeof(double));
    }
  }
}

}  // namespace fieldio
