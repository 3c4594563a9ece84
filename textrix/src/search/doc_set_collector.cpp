/*
 * Gathers the matching live documents of each segment into a set of segment-local ids, then merges
 * the sets into one of full addresses. The segment ordinal travels with each set because ids
 * repeat between segments.
 */
#include "textrix/src/search/doc_set_collector.hpp"

#include <fmt/format.h>

#include "base/thread_random.hpp"

namespace textrix {

KeyedHash::KeyedHash() { key = vandrelle::base::thread_random()(); }

std::size_t KeyedHash::operator()(std::uint64_t v) const {
  // splitmix64 finaliser over the keyed value.
  std::uint64_t z = v ^ key;
  // Each step is reversible, so distinct 64-bit inputs keep distinct values before the cast.
  // Address {1, 2} enters as 0x100000002.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

TextrixResult<std::pair<std::uint32_t, DocIdSet>> DocSetCollector::collect_segment(
    const Weight& weight, std::uint32_t segment_ord, const SegmentReader& reader) const {
  DocIdSet docs;
  const auto& alive = reader.alive_bitset();
  auto walked = weight.for_each_no_score(reader, [&](std::span<const DocId> block) {
    if (!alive) {
      docs.insert(block.begin(), block.end());
      return;
    }
    for (DocId d : block) {
      if (alive->is_alive(d)) docs.insert(d);
    }
  });
  if (!walked) return fail(walked.error());
  return std::pair(segment_ord, std::move(docs));
}

TextrixResult<DocAddressSet> DocSetCollector::merge_results(
    std::vector<std::pair<std::uint32_t, DocIdSet>> segments) const {
  std::size_t total = 0;
  // Sets for different ordinals can't overlap, so the sum is the exact final size and reserving it
  // avoids rehashing during the inserts.
  for (const auto& s : segments) total += s.second.size();
  DocAddressSet out;
  out.reserve(total);
  for (const auto& [ord, docs] : segments) {
    for (DocId d : docs) out.insert(DocAddress{ord, d});
  }
  return out;
}

std::string doc_address_debug(const DocAddress& address) {
  return fmt::format("DocAddress {{ segment_ord: {}, doc_id: {} }}", address.segment_ord, address.doc_id);
}

}  // namespace textrix
