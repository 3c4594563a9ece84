#include "core/ntfs_cache/index_log.hpp"

#include "base/log.hpp"

namespace vandrelle::ntfs_cache {

bool index_log_enabled() { return base::log_enabled(base::LogLevel::debug); }

void index_log(IndexLogLevel level, std::string_view line) {
  base::log(level == IndexLogLevel::kDebug ? base::LogLevel::debug : base::LogLevel::warning, "index", line);
}

}  // namespace vandrelle::ntfs_cache
