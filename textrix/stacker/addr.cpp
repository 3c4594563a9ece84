/*
 * Formats an address as its raw number; null gives "Addr(4294967295)".
 */
#include "textrix/stacker/addr.hpp"

#include <fmt/format.h>

namespace textrix {

std::string addr_debug(Addr addr) { return fmt::format("Addr({})", addr.value); }

}  // namespace textrix
