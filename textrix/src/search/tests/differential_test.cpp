// Random small corpora, indexed by the real writer with deletes, against a brute-force model:
// every term, boolean and phrase query must match exactly the model's documents, score them as a
// plain BM25 over the same statistics, and its top-k (block-max WAND where the plan allows it)
// must equal sort-all-then-cut of the exhaustive scores.
#include <set>

#include <gtest/gtest.h>

#include "textrix/src/query/all_query.hpp"
#include "textrix/src/query/boolean_query.hpp"
#include "textrix/src/query/phrase_query.hpp"
#include "textrix/src/search/collector.hpp"
#include "textrix/src/search/doc_set_collector.hpp"
#include "textrix/src/search/index_reader.hpp"
#include "textrix/src/search/tests/search_fixture.hpp"
#include "textrix/src/search/top_docs_collector.hpp"

namespace textrix {
namespace {

using test::Corpus;
using test::ModelDoc;

// Every alive match with its score, through the weight's exhaustive loop (no pruning).
class AllScoresCollector {
 public:
  bool needs_scores() const { return true; }
  TextrixResult<std::vector<ScoredAddress>> collect_segment(const Weight& weight, std::uint32_t ord,
                                                            const SegmentReader& reader) const {
    std::vector<ScoredAddress> out;
    auto r = weight.for_each(reader, [&](DocId d, Score s) {
      if (!reader.is_deleted(d)) out.emplace_back(s, DocAddress{ord, d});
    });
    if (!r) return fail(r.error());
    return out;
  }
  TextrixResult<std::vector<ScoredAddress>> merge_results(
      std::vector<std::vector<ScoredAddress>> parts) const {
    std::vector<ScoredAddress> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
};

struct Expected {
  std::map<std::uint64_t, float> hits;  // id -> score
  bool check_scores = true;
};

class Harness {
 public:
  explicit Harness(const Corpus& corpus) : corpus_(corpus), reader_(*IndexReader::open(corpus.index())) {
    searcher_ = std::make_unique<Searcher>(reader_.searcher());
    const auto& readers = searcher_->segment_readers();
    for (std::uint32_t ord = 0; ord < readers.size(); ++ord) {
      for (DocId d : readers[ord]->doc_ids_alive())
        ids_[DocAddress{ord, d}] = test::stored_id(*searcher_, {ord, d});
    }
  }

  std::uint64_t id_of(DocAddress a) const {
    auto it = ids_.find(a);
    return it == ids_.end() ? ~0ull : it->second;
  }

  void check(const Query& query, const Expected& expected) {
    SCOPED_TRACE(query.debug());
    const Searcher& s = *searcher_;
    auto all = search(s, query, AllScoresCollector{});
    ASSERT_TRUE(all.has_value()) << all.error().display();
    std::map<std::uint64_t, float> got;
    for (const auto& [score, addr] : *all) got[id_of(addr)] = score;
    ASSERT_EQ(keys(got), keys(expected.hits));
    if (expected.check_scores) {
      for (const auto& [id, score] : expected.hits) EXPECT_TRUE(test::close_scores(got[id], score)) << id;
    }
    auto set = search(s, query, DocSetCollector{});
    ASSERT_TRUE(set.has_value());
    std::set<std::uint64_t> set_ids;
    for (const DocAddress& a : *set) set_ids.insert(id_of(a));
    EXPECT_EQ(set_ids, keys(expected.hits));
    auto count = s.count(query);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, expected.hits.size());
    check_top_k(query, *all);
  }

 private:
  static std::set<std::uint64_t> keys(const std::map<std::uint64_t, float>& m) {
    std::set<std::uint64_t> out;
    for (const auto& [k, v] : m) out.insert(k);
    return out;
  }

