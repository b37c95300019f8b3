// Failure reporting. Library code throws io_error; only the program's top level
// prints it, as "program: operation file: reason", and exits with status 1.
#pragma once

#include <stdexcept>
#include <string>

namespace fieldio {

// A fatal failure of one operation on one file (or on a standard stream).
class io_error : public std::runtime_error {
 public:
  io_error(const std::string& operation, const std::string& file, const std::string& reason)
      : std::runtime_error(operation + " " + file + ": " + reason) {}
  // The failure with its whole message, for a caller that adds a note to the message
  // of another: io_error(failure.what() + note).
  explicit io_error(const std::string& message) : std::runtime_error(message) {}
};

// Throws io_error with the system's text for errno value err as the reason.
[[noreturn]] void throw_system_error(const std::string& operation, const std::string& file,
                                     int err);

}  // namespace fieldio
