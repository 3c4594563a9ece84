// An opened sorted-string table: lookups by key and by ordinal, key-to-ordinal bound
// conversion and range streams. The blocks part stays in its `FileSlice` and is read one block
// range at a time; only the index is loaded when opening.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/file_slice.hpp"
#include "textrix/sstable/delta_reader.hpp"
#include "textrix/sstable/sstable_index.hpp"
#include "textrix/sstable/sstable_stream.hpp"
#include "textrix/sstable/sstable_types.hpp"

namespace textrix {

// Finds `key` in the one block `reader` is about to read, comparing suffixes against the key
// instead of rebuilding keys. Returns ExactMatch (the entry's index in the block; the reader is
// left on that entry) or NextLarger (the number of entries below the key). Errors: those of
// the reader.
std::expected<OrdinalLookup, IoError> sstable_block_search_key(DeltaReader& reader, std::string_view key);

// Immutable after opening; lookups may run from several threads at once (each reads its own
// bytes through the thread-safe file handle).
class SSTableDictionary {
 public:
  // Opens the table in `slice`, whose values are of `kind` (not stored in the file). Errors:
  // UnexpectedEof "failed to fill whole buffer" (fewer than 20 bytes), Other "Unsupported
  // sstable version, expected one of [2, 3], found {}", InvalidData "SSTable corruption" for an
  // index that does not load, and read failures of the index bytes.
  static std::expected<SSTableDictionary, IoError> open(const FileSlice& slice,
                                                        SSTableValueKind kind = SSTableValueKind::kUnit);

  std::uint64_t num_terms() const { return key_count_; }
  SSTableValueKind value_kind() const { return kind_; }
  const SSTableIndex& index() const { return index_; }

  // ExactMatch with the key's ordinal, or NextLarger with the ordinal of the first larger key
  // (the largest u64 when the key is beyond the last block).
  std::expected<OrdinalLookup, IoError> ordinal_or_next(std::string_view key) const;
  // The ordinal bounds that select the same keys as the key bounds.
  std::expected<std::pair<OrdinalBound, OrdinalBound>, IoError> bounds_to_ordinals(
      const KeyBound& lower, const KeyBound& upper) const;
  // The ordinal of `key`, nullopt when absent.
  std::expected<std::optional<std::uint64_t>, IoError> term_ord(std::string_view key) const;
  // The value of `key`, nullopt when absent.
  std::expected<std::optional<SSTableValue>, IoError> get(std::string_view key) const;
  // Writes the key of ordinal `ord` into `out`; false when `ord` is not below `num_terms()`.
  std::expected<bool, IoError> ord_to_term(std::uint64_t ord, std::string& out) const;

  // A stream over the keys between the bounds; with a limit it reads only the blocks that can
  // hold that many keys from the first block and yields at most that many. Errors: read failures.
  std::expected<SSTableStream, IoError> stream_range(KeyBound lower = KeyBound::unbounded(),
                                                     KeyBound upper = KeyBound::unbounded(),
                                                     std::optional<std::uint64_t> limit = std::nullopt) const;

 private:
  SSTableDictionary(FileSlice blocks, SSTableIndex index, std::uint64_t key_count, SSTableValueKind kind)
      : blocks_(std::move(blocks)), index_(std::move(index)), key_count_(key_count), kind_(kind) {}
  std::expected<DeltaReader, IoError> reader_for(std::uint64_t start, std::uint64_t end) const;

  FileSlice blocks_;
  SSTableIndex index_;
  std::uint64_t key_count_;
  SSTableValueKind kind_;
};

}  // namespace textrix
