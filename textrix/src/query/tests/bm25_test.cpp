/*
 * Checks the BM25 weight against hand-computed numbers: the idf, the per-length cache, the score,
 * the boost and the explanation tree. Most tests build a weight straight from document counts and
 * an average length. The tests of several terms and of preconditions go through
 * bm25_weight_for_terms instead, which draws its counts from a small in-memory statistics object
 * set up beforehand.
 */
#include "textrix/src/query/bm25.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace textrix {
namespace {

class FixedStatistics final : public Bm25Statistics {
 public:
  std::uint64_t tokens = 0, docs = 0;
  // Keyed by the term's value bytes alone, so the same text in two fields shares one entry. A term
  // that was not entered makes `at` throw instead of counting as zero.
  std::map<std::string, std::uint64_t> freqs;
  TextrixResult<std::uint64_t> total_num_tokens(std::uint32_t) const override { return tokens; }
  TextrixResult<std::uint64_t> total_num_docs() const override { return docs; }
  TextrixResult<std::uint64_t> doc_freq(const Term& term) const override {
    const auto b = term.value_bytes();
    return freqs.at(std::string(b.begin(), b.end()));
  }
};

TEST(Bm25Test, OneTermNumbersAndExplanation) {
  const Bm25Weight w = Bm25Weight::for_one_term_explained(10, 1000, 1.0f);
  // With n = 10 and N = 1000 the idf is ln(1 + 990.5 / 10.5), about 4.557; times K1 + 1 = 2.2 this
  // gives the multiplier 10.026.
  EXPECT_NEAR(w.idf_explanation()->value(), std::log(990.5 / 10.5 + 1), 1e-5);
  EXPECT_NEAR(w.multiplier(), 10.026f, 1e-3);
  ASSERT_TRUE(w.idf_explanation()->details().has_value());
  const auto& details = *w.idf_explanation()->details();
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0].description(), "n, number of docs containing this term");
  EXPECT_EQ(details[0].value(), 10.0f);
  EXPECT_EQ(details[1].description(), "N, total number of docs");
  EXPECT_EQ(details[1].value(), 1000.0f);
  EXPECT_EQ(w.idf_explanation()->description(), "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
}

TEST(Bm25Test, CacheAndScoresAtAverageOne) {
  const Bm25Weight w = Bm25Weight::for_one_term(10, 1000, 1.0f);
  // The cache holds k1 * (1 - b + b * dl / avgdl) per length: 1.2 * 0.25 = 0.3 for length 0, and
  // 1.2 * 1 for a field of average length.
  EXPECT_FLOAT_EQ(w.cache()[0], 0.3f);
  EXPECT_FLOAT_EQ(w.cache()[1], 1.2f);
  // The frequency part is freq / (freq + cache), here 1 / (1 + 1.2), so the score equals the plain
  // idf.
  EXPECT_FLOAT_EQ(w.score(1, 1), w.multiplier() / 2.2f);
  EXPECT_EQ(w.score(1, 0), 0.0f);
  // A longer field scores lower; a higher frequency higher, always below the multiplier.
  EXPECT_GT(w.score(5, 1), w.score(6, 1));
  EXPECT_GT(w.score(5, 3), w.score(5, 2));
  EXPECT_LT(w.score(0, 1000), w.multiplier());
  // Edge frequencies: n = N stays positive, n = 0 is the largest.
  EXPECT_GT(bm25_idf(1000, 1000), 0.0f);
  EXPECT_FLOAT_EQ(bm25_idf(0, 1000), std::log(1000.5f / 0.5f + 1.0f));
}

