// Broken internal invariants (a programming error, never bad input) stop the process with a fixed
// message, because continuing would corrupt an index. Bad bytes from a file are never a reason to
// call this: they are reported as error values.
#pragma once

#include <string_view>

namespace textrix {

// Writes `message` to standard error and aborts.
[[noreturn]] void panic(std::string_view message);

}  // namespace textrix
