/*
 * Turns errno values into thrown io_error exceptions.
 */
#include "fieldio/io_error.h"

#include <cstring>

namespace fieldio {

// The exception copies strerror's text, which later calls may overwrite.
void throw_system_error(const std::string& operation, const std::string& file, int err) {
  throw io_error(operation, file, std::strerror(err));
}

}  // namespace fieldio
