#pragma once

#include <string_view>

namespace vandrelle::daemon {

// The program's version: printed at start, written into "static/.bundle_version" and answered by
// GET /api/ver.
inline constexpr std::string_view kProgramVersion = "2.37.1";

}  // namespace vandrelle::daemon
