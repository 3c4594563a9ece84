// query_text_bench [DOCS] [DIR]: the query language and the term-matching queries on a generated
// corpus (pseudo-words built from syllables, Zipf-distributed, so that near words exist).
// Prints one figure per line; not a test. Per query class, the p50 and p99 latency in
// microseconds of counting the matches:
//   parse_ns          parsing sampled query texts into queries (no search)
//   fuzzy_d1/fuzzy_d2 fuzzy queries of distance 1 and 2 (transpositions cost one)
//   regex             regular expressions over the dictionary (prefix, class and alternation shapes)
//   prefix            "pre"* (one word, the first 50 terms) and /pre.*/ (every term with the prefix)
// Peers in the same run: SQLite FTS5 answers the prefix class (pre*); it has no fuzzy or regex
// search, which is reported as such. The floor for fuzzy and regex is a brute-force scan of every
// dictionary key with the same test (edit distance by dynamic programming, the compiled regex
// run over each key), then reading the postings of the keys found.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "textrix/query-grammar/query_parser.hpp"
#include "textrix/src/index/index_writer.hpp"
#include "textrix/src/query/fuzzy_term_query.hpp"
#include "textrix/src/query/regex_automaton.hpp"
#include "textrix/src/search/index_reader.hpp"
#include "textrix/src/search/searcher.hpp"

