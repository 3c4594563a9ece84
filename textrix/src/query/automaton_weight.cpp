#include "textrix/src/query/automaton_weight.hpp"

#include <fmt/format.h>

#include "textrix/common/bit_set.hpp"
#include "textrix/src/postings/postings_opening.hpp"
#include "textrix/src/query/bitset_doc_set.hpp"
#include "textrix/src/segment/segment_reader.hpp"
#include "textrix/src/termdict/term_dictionary.hpp"

namespace textrix {
namespace {

// Inserts the documents of every key the stream yields, at most `limit` keys. Postings are read
// with doc ids only, a block at a time; a document held by several keys is kept once.
TextrixResult<ScorerPtr> collect(const SegmentReader& reader, std::uint32_t field, fst::KeyBound lower,
                                 fst::KeyBound upper, const fst::Automaton* automaton,
                                 std::optional<std::uint64_t> limit, Score boost) {
  BitSet bits = BitSet::empty_up_to(reader.max_doc());
  auto index = reader.inverted_index(field);
  if (!index) return std::unexpected(index.error());
  const InvertedIndexReader& inverted = **index;
  fst::FstStream stream = inverted.terms().range(std::move(lower), std::move(upper), automaton);
  std::uint64_t taken = 0;
  for (;;) {
    if (limit && taken >= *limit) break;
    auto more = stream.next();
    if (!more) return std::unexpected(TextrixError::io(fst_corrupted(more.error())));
    if (!*more) break;
    ++taken;
    const TermInfo info = inverted.terms().term_info_from_ord(stream.output());
    auto block = read_block_postings_from_terminfo(inverted.source(), info, RecordOption::Basic);
    if (!block) return std::unexpected(block.error());
    while (block->block_len() > 0) {
      for (DocId doc : block->docs()) bits.insert(doc);
      block->advance();
    }
    if (block->error()) return std::unexpected(*block->error());
  }
  return ScorerPtr(std::make_unique<ConstantScorer<BitSetDocSet>>(BitSetDocSet(std::move(bits)), boost));
}

}  // namespace

std::optional<std::string> prefix_end(std::string_view bytes) {
  std::string end(bytes);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (end.empty()) return std::nullopt;
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

TextrixResult<ScorerPtr> AutomatonWeight::scorer(const SegmentReader& reader, Score boost) const {
  fst::KeyBound lower, upper;
  if (json_path_bytes_) {
    // The path bytes end with the 0x00 end-of-path byte, so the range holds exactly the keys of
    // this path and none of a longer path that merely begins with the same characters.
    lower = fst::KeyBound::included(*json_path_bytes_);
    if (auto end = prefix_end(*json_path_bytes_)) upper = fst::KeyBound::excluded(*end);
  }
  return collect(reader, field_, std::move(lower), std::move(upper), automaton_.get(), std::nullopt, boost);
}

TextrixResult<Explanation> AutomatonWeight::explain(const SegmentReader& reader, DocId doc) const {
  auto scorer_ptr = scorer(reader, 1.0f);
  if (!scorer_ptr) return std::unexpected(scorer_ptr.error());
  if ((*scorer_ptr)->seek(doc) != doc)
    return std::unexpected(TextrixError::invalid_argument("Document does not exist"));
  return Explanation("AutomatonScorer", 1.0f);
}

TextrixResult<ScorerPtr> TermRangeWeight::scorer(const SegmentReader& reader, Score boost) const {
  return collect(reader, field_, lower_, upper_, nullptr, limit_, boost);
}

TextrixResult<Explanation> TermRangeWeight::explain(const SegmentReader& reader, DocId doc) const {
  return explain_constant(*this, reader, doc, "RangeQuery");
}

}  // namespace textrix