TEST(Bm25Test, SeveralTermsSumTheirIdf) {
  FixedStatistics stats;
  stats.docs = 100;
  stats.tokens = 300;
  stats.freqs = {{"a", 10}, {"b", 40}};
  const Term terms[] = {Term::from_text(Field{0}, "a"), Term::from_text(Field{0}, "b")};
  auto w = bm25_weight_for_terms(stats, terms);
  ASSERT_TRUE(w.has_value());
  // The idfs are about 2.264 and 0.914, and their sum takes the place of a single idf. The average
  // length is 300 tokens / 100 documents = 3.
  const float sum = bm25_idf(10, 100) + bm25_idf(40, 100);
  EXPECT_FLOAT_EQ(w->multiplier(), 2.2f * sum);
  EXPECT_EQ(w->idf_explanation()->description(), "idf");
  EXPECT_FALSE(w->idf_explanation()->details().has_value());
  EXPECT_FLOAT_EQ(w->average_fieldnorm(), 3.0f);
  const Bm25Weight manual = Bm25Weight::from_explanation(Explanation("idf", 3.0f), 1.0f);
  EXPECT_FLOAT_EQ(manual.multiplier(), 6.6f);
}

TEST(Bm25Test, PreconditionsAreErrorValues) {
  FixedStatistics stats;
  stats.docs = 5;
  stats.freqs = {{"a", 9}};
  struct Case {
    std::vector<Term> terms;
    std::string text;
  };
  // In the last case 9 documents hold the term but only 5 exist, and the error text shows the
  // failed comparison with its numbers.
  const Case cases[] = {
      {{}, "Bm25 requires at least one term"},
      {{Term::from_text(Field{0}, "a"), Term::from_text(Field{1}, "a")},
       "All terms must belong to the same field."},
      {{Term::from_text(Field{0}, "a")}, "5 >= 9"},
  };
  for (const Case& c : cases) {
    auto w = bm25_weight_for_terms(stats, c.terms);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text(), c.text);
  }
}

TEST(Bm25Test, BoostSharesTheCacheAndKeepsTheExplanation) {
  const Bm25Weight w = Bm25Weight::for_one_term_explained(3, 50, 2.0f);
  const Bm25Weight b = w.boost_by(2.0f);
  EXPECT_FLOAT_EQ(b.multiplier(), 2.0f * w.multiplier());
  // Comparing addresses proves that the cache is shared, not rebuilt: it depends on lengths only,
  // while a boost changes just the multiplier.
  EXPECT_EQ(&b.cache(), &w.cache());
  EXPECT_EQ(b.idf_explanation()->value(), w.idf_explanation()->value());
  EXPECT_EQ(w.boost_by(1.0f).multiplier(), w.multiplier());
}

TEST(Bm25Test, ExplanationTree) {
  const Bm25Weight w = Bm25Weight::for_one_term_explained(3, 50, 2.0f);
  const Explanation e = w.explain(7, 2);
  EXPECT_EQ(e.description(), "TermQuery, product of...");
  EXPECT_FLOAT_EQ(e.value(), w.score(7, 2));
  ASSERT_EQ(e.details()->size(), 3u);
  EXPECT_EQ((*e.details())[0].description(), "(K1+1)");
  EXPECT_EQ((*e.details())[0].value(), 2.2f);
  const Explanation& tf = (*e.details())[2];
  EXPECT_EQ(tf.description(), "freq / (freq + k1 * (1 - b + b * dl / avgdl))");
  const char* names[] = {"freq, occurrences of term within document", "k1, term saturation parameter",
                         "b, length normalization parameter", "dl, length of field",
                         "avgdl, average length of field"};
  // With these inputs the frequency part is 2 / (2 + 1.2 * (0.25 + 0.75 * 7 / 2)) = 2 / 5.45,
  // about 0.367.
  const float values[] = {2.0f, 1.2f, 0.75f, 7.0f, 2.0f};
  ASSERT_EQ(tf.details()->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*tf.details())[i].description(), names[i]);
    EXPECT_EQ((*tf.details())[i].value(), values[i]);
  }
  // Without an idf explanation (the postings writer's form) the tree has two details.
  EXPECT_EQ(Bm25Weight::for_one_term(3, 50, 2.0f).explain(7, 2).details()->size(), 2u);
}

}  // namespace
}  // namespace textrix
