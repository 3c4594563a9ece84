// `DocSetCollector`: every live document a query matches, as a set of addresses, without scores.
// Documents arrive in blocks of up to 64; a segment without deletes takes whole blocks untested.
// The sets are hashed with a key drawn per set, so their iteration order differs from run to run:
// callers that need an order sort the addresses.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "textrix/src/query/query.hpp"
#include "textrix/src/segment/segment_reader.hpp"

namespace textrix {

struct KeyedHash {
  std::uint64_t key;
  KeyedHash();
  std::size_t operator()(std::uint64_t v) const;
  std::size_t operator()(const DocAddress& a) const {
    return (*this)((std::uint64_t{a.segment_ord} << 32) | a.doc_id);
  }
};
struct KeyedDocHash : KeyedHash {
  std::size_t operator()(DocId d) const { return KeyedHash::operator()(std::uint64_t{d}); }
};

using DocIdSet = std::unordered_set<DocId, KeyedDocHash>;
using DocAddressSet = std::unordered_set<DocAddress, KeyedHash>;

class DocSetCollector {
 public:
  bool needs_scores() const { return false; }
  TextrixResult<std::pair<std::uint32_t, DocIdSet>> collect_segment(const Weight& weight,
                                                                    std::uint32_t segment_ord,
                                                                    const SegmentReader& reader) const;
  TextrixResult<DocAddressSet> merge_results(std::vector<std::pair<std::uint32_t, DocIdSet>> segments) const;
};

// "DocAddress { segment_ord: 1, doc_id: 2 }"
std::string doc_address_debug(const DocAddress& address);

}  // namespace textrix
