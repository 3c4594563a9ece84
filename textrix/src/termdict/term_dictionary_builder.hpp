// Writes the term dictionary of one field: keys in strictly increasing byte order, each with its
// `TermInfo`; the ordinal of a key is its rank.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "textrix/fst/fst_builder.hpp"
#include "textrix/src/termdict/term_info.hpp"
#include "textrix/src/termdict/term_info_store.hpp"

namespace textrix {

// Builds in memory; not thread-safe. A key not above the previous one is a programming error
// that stops the process (callers insert sorted, distinct keys).
class TermDictionaryBuilder {
 public:
  void insert(std::string_view key, const TermInfo& info);
  std::uint64_t num_terms() const { return ord_; }
  // Returns the dictionary file bytes (FST, store, S, version, kind). The builder must not be
  // used afterwards.
  std::vector<std::uint8_t> finish();

 private:
  fst::FstBuilder fst_;
  TermInfoStoreWriter store_;
  std::uint64_t ord_ = 0;
};

}  // namespace textrix
