/*
 * Matches a phrase whose last term is only a prefix, by looking up the dictionary keys that begin
 * with it and running one phrase per key. `create` sorts the terms and splits off the prefix;
 * `weight` picks a plain term range when nothing else is left, or else a weight that gathers all
 * matches of a segment into a bit set. Scores come from the leading terms alone or are constant.
 * `expansion_cut` tells whether the limit on keys leaves some out.
 */
#include "textrix/src/query/phrase_prefix_query.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "textrix/common/bit_set.hpp"
#include "textrix/common/debug_text.hpp"
#include "textrix/src/query/automaton_weight.hpp"
#include "textrix/src/query/bitset_doc_set.hpp"
#include "textrix/src/query/phrase_query.hpp"
#include "textrix/src/segment/segment_reader.hpp"
#include "textrix/src/termdict/term_dictionary.hpp"

namespace textrix {
namespace {

// The matches of a phrase prefix (collected up front) scored by the leading phrase: BM25 of the
// leading terms' phrase count in the document, as a phrase query of those terms scores it.
class LeadingPhraseScorer final : public Scorer {
 public:
  LeadingPhraseScorer(BitSetDocSet matches, ScorerPtr leading)
      : matches_(std::move(matches)), leading_(std::move(leading)) {}

  // Moving touches the matches only; the leading scorer stays behind until a score is asked for.
  DocId advance() override { return matches_.advance(); }
  DocId seek(DocId target) override { return matches_.seek(target); }
  SeekExactResult seek_exact(DocId target) override { return matches_.seek_exact(target); }
  DocId doc() const override { return matches_.doc(); }
  std::uint32_t size_hint() const override { return matches_.size_hint(); }
  // Every match holds the leading phrase, so the leading scorer reaches each one.
  Score score() override {
    const DocId d = matches_.doc();
    // Seeks forward only, so asking twice for the score of one document does not move the leading
    // scorer again.
    if (leading_->doc() < d) leading_->seek(d);
    return leading_->doc() == d ? leading_->score() : 0.0f;
  }

 private:
  BitSetDocSet matches_;
  ScorerPtr leading_;
};

// Does its matching work when the scorer is built, not while it is walked: by then every expansion
// has been run over the segment. A null `leading_` means that each match scores the boost.
class PhrasePrefixWeight final : public Weight {
 public:
  // `leading`: with scoring on and two or more leading terms, the scored weight of their phrase.
  PhrasePrefixWeight(Schema schema, std::vector<std::pair<std::uint32_t, Term>> phrase_terms,
                     std::pair<std::uint32_t, Term> prefix, std::uint32_t max_expansions, WeightPtr leading)
      : leading_(std::move(leading)),
        schema_(std::move(schema)),
        phrase_terms_(std::move(phrase_terms)),
        prefix_(std::move(prefix)),
        max_expansions_(max_expansions) {}

