#include "core/ntfs_cache/index_log.hpp"

#include <utility>

namespace vandrelle::index {
namespace {
IndexLogSink& sink() {
  static IndexLogSink s;
  return s;
}
}  // namespace

void set_index_log_sink(IndexLogSink s) { sink() = std::move(s); }
bool index_log_enabled() { return static_cast<bool>(sink()); }
void index_log(IndexLogLevel level, std::string_view line) {
  if (sink()) sink()(level, line);
}

}  // namespace vandrelle::index
