/*
 * Turns index-wide counts into BM25 weights. `bm25_weight_for_terms` checks the terms, reads the
 * counts and derives the average field length and the idf; the factories fold the idf into the
 * multiplier and fill the length table, and `explain` rebuilds a score from the same parts. The
 * factories share one table function and one multiplier expression, and must keep doing so for
 * their scores to agree bit for bit.
 */
#include "textrix/src/query/bm25.hpp"

#include <cmath>

#include <fmt/format.h>

#include "textrix/src/fieldnorm/fieldnorm_table.hpp"

namespace textrix {
namespace {

// cache[i] = ((len_i x 0.75) / a + 0.25) x 1.2, in exactly this order: block maxima written by
// the postings writer and scores computed at search time must agree to the bit.
std::shared_ptr<const std::array<float, 256>> length_cache(float average) {
  auto cache = std::make_shared<std::array<float, 256>>();
  for (std::size_t i = 0; i < 256; ++i) {
    // A field of average length gets (0.75 + 0.25) x 1.2 = 1.2, and one of twice the average (1.5
    // + 0.25) x 1.2 = 2.1, which lowers its score.
    const float len = static_cast<float>(kFieldNormTable[i]);
    (*cache)[i] = ((len * kBm25B) / average + (1.0f - kBm25B)) * kBm25K1;
  }
  return cache;
}

}  // namespace

float bm25_idf(std::uint64_t doc_freq, std::uint64_t total_num_docs) {
  // The subtraction is done in unsigned integers, so it would wrap if `doc_freq` were the larger.
  // The 1 added inside the logarithm keeps the idf positive even for a term in every document: N =
  // n = 10 gives ln(0.5 / 10.5 + 1), about 0.047.
  const float x = static_cast<float>(total_num_docs - doc_freq) + 0.5f;
  const float y = static_cast<float>(doc_freq) + 0.5f;
  return std::log(x / y + 1.0f);
}

Bm25Weight Bm25Weight::from_explanation(Explanation idf, float average_fieldnorm) {
  Bm25Weight w;
  // The value has to be read before `idf` is moved into the weight.
  w.multiplier_ = (kBm25K1 + 1.0f) * idf.value();
  w.idf_ = std::move(idf);
  w.cache_ = length_cache(average_fieldnorm);
  w.average_ = average_fieldnorm;
  return w;
}

Bm25Weight Bm25Weight::for_one_term_explained(std::uint64_t doc_freq, std::uint64_t total_num_docs,
                                              float average_fieldnorm) {
  Explanation idf("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", bm25_idf(doc_freq, total_num_docs));
  idf.add_detail(Explanation("n, number of docs containing this term", static_cast<float>(doc_freq)));
  idf.add_detail(Explanation("N, total number of docs", static_cast<float>(total_num_docs)));
  return from_explanation(std::move(idf), average_fieldnorm);
}

Bm25Weight Bm25Weight::for_one_term(std::uint64_t doc_freq, std::uint64_t total_num_docs,
                                    float average_fieldnorm) {
  // `idf_` stays empty here, so `explain` on such a weight leaves the idf detail out.
  Bm25Weight w;
  w.multiplier_ = (kBm25K1 + 1.0f) * bm25_idf(doc_freq, total_num_docs);
  w.cache_ = length_cache(average_fieldnorm);
  w.average_ = average_fieldnorm;
  return w;
}

Bm25Weight Bm25Weight::no_score() { return from_explanation(Explanation("<no score>", 1.0f), 1.0f); }

Bm25Weight Bm25Weight::boost_by(float boost) const {
  Bm25Weight w = *this;
  // The idf explanation is copied without the boost, so the boost shows in the explained product
  // but not among its details.
  w.multiplier_ = multiplier_ * boost;
  return w;
}

Explanation Bm25Weight::explain(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
  const float f = static_cast<float>(term_freq);
  // The same expression as in `score`. At average field length, three occurrences give 3 / (1.2 +
  // 3), about 0.71; the value approaches 1 as the frequency grows.
  const float t = f / ((*cache_)[fieldnorm_id] + f);
  Explanation tf("freq / (freq + k1 * (1 - b + b * dl / avgdl))", t);
  tf.add_detail(Explanation("freq, occurrences of term within document", f));
  tf.add_detail(Explanation("k1, term saturation parameter", kBm25K1));
  tf.add_detail(Explanation("b, length normalization parameter", kBm25B));
  tf.add_detail(Explanation("dl, length of field", static_cast<float>(kFieldNormTable[fieldnorm_id])));
  tf.add_detail(Explanation("avgdl, average length of field", average_));
  Explanation out("TermQuery, product of...", multiplier_ * t);
  out.add_detail(Explanation("(K1+1)", kBm25K1 + 1.0f));
  if (idf_) out.add_detail(*idf_);
  out.add_detail(std::move(tf));
  return out;
}

TextrixResult<Bm25Weight> bm25_weight_for_terms(const Bm25Statistics& statistics,
                                                std::span<const Term> terms) {
  if (terms.empty()) return fail(TextrixError::invalid_argument("Bm25 requires at least one term"));
  const Field field = terms.front().field();
  // One token count and one average serve the whole group, so mixed fields are refused before any
  // statistics are read.
  for (const Term& t : terms) {
    if (t.field() != field)
      return fail(TextrixError::invalid_argument("All terms must belong to the same field."));
  }
  auto tokens = statistics.total_num_tokens(field.id);
  if (!tokens) return fail(tokens.error());
  auto docs = statistics.total_num_docs();
  if (!docs) return fail(docs.error());
  const std::uint64_t n_docs = *docs;
  const float average = static_cast<float>(*tokens) / static_cast<float>(n_docs);
  // N >= n holds when both come from the same segments; a violation is reported, not computed
  // with a wrapped difference.
  auto checked_freq = [&](const Term& t) -> TextrixResult<std::uint64_t> {
    auto n = statistics.doc_freq(t);
    if (!n) return fail(n.error());
    if (*n > n_docs) return fail(TextrixError::invalid_argument(fmt::format("{} >= {}", n_docs, *n)));
    return *n;
  };
  if (terms.size() == 1) {
    auto n = checked_freq(terms.front());
    if (!n) return fail(n.error());
    return Bm25Weight::for_one_term_explained(*n, n_docs, average);
  }
  float sum = 0.0f;
  for (const Term& t : terms) {
    auto n = checked_freq(t);
    if (!n) return fail(n.error());
    // The group is scored as if it were one term with the summed idf; a term listed twice counts
    // twice.
    sum += bm25_idf(*n, n_docs);
  }
  return Bm25Weight::from_explanation(Explanation("idf", sum), average);
}

}  // namespace textrix
