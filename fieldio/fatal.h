// Failure reporting. Library code throws io_error; only the program's top level
// prints it, as "program: operation file: reason", and exits with status 1.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace fieldio {

// A fatal failure of one operation on one file (or on a standard stream).
class io_error : public std::runtime_error {
 public:
  io_error(const std::string& operation, const std::string& file, const std::string& reason)
      : std::runtime_error(operation + " " + file + ": " + reason) {}
};

// Throws io_error with the system's text for errno value err as the reason.
[[noreturn]] void throw_system_error(const std::string& operation, const std::string& file,
                                     int err);

// Runs a program's main routine: ignores SIGPIPE so that a closed pipe shows as a
// failed write, flushes standard output at the end, and turns any failure into one
// line on standard error and exit status 1. Returns the process exit status.
int run_program(const char* program, void (*body)());

// Handles the command line, then runs body as above when there are no arguments.
// "--help" or "-h" prints help to standard output, "--version" prints the suite's
// version; both return 0 without reading standard input or opening any file. Any
// other argument is a usage error: one line on standard error and status 2.
int run_program(int argc, char** argv, const char* program, std::string_view help, void (*body)());

}  // namespace fieldio
