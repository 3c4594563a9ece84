// Why content indexing could not start: its index folder, the full-text engine, the index's
// fields or the worker pool. The message is the text start-up prints when it stops (or the
// worker pool's line); it names the engine's or the file system's cause, as that text always has.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vandrelle::com::content {

enum class ContentFailure : std::uint8_t {
  index_folder,  // the index folder could not be made, or an unusable one moved aside
  engine,        // the full-text engine refused to create, open or read the index
  schema,        // the index lacks a field every content document carries
  worker_pool,   // the indexing worker pool could not be made
};

struct ContentError {
  ContentFailure cause = ContentFailure::engine;
  std::string message;
  bool operator==(const ContentError&) const = default;
};

inline std::unexpected<ContentError> content_failure(ContentFailure cause, std::string message) {
  return std::unexpected(ContentError{cause, std::move(message)});
}

}  // namespace vandrelle::com::content
