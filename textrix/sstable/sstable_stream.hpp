// An ordered stream over a key range of a sorted-string table: each step yields the next key
// within the bounds with its ordinal and value. Made by `SSTableDictionary::stream_range`.
//
// Bounds are checked incrementally: the stream remembers how much of the upper key the current
// key shares, so each entry costs a comparison of its own suffix at most.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "textrix/common/io_error.hpp"
#include "textrix/sstable/delta_reader.hpp"
#include "textrix/sstable/sstable_types.hpp"

namespace textrix {

// Owned by one caller; not thread-safe. Holds the bytes it reads, so it may outlive the
// dictionary that made it.
class SSTableStream {
 public:
  // An empty stream (its first step returns false).
  SSTableStream() = default;
  // A stream over `blocks`, the bytes of a run of blocks whose first key has ordinal
  // `first_ord`, yielding at most `limit` keys when one is given.
  SSTableStream(DeltaReader reader, std::uint64_t first_ord, KeyBound lower, KeyBound upper,
                std::optional<std::uint64_t> limit);

  // Steps to the next key within the bounds. True: the accessors describe it. False: the
  // stream is finished and stays so. Errors: block read or decoding failures (the stream is
  // then finished too).
  std::expected<bool, IoError> advance();

  std::string_view key() const { return key_; }
  SSTableValue value() const { return reader_->value(); }
  // Ordinal of the current key in its table.
  std::uint64_t ordinal() const { return ord_; }

 private:
  std::expected<bool, IoError> read_entry();
  bool above_lower() const;
  bool upper_accepts(std::size_t shared, bool recompute);

  std::optional<DeltaReader> reader_;  // none for the empty stream
  std::string key_;
  std::uint64_t next_ord_ = 0;  // ordinal of the next entry read
  std::uint64_t ord_ = 0;
  KeyBound lower_, upper_;
  std::optional<std::uint64_t> remaining_;  // keys the limit still allows
  std::size_t matched_ = 0;                 // common prefix length of key_ and the upper key
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace textrix
