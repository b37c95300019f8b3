// avgs.dat, the averaged fields of a run: its name, its seven averages in file
// order, the layout of its blocks and what a run says of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fieldio/binary_io.h"
#include "fieldio/grid.h"

namespace fieldio {

// The name of the averages in a run directory.
inline constexpr std::string_view averages_name = "avgs.dat";

// The averages in the order of their blocks: average k (from 1) is block k.
inline constexpr std::array<std::string_view, 7> average_names = {"rho",  "U",    "V",   "W",
                                                                  "Vrms", "Wrms", "Urms"};
inline constexpr std::size_t average_count = average_names.size();

// The bytes of a block: one header double, then a 3D field.
inline constexpr std::uint64_t block_bytes = sizeof(double) + field_3d_bytes;
// The bytes of the seven blocks.
inline constexpr std::uint64_t averages_bytes = average_count * block_bytes;

// Returns the byte at which the field of average number (from 1) begins.
constexpr std::uint64_t average_offset(std::size_t number) {
  return (number - 1) * block_bytes + sizeof(double);
}

// Returns the names of the averages as a run lists them: "rho, U, ..., Urms".
std::string average_list();

// Returns what a run says of avgs.dat, with doing what the progress counter's label
// says of it ("meanslicer: reading" gives "meanslicer: reading avgs.dat").
block_words averages_words(std::string_view doing);

// Returns what a file of size bytes, shorter than the seven blocks, holds: "avgs.dat
// holds 6 blocks, and the seven averages need 7".
std::string averages_too_few(std::uint64_t size);

// Returns what a file of size bytes, longer than the seven blocks, holds: "avgs.dat
// has N bytes, more than its 7 blocks (29360184 bytes)".
std::string averages_too_long(std::uint64_t size);

}  // namespace fieldio
