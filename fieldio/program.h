// The driver of every program's main routine: the command line, help and version,
// and the one place where a failure becomes a message and an exit status.
#pragma once

#include <string_view>

namespace fieldio {

// Runs a program's main routine: ignores SIGPIPE so that a closed pipe shows as a
// failed write, flushes standard output at the end, and turns any failure into one
// line on standard error and exit status 1. A failed run, and one ended by SIGINT,
// SIGTERM, SIGHUP or SIGQUIT, leaves every output it had not finished empty (see
// empty_unfinished_outputs) and no progress counter; a signal then ends the process
// as it would have without the program's handler. Returns the process exit status.
int run_program(const char* program, void (*body)());

// Handles the command line, then runs body as above when there are no arguments.
// "--help" or "-h" prints help to standard output, "--version" prints the suite's
// version; both return 0 without reading standard input or opening any file. Any
// other argument, and any two or more, are a usage error: one line on standard
// error ("unknown argument" or "too many arguments", then the usage) and status 2.
int run_program(int argc, char** argv, const char* program, std::string_view help, void (*body)());

}  // namespace fieldio
