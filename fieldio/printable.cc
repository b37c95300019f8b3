/*
 * Copies a bounded prefix of the text, masking control bytes.
 */
#include "fieldio/printable.h"

namespace fieldio {

std::string printable(std::string_view text) {
  std::string out;
  // Without the cast, bytes from 0x80 up would become '?' where char is signed.
  for (char c : text.substr(0, 40)) out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
  if (text.size() > 40) out += "...";
  return out;
}

}  // namespace fieldio
