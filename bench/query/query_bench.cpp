// query_bench [DOCS] [DIR]: indexes a generated Zipf corpus with the index writer and SQLite FTS5,
// then runs the same query classes on both and prints, per class, the top-10 latency p50/p99
// (microseconds) and the count time, with the ratio to FTS5. Term queries come
// from three document-frequency bands; AND/OR of 2-4 mid-band terms run with block-max WAND and
// with an exhaustive top-10 (the documents offered to the collector are reported for both);
// phrases are word pairs and triples taken from the corpus.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "textrix/src/index/index_writer.hpp"
#include "textrix/src/query/boolean_query.hpp"
#include "textrix/src/query/phrase_query.hpp"
#include "textrix/src/query/term_query.hpp"
#include "textrix/src/search/collector.hpp"
#include "textrix/src/search/index_reader.hpp"
#include "textrix/src/search/top_docs_collector.hpp"
#include "tools/textrix/zipf_corpus.hpp"

namespace {

using namespace textrix;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

struct Figures {
  double p50 = 0, p99 = 0;
};
// Takes the samples by value, so sorting leaves the caller's vector in its original order.
Figures percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  // Picks real samples without interpolation. With 75 samples the indexes are 37 and 75 * 99 / 100
  // = 74, so p99 is then the largest one. The min keeps the index inside the vector.
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

enum class Kind { Term, And, Or, Phrase };
struct BenchQuery {
  Kind kind;
  std::vector<std::string> words;
};

// There is a single field, so it gets the id that the queries and the document loop write as
// Field{0}. Positions are indexed because phrase queries need them.
Schema bench_schema() {
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  b.add_field(FieldEntry::new_text("body", body));
  return std::move(b).build();
}

// Builds the same search as fts_query does for SQLite. A change to the meaning of a kind has to be
// made in both, or the ratios would compare different work.
QueryPtr textrix_query(const BenchQuery& q) {
  auto term = [](const std::string& w) {
    return QueryPtr(std::make_unique<TermQuery>(Term::from_text(Field{0}, w), RecordOption::WithFreqs));
  };
  if (q.kind == Kind::Term) return term(q.words[0]);
  if (q.kind == Kind::Phrase) {
    std::vector<Term> terms;
    for (const auto& w : q.words) terms.push_back(Term::from_text(Field{0}, w));
    return std::make_unique<PhraseQuery>(*PhraseQuery::of_terms(std::move(terms), 0));
  }
  std::vector<QueryPtr> parts;
  for (const auto& w : q.words) parts.push_back(term(w));
  // Both boolean forms are made of the same term parts. The kind only decides whether all of them
  // or at least one has to match.
  return std::make_unique<BooleanQuery>(q.kind == Kind::And ? BooleanQuery::intersection_of(std::move(parts))
                                                            : BooleanQuery::union_of(std::move(parts)));
}

std::string fts_query(const BenchQuery& q) {
  // In FTS5 syntax the words w3 and w9 become w3 OR w9, w3 AND w9, or, for a phrase, both words
  // inside one pair of double quotes. A term query has one word, so its separator is never used.
  const std::string_view sep = q.kind == Kind::Or ? " OR " : q.kind == Kind::And ? " AND " : " ";
  std::string s = q.kind == Kind::Phrase ? "\"" : "";
  for (std::size_t i = 0; i < q.words.size(); ++i) {
    if (i > 0) s.append(sep);
    s.append(q.words[i]);
  }
  if (q.kind == Kind::Phrase) s.push_back('"');
  return s;
}

// An exhaustive top-10: every match scored, none skipped (the baseline for block-max WAND).
class ExhaustiveTop10 {
 public:
  // Mutable because collect_segment is const, yet has to count. The total runs over all segments
  // of a search, so a collector must be new for each search that is to be counted.
  mutable std::uint64_t offered = 0;
  bool needs_scores() const { return true; }
  TextrixResult<std::vector<ScoredAddress>> collect_segment(const Weight& w, std::uint32_t ord,
                                                            const SegmentReader& r) const {
    TopScoreHeap heap(10, 10);
    // This callback returns nothing, so the weight never learns which score would still enter the
    // heap and has no ground for skipping documents. That is the difference from the pruning path.
    auto done = w.for_each(r, [&](DocId d, Score s) {
      ++offered;
      heap.push(d, s);
    });
    if (!done) return fail(done.error());
    std::vector<ScoredAddress> out;
    // The heap holds document ids local to the segment. Pairing them with the segment ordinal
    // makes addresses that stay distinct once segments are merged.
    for (const auto& [s, d] : heap.entries()) out.emplace_back(s, DocAddress{ord, d});
    return out;
  }
  TextrixResult<std::vector<ScoredAddress>> merge_results(
      std::vector<std::vector<ScoredAddress>> parts) const {
    // Merging is left to the regular collector, so both top-10 variants share this step and differ
    // only in how a segment is collected.
    return TopDocsCollector::with_limit(10)->merge_results(std::move(parts));
  }
};

// The pruning collector with a count of the documents the weight offered.
class CountingTop10 {
 public:
  mutable std::uint64_t offered = 0;
  TopDocsCollector inner = *TopDocsCollector::with_limit(10);
  bool needs_scores() const { return true; }
  TextrixResult<std::vector<ScoredAddress>> collect_segment(const Weight& w, std::uint32_t ord,
                                                            const SegmentReader& r) const {
    // A pass-through weight placed between the collector and the real one. It holds references to
    // the weight and to the counter, both of which outlive this local object.
    struct Counting final : Weight {
      const Weight& w;
      std::uint64_t& n;
      Counting(const Weight& inner, std::uint64_t& count) : w(inner), n(count) {}
      // Scoring and explaining are forwarded untouched, so results are the same as without the
      // wrapper.
      TextrixResult<ScorerPtr> scorer(const SegmentReader& rr, Score b) const override {
        return w.scorer(rr, b);
      }
      TextrixResult<Explanation> explain(const SegmentReader& rr, DocId d) const override {
        return w.explain(rr, d);
      }
      TextrixResult<void> for_each_pruning(const SegmentReader& rr, Score t,
                                           const PruningCallback& cb) const override {
        // The count goes up before the collector sees the document, so it includes documents that
        // the collector then rejects. The callback's return value goes back unchanged, which
        // leaves the pruning as it would be without counting.
        return w.for_each_pruning(rr, t, [&](DocId d, Score s) {
          ++n;
          return cb(d, s);
        });
      }
    } counting(w, offered);
    // The inner collector receives the wrapper in place of the weight, so its pruning calls pass
    // through the counter.
    return inner.collect_segment(counting, ord, r);
  }
  TextrixResult<std::vector<ScoredAddress>> merge_results(
      std::vector<std::vector<ScoredAddress>> parts) const {
    return inner.merge_results(std::move(parts));
  }
};

// Queries with the same name are pooled into one line of figures. The band matters for terms
// alone, as in "term_mid"; the others are named by word count, as in "and3".
std::string class_name(const BenchQuery& q, const std::string& band) {
  switch (q.kind) {
    case Kind::Term:
      return "term_" + band;
    case Kind::And:
      return fmt::format("and{}", q.words.size());
    case Kind::Or:
      return fmt::format("or{}", q.words.size());
    case Kind::Phrase:
      return fmt::format("phrase{}", q.words.size());
  }
  // The switch covers every enumerator, so this is reached only by a value outside the enum.
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t docs = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 1'000'000;
  const std::filesystem::path dir =
      argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "query_bench";
  // Everything at this path is deleted here and again at the end of the run, so the DIR argument
  // has to name a scratch directory.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The seed is fixed, so runs with the same document count index the same text.
  const auto corpus =
      textrix_tool::make_zipf_corpus(/*seed=*/29, docs, /*vocabulary=*/50000, /*mean_words=*/20);
  std::printf("documents %u\n", docs);

  // Index with each engine.
  auto t0 = Clock::now();
  auto index = Index::create_in_dir(dir / "textrix", bench_schema());
  {
    // The writer lives in its own scope, so committing and tearing it down both fall inside the
    // indexing time printed below.
    auto writer = IndexWriter::create(*index, {200'000'000, 4, 4}, HeldLock());
    for (const auto& text : corpus.docs) {
      DefaultDocument d;
      (void)d.add_field_value(Field{0}, OwnedValue(text));
      (void)(*writer)->add_document(std::move(d));
    }
    (void)(*writer)->commit();
  }
  std::printf("textrix_index_seconds %.1f\n", micros_since(t0) / 1e6);
  t0 = Clock::now();
  sqlite3* fts = nullptr;
  sqlite3_open((dir / "fts5.db").c_str(), &fts);
  // Without a rollback journal and without syncing, SQLite spends its time on building the index
  // and not on durability.
  sqlite3_exec(fts,
               "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE VIRTUAL TABLE t USING fts5(body);",
               nullptr, nullptr, nullptr);
  {
    // One transaction around all inserts avoids a commit per row, which would dominate the time.
    sqlite3_exec(fts, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(fts, "INSERT INTO t(body) VALUES (?)", -1, &ins, nullptr);
    for (const auto& text : corpus.docs) {
      // SQLITE_STATIC tells SQLite not to copy the text. That holds because the corpus outlives
      // the statement.
      sqlite3_bind_text(ins, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      // A statement must be reset before it can be bound and run again for the next row.
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    // The commit belongs to the measured time, just as the other engine's commit does.
    sqlite3_exec(fts, "COMMIT", nullptr, nullptr, nullptr);
  }
  std::printf("fts5_index_seconds %.1f\n", micros_since(t0) / 1e6);

  // Searcher open time.
  std::vector<double> opens;
  for (int i = 0; i < 5; ++i) {
    t0 = Clock::now();
    IndexReaderOptions options;
    options.reload_mode = ReloadMode::Manual;
    auto r = IndexReader::open(*index, options);
    // The sample is taken before r is destroyed at the end of the iteration, so closing is not
    // counted. Five samples make p50 the third smallest.
    opens.push_back(micros_since(t0));
  }
  std::printf("textrix_searcher_open_us_p50 %.0f\n", percentiles(opens).p50);
  IndexReaderOptions options;
  options.reload_mode = ReloadMode::Manual;
  // One reader and one searcher serve all the queries below, so the opening cost measured above
  // does not enter their latencies.
  const IndexReader reader = *IndexReader::open(*index, options);
  const Searcher searcher = reader.searcher();

  // Queries: bands by rank in the Zipf vocabulary; phrases from the corpus itself.
  std::mt19937 rng(31);
  auto word = [](int rank) { return fmt::format("w{}", rank); };
  std::vector<std::pair<std::string, BenchQuery>> queries;
  // A lower rank is a more frequent word, so "high" draws from w0 to w5 and "low" from w5000 to
  // w20000, both ends included.
  for (auto [band, lo, hi] :
       {std::tuple{"high", 0, 5}, std::tuple{"mid", 50, 300}, std::tuple{"low", 5000, 20000}}) {
    std::uniform_int_distribution<int> pick(lo, hi);
    for (int i = 0; i < 5; ++i) queries.push_back({band, {Kind::Term, {word(pick(rng))}}});
  }
  // Boolean queries use their own range of ranks, 3 to 200, which is not the same as the "mid"
  // band of the term queries. Words are drawn independently, so one query may hold the same word
  // twice.
  std::uniform_int_distribution<int> mid(3, 200);
  for (Kind k : {Kind::And, Kind::Or}) {
    for (std::size_t n = 2; n <= 4; ++n) {
      for (int i = 0; i < 5; ++i) {
        BenchQuery q{k, {}};
        for (std::size_t j = 0; j < n; ++j) q.words.push_back(word(mid(rng)));
        queries.push_back({"", q});
      }
    }
  }
  std::uniform_int_distribution<std::size_t> doc_pick(0, corpus.docs.size() - 1);
  for (std::size_t n : {2u, 3u}) {
    // The counter moves only when a phrase was added, so a document that is too short leads to
    // another draw and each length still ends up with five phrases.
    for (int found = 0; found < 5;) {
      std::istringstream in(corpus.docs[doc_pick(rng)]);
      std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
      if (words.size() < n) continue;
      // Taking the first words of a real document means that each phrase has at least one match.
      queries.push_back({"", {Kind::Phrase, std::vector<std::string>(words.begin(), words.begin() + n)}});
      ++found;
    }
  }

  constexpr int kReps = 15;
  struct ClassFigures {
    std::vector<double> textrix, exhaustive, fts, count_textrix, count_fts;
    // Summed over the queries of the class, one search per query, while the latency vectors hold a
    // sample for every repetition.
    std::uint64_t offered_wand = 0, offered_all = 0;
  };
  // The ordered map prints the classes sorted by name, whatever order the queries ran in.
  std::map<std::string, ClassFigures> classes;
  sqlite3_stmt* top = nullptr;
  sqlite3_stmt* count = nullptr;
  // FTS5's bm25() gives better matches a lower value, so ascending order with a limit of 10
  // returns the best ten.
  sqlite3_prepare_v2(fts, "SELECT rowid, bm25(t) FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10", -1, &top,
                     nullptr);
  sqlite3_prepare_v2(fts, "SELECT count(*) FROM t WHERE t MATCH ?", -1, &count, nullptr);
  for (const auto& [band, q] : queries) {
    // References into a std::map stay valid when other classes are inserted later.
    ClassFigures& f = classes[class_name(q, band)];
    const QueryPtr tq = textrix_query(q);
    // Both query forms are built before the clock starts. The string has to live through all
    // repetitions, because it is bound below without a copy.
    const std::string fq = fts_query(q);
    for (int rep = 0; rep < kReps; ++rep) {
      // New collectors for each repetition start with a count of 0 and an empty result.
      CountingTop10 pruning;
      t0 = Clock::now();
      (void)search(searcher, *tq, pruning);
      f.textrix.push_back(micros_since(t0));
      ExhaustiveTop10 all;
      t0 = Clock::now();
      (void)search(searcher, *tq, all);
      f.exhaustive.push_back(micros_since(t0));
      // Repeating a query on the same searcher would offer the same documents again, so the first
      // repetition is enough and the totals do not grow with kReps.
      if (rep == 0) {
        f.offered_wand += pruning.offered;
        f.offered_all += all.offered;
      }
      t0 = Clock::now();
      sqlite3_bind_text(top, 1, fq.c_str(), -1, SQLITE_STATIC);
      // Stepping to the end makes SQLite produce all rows. The columns are not read, so the time
      // is that of the query itself.
      while (sqlite3_step(top) == SQLITE_ROW) {
      }
      sqlite3_reset(top);
      f.fts.push_back(micros_since(t0));
      // Counting has to visit far more than ten matches, so it is repeated 3 times instead of 15,
      // which gives 15 samples for a class of five queries.
      if (rep < 3) {
        t0 = Clock::now();
        (void)searcher.count(*tq);
        f.count_textrix.push_back(micros_since(t0));
        t0 = Clock::now();
        sqlite3_bind_text(count, 1, fq.c_str(), -1, SQLITE_STATIC);
        while (sqlite3_step(count) == SQLITE_ROW) {
        }
        sqlite3_reset(count);
        f.count_fts.push_back(micros_since(t0));
      }
    }
  }
  for (const auto& [name, f] : classes) {
    const Figures t = percentiles(f.textrix), e = percentiles(f.exhaustive), s = percentiles(f.fts);
    // The ratios divide textrix by FTS5, so 200 against 400 microseconds prints 0.500, and values
    // below 1 mean that textrix is faster.
    std::printf(
        "%s top10_us textrix p50 %.0f p99 %.0f | no_wand p50 %.0f | fts5 p50 %.0f p99 %.0f | ratio_to_fts5 "
        "p50 "
        "%.3f p99 %.3f\n",
        name.c_str(), t.p50, t.p99, e.p50, s.p50, s.p99, t.p50 / s.p50, t.p99 / s.p99);
    std::printf("%s count_us textrix %.0f fts5 %.0f\n", name.c_str(), percentiles(f.count_textrix).p50,
                percentiles(f.count_fts).p50);
    // The casts match %llu, since std::uint64_t may be a different integer type of the same size.
    std::printf("%s offered_docs wand %llu exhaustive %llu\n", name.c_str(),
                static_cast<unsigned long long>(f.offered_wand),
                static_cast<unsigned long long>(f.offered_all));
  }
  // Statements are finalized before the close, because sqlite3_close refuses to close a connection
  // that still has open statements.
  sqlite3_finalize(top);
  sqlite3_finalize(count);
  sqlite3_close(fts);
  std::filesystem::remove_all(dir);
  return 0;
}
