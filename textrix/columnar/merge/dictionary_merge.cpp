/*
 * Merges the sorted dictionaries of several sources into one sequence of terms and records, per
 * source, which new ordinal each old one became. `alive_terms_bitset` finds the terms still in
 * use, for a caller's `keep` test; `merge_term_dictionaries` walks all dictionaries together and
 * hands each kept term to `emit`.
 */
#include "textrix/columnar/merge/dictionary_merge.hpp"

#include <utility>

#include "textrix/ownedbytes/set_bit_positions.hpp"
#include "textrix/sstable/sstable_term_merger.hpp"

namespace textrix::columnar {

BitSet alive_terms_bitset(const BytesColumn& column, const AliveBitSet& alive) {
  BitSet used = BitSet::empty_up_to(static_cast<std::uint32_t>(column.num_terms()));
  const Column<std::uint64_t>& ords = column.ords();
  SetBitPositions rows(alive);
  while (auto row = rows.next()) {
    const RowRange range = ords.index.row_range(*row);
    for (std::uint32_t r = range.start; r < range.end; ++r) {
      const std::uint64_t ord = ords.values->get_val(r);
      // An ordinal outside the dictionary has no bit in the set and is passed over.
      if (ord < column.num_terms()) used.insert(static_cast<std::uint32_t>(ord));
    }
  }
  return used;
}

std::expected<OrdinalRemap, IoError> merge_term_dictionaries(std::span<const BytesColumn* const> columns,
                                                             const TermKeep& keep, const TermEmit& emit) {
  OrdinalRemap remap;
  std::vector<std::pair<SSTableStream, std::uint32_t>> streams;
  for (std::size_t s = 0; s < columns.size(); ++s) {
    if (columns[s] == nullptr) {
      // An empty remap keeps `per_source` indexed by source number. `streams` has no such gaps,
      // which is why each stream carries its source number.
      remap.add_source(0);
      continue;
    }
    remap.add_source(columns[s]->num_terms());
    auto stream = columns[s]->dictionary().terms.stream_range();
    if (!stream) return std::unexpected(stream.error());
    streams.emplace_back(std::move(*stream), static_cast<std::uint32_t>(s));
  }
  SSTableTermMerger merger(std::move(streams));
  std::vector<std::pair<std::uint32_t, std::uint64_t>> on_term;
  std::uint64_t next_ord = 0;
  for (;;) {
    auto more = merger.advance();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    on_term.clear();
    for (std::size_t i : merger.current())
      on_term.emplace_back(merger.segment_ord(i), merger.stream(i).ordinal());
    // A skipped term takes no ordinal, so the new ones stay dense. Dictionaries [a, c] and [b, c]
    // give the remaps [0, 2] and [1, 2]; if `a` is dropped, b becomes 0 and c becomes 1.
    if (!keep(on_term)) continue;
    if (auto r = emit(merger.key()); !r) return std::unexpected(r.error());
    for (const auto& [source, ord] : on_term) {
      auto& list = remap.per_source[source];
      if (ord < list.size()) list[ord] = next_ord;
    }
    ++next_ord;
  }
  return remap;
}

std::expected<OrdinalRemap, IoError> build_ordinal_remap(std::span<const BytesColumn* const> columns) {
  // Keeps every term and discards the keys, leaving just the remap.
  return merge_term_dictionaries(
      columns, [](auto) { return true; },
      [](std::string_view) -> std::expected<void, IoError> { return {}; });
}

}  // namespace textrix::columnar
