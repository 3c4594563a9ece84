// Small value types shared by the sorted-string table writer, index, reader and streams.
#pragma once

#include <cstdint>
#include <string>

#include "textrix/fst/key_bound.hpp"

namespace textrix {

// Table format version written; version 2 is still read.
inline constexpr std::uint32_t kSSTableVersion = 3;
// Bytes of the footer: u64 index_start, u64 key_count, u32 version.
inline constexpr std::uint64_t kSSTableFooterBytes = 20;
// A block is closed once its keys section exceeds this many bytes.
inline constexpr std::size_t kSSTableBlockSizeLimit = 4000;

// What the values of a table are; one kind per table, chosen by its owner (not stored).
enum class SSTableValueKind {
  kUnit,       // no value (term dictionaries of text and bytes columns)
  kByteRange,  // [start, end) ranges that touch (column key table of a columnar file)
  kBlockMeta,  // block locations (the nested index of version 2 tables; read only)
};

// A framed block inside the blocks part: [start, end) includes the length field and flag byte;
// `first_ord` is the ordinal of the block's first key.
struct BlockLocation {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t first_ord = 0;
  friend bool operator==(const BlockLocation&, const BlockLocation&) = default;
};

// The value of one entry. Unit tables leave it zero; byte-range tables use start and end; the
// version 2 nested index uses all three.
struct SSTableValue {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t first_ord = 0;
  friend bool operator==(const SSTableValue&, const SSTableValue&) = default;
};

// Key bounds of streams and ordinal conversions.
using KeyBound = fst::KeyBound;

// Result of locating a key: its ordinal when present, else the ordinal of the first larger key.
struct OrdinalLookup {
  bool exact = false;
  std::uint64_t ord = 0;
  friend bool operator==(const OrdinalLookup&, const OrdinalLookup&) = default;
};

// A bound on ordinals, the counterpart of a key bound.
struct OrdinalBound {
  KeyBound::Kind kind = KeyBound::Kind::kUnbounded;
  std::uint64_t ord = 0;
  friend bool operator==(const OrdinalBound&, const OrdinalBound&) = default;
};

}  // namespace textrix
