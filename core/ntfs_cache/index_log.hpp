// The index's diagnostic lines. The view maintenance writes debug lines about entries it could not
// find where their keys said, and a warning when it had to fall back to a linear pass. They go to
// the process-wide log hook of the base layer under the target "index"; debug lines are formatted
// only while the hook asks for them.
#pragma once

#include <string_view>

namespace vandrelle::ntfs_cache {

enum class IndexLogLevel : unsigned char { kDebug, kWarning };

// True when debug lines reach the hook (test it before formatting one).
bool index_log_enabled();
void index_log(IndexLogLevel level, std::string_view line);

}  // namespace vandrelle::ntfs_cache