  // Each expansion, in key order, runs as an exact phrase (leading terms, then the expansion at
  // the prefix's offset); the documents of all of them are collected once.
  TextrixResult<ScorerPtr> scorer(const SegmentReader& reader, Score boost) const override {
    BitSet bits = BitSet::empty_up_to(reader.max_doc());
    auto index = reader.inverted_index(prefix_.second.field().id);
    if (!index) return std::unexpected(index.error());
    const auto key = prefix_.second.value_bytes();
    const std::string lower(key.begin(), key.end());
    // The range covers the keys that begin with `lower`. When `prefix_end` gives no end key, the
    // upper bound keeps its default.
    fst::KeyBound upper;
    if (auto end = prefix_end(lower)) upper = fst::KeyBound::excluded(*end);
    fst::FstStream stream = (*index)->terms().range(fst::KeyBound::included(lower), std::move(upper));
    // The expansions only supply documents, so their phrases run with scoring disabled and a boost
    // of 1.
    const ScoringMode unscored = ScoringMode::disabled(schema_);
    // At most `max_expansions_` keys are used, the first ones in key order; with a limit of 0 the
    // bit set stays empty.
    for (std::uint32_t taken = 0; taken < max_expansions_; ++taken) {
      auto more = stream.next();
      if (!more) return std::unexpected(TextrixError::io(fst_corrupted(more.error())));
      if (!*more) break;
      // Dictionary keys lack the type byte that starts a term's bytes, so it is copied from the
      // prefix term to rebuild a full term.
      std::vector<std::uint8_t> bytes = {prefix_.second.bytes()[0]};
      bytes.insert(bytes.end(), stream.key().begin(), stream.key().end());
      // Copied for each expansion, because `PhraseQuery::create` takes the list over.
      auto terms = phrase_terms_;
      terms.emplace_back(prefix_.first, Term::from_raw(prefix_.second.field(), std::move(bytes)));
      auto phrase = PhraseQuery::create(std::move(terms), 0);
      if (!phrase) return std::unexpected(phrase.error());
      auto weight = phrase->weight(unscored);
      if (!weight) return std::unexpected(weight.error());
      auto scorer = (*weight)->scorer(reader, 1.0f);
      if (!scorer) return std::unexpected(scorer.error());
      // A document matched by several expansions sets the same bit, so it appears once and in
      // document order.
      for (DocId d = (*scorer)->doc(); d != TERMINATED; d = (*scorer)->advance()) bits.insert(d);
    }
    if (leading_) {
      // The boost goes into the leading scorer here, since `LeadingPhraseScorer` passes its score
      // through unchanged.
      auto leading = leading_->scorer(reader, boost);
      if (!leading) return std::unexpected(leading.error());
      return ScorerPtr(
          std::make_unique<LeadingPhraseScorer>(BitSetDocSet(std::move(bits)), std::move(*leading)));
    }
    return ScorerPtr(std::make_unique<ConstantScorer<BitSetDocSet>>(BitSetDocSet(std::move(bits)), boost));
  }

  // Builds the whole scorer, expansions included, to explain one document, and uses a boost of 1.
  // Without a leading weight the value is thus 1.
  TextrixResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override {
    auto scorer_ptr = scorer(reader, 1.0f);
    if (!scorer_ptr) return std::unexpected(scorer_ptr.error());
    if ((*scorer_ptr)->seek(doc) != doc) {
      return std::unexpected(
          TextrixError::invalid_argument(fmt::format("Document #({}) does not match", doc)));
    }
    return Explanation("Phrase Prefix Scorer", (*scorer_ptr)->score());
  }

