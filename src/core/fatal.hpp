// A broken invariant ends the process: the message (with ": cause" when there is one) goes to
// standard error and the exit status is 101.
#pragma once

#include <string_view>

namespace kestrova {

[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatal(std::string_view message, std::string_view cause);

}  // namespace kestrova
