// Walks several table streams in key order, visiting each distinct key of their union once,
// together with every stream positioned on it (the merge of segment dictionaries).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "textrix/common/io_error.hpp"
#include "textrix/sstable/sstable_stream.hpp"

namespace textrix {

// Owned by one caller; not thread-safe.
class SSTableTermMerger {
 public:
  // Takes (stream, segment ordinal) pairs; the streams must not have been stepped yet.
  explicit SSTableTermMerger(std::vector<std::pair<SSTableStream, std::uint32_t>> sources);

  // Moves to the next distinct key of the union. True: `key()` and `current()` describe it.
  // False: every stream is finished. Errors: a stream's error (the merger is then finished).
  std::expected<bool, IoError> advance();

  // The current key; valid until the next call to `advance`.
  std::string_view key() const;
  // Indexes (into the sources given at construction) of the streams positioned on the current
  // key, in increasing segment ordinal.
  const std::vector<std::size_t>& current() const { return current_; }
  const SSTableStream& stream(std::size_t i) const { return sources_[i].first; }
  std::uint32_t segment_ord(std::size_t i) const { return sources_[i].second; }

 private:
  bool heap_less(std::size_t a, std::size_t b) const;  // heap order: larger first for std heaps

  std::vector<std::pair<SSTableStream, std::uint32_t>> sources_;
  std::vector<std::size_t> heap_;
  std::vector<std::size_t> current_;
};

}  // namespace textrix
