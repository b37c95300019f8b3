// Text from outside the program made safe to show in a one-line message.
#pragma once

#include <string>
#include <string_view>

namespace fieldio {

// Returns text cut to its first 40 bytes (then "..." follows) with every control
// byte below 0x20 shown as '?', so that a message stays one line on a terminal.
std::string printable(std::string_view text);

}  // namespace fieldio
