// Thin checked wrappers over the system's file descriptors, shared by the text and
// binary writers.
#pragma once

#include <cstddef>
#include <string>

namespace fieldio {

// Creates or empties the file at path for writing and returns its descriptor;
// throws io_error on failure.
int open_for_writing(const std::string& path);

// Returns fd, or a copy of it above 2 (closing fd) when fd took the number of a
// standard stream the program was started without, so that nothing meant for that
// stream, a failure message above all, can land in the file. Throws io_error
// naming path if no copy can be made.
int off_standard_streams(int fd, const std::string& path);

// Writes all n bytes, retrying short and interrupted writes; returns 0 on success
// or the errno of the failure.
int write_all(int fd, const char* data, std::size_t n);

// Closes fd; throws io_error naming path if the system reports a failure.
void close_checked(int fd, const std::string& path);

}  // namespace fieldio
