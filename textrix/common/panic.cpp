/*
 * Prints the message with an explicit length, flushes standard error, then aborts.
 */
#include "textrix/common/panic.hpp"

#include <cstdio>
#include <cstdlib>

namespace textrix {

void panic(std::string_view message) {
  std::fprintf(stderr, "textrix: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace textrix
