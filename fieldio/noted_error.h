// A failure reported with a note added to its message, for a caller that can say
// more about it than the code that found it (which file was meant, how much of the
// input there was).
#pragma once

#include <string>
#include <string_view>

#include "fieldio/fatal.h"

namespace fieldio {

class noted_error : public io_error {
 public:
  // The message of failure followed directly by note.
  noted_error(const io_error& failure, std::string_view note)
      : io_error(failure), message_(std::string(failure.what()).append(note)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace fieldio
