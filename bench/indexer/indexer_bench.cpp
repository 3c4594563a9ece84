// indexer_bench [--docs N] [--seed S] [--budget-per-worker BYTES] [--workers N]... [--no-peer 1]
// Lines "<figure> <value>": for 1, 4 and 8 workers documents and MB per second (adds and the
// final commit), the final commit's latency, the reopen time (meta file and every segment reader)
// and the peak resident memory of the run beside workers x budget; then SQLite's FTS5 on the same
// tokens (their order gives the positions) and stored text, one thread; then the ratio against it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "textrix/content_tokenizer/content_analyzer.hpp"
#include "textrix/src/index/index.hpp"
#include "textrix/src/index/index_writer.hpp"

namespace {

using namespace textrix;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
// Prints four significant digits, so large values turn to exponent form: 200000 documents come out
// as "2e+05".
void figure(const std::string& name, double value) { std::printf("%s %.4g\n", name.c_str(), value); }

// Words of the segmenter's dictionary, for the Chinese part of each document.
std::vector<std::string> chinese_words(std::size_t limit) {
  // Takes the first whitespace-delimited field of each line as the word and drops the rest. A
  // dictionary that can't be opened gives an empty list, and make_corpus then writes Latin text
  // only.
  std::vector<std::string> out;
  std::ifstream in(std::string(content_tokenizer::ChineseSegmenter::kDefaultDataDir) + "/dict.txt");
  std::string word, rest;
  while (out.size() < limit && in >> word && std::getline(in, rest)) out.push_back(word);
  return out;
}

// Documents of 1-4 KB: Zipf-ranked Latin words, and for every fourth document a Chinese passage.
std::vector<std::string> make_corpus(std::uint64_t seed, std::size_t docs) {
  // Every random choice below draws from this one generator, so a seed reproduces the same corpus
  // with the same dictionary and standard library.
  std::mt19937_64 rng(seed);
  const std::size_t vocabulary = 50000;
  std::vector<double> cumulative(vocabulary);
  double sum = 0;
  // Running sum of the weights 1, 1/2, 1/3 and so on: 1, 1.5, 1.833... The last value is the upper
  // bound of the draw.
  for (std::size_t r = 0; r < vocabulary; ++r) cumulative[r] = sum += 1.0 / static_cast<double>(r + 1);
  std::uniform_real_distribution<double> pick(0, sum);
  const std::vector<std::string> chinese = chinese_words(60000);
  std::vector<std::string> out;
  out.reserve(docs);
  for (std::size_t d = 0; d < docs; ++d) {
    // A length in bytes, 1024 to 4095. The loop stops after the word that reaches it, so a text
    // can run slightly over.
    const std::size_t target = 1024 + rng() % 3072;
    std::string text;
    const bool cjk = !chinese.empty() && d % 4 == 0;
    while (text.size() < target) {
      // The first half stays Latin and the rest is Chinese, so a mixed document exercises both
      // kinds of token.
      if (cjk && text.size() > target / 2) {
        // The smaller of two uniform draws favours early entries: with 60000 words, half the picks
        // fall below roughly index 17600.
        text += chinese[std::min<std::size_t>(rng() % chinese.size(), rng() % chinese.size())];
        if (rng() % 8 == 0) text += "，";
        continue;
      }
      // Inverts the running sum by binary search: a draw of 1.2 lies between 1 and 1.5, giving
      // rank 1 and the word "w1". Rank 0 takes about 9% of the draws.
      const auto rank =
          std::upper_bound(cumulative.begin(), cumulative.end(), pick(rng)) - cumulative.begin();
      text.append(1, 'w').append(std::to_string(rank)).append(1, ' ');
    }
    out.push_back(std::move(text));
  }
  return out;
}

// The key must include its colon, as in "VmHWM:", because the number is parsed right after it.
// strtoull skips the padding and stops before the unit. A key that isn't found gives 0.
std::uint64_t proc_status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return 0;
}

// Resets the kernel's peak-RSS mark so that each run measures its own peak.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The schema carries only the tokenizer's name; run_engine registers the analyzer under that same
// name. "body" is the sole field, which is why documents are filled through Field{0}.
Schema bench_schema(const std::string& tokenizer) {
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, tokenizer};
  body.stored = true;
  b.add_field(FieldEntry::new_text("body", body));
  return std::move(b).build();
}

struct EngineRun {
  double docs_per_s = 0;
};

