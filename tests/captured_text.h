// For unit tests: a text_output on a fresh temporary file, and what was written
// to it, read back whole after closing.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "fieldio/text_file.h"

namespace fieldio {

class captured_text {
 public:
  captured_text() {
    path_ = (std::filesystem::temp_directory_path() / "fieldio_test.XXXXXX").string();
    const int fd = ::mkstemp(path_.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    out_.emplace(file_descriptor(fd, path_));
  }
  ~captured_text() {
    out_.reset();
    std::filesystem::remove(path_);
  }
  captured_text(const captured_text&) = delete;
  captured_text& operator=(const captured_text&) = delete;

  // The writer; valid until contents() closes it.
  text_output& out() { return *out_; }

  // Closes the writer (so a failed write shows as io_error) and returns the file.
  std::string contents() {
    out_->close();
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
  std::optional<text_output> out_;
};

}  // namespace fieldio