  // Top-k equals sort-all-then-cut: the same scores rank by rank; every hit with its exhaustive
  // score; and every hit that ranks clearly above the k-th score (not within summation-order
  // rounding of it) present. Ties decide nothing here, since loops may add clause scores in
  // different orders.
  void check_top_k(const Query& query, std::vector<ScoredAddress> all) {
    std::sort(all.begin(), all.end(), [](const ScoredAddress& a, const ScoredAddress& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::map<DocAddress, float> exhaustive;
    for (const auto& [score, addr] : all) exhaustive[addr] = score;
    for (std::size_t k : {1u, 3u, 10u, 60u}) {
      SCOPED_TRACE("k " + std::to_string(k));
      auto collector = TopDocsCollector::with_limit(k);
      ASSERT_TRUE(collector.has_value());
      auto top = search(*searcher_, query, *collector);
      ASSERT_TRUE(top.has_value()) << top.error().display();
      const std::size_t n = std::min(k, all.size());
      ASSERT_EQ(top->size(), n);
      if (n == 0) continue;
      std::set<DocAddress> got;
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(test::close_scores((*top)[i].first, all[i].first)) << "rank " << i;
        ASSERT_TRUE(exhaustive.contains((*top)[i].second));
        EXPECT_TRUE(test::close_scores((*top)[i].first, exhaustive[(*top)[i].second]));
        got.insert((*top)[i].second);
      }
      const float kth = all[n - 1].first;
      for (std::size_t i = 0; i < n && !test::close_scores(all[i].first, kth); ++i) {
        EXPECT_TRUE(got.contains(all[i].second)) << "rank " << i << " score " << all[i].first;
      }
    }
  }

  const Corpus& corpus_;
  IndexReader reader_;
  std::unique_ptr<Searcher> searcher_;
  std::map<DocAddress, std::uint64_t> ids_;
};

std::vector<std::size_t> positions_of(const ModelDoc& d, const std::string& w) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < d.words.size(); ++i)
    if (d.words[i] == w) out.push_back(i);
  return out;
}

Expected expect_term(const Corpus& c, const std::string& w) {
  Expected e;
  for (const ModelDoc& d : c.docs()) {
    if (!d.deleted && !positions_of(d, w).empty()) e.hits[d.id] = c.term_score(w, d);
  }
  return e;
}

// A boolean clause of the generator: a word, a word absent from the corpus, or every document.
struct GenClause {
  ClauseKind kind;
  enum class What { Word, Absent, All } what;
  std::string word;
};

QueryPtr clause_query(const GenClause& g) {
  switch (g.what) {
    case GenClause::What::Word:
      return test::term_query(g.word);
    case GenClause::What::Absent:
      return test::term_query("zzz");
    case GenClause::What::All:
      return std::make_unique<AllQuery>();
  }
  return nullptr;
}

bool clause_matches(const GenClause& g, const ModelDoc& d) {
  if (g.what == GenClause::What::All) return true;
  if (g.what == GenClause::What::Absent) return false;
  return !positions_of(d, g.word).empty();
}

// The documents of a boolean query, from its definition: all `Must` clauses, no `MustNot`
// clause, and at least `minimum` `Should` clauses (at least one when the minimum is 0 and there
// is no `Must` clause); a minimum above the number of `Should` clauses matches nothing.
Expected expect_boolean(const Corpus& c, const std::vector<GenClause>& clauses, std::size_t minimum) {
  Expected e;
  std::size_t n_must = 0, n_should = 0;
  bool has_all = false;
  for (const auto& g : clauses) {
    n_must += g.kind == ClauseKind::Must;
    n_should += g.kind == ClauseKind::Should;
    has_all = has_all || g.what == GenClause::What::All;
  }
  e.check_scores = !has_all;
  if (minimum > n_should) return e;
  if (clauses.size() == 1 && clauses[0].kind == ClauseKind::MustNot) return e;
  for (const ModelDoc& d : c.docs()) {
    if (d.deleted) continue;
    bool ok = true;
    std::size_t should_hits = 0;
    float score = 0.0f;
    for (const auto& g : clauses) {
      const bool m = clause_matches(g, d);
      if (g.kind == ClauseKind::Must) ok = ok && m;
      if (g.kind == ClauseKind::MustNot) ok = ok && !m;
      if (g.kind == ClauseKind::Should) should_hits += m;
      if (m && g.kind != ClauseKind::MustNot && g.what == GenClause::What::Word)
        score += c.term_score(g.word, d);
    }
    const std::size_t need = minimum > 0 ? minimum : (n_must == 0 ? 1 : 0);
    if (ok && should_hits >= need && (n_must + n_should) > 0) e.hits[d.id] = score;
  }
  return e;
}

// Slop 0: the number of places where the whole phrase starts. Two terms with a slop: whether
// some occurrence pair lies within the slop (the second term's position against the first's plus
// one, either side).
Expected expect_phrase(const Corpus& c, const std::vector<std::string>& words, std::uint32_t slop) {
  Expected e;
  float idf = 0.0f;
  for (const auto& w : words) idf += c.idf(w);
  for (const ModelDoc& d : c.docs()) {
    if (d.deleted) continue;
    if (slop == 0) {
      std::uint32_t count = 0;
      for (std::size_t p = 0; p + words.size() <= d.words.size(); ++p) {
        bool all = true;
        for (std::size_t i = 0; i < words.size(); ++i) all = all && d.words[p + i] == words[i];
        count += all;
      }
      if (count > 0) e.hits[d.id] = c.bm25(idf, count, d);
      continue;
    }
    bool found = false;
    for (std::size_t a : positions_of(d, words[0])) {
      for (std::size_t b : positions_of(d, words[1])) {
        const std::int64_t gap = static_cast<std::int64_t>(a) + 1 - static_cast<std::int64_t>(b);
        found = found || std::llabs(gap) <= slop;
      }
    }
    if (found) e.hits[d.id] = 0.0f;
  }
  e.check_scores = slop == 0;
  return e;
}

QueryPtr phrase(const std::vector<std::string>& words, std::uint32_t slop) {
  std::vector<Term> terms;
  for (const auto& w : words) terms.push_back(test::body_term(w));
  auto q = PhraseQuery::of_terms(std::move(terms), slop);
  EXPECT_TRUE(q.has_value());
  return std::make_unique<PhraseQuery>(std::move(*q));
}

struct CorpusConfig {
  std::uint32_t seed;
  std::size_t docs, max_len, commit_every, delete_one_in;
  std::size_t long_from = ~std::size_t{0};
};

const CorpusConfig kCorpora[] = {
    {29, 120, 6, 1000, 0},       // one segment, no deletes, only short postings blocks
    {31, 700, 8, 250, 7},        // several segments with deletes, full 128-document blocks
    {37, 1500, 40, 1500, 5},     // one large segment, long documents of many lengths
    {43, 1200, 3, 600, 9, 600},  // a segment of short documents, then one of long ones
};

TEST(SearchDifferentialTest, TermQueriesMatchTheModel) {
  for (const auto& cfg : kCorpora) {
    SCOPED_TRACE("seed " + std::to_string(cfg.seed));
    Corpus corpus(cfg.seed, cfg.docs, cfg.max_len, cfg.commit_every, cfg.delete_one_in, cfg.long_from);
    Harness h(corpus);
    for (const auto& w : test::vocabulary()) h.check(*test::term_query(w), expect_term(corpus, w));
    h.check(*test::term_query("zzz"), Expected{});
  }
}

TEST(SearchDifferentialTest, BooleanQueriesMatchTheModel) {
  for (const auto& cfg : kCorpora) {
    SCOPED_TRACE("seed " + std::to_string(cfg.seed));
    Corpus corpus(cfg.seed, cfg.docs, cfg.max_len, cfg.commit_every, cfg.delete_one_in, cfg.long_from);
    Harness h(corpus);
    std::mt19937 rng(cfg.seed * 7);
    std::uniform_int_distribution<int> n_clauses(1, 4), kind(0, 2), what(0, 9), word(0, 7);
    for (int round = 0; round < 250; ++round) {
      std::vector<GenClause> gen;
      const int n = n_clauses(rng);
      std::size_t n_should = 0;
      for (int i = 0; i < n; ++i) {
        GenClause g{static_cast<ClauseKind>(kind(rng)), GenClause::What::Word, test::vocabulary()[word(rng)]};
        const int w = what(rng);
        if (w == 0) g.what = GenClause::What::Absent;
        if (w == 1) g.what = GenClause::What::All;
        n_should += g.kind == ClauseKind::Should;
        gen.push_back(g);
      }
      // Minimum 0, 1, 2, exactly the number of optional clauses, or one more.
      const std::size_t minimums[] = {0, 1, 2, n_should, n_should + 1};
      const std::size_t minimum = minimums[round % 5];
      std::vector<BooleanQuery::Clause> clauses;
      for (const auto& g : gen) clauses.emplace_back(g.kind, clause_query(g));
      h.check(BooleanQuery(std::move(clauses), minimum), expect_boolean(corpus, gen, minimum));
    }
  }
}

// Unions and intersections of plain terms: the plans block-max WAND runs in a top-k search.
TEST(SearchDifferentialTest, TermUnionsAndIntersectionsMatchTheModel) {
  for (const auto& cfg : kCorpora) {
    SCOPED_TRACE("seed " + std::to_string(cfg.seed));
    Corpus corpus(cfg.seed, cfg.docs, cfg.max_len, cfg.commit_every, cfg.delete_one_in, cfg.long_from);
    Harness h(corpus);
    const auto& v = test::vocabulary();
    for (std::size_t i = 0; i < v.size(); ++i) {
      for (std::size_t j = i + 1; j < v.size(); ++j) {
        for (std::size_t third : {j, (j + 1) % v.size()}) {
          std::vector<std::string> words = {v[i], v[j]};
          if (third != j && third != i) words.push_back(v[third]);
          for (ClauseKind kind : {ClauseKind::Should, ClauseKind::Must}) {
            std::vector<GenClause> gen;
            std::vector<BooleanQuery::Clause> clauses;
            for (const auto& w : words) {
              gen.push_back({kind, GenClause::What::Word, w});
              clauses.emplace_back(kind, test::term_query(w));
            }
            const std::size_t minimum = kind == ClauseKind::Should ? 1 : 0;
            h.check(BooleanQuery(std::move(clauses), minimum), expect_boolean(corpus, gen, minimum));
          }
        }
      }
    }
  }
}

TEST(SearchDifferentialTest, PhraseQueriesMatchTheModel) {
  for (const auto& cfg : kCorpora) {
    SCOPED_TRACE("seed " + std::to_string(cfg.seed));
    Corpus corpus(cfg.seed, cfg.docs, cfg.max_len, cfg.commit_every, cfg.delete_one_in, cfg.long_from);
    Harness h(corpus);
    std::mt19937 rng(cfg.seed * 11);
    std::uniform_int_distribution<int> word(0, 3), slop(0, 3);
    for (int round = 0; round < 30; ++round) {
      const std::vector<std::string> two = {test::vocabulary()[word(rng)], test::vocabulary()[word(rng)]};
      const std::uint32_t s = static_cast<std::uint32_t>(slop(rng));
      h.check(*phrase(two, s), expect_phrase(corpus, two, s));
      const std::vector<std::string> three = {two[0], two[1], test::vocabulary()[word(rng)]};
      h.check(*phrase(three, 0), expect_phrase(corpus, three, 0));
    }
    // The most common word beside the rarest ones: in long documents one term's positions then
    // outnumber the other's many times over, and the short list is searched in the long one.
    for (const char* rare : {"date", "yuzu"}) {
      for (std::uint32_t s = 0; s < 3; ++s) {
        h.check(*phrase({"apple", rare}, s), expect_phrase(corpus, {"apple", rare}, s));
        h.check(*phrase({rare, "apple"}, s), expect_phrase(corpus, {rare, "apple"}, s));
      }
      h.check(*phrase({"apple", rare, "apple"}, 0), expect_phrase(corpus, {"apple", rare, "apple"}, 0));
    }
  }
}

// Phrases of two common words read the segments' pair terms. Each must match the model and give
// what the position walk gives on the same index: the same hits with bit-equal scores, the same
// top-k in the same order, the same count; and the pairs must leave the words' own statistics
// and the field's dictionary as they were. Checked on fresh segments with deletes and after all
// of them are merged into one.
TEST(SearchDifferentialTest, CommonWordPhrasesMatchTheModelAndThePositionWalk) {
  // Listed words first (the commonest), two that are not, and one that is again.
  const std::vector<std::string> words = {"the", "of", "und", "apple", "to", "pear", "la"};
  for (const auto& cfg : kCorpora) {
    for (const bool merged : {false, true}) {
      SCOPED_TRACE("seed " + std::to_string(cfg.seed) + (merged ? " merged" : ""));
      Corpus corpus(cfg.seed, cfg.docs, cfg.max_len, cfg.commit_every, cfg.delete_one_in, cfg.long_from,
                    words);
      if (merged) {
        auto writer = IndexWriter::create(corpus.index(), test::small_options(1), HeldLock());
        ASSERT_TRUE(writer.has_value());
        auto metas = corpus.index().searchable_segment_metas();
        ASSERT_TRUE(metas.has_value());
        std::vector<SegmentId> ids;
        for (const SegmentMeta& m : *metas) ids.push_back(m.id());
        if (ids.size() < 2) continue;  // one segment already
        ASSERT_TRUE((*writer)->merge(ids));
        ASSERT_TRUE((*writer)->wait_merges());
      }
      Harness h(corpus);
      auto reader = IndexReader::open(corpus.index());
      ASSERT_TRUE(reader.has_value());
      const Searcher s = reader->searcher();
      if (merged) {
        ASSERT_EQ(s.segment_readers().size(), 1u);
      }
      for (const auto& segment : s.segment_readers()) {
        auto pairs = segment->pair_index(0);
        ASSERT_TRUE(pairs.has_value() && *pairs != nullptr)
            << "the segment keeps no pairs: nothing is compared";
        // The field's own dictionary lists only words.
        auto own = segment->inverted_index(0);
        ASSERT_TRUE(own.has_value());
        auto stream = (*own)->terms().range();
        for (auto more = stream.next(); more && *more; more = stream.next()) {
          EXPECT_TRUE(std::find(words.begin(), words.end(), std::string(stream.key())) != words.end())
              << stream.key();
        }
      }
      // The model's statistics count deleted documents, which a merge drops: merged, only its
      // documents are compared.
      auto model = [&](Expected e) {
        e.check_scores = !merged;
        return e;
      };
      for (const auto& w : words) h.check(*test::term_query(w), model(expect_term(corpus, w)));
      for (const auto& a : words) {
        for (const auto& b : words) {
          auto q = phrase({a, b}, 0);
          h.check(*q, model(expect_phrase(corpus, {a, b}, 0)));
          auto walk_query = PhraseQuery::of_terms({test::body_term(a), test::body_term(b)}, 0);
          ASSERT_TRUE(walk_query.has_value());
          walk_query->set_pair_terms(false);
          SCOPED_TRACE(a + " " + b);
          auto by_pairs = search(s, *q, AllScoresCollector{});
          auto by_walk = search(s, *walk_query, AllScoresCollector{});
          ASSERT_TRUE(by_pairs.has_value() && by_walk.has_value());
          EXPECT_EQ(*by_pairs, *by_walk);
          auto top = TopDocsCollector::with_limit(10);
          ASSERT_TRUE(top.has_value());
          auto top_pairs = search(s, *q, *top);
          auto top_walk = search(s, *walk_query, *top);
          ASSERT_TRUE(top_pairs.has_value() && top_walk.has_value());
          EXPECT_EQ(*top_pairs, *top_walk);
          EXPECT_EQ(s.count(*q).value_or(~0u), s.count(*walk_query).value_or(~1u));
        }
      }
    }
  }
}

// With three or more terms and a slop, scored and unscored searches agree on the documents.
TEST(SearchDifferentialTest, LongPhrasesWithSlopMatchTheSameDocumentsScoredOrNot) {
  Corpus corpus(41, 600, 10, 300, 6);
  auto reader = IndexReader::open(corpus.index());
  ASSERT_TRUE(reader.has_value());
  const Searcher s = reader->searcher();
  std::mt19937 rng(43);
  std::uniform_int_distribution<int> word(0, 3), slop(1, 3);
  for (int round = 0; round < 40; ++round) {
    const std::vector<std::string> words = {test::vocabulary()[word(rng)], test::vocabulary()[word(rng)],
                                            test::vocabulary()[word(rng)]};
    auto q = phrase(words, static_cast<std::uint32_t>(slop(rng)));
    SCOPED_TRACE(q->debug());
    auto scored = search(s, *q, AllScoresCollector{});
    auto unscored = search(s, *q, DocSetCollector{});
    ASSERT_TRUE(scored.has_value() && unscored.has_value());
    std::set<DocAddress> a, b(unscored->begin(), unscored->end());
    for (const auto& [score, addr] : *scored) a.insert(addr);
    EXPECT_EQ(a, b);
  }
}

}  // namespace
}  // namespace textrix
