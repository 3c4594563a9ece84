// Where the index's diagnostic lines go. The view maintenance writes debug lines about entries
// it could not find where their keys said; the daemon points the sink at its log, tests capture it.
// Without a sink nothing is formatted at all.
#pragma once

#include <functional>
#include <string_view>

namespace vandrelle::index {

enum class IndexLogLevel : unsigned char { kDebug, kWarning };
using IndexLogSink = std::function<void(IndexLogLevel, std::string_view)>;

// Replaces the process-wide sink (empty: lines are dropped). Set it before the index is shared;
// lines are written by whoever holds the core state's write lock.
void set_index_log_sink(IndexLogSink sink);
bool index_log_enabled();
void index_log(IndexLogLevel level, std::string_view line);

}  // namespace vandrelle::index