namespace {

using namespace textrix;
using Clock = std::chrono::steady_clock;

// The clock is steady, so an adjustment of the system time during a run cannot bend a measured
// interval.
double micros_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

struct Figures {
  double p50 = 0, p99 = 0;
};
// Takes its samples by value because it sorts them, which leaves the caller's order alone. Ranks
// come from integer division: 40 samples give v[20] for p50 and v[39] for p99, which is then
// simply the slowest one. With no samples both figures are 0.
Figures percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Words have two to five syllables, so 4 to 15 letters. The shortest length matters to main, which
// cuts pieces of up to four letters from them. Words are not made unique, and a word's position
// serves as its frequency rank.
std::vector<std::string> make_vocabulary(std::mt19937_64& rng, std::size_t n) {
  static const char* syllables[] = {"ka", "ro", "mi", "te", "lu", "sa",  "no", "pe",
                                    "ri", "do", "va", "ze", "bo", "chi", "ne"};
  std::vector<std::string> words;
  for (std::size_t i = 0; i < n; ++i) {
    std::string w;
    for (std::size_t k = 0, len = 2 + rng() % 4; k < len; ++k) w += syllables[rng() % std::size(syllables)];
    words.push_back(std::move(w));
  }
  return words;
}

// Edit distance over three rolling rows, where a swap of neighbouring letters costs one. A result
// above `cap` only means "too far": the early exit returns cap + 1 whatever the real distance is.
std::size_t edit_distance(const std::string& a, const std::string& b, std::size_t cap) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1), prev2(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    std::size_t row_min = cur[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // The swap case reaches two rows back. For "karo" against "akro", i = 2 and j = 2 give
      // prev2[0] + 1 = 1, where two substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
      row_min = std::min(row_min, cur[j]);
    }
    // Stopping here is sound although a swap skips a row. A row's minimum grows by at most one per
    // row, so when this one exceeds the cap the row before it is already at the cap or above, and
    // a swap from there adds one more.
    if (row_min > cap) return cap + 1;
    // The row before last must be saved before the swap, because the next pass overwrites the
    // buffer that ends up in `cur`.
    prev2 = prev;
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Every key of the field's dictionaries that `accept` takes, then their postings: the floor.
template <class Accept>
std::uint64_t brute_force_count(const Searcher& s, Accept accept) {
  std::uint64_t n = 0;
  for (const auto& segment : s.segment_readers()) {
    auto index = segment->inverted_index(0);
    if (!index) continue;
    auto stream = (*index)->terms().range();
    // Document numbers start again in each segment, so the marks do too. They make a document that
    // holds several accepted words count once, as it does in a query's match count.
    std::vector<bool> seen(segment->max_doc());
    while (*stream.next()) {
      if (!accept(stream.key())) continue;
      auto postings = (*index)->read_postings(stream.key(), RecordOption::Basic);
      if (!postings || !*postings) continue;
      for (DocId d = (*postings)->doc(); d != TERMINATED; d = (*postings)->advance()) {
        if (!seen[d]) {
          seen[d] = true;
          ++n;
        }
      }
    }
  }
  return n;
}

// An empty `peer_times` means that the peer has no such search, and prints "n/a" in place of its
// figures.
void report(const std::string& name, const std::vector<double>& ours, const std::vector<double>& floor,
            const std::string& peer, const std::vector<double>& peer_times) {
  const Figures a = percentiles(ours), b = percentiles(floor);
  std::printf("%s_us textrix p50 %.0f p99 %.0f | brute_force p50 %.0f p99 %.0f", name.c_str(), a.p50, a.p99,
              b.p50, b.p99);
  if (peer_times.empty()) {
    std::printf(" | %s n/a\n", peer.c_str());
  } else {
    const Figures c = percentiles(peer_times);
    std::printf(" | %s p50 %.0f p99 %.0f\n", peer.c_str(), c.p50, c.p99);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t docs = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 200'000;
  const std::filesystem::path dir =
      argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "query_text_bench";
  // The folder is wiped before the run and removed after it, so DIR must not hold anything worth
  // keeping.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // One generator with a fixed seed feeds the vocabulary, the texts and the sample in turn. An
  // added or removed draw therefore changes everything drawn after it, and figures from before and
  // after such a change describe different corpora.
  std::mt19937_64 rng(30);
  const auto vocabulary = make_vocabulary(rng, 50'000);
  std::vector<double> cumulative(vocabulary.size());
  double sum = 0;
  // Running sums of 1/rank: 1, 1.5, 1.83 and so on. The width of each step is the weight of its
  // word.
  for (std::size_t r = 0; r < vocabulary.size(); ++r) cumulative[r] = sum += 1.0 / static_cast<double>(r + 1);
  std::uniform_real_distribution<double> pick(0, sum);
  std::vector<std::string> texts;
  for (std::uint32_t d = 0; d < docs; ++d) {
    std::string text;
    for (std::size_t i = 0, n = 1 + rng() % 30; i < n; ++i) {
      // The first sum above the draw picks the word: a draw of 1.2 passes 1 and stops at 1.5,
      // which is index 1. The clamp on the next line covers a draw that rounds up to the full sum,
      // where the search returns the end.
      const auto r = std::upper_bound(cumulative.begin(), cumulative.end(), pick(rng)) - cumulative.begin();
      text += (text.empty() ? "" : " ") + vocabulary[std::min<std::size_t>(r, vocabulary.size() - 1)];
    }
    texts.push_back(std::move(text));
  }
  std::printf("documents %u\n", docs);

  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  b.add_field(FieldEntry::new_text("body", body));
  auto index = Index::create_in_dir(dir / "textrix", std::move(b).build());
  {
    // The block ends the writer's life, after its commit, before the reader is opened on the same
    // index.
    auto writer = IndexWriter::create(*index, {200'000'000, 4, 4}, HeldLock());
    for (const auto& text : texts) {
      DefaultDocument d;
      (void)d.add_field_value(Field{0}, OwnedValue(text));
      (void)(*writer)->add_document(std::move(d));
    }
    (void)(*writer)->commit();
  }
  sqlite3* fts = nullptr;
  sqlite3_open((dir / "fts5.db").c_str(), &fts);
  sqlite3_exec(fts,
               "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE VIRTUAL TABLE t USING fts5(body);",
               nullptr, nullptr, nullptr);
  // One transaction around all inserts. Without it each INSERT would be a transaction of its own,
  // and the load would take far longer.
  sqlite3_exec(fts, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(fts, "INSERT INTO t(body) VALUES (?)", -1, &ins, nullptr);
  for (const auto& text : texts) {
    // SQLITE_STATIC makes SQLite use the text in place, which holds because `texts` outlives the
    // statement. The reset below is needed before the next bind, since a statement that is still
    // active refuses new values.
    sqlite3_bind_text(ins, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(fts, "COMMIT", nullptr, nullptr, nullptr);

  IndexReaderOptions options;
  options.reload_mode = ReloadMode::Manual;
  auto reader = IndexReader::open(*index, options);
  // This one searcher serves every query class and the brute-force scans, so all counts refer to
  // the same state of the index.
  const Searcher s = reader->searcher();
  QueryParser parser(index->schema(), {Field{0}}, index->tokenizers());
  // The regex class and the full prefix class below both reach the index through /.../ syntax, so
  // they depend on this switch.
  parser.set_regexes_allowed(true);

  // Sampled words: a mix of frequent and rare ones.
  std::vector<std::string> sample;
  // About half of the sample comes from the 100 most frequent ranks and the rest from the whole
  // vocabulary, where a rare word is far more likely.
  for (int i = 0; i < 40; ++i)
    sample.push_back(vocabulary[(rng() % 2) ? rng() % 100 : rng() % vocabulary.size()]);

  // Parse time over query shapes built from the sample.
  std::vector<double> parse_ns;
  for (const auto& w : sample) {
    const std::string shapes[] = {
        w, fmt::format("body:\"{0} {0}\"~1 AND -{0}", w), fmt::format("({0} OR {0}x)^2", w),
        fmt::format("body:/{}.*/", w.substr(0, 2)), fmt::format("\"{}\"*", w.substr(0, 3))};
    for (const auto& text : shapes) {
      const auto t0 = Clock::now();
      // A single parse is too short to time well, so each sample is the mean of 100, turned from
      // microseconds into nanoseconds. Forty words in five shapes give 200 samples.
      for (int k = 0; k < 100; ++k) (void)parser.parse_query(text);
      parse_ns.push_back(micros_since(t0) * 1000.0 / 100.0);
    }
  }
  const Figures p = percentiles(parse_ns);
  std::printf("parse_ns p50 %.0f p99 %.0f\n", p.p50, p.p99);

  for (std::uint8_t distance : {1, 2}) {
    std::vector<double> ours, floor;
    for (const auto& w : sample) {
      // The last argument lets a swap cost one, as edit_distance counts it. The two must agree, or
      // the counts compared below would differ for words that are one swap away.
      FuzzyTermQuery q(Term::from_text(Field{0}, w), distance, true);
      auto t0 = Clock::now();
      const auto n = s.count(q);
      ours.push_back(micros_since(t0));
      t0 = Clock::now();
      const auto m = brute_force_count(
          s, [&](std::string_view key) { return edit_distance(w, std::string(key), distance) <= distance; });
      floor.push_back(micros_since(t0));
      // A mismatch, or a failed count, which prints as 0, is only reported. The run goes on and
      // the exit status stays 0, so the output has to be read.
      if (!n || *n != m)
        std::printf("MISMATCH fuzzy %s d%d: %llu vs %llu\n", w.c_str(), distance,
                    n ? (unsigned long long)*n : 0ull, (unsigned long long)m);
    }
    report(fmt::format("fuzzy_d{}", distance), ours, floor, "fts5", {});
  }

  {
    std::vector<double> ours, floor;
    for (const auto& w : sample) {
      // For "karomi" the patterns are ka.*, [kr]aro.* and karomi|karo(ka|ro)+.
      const std::string patterns[] = {w.substr(0, 2) + ".*", "[kr]" + w.substr(1, 3) + ".*",
                                      w + "|" + w.substr(0, 4) + "(ka|ro)+"};
      for (const auto& pattern : patterns) {
        auto q = parser.parse_query("body:/" + pattern + "/");
        if (!q) continue;
        auto t0 = Clock::now();
        const auto n = s.count(**q);
        ours.push_back(micros_since(t0));
        auto compiled = RegexAutomaton::compile(pattern);
        // The clock restarts after compiling, so the floor is charged for the scan alone.
        t0 = Clock::now();
        const auto m = brute_force_count(s, [&](std::string_view key) { return (*compiled)->matches(key); });
        floor.push_back(micros_since(t0));
        if (!n || *n != m) std::printf("MISMATCH regex %s\n", pattern.c_str());
      }
    }
    report("regex", ours, floor, "fts5", {});
  }

  {
    std::vector<double> limited, all, floor, peer;
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(fts, "SELECT count(*) FROM t WHERE t MATCH ?", -1, &count, nullptr);
    for (const auto& w : sample) {
      const std::string prefix = w.substr(0, 3);
      auto q = parser.parse_query("\"" + prefix + "\"*");
      auto t0 = Clock::now();
      (void)s.count(**q);
      // This count is not compared with the others: it covers at most 50 terms of the prefix,
      // while the scan and FTS5 take all of them.
      limited.push_back(micros_since(t0));
      auto r = parser.parse_query("body:/" + prefix + ".*/");
      t0 = Clock::now();
      const auto n = s.count(**r);
      all.push_back(micros_since(t0));
      t0 = Clock::now();
      const auto m = brute_force_count(s, [&](std::string_view key) { return key.starts_with(prefix); });
      floor.push_back(micros_since(t0));
      const std::string match = prefix + "*";
      t0 = Clock::now();
      // The peer's time covers bind, step and reset, all that a prepared statement needs per
      // query. Preparing it once, outside the loop, keeps SQL parsing out of the figure.
      sqlite3_bind_text(count, 1, match.c_str(), -1, SQLITE_STATIC);
      std::uint64_t fts_n = 0;
      if (sqlite3_step(count) == SQLITE_ROW)
        fts_n = static_cast<std::uint64_t>(sqlite3_column_int64(count, 0));
      sqlite3_reset(count);
      peer.push_back(micros_since(t0));
      // All three engines must agree on the full prefix count, which also checks that both indexes
      // hold the same texts split into the same words.
      if (!n || *n != m || m != fts_n) std::printf("MISMATCH prefix %s\n", prefix.c_str());
    }
    sqlite3_finalize(count);
    const Figures a = percentiles(limited);
    std::printf("prefix_first50_us textrix p50 %.0f p99 %.0f\n", a.p50, a.p99);
    report("prefix_all", all, floor, "fts5", peer);
  }
  // Both statements are finalized by now. sqlite3_close refuses to close a connection that still
  // has open ones.
  sqlite3_close(fts);
  std::filesystem::remove_all(dir);
  return 0;
}
