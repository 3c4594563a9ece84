/*
 * Writes a dictionary by feeding each key to an FST builder and its info to a store writer under
 * one shared ordinal, then joining both outputs and appending the trailers.
 */
#include "textrix/src/termdict/term_dictionary_builder.hpp"

#include "textrix/common/panic.hpp"
#include "textrix/src/termdict/term_dictionary.hpp"

namespace textrix {
namespace {

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

void TermDictionaryBuilder::insert(std::string_view key, const TermInfo& info) {
  // The key takes the current count as its ordinal, so the third key gets 2, matching its info's
  // place in the store.
  if (auto inserted = fst_.insert(key, ord_); !inserted) panic(inserted.error().message());
  store_.write_term_info(info);
  ++ord_;
}

std::vector<std::uint8_t> TermDictionaryBuilder::finish() {
  std::vector<std::uint8_t> out = fst_.finish();
  const std::size_t store_start = out.size();
  store_.serialize(out);
  // The store's length is measured as the growth of out, which lets the reader find where the FST
  // ends.
  put_le(out, out.size() - store_start, 8);
  put_le(out, kFstDictionaryVersion, 4);
  put_le(out, static_cast<std::uint32_t>(DictionaryKind::kFst), 4);
  return out;
}

std::vector<std::uint8_t> build_term_dictionary_in_memory() {
  std::vector<std::uint8_t> out = fst::FstBuilder().finish();
  put_le(out, 0, 8);   // block header length
  put_le(out, 0, 8);   // term count
  // The store consists of just the two u64 values above, hence 16.
  put_le(out, 16, 8);  // store length
  put_le(out, kFstDictionaryVersion, 4);
  return out;
}

}  // namespace textrix