// Builds a new index from the corpus, prints its figures and returns the rate main needs for the
// ratio. Failing to create the index or writer, add a document or commit ends the whole process.
EngineRun run_engine(const std::vector<std::string>& corpus, double megabytes, std::uint64_t workers,
                     std::uint64_t budget_per_worker, const std::string& tokenizer,
                     const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  auto index = Index::create_in_dir(dir, bench_schema(tokenizer));
  if (!index) {
    std::fprintf(stderr, "create: %s\n", index.error().display().c_str());
    std::exit(1);
  }
  if (tokenizer != "default") {
    TokenizerManager tokenizers = default_tokenizer_manager();
    tokenizers.register_analyzer(tokenizer, std::move(*content_tokenizer::ContentAnalyzer::create()));
    index->set_tokenizers(tokenizers);
  }
  // The corpus is already in memory here, so this baseline is subtracted to leave the growth
  // caused by the run.
  const std::uint64_t rss_before = proc_status_kb("VmRSS:");
  reset_peak_rss();
  auto lock = index->directory().take_lock(writer_lock_spec());
  auto writer = IndexWriter::create(*index, {budget_per_worker, workers, 4}, std::move(*lock));
  if (!writer) {
    std::fprintf(stderr, "writer: %s\n", writer.error().display().c_str());
    std::exit(1);
  }
  const auto start = Clock::now();
  for (const std::string& text : corpus) {
    DefaultDocument doc;
    (void)doc.add_field_value(Field{0}, OwnedValue(text));
    if (!(*writer)->add_document(std::move(doc))) std::exit(1);
  }
  // Read before the commit, so that the memory used while adding shows apart from the overall
  // peak.
  const std::uint64_t adding_peak_kb = proc_status_kb("VmHWM:");
  const auto commit_start = Clock::now();
  if (auto r = (*writer)->commit(); !r) {
    std::fprintf(stderr, "commit: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  const double commit_s = seconds_since(commit_start);
  const double total_s = seconds_since(start);
  // Destroys the writer after the clock readings, so its teardown is in neither the commit time
  // nor the throughput, and before the index is reopened.
  writer->reset();
  const std::uint64_t peak_kb = std::max(adding_peak_kb, proc_status_kb("VmHWM:"));
  // The values are unsigned: a peak below the baseline would wrap to a huge number, so it is
  // reported as 0.
  figure(fmt::format("engine_{}w_adding_peak_rss_mib", workers),
         static_cast<double>(adding_peak_kb > rss_before ? adding_peak_kb - rss_before : 0) / 1024);
  const auto reopen_start = Clock::now();
  auto reopened = Index::open_in_dir(dir);
  std::size_t segments = 0;
  if (reopened) {
    auto metas = reopened->searchable_segment_metas();
    // Counts only the segments whose reader opened; each reader is dropped at once.
    for (const SegmentMeta& m : *metas) segments += reopened->open_segment_reader(m) ? 1 : 0;
  }
  const double reopen_s = seconds_since(reopen_start);
  const std::string w = fmt::format("engine_{}w", workers);
  figure(w + "_docs_per_s", static_cast<double>(corpus.size()) / total_s);
  figure(w + "_mb_per_s", megabytes / total_s);
  figure(w + "_commit_ms", commit_s * 1000);
  figure(w + "_reopen_ms", reopen_s * 1000);
  figure(w + "_segments", static_cast<double>(segments));
  figure(w + "_peak_rss_mib", static_cast<double>(peak_kb > rss_before ? peak_kb - rss_before : 0) / 1024);
  // Printed for comparison with the peak, not enforced. Four workers at 100,000,000 bytes give
  // 381.5 + 64, printed as 445.5.
  figure(w + "_budget_plus_64_mib", static_cast<double>(workers * budget_per_worker) / (1 << 20) + 64);
  return {static_cast<double>(corpus.size()) / total_s};
}

// The peer indexes the very tokens the engine indexes, joined by spaces, with FTS5's plain
// whitespace tokenizer, and stores the text beside them. Making the tokens is timed apart and left out
// of the peer's figures, so the comparison favours the peer.
double run_fts5(Analyzer& analyzer, const std::vector<std::string>& corpus, double megabytes,
                const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  sqlite3* db = nullptr;
  // SQLite usually hands back a handle even when opening fails, so the message is read from it and
  // it still has to be closed. The returned 0 makes main leave out the ratio.
  if (sqlite3_open((dir / "peer.db").c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "fts5 peer: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return 0;
  }
  auto exec = [&](const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "fts5 peer: %s: %s\n", sql, error ? error : "?");
      sqlite3_free(error);
      return false;
    }
    return true;
  };
  sqlite3_stmt* insert = nullptr;
  // The order matters: the INSERT can be prepared only once the table exists. The ascii tokenizer
  // counts non-ASCII characters as token characters, so Chinese tokens stay whole.
  if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL") ||
      !exec("CREATE VIRTUAL TABLE docs USING fts5(body, stored UNINDEXED, tokenize = 'ascii')") ||
      sqlite3_prepare_v2(db, "INSERT INTO docs(body, stored) VALUES (?, ?)", -1, &insert, nullptr) !=
          SQLITE_OK) {
    sqlite3_close(db);
    return 0;
  }
  double tokenizing_s = 0;
  std::uint64_t tokens = 0;
  std::string joined;
  const auto start = Clock::now();
  // One transaction spans all the inserts; otherwise each would commit on its own.
  exec("BEGIN");
  for (const std::string& text : corpus) {
    const auto t = Clock::now();
    joined.clear();
    auto stream = analyzer.token_stream(text);
    while (stream->advance()) {
      joined += stream->token().text;
      joined += ' ';
      ++tokens;
    }
    tokenizing_s += seconds_since(t);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the buffer must stay
    // unchanged until the step is done. `joined` is rewritten only in the next pass, after the
    // reset.
    sqlite3_bind_text(insert, 1, joined.data(), static_cast<int>(joined.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  exec("COMMIT");
  // The clock also covers the COMMIT, as the engine's does. With 50 s elapsed and 20 s spent
  // tokenizing, 30 s count.
  const double total_s = seconds_since(start) - tokenizing_s;
  sqlite3_finalize(insert);
  sqlite3_close(db);
  figure("corpus_tokens", static_cast<double>(tokens));
  figure("fts5_1t_docs_per_s", static_cast<double>(corpus.size()) / total_s);
  figure("fts5_1t_mb_per_s", megabytes / total_s);
  return static_cast<double>(corpus.size()) / total_s;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t docs = 200000;
  std::uint64_t seed = 28;
  std::uint64_t budget = 100'000'000;
  std::vector<std::uint64_t> worker_counts;
  bool peer = true;
  // Arguments are read in pairs, so a last flag without a value is ignored; --no-peer needs a
  // value too, though its content is not looked at. Repeated --workers add up to a list of runs.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--docs") docs = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--budget-per-worker") budget = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--workers") worker_counts.push_back(std::strtoull(argv[i + 1], nullptr, 10));
    if (a == "--no-peer") peer = false;
  }
  const std::vector<std::string> corpus = make_corpus(seed, docs);
  double bytes = 0;
  for (const std::string& d : corpus) bytes += static_cast<double>(d.size());
  // Decimal megabytes, unlike the memory figures, which are in MiB.
  const double megabytes = bytes / 1e6;
  figure("corpus_docs", static_cast<double>(docs));
  figure("corpus_mb", megabytes);
  std::string tokenizer = std::string(content_tokenizer::kContentAnalyzerName);
  auto analyzer = content_tokenizer::ContentAnalyzer::create();
  std::unique_ptr<Analyzer> shared_analyzer;
  if (analyzer) {
    shared_analyzer = std::move(*analyzer);
  } else {
    // Without the content analyzer both sides fall back to the default one, so they still index
    // the same tokens.
    tokenizer = "default";
    shared_analyzer = default_tokenizer_manager().get("default");
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path root =
      std::filesystem::path(tmp ? tmp : "/tmp") / fmt::format("indexer_bench_{}", ::getpid());
  std::filesystem::create_directories(root);
  double engine_1w = 0;
  if (worker_counts.empty()) worker_counts = {1, 4, 8};
  for (std::uint64_t workers : worker_counts) {
    // All worker counts share this directory, which run_engine empties first.
    const EngineRun run = run_engine(corpus, megabytes, workers, budget, tokenizer, root / "engine");
    if (workers == 1) engine_1w = run.docs_per_s;
  }
  if (peer) {
    const double fts5 = run_fts5(*shared_analyzer, corpus, megabytes, root / "fts5");
    if (fts5 > 0) figure("ratio_engine_1w_over_fts5_docs_per_s", engine_1w / fts5);
  }
  std::filesystem::remove_all(root);
  return 0;
}
