// `AutomatonWeight`: the documents of every term of one field that an automaton accepts, each
// scored with the boost alone. Per segment it walks the field's term dictionary with the
// automaton (skipping every branch the automaton can no longer accept), reads the postings of
// each accepted key (doc ids only) into a bit set, and hands out a `ConstantScorer` over it.
// Fuzzy, regex and term-set queries run on it.
//
// `TermRangeWeight`: the same collection over the keys between two bounds, optionally stopping
// after the first `limit` keys in key order. Range and phrase-prefix queries build it.
//
// Both are immutable and may serve every segment of a search from any thread (the automaton
// must allow concurrent walks).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "textrix/fst/automaton.hpp"
#include "textrix/fst/key_bound.hpp"
#include "textrix/src/query/weight.hpp"

namespace textrix {

class AutomatonWeight final : public Weight {
 public:
  // With `json_path_bytes` (a JSON path and its 0x00 end byte), only the keys of that path are
  // walked.
  AutomatonWeight(std::uint32_t field, std::shared_ptr<const fst::Automaton> automaton,
                  std::optional<std::string> json_path_bytes = std::nullopt)
      : field_(field), automaton_(std::move(automaton)), json_path_bytes_(std::move(json_path_bytes)) {}

  // Errors: the inverted index's; a dictionary walk or postings that cannot be read: IoError.
  TextrixResult<ScorerPtr> scorer(const SegmentReader& reader, Score boost) const override;
  // "AutomatonScorer", 1.0; InvalidArgument "Document does not exist" for an unmatched doc.
  TextrixResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;

 private:
  std::uint32_t field_;
  std::shared_ptr<const fst::Automaton> automaton_;
  std::optional<std::string> json_path_bytes_;
};

class TermRangeWeight final : public Weight {
 public:
  TermRangeWeight(std::uint32_t field, fst::KeyBound lower, fst::KeyBound upper,
                  std::optional<std::uint64_t> limit = std::nullopt)
      : field_(field), lower_(std::move(lower)), upper_(std::move(upper)), limit_(limit) {}

  TextrixResult<ScorerPtr> scorer(const SegmentReader& reader, Score boost) const override;
  // "RangeQuery", 1.0; InvalidArgument "Document #({}) does not match" for an unmatched doc.
  TextrixResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;

 private:
  std::uint32_t field_;
  fst::KeyBound lower_, upper_;
  std::optional<std::uint64_t> limit_;
};

// The first byte string above every string that begins with `bytes`: trailing 0xFF bytes
// dropped, the last remaining byte raised by one; nullopt when nothing remains.
std::optional<std::string> prefix_end(std::string_view bytes);

}  // namespace textrix