 private:
  WeightPtr leading_;
  Schema schema_;
  std::vector<std::pair<std::uint32_t, Term>> phrase_terms_;
  std::pair<std::uint32_t, Term> prefix_;
  std::uint32_t max_expansions_;
};

}  // namespace

// Reports whether this segment holds more keys with the prefix than `max_expansions_` allows. It
// only looks into the term dictionary and runs no phrase.
TextrixResult<bool> PhrasePrefixQuery::expansion_cut(const SegmentReader& reader) const {
  for (const auto& [offset, term] : phrase_terms_) {
    auto index = reader.inverted_index(term.field().id);
    if (!index) return std::unexpected(index.error());
    const auto key = term.value_bytes();
    auto info =
        (*index)->get_term_info(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    if (!info) return std::unexpected(info.error());
    // If a leading term is missing from the segment, no phrase can match there, so no cut-off key
    // could have added a document.
    if (!info->has_value()) return false;
  }
  auto index = reader.inverted_index(prefix_.second.field().id);
  if (!index) return std::unexpected(index.error());
  const auto key = prefix_.second.value_bytes();
  const std::string lower(key.begin(), key.end());
  fst::KeyBound upper;
  if (auto end = prefix_end(lower)) upper = fst::KeyBound::excluded(*end);
  fst::FstStream stream = (*index)->terms().range(fst::KeyBound::included(lower), std::move(upper));
  // Tries to read one key more than the limit. With a limit of 2, a third key makes the result
  // true, while exactly two keys end the stream and give false.
  for (std::uint64_t seen = 0; seen <= max_expansions_; ++seen) {
    auto more = stream.next();
    if (!more) return std::unexpected(TextrixError::io(fst_corrupted(more.error())));
    if (!*more) return false;
  }
  return true;
}

TextrixResult<PhrasePrefixQuery> PhrasePrefixQuery::create(
    std::vector<std::pair<std::uint32_t, Term>> terms) {
  if (terms.empty()) {
    return std::unexpected(
        TextrixError::invalid_argument("A phrase prefix query is required to have at least one term."));
  }
  // The term with the highest offset becomes the prefix, whatever the input order: offsets 2, 0, 1
  // leave 0 and 1 as the phrase and 2 as the prefix. The sort is stable, so among equal highest
  // offsets the one given last is taken.
  std::stable_sort(terms.begin(), terms.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const Field field = terms.front().second.field();
  for (const auto& [offset, term] : terms) {
    if (term.field() != field) {
      return std::unexpected(
          TextrixError::invalid_argument("All terms from a phrase query must belong to the same field"));
    }
  }
  // Taken only after the field check, which therefore covers the prefix too. A single term leaves
  // `phrase_terms_` empty, a case `weight` handles apart.
  auto prefix = std::move(terms.back());
  terms.pop_back();
  return PhrasePrefixQuery(field, std::move(terms), std::move(prefix));
}

std::string PhrasePrefixQuery::debug() const {
  std::string terms;
  for (const auto& [offset, term] : phrase_terms_) {
    terms += fmt::format("{}({}, {})", terms.empty() ? "" : ", ", offset, display_term(term));
  }
  return fmt::format(
      "PhrasePrefixQuery {{ field: {}, phrase_terms: [{}], prefix: ({}, {}), max_expansions: {} }}",
      field_.debug(), terms, prefix_.first, display_term(prefix_.second), max_expansions_);
}

// Field problems are reported here, before any segment is opened.
TextrixResult<WeightPtr> PhrasePrefixQuery::weight(const ScoringMode& mode) const {
  const auto key = prefix_.second.value_bytes();
  const std::string lower(key.begin(), key.end());
  // A lone prefix needs no positions, so this branch returns before the check on the field's
  // record option.
  if (phrase_terms_.empty()) {
    fst::KeyBound upper;
    if (auto end = prefix_end(lower)) upper = fst::KeyBound::excluded(*end);
    return WeightPtr(std::make_unique<TermRangeWeight>(field_.id, fst::KeyBound::included(lower),
                                                       std::move(upper), max_expansions_));
  }
  const FieldEntry& entry = mode.schema.get_field_entry(field_);
  const auto kind = entry.type.kind();
  if ((kind != FieldTypeKind::Str && kind != FieldTypeKind::JsonObject) ||
      entry.type.record_option() != RecordOption::WithFreqsAndPositions) {
    return std::unexpected(TextrixError::schema_error(fmt::format(
        "Applied phrase query on field {}, which does not have positions indexed", debug_quote(entry.name))));
  }
  // A single leading term scores every match alike (the boost); two or more score by BM25 of
  // their phrase, the prefix taking no part in the statistics.
  WeightPtr leading;
  // With scoring off, `leading` stays null and the weight falls back to a constant score.
  if (mode.is_scoring_enabled() && phrase_terms_.size() >= 2) {
    auto phrase = PhraseQuery::create(phrase_terms_, 0);
    if (!phrase) return std::unexpected(phrase.error());
    auto weight = phrase->weight(mode);
    if (!weight) return std::unexpected(weight.error());
    leading = std::move(*weight);
  }
  return WeightPtr(std::make_unique<PhrasePrefixWeight>(mode.schema, phrase_terms_, prefix_, max_expansions_,
                                                        std::move(leading)));
}

}  // namespace textrix
