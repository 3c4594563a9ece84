// The term dictionaries of Bytes and Str columns in a merge: which merged ordinal each source
// term gets. The source dictionaries are streamed side by side, one current term per source, so
// the union of the dictionaries is never held; what is kept is one u64 per source term (the
// remap) and, for sources with deletes, one bit per source term (whether a live row uses it).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "textrix/columnar/reader/column.hpp"
#include "textrix/common/bit_set.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/read_only_bit_set.hpp"

namespace textrix::columnar {

// Per source, entry t is the merged ordinal of that source's term t. Entries of terms left out of
// the merged dictionary stay 0 and are never read.
struct OrdinalRemap {
  std::vector<std::vector<std::uint64_t>> per_source;
  void add_source(std::uint64_t num_terms) { per_source.emplace_back(num_terms, 0); }
};

// The term ordinals that the alive rows of `column` use.
BitSet alive_terms_bitset(const BytesColumn& column, const AliveBitSet& alive);

// Walks the union of the dictionaries in byte order. `keep(sources_on_term)` decides whether a
// term enters the merged dictionary (given the (source, source ordinal) pairs standing on it);
// each kept term gets the next merged ordinal and is handed to `emit`. `columns` holds one entry
// per source, null for a source without the column. Errors: the dictionaries' read errors, and
// `emit`'s.
using TermKeep = std::function<bool(std::span<const std::pair<std::uint32_t, std::uint64_t>>)>;
using TermEmit = std::function<std::expected<void, IoError>(std::string_view)>;
std::expected<OrdinalRemap, IoError> merge_term_dictionaries(std::span<const BytesColumn* const> columns,
                                                             const TermKeep& keep, const TermEmit& emit);

// Every term of every source: the merged ordinal of a term is its rank among the distinct terms
// of all dictionaries, so merged ordinals compare as the terms' bytes do (what a merge sorted by a
// text field compares documents of different segments with).
std::expected<OrdinalRemap, IoError> build_ordinal_remap(std::span<const BytesColumn* const> columns);

}  // namespace textrix::columnar
