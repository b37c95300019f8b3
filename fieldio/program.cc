#include "fieldio/program.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "fieldio/fatal.h"
#include "fieldio/printable.h"
#include "fieldio/text_file.h"

namespace fieldio {
namespace {

// A standard stream closed at start would lend its descriptor to the first file
// the program opens, and text meant for the stream, a failure message say, would
// land in that file. Each closed one is held by /dev/null opened read-only, so that
// reading it still finds no answer and writing to it still fails.
void hold_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDONLY) != fd) throw_system_error("open", "/dev/null", errno);
  }
}

// Runs body and writes out standard output, turning any failure into one line on
// standard error; returns the exit status.
template <typename Body>
int run_checked(const char* program, const Body& body) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    hold_closed_standard_streams();
    body();
    standard_output().close();
    return 0;
  } catch (const io_error& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: allocate memory: out of memory\n", program);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: internal error: %s\n", program, e.what());
  }
  return 1;
}

// Writes text to standard output through the checked writer, so that a failed
// write of the help text is reported like any other; returns the exit status.
int print(const char* program, std::string_view text) {
  return run_checked(program, [text] { standard_output().write(text); });
}

}  // namespace

int run_program(int argc, char** argv, const char* program, std::string_view help, void (*body)()) {
  if (argc <= 1) return run_program(program, body);
  // Two or more arguments are too many, whatever they are; one is known or unknown.
  if (argc > 2) {
    std::fprintf(stderr, "%s: too many arguments; usage: %s [--help | -h | --version]\n", program,
                 program);
    return 2;
  }
  const std::string_view arg = argv[1];
  if (arg == "--help" || arg == "-h") return print(program, help);
  if (arg == "--version")
    return print(program, std::string(program) + " (fieldtools) " FIELDTOOLS_VERSION "\n");
  std::fprintf(stderr, "%s: unknown argument \"%s\"; usage: %s [--help | -h | --version]\n",
               program, printable(arg).c_str(), program);
  return 2;
}

int run_program(const char* program, void (*body)()) { return run_checked(program, body); }

}  // namespace fieldio
