// BM25 scoring. `Bm25Weight` holds everything about one term (or a group of terms of one field)
// that does not depend on the document: the idf folded with K1 + 1 into `multiplier`, the
// average field length, and a table of 256 length factors, one per field-norm id. Scoring a
// document then costs one look-up, one addition, one division and one multiplication.
//
// All arithmetic is in 32-bit floats, in the order written in the .cpp file: scores must be the
// same bit for bit wherever they are computed (term scorer, block maxima, block-max WAND).
//
// Immutable; the length table is shared by every copy and boosted copy, so a weight may be read by
// any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/query/explanation.hpp"
#include "textrix/src/schema/term.hpp"

namespace textrix {

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;

// The index-wide counts BM25 reads. A searcher implements it as sums over its segments.
class Bm25Statistics {
 public:
  virtual ~Bm25Statistics() = default;
  // Tokens indexed for `field` over all segments.
  virtual TextrixResult<std::uint64_t> total_num_tokens(std::uint32_t field) const = 0;
  // Documents over all segments, deleted ones included.
  virtual TextrixResult<std::uint64_t> total_num_docs() const = 0;
  // Documents containing `term` over all segments.
  virtual TextrixResult<std::uint64_t> doc_freq(const Term& term) const = 0;
};

// idf = ln((N - n + 0.5) / (n + 0.5) + 1). N >= n is the caller's precondition.
float bm25_idf(std::uint64_t doc_freq, std::uint64_t total_num_docs);

class Bm25Weight {
 public:
  // From an idf explanation and the average field length: multiplier = 2.2 x idf.
  static Bm25Weight from_explanation(Explanation idf, float average_fieldnorm);
  // One term with its idf explanation (the two count details).
  static Bm25Weight for_one_term_explained(std::uint64_t doc_freq, std::uint64_t total_num_docs,
                                           float average_fieldnorm);
  // The same numbers without an explanation (the postings writer's block maxima).
  static Bm25Weight for_one_term(std::uint64_t doc_freq, std::uint64_t total_num_docs,
                                 float average_fieldnorm);
  // The weight of a search without scores: "<no score>" = 1.0 and average 1.0.
  static Bm25Weight no_score();

  // A copy with multiplier x boost (1.0 leaves it unchanged); the cache is shared.
  Bm25Weight boost_by(float boost) const;

  float score(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
    const float f = static_cast<float>(term_freq);
    return (f / ((*cache_)[fieldnorm_id] + f)) * multiplier_;
  }
  // The best score any document can reach: tf 2,013,265,920 at the longest field length.
  float max_score() const { return score_f(255, 2013265920.0f); }
  // "TermQuery, product of..." with "(K1+1)", the idf explanation and the tf explanation.
  Explanation explain(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const;

  float multiplier() const { return multiplier_; }
  float average_fieldnorm() const { return average_; }
  const std::array<float, 256>& cache() const { return *cache_; }
  const std::optional<Explanation>& idf_explanation() const { return idf_; }

 private:
  Bm25Weight() = default;
  float score_f(std::uint8_t id, float f) const { return (f / ((*cache_)[id] + f)) * multiplier_; }

  std::optional<Explanation> idf_;
  float multiplier_ = 0.0f;
  std::shared_ptr<const std::array<float, 256>> cache_;
  float average_ = 0.0f;
};

// The weight of a non-empty list of terms of one field. Errors: the statistics' first error;
// InvalidArgument "Bm25 requires at least one term" / "All terms must belong to the same field."
// for the caller's precondition violations.
TextrixResult<Bm25Weight> bm25_weight_for_terms(const Bm25Statistics& statistics,
                                                std::span<const Term> terms);

}  // namespace textrix
