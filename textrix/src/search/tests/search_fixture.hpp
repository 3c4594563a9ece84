// A random corpus indexed by the real writer, with a plain model of it: every document's words,
// whether it was deleted, and the index-wide statistics BM25 reads. The model answers queries by
// brute force and scores them with a plain BM25, independent of the cursors under test.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/src/fieldnorm/fieldnorm_table.hpp"
#include "textrix/src/index/tests/index_fixture.hpp"
#include "textrix/src/query/term_query.hpp"
#include "textrix/src/search/index_reader.hpp"
#include "textrix/src/search/searcher.hpp"

namespace textrix::test {

inline const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = {"apple", "pear", "plum", "fig",
                                                 "kiwi",  "lime", "date", "yuzu"};
  return words;
}

struct ModelDoc {
  std::uint64_t id = 0;
  std::vector<std::string> words;
  bool deleted = false;
};

inline std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

inline Term body_term(const std::string& word) { return Term::from_text(Field{0}, word); }
inline QueryPtr term_query(const std::string& word) {
  return std::make_unique<TermQuery>(body_term(word), RecordOption::WithFreqs);
}

class Corpus {
 public:
  // `docs` documents of 1..`max_len` words drawn with a skewed distribution (the first words are
  // common), committed every `commit_every` documents, then about one in `delete_one_in` deleted.
  // From document `long_from` on, lengths run from `max_len` to 4 x `max_len`: segments then
  // differ in average length, which block maxima recorded per segment must survive. `words` is
  // the vocabulary drawn from (`vocabulary()` when empty), its first words the commonest.
  Corpus(std::uint32_t seed, std::size_t docs, std::size_t max_len, std::size_t commit_every,
         std::size_t delete_one_in, std::size_t long_from = ~std::size_t{0},
         std::vector<std::string> words = {})
      : index_(*Index::create(std::make_unique<RamDirectory>(), test_schema(), {})),
        words_(words.empty() ? vocabulary() : std::move(words)) {
    std::mt19937 rng(seed);
    std::vector<double> weights;
    for (std::size_t i = 0; i < words_.size(); ++i) weights.push_back(1.0 / (1.0 + i));
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::uniform_int_distribution<std::size_t> len(1, max_len);
    auto writer = IndexWriter::create(index_, small_options(1), HeldLock());
    EXPECT_TRUE(writer.has_value());
    for (std::size_t i = 0; i < docs; ++i) {
      ModelDoc d;
      d.id = i;
      std::size_t n = len(rng);
      if (i >= long_from) n = max_len + (n * 3 * max_len) / max_len;
      for (std::size_t k = 0; k < n; ++k) d.words.push_back(words_[pick(rng)]);
      EXPECT_TRUE((*writer)->add_document(make_doc(d.id, join_words(d.words), "t")));
      docs_.push_back(std::move(d));
      if ((i + 1) % commit_every == 0) {
        EXPECT_TRUE((*writer)->commit());
      }
    }
    EXPECT_TRUE((*writer)->commit());
    std::uniform_int_distribution<std::size_t> del(0, delete_one_in - 1);
    for (ModelDoc& d : docs_) {
      if (delete_one_in == 0 || del(rng) != 0) continue;
      d.deleted = true;
      EXPECT_TRUE((*writer)->delete_query(TermQuery(Term::from_u64(Field{2}, d.id), RecordOption::Basic)));
    }
    EXPECT_TRUE((*writer)->commit());
    std::uint64_t tokens = 0;
    for (const auto& d : docs_) tokens += d.words.size();
    average_ = static_cast<float>(tokens) / static_cast<float>(docs_.size());
    for (const auto& w : words_) idf_[w] = compute_idf(w);
  }

  const Index& index() const { return index_; }
  Index& index() { return index_; }
  const std::vector<std::string>& words() const { return words_; }
  const std::vector<ModelDoc>& docs() const { return docs_; }

  // The statistics over every document ever added (deleted ones stay in their segments).
  float average_length() const { return average_; }
  std::uint64_t doc_freq(const std::string& w) const {
    std::uint64_t n = 0;
    for (const auto& d : docs_) n += std::count(d.words.begin(), d.words.end(), w) > 0 ? 1 : 0;
    return n;
  }
  // Plain BM25 of a term frequency `tf` in document `d` with the given idf sum.
  float bm25(float idf, std::uint32_t tf, const ModelDoc& d) const {
    if (tf == 0) return 0.0f;
    const float len = static_cast<float>(fieldnorm_id_to_count(count_to_fieldnorm_id(d.words.size())));
    const float k = 1.2f * (0.25f + 0.75f * len / average_length());
    return 2.2f * idf * static_cast<float>(tf) / (static_cast<float>(tf) + k);
  }
  float idf(const std::string& w) const {
    auto it = idf_.find(w);
    return it != idf_.end() ? it->second : compute_idf(w);
  }
  float compute_idf(const std::string& w) const {
    const float n = static_cast<float>(doc_freq(w)), total = static_cast<float>(docs_.size());
    return std::log(1.0f + (total - n + 0.5f) / (n + 0.5f));
  }
  float term_score(const std::string& w, const ModelDoc& d) const {
    return bm25(idf(w), static_cast<std::uint32_t>(std::count(d.words.begin(), d.words.end(), w)), d);
  }

 private:
  Index index_;
  std::vector<std::string> words_;
  std::vector<ModelDoc> docs_;
  float average_ = 0.0f;
  std::map<std::string, float> idf_;
};

// The stored "id" of every address.
inline std::uint64_t stored_id(const Searcher& searcher, DocAddress address) {
  auto doc = searcher.doc(address);
  EXPECT_TRUE(doc.has_value());
  if (!doc) return ~0ull;
  auto v = doc->get_first(Field{2});
  return v ? v->as_u64() : ~0ull;
}

// Scores equal up to a few ulps of float summation order.
inline bool close_scores(float a, float b) {
  return std::fabs(a - b) <= 4e-6f * std::max({1.0f, std::fabs(a), std::fabs(b)});
}

}  // namespace textrix::test

namespace textrix::test {

// A one-segment index of the given bodies (document i has id i).
inline Index small_index(const std::vector<std::string>& bodies,
                         const std::vector<std::uint64_t>& deleted = {}) {
  Index index = *Index::create(std::make_unique<RamDirectory>(), test_schema(), {});
  auto writer = IndexWriter::create(index, small_options(1), HeldLock());
  EXPECT_TRUE(writer.has_value());
  for (std::size_t i = 0; i < bodies.size(); ++i)
    EXPECT_TRUE((*writer)->add_document(make_doc(i, bodies[i], "t")));
  EXPECT_TRUE((*writer)->commit());
  if (!deleted.empty()) {
    for (std::uint64_t id : deleted) {
      EXPECT_TRUE((*writer)->delete_query(TermQuery(Term::from_u64(Field{2}, id), RecordOption::Basic)));
    }
    EXPECT_TRUE((*writer)->commit());
  }
  return index;
}

// A reader that reloads only when asked.
inline IndexReader manual_reader(const Index& index) {
  IndexReaderOptions options;
  options.reload_mode = ReloadMode::Manual;
  auto reader = IndexReader::open(index, std::move(options));
  EXPECT_TRUE(reader.has_value());
  return std::move(*reader);
}

}  // namespace textrix::test
