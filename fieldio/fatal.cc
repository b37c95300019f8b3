/*
 * Turns errno values into io_error exceptions and, around a program's body, exceptions into an
 * exit status.
 */
#include "fieldio/fatal.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "fieldio/text_file.h"

namespace fieldio {

void throw_system_error(const std::string& operation, const std::string& file, int err) {
  throw io_error(operation, file, std::strerror(err));
}

int run_program(const char* program, void (*body)()) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    body();
    // Closed inside the try, so an io_error thrown here still gives status 1 instead of 0.
    standard_output().close();
    return 0;
  } catch (const io_error& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
  } catch (const std::bad_alloc&) {
    // Must stay ahead of the std::exception handler, its base class, which would otherwise report
    // exhausted memory as an internal error.
    std::fprintf(stderr, "%s: allocate memory: out of memory\n", program);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: internal error: %s\n", program, e.what());
  }
  return 1;
}

}  // namespace fieldio
