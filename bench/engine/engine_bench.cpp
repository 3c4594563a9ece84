// engine_bench CORPUS [--budget BYTES] [--workers N]... [--no-peer 1] [--queries N] [--index DIR]
// CORPUS is the file bench/engine/make-corpus writes. Lines "<figure> <value>": for each worker
// count (default: 1 and the count the writer derives from the budget and the machine) documents
// and MB per second up to the commit, the index size after the commit and after merging every
// segment into one, the merge time and the peak resident memory; then SQLite FTS5 (unicode61,
// the text stored in its content table) on the same documents: the same figures, "optimize" being
// its merge to one segment; then the ratios.
//
// Query latency, on the merged index of the last worker count and on FTS5's optimised one, warm
// (every query runs once before it is timed): N queries (default 300) per class drawn from the
// corpus with a fixed seed: a single term, the AND and the OR of two terms of one document, and a
// phrase of two adjacent words. Per class and engine the p50 and p99 in milliseconds of the best
// 10 hits by BM25 ("top10"), of the exact match count ("count") and of both ("top10_count"), and
// the number of queries whose match counts differ between the engines (should be 0). FTS5 keeps
// diacritics (remove_diacritics 0) so that both engines split and fold the text alike.
//
// --index DIR keeps the engine's index in DIR; when DIR already holds one, indexing is skipped and
// only its queries run (for profiling the search side).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "textrix/query-grammar/query_parser.hpp"
#include "textrix/src/index/index.hpp"
#include "textrix/src/index/index_writer.hpp"
#include "textrix/src/search/collector.hpp"
#include "textrix/src/search/index_reader.hpp"
#include "textrix/src/search/top_docs_collector.hpp"

namespace {

using namespace textrix;
using Clock = std::chrono::steady_clock;

// CPU seconds of every thread of the process so far: on a loaded machine the indexing's CPU time
// is steadier than its wall time.
double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
void figure(const std::string& name, double value) {
  std::printf("%s %.4g\n", name.c_str(), value);
  std::fflush(stdout);
}

struct Document {
  std::string path;
  std::string text;
};

std::vector<Document> read_corpus(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    std::exit(1);
  }
  std::vector<Document> out;
  auto read_part = [&](std::string& s) {
    std::uint32_t n = 0;
    if (!in.read(reinterpret_cast<char*>(&n), 4)) return false;
    s.resize(n);
    return static_cast<bool>(in.read(s.data(), n));
  };
  Document d;
  while (read_part(d.path) && read_part(d.text)) out.push_back(std::move(d));
  return out;
}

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

double folder_mib(const std::filesystem::path& dir) {
  std::uint64_t bytes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  return static_cast<double>(bytes) / (1 << 20);
}

Schema bench_schema() {
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = true;
  b.add_field(FieldEntry::new_text("body", body));
  return std::move(b).build();
}

[[noreturn]] void die(const std::string& what, const TextrixError& error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error.display().c_str());
  std::exit(1);
}

double run_engine(const std::vector<Document>& corpus, double megabytes, IndexWriterOptions options,
                  const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  auto index = Index::create_in_dir(dir, bench_schema());
  if (!index) die("create", index.error());
  const std::uint64_t rss_before = proc_status_kb("VmRSS:");
  reset_peak_rss();
  auto lock = index->directory().take_lock(writer_lock_spec());
  auto writer = IndexWriter::create(*index, options, std::move(*lock));
  if (!writer) die("writer", writer.error());
  // Segments are merged once, at the end, so that the size after the commit is that of the
  // segments as written.
  (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
  const auto start = Clock::now();
  const double cpu_start = process_cpu_s();
  for (const Document& d : corpus) {
    DefaultDocument doc;
    (void)doc.add_field_value(Field{0}, OwnedValue(d.text));
    if (auto r = (*writer)->add_document(std::move(doc)); !r) die("add", r.error());
  }
  if (auto r = (*writer)->commit(); !r) die("commit", r.error());
  const double total_s = seconds_since(start);
  const std::string w = fmt::format("engine_{}w", options.worker_count);
  figure(w + "_docs_per_s", static_cast<double>(corpus.size()) / total_s);
  figure(w + "_mb_per_s", megabytes / total_s);
  figure(w + "_cpu_s", process_cpu_s() - cpu_start);
  // The peak up to the commit (indexing alone), then, below, the peak with the merge.
  const std::uint64_t indexing_peak_kb = proc_status_kb("VmHWM:");
  figure(w + "_peak_rss_mib_indexing",
         static_cast<double>(indexing_peak_kb > rss_before ? indexing_peak_kb - rss_before : 0) / 1024);
  reset_peak_rss();
  figure(w + "_index_mib_after_commit", folder_mib(dir));
  std::vector<SegmentId> ids;
  {
    // Holding the metas would keep the merged segments' files alive.
    auto metas = index->searchable_segment_metas();
    if (!metas) die("metas", metas.error());
    figure(w + "_segments_after_commit", static_cast<double>(metas->size()));
    for (const SegmentMeta& m : *metas) ids.push_back(m.id());
  }
  const auto merge_start = Clock::now();
  if (auto r = (*writer)->merge(ids); !r) die("merge", r.error());
  if (auto r = (*writer)->wait_merges(); !r) die("merge", r.error());
  figure(w + "_merge_s", seconds_since(merge_start));
  // A commit collects the files that no segment needs any more.
  if (auto r = (*writer)->commit(); !r) die("commit", r.error());
  writer->reset();
  figure(w + "_index_mib_after_merge", folder_mib(dir));
  const std::uint64_t peak_kb = proc_status_kb("VmHWM:");
  figure(w + "_peak_rss_mib_merge",
         static_cast<double>(peak_kb > rss_before ? peak_kb - rss_before : 0) / 1024);
  return static_cast<double>(corpus.size()) / total_s;
}

double run_fts5(const std::vector<Document>& corpus, double megabytes, const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::uint64_t rss_before = proc_status_kb("VmRSS:");
  reset_peak_rss();
  sqlite3* db = nullptr;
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
  if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL") ||
      !exec("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize = 'unicode61 remove_diacritics 0')") ||
      sqlite3_prepare_v2(db, "INSERT INTO docs(body) VALUES (?)", -1, &insert, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return 0;
  }
  const auto start = Clock::now();
  const double cpu_start = process_cpu_s();
  exec("BEGIN");
  for (const Document& d : corpus) {
    sqlite3_bind_text(insert, 1, d.text.data(), static_cast<int>(d.text.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  exec("COMMIT");
  const double total_s = seconds_since(start);
  sqlite3_finalize(insert);
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  figure("fts5_1t_docs_per_s", static_cast<double>(corpus.size()) / total_s);
  figure("fts5_1t_mb_per_s", megabytes / total_s);
  figure("fts5_1t_cpu_s", process_cpu_s() - cpu_start);
  figure("fts5_index_mib_after_commit", folder_mib(dir));
  const auto merge_start = Clock::now();
  exec("INSERT INTO docs(docs) VALUES('optimize')");
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  exec("VACUUM");
  figure("fts5_merge_s", seconds_since(merge_start));
  sqlite3_close(db);
  figure("fts5_index_mib_after_merge", folder_mib(dir));
  const std::uint64_t peak_kb = proc_status_kb("VmHWM:");
  figure("fts5_peak_rss_mib", static_cast<double>(peak_kb > rss_before ? peak_kb - rss_before : 0) / 1024);
  return static_cast<double>(corpus.size()) / total_s;
}

// One query in both engines' languages.
struct BenchQuery {
  std::string ours;
  std::string fts5;
};
struct QueryClass {
  std::string name;
  std::vector<BenchQuery> queries;
};

// The ASCII words of `text` as both tokenizers see them (runs of letters and digits, lower-cased),
// with the offset just past each.
std::vector<std::string> ascii_words(std::string_view text) {
  std::vector<std::string> out;
  std::string w;
  bool clean = true;  // no byte above 0x7f in the run: both engines fold those differently
  auto flush = [&] {
    if (clean && w.size() >= 2 && w.size() <= 20)
      out.push_back(w);
    else if (!w.empty())
      out.emplace_back();  // keeps positions: a phrase never spans it
    w.clear();
    clean = true;
  };
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      w.push_back(static_cast<char>(std::tolower(c)));
    } else if (c >= 0x80) {
      w.push_back(static_cast<char>(c));
      clean = false;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

std::string quoted(const std::string& w) { return "\"" + w + "\""; }

std::vector<QueryClass> draw_queries(const std::vector<Document>& corpus, std::size_t per_class) {
  std::mt19937_64 rng(62);
  std::vector<QueryClass> classes = {{"single", {}}, {"and", {}}, {"or", {}}, {"phrase", {}}};
  std::size_t attempts = 0;
  while (classes.back().queries.size() < per_class && attempts++ < per_class * 100) {
    const Document& d = corpus[rng() % corpus.size()];
    const std::vector<std::string> words = ascii_words(d.text);
    if (words.size() < 8) continue;
    auto word = [&] {
      for (int k = 0; k < 20; ++k) {
        const std::string& w = words[rng() % words.size()];
        if (!w.empty()) return w;
      }
      return std::string();
    };
    const std::string a = word(), b = word();
    std::size_t at = rng() % (words.size() - 1);
    while (at + 1 < words.size() && (words[at].empty() || words[at + 1].empty())) ++at;
    if (a.empty() || b.empty() || a == b || at + 1 >= words.size()) continue;
    const std::string& p = words[at];
    const std::string& q = words[at + 1];
    classes[0].queries.push_back({quoted(a), quoted(a)});
    classes[1].queries.push_back({quoted(a) + " AND " + quoted(b), quoted(a) + " AND " + quoted(b)});
    classes[2].queries.push_back({quoted(a) + " OR " + quoted(b), quoted(a) + " OR " + quoted(b)});
    classes[3].queries.push_back({quoted(p + " " + q), quoted(p + " " + q)});
  }
  return classes;
}

// Per class and query: the match count, and the latencies in milliseconds.
struct QueryRun {
  std::vector<std::vector<std::uint64_t>> counts;
  std::vector<std::vector<double>> top10, count, both;
};

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void report_latency(const std::string& prefix, const std::vector<double>& v_in) {
  std::vector<double> v = v_in;
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  figure(prefix + "_p50_ms", v[v.size() / 2]);
  figure(prefix + "_p99_ms", v[std::min(v.size() - 1, v.size() * 99 / 100)]);
}

QueryRun run_engine_queries(const std::filesystem::path& dir, const std::vector<QueryClass>& classes) {
  QueryRun run;
  auto index = Index::open_in_dir(dir);
  if (!index) die("open", index.error());
  IndexReaderOptions options;
  options.reload_mode = ReloadMode::Manual;
  auto reader = IndexReader::open(*index, options);
  if (!reader) die("reader", reader.error());
  const Searcher searcher = reader->searcher();
  QueryParser parser(index->schema(), {Field{0}}, index->tokenizers());
  auto collector = TopDocsCollector::with_limit(10);
  for (const QueryClass& c : classes) {
    std::vector<std::uint64_t> counts;
    std::vector<double> top10, count, both;
    auto top = [&](const BenchQuery& q) {
      auto query = parser.parse_query(q.ours);
      if (!query) {
        std::fprintf(stderr, "parse %s: failed\n", q.ours.c_str());
        std::exit(1);
      }
      auto hits = search(searcher, **query, *collector);
      if (!hits) die("search", hits.error());
      return std::move(*query);
    };
    auto matches = [&](const BenchQuery& q) {
      auto query = parser.parse_query(q.ours);
      auto n = searcher.count(**query);
      if (!n) die("count", n.error());
      return *n;
    };
    for (const BenchQuery& q : c.queries) (void)top(q), (void)matches(q);
    for (const BenchQuery& q : c.queries) {
      auto t = Clock::now();
      (void)top(q);
      top10.push_back(ms_since(t));
      t = Clock::now();
      counts.push_back(matches(q));
      count.push_back(ms_since(t));
      t = Clock::now();
      (void)top(q);
      (void)matches(q);
      both.push_back(ms_since(t));
    }
    // The slowest queries on stderr: where a tail comes from.
    std::vector<std::size_t> order(c.queries.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return both[a] > both[b]; });
    for (std::size_t k = 0; k < std::min<std::size_t>(3, order.size()); ++k) {
      const std::size_t q = order[k];
      std::fprintf(stderr, "slow %s: %s top10 %.3f ms count %.3f ms matches %llu\n", c.name.c_str(),
                   c.queries[q].ours.c_str(), top10[q], count[q], static_cast<unsigned long long>(counts[q]));
    }
    run.counts.push_back(std::move(counts));
    run.top10.push_back(std::move(top10));
    run.count.push_back(std::move(count));
    run.both.push_back(std::move(both));
  }
  return run;
}

QueryRun run_fts5_queries(sqlite3* db, const std::vector<QueryClass>& classes) {
  QueryRun run;
  sqlite3_stmt* top = nullptr;
  sqlite3_stmt* count = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 10", -1, &top,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT count(*) FROM docs WHERE docs MATCH ?", -1, &count, nullptr) !=
          SQLITE_OK) {
    std::fprintf(stderr, "fts5 peer: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  auto run_top = [&](const BenchQuery& q) {
    sqlite3_bind_text(top, 1, q.fts5.data(), static_cast<int>(q.fts5.size()), SQLITE_STATIC);
    while (sqlite3_step(top) == SQLITE_ROW) {
    }
    sqlite3_reset(top);
  };
  auto run_count = [&](const BenchQuery& q) {
    sqlite3_bind_text(count, 1, q.fts5.data(), static_cast<int>(q.fts5.size()), SQLITE_STATIC);
    std::uint64_t n = 0;
    if (sqlite3_step(count) == SQLITE_ROW) n = static_cast<std::uint64_t>(sqlite3_column_int64(count, 0));
    sqlite3_reset(count);
    return n;
  };
  for (const QueryClass& c : classes) {
    std::vector<std::uint64_t> counts;
    std::vector<double> top10, count_ms, both;
    for (const BenchQuery& q : c.queries) run_top(q), (void)run_count(q);
    for (const BenchQuery& q : c.queries) {
      auto t = Clock::now();
      run_top(q);
      top10.push_back(ms_since(t));
      t = Clock::now();
      counts.push_back(run_count(q));
      count_ms.push_back(ms_since(t));
      t = Clock::now();
      run_top(q);
      (void)run_count(q);
      both.push_back(ms_since(t));
    }
    run.counts.push_back(std::move(counts));
    run.top10.push_back(std::move(top10));
    run.count.push_back(std::move(count_ms));
    run.both.push_back(std::move(both));
  }
  sqlite3_finalize(top);
  sqlite3_finalize(count);
  return run;
}

void report_queries(const std::string& engine, const std::vector<QueryClass>& classes, const QueryRun& run) {
  for (std::size_t i = 0; i < classes.size(); ++i) {
    report_latency(engine + "_" + classes[i].name + "_top10", run.top10[i]);
    report_latency(engine + "_" + classes[i].name + "_count", run.count[i]);
    report_latency(engine + "_" + classes[i].name + "_top10_count", run.both[i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_bench CORPUS [--budget BYTES] [--workers N]... [--no-peer 1]\n");
    return 2;
  }
  std::uint64_t budget = 1'000'000'000;
  std::vector<std::uint64_t> worker_counts;
  bool peer = true;
  std::size_t queries_per_class = 300;
  std::filesystem::path kept_index;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--budget") budget = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--workers") worker_counts.push_back(std::strtoull(argv[i + 1], nullptr, 10));
    if (a == "--no-peer") peer = false;
    if (a == "--queries") queries_per_class = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--index") kept_index = argv[i + 1];
  }
  const std::vector<Document> corpus = read_corpus(argv[1]);
  double bytes = 0;
  for (const Document& d : corpus) bytes += static_cast<double>(d.text.size());
  const double megabytes = bytes / 1e6;
  figure("corpus_docs", static_cast<double>(corpus.size()));
  figure("corpus_mb", megabytes);
  const IndexWriterOptions derived = options_for_budget(budget, std::thread::hardware_concurrency());
  if (worker_counts.empty()) worker_counts = {1, derived.worker_count};
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path root =
      std::filesystem::path(tmp ? tmp : "/tmp") / fmt::format("engine_bench_{}", ::getpid());
  std::filesystem::create_directories(root);
  const std::filesystem::path engine_dir = kept_index.empty() ? root / "engine" : kept_index;
  const bool reuse = !kept_index.empty() && std::filesystem::exists(kept_index / "meta.json");
  double engine_1w = 0;
  for (std::uint64_t workers : worker_counts) {
    if (reuse) break;
    IndexWriterOptions options = options_for_budget(budget, workers);
    options.worker_count = workers;
    const double rate = run_engine(corpus, megabytes, options, engine_dir);
    if (workers == 1) engine_1w = rate;
  }
  const std::vector<QueryClass> classes = draw_queries(corpus, queries_per_class);
  QueryRun ours;
  if (queries_per_class > 0) {
    ours = run_engine_queries(engine_dir, classes);
    report_queries("engine", classes, ours);
  }
  if (peer) {
    const double fts5 = run_fts5(corpus, megabytes, root / "fts5");
    if (fts5 > 0 && engine_1w > 0) figure("ratio_engine_1w_over_fts5_docs_per_s", engine_1w / fts5);
    sqlite3* db = nullptr;
    if (queries_per_class > 0 && sqlite3_open((root / "fts5" / "peer.db").c_str(), &db) == SQLITE_OK) {
      const QueryRun theirs = run_fts5_queries(db, classes);
      report_queries("fts5", classes, theirs);
      for (std::size_t i = 0; i < classes.size(); ++i) {
        std::size_t differ = 0;
        for (std::size_t k = 0; k < classes[i].queries.size(); ++k) {
          if (ours.counts[i][k] != theirs.counts[i][k]) {
            if (differ++ < 3)
              std::fprintf(stderr, "count differs for %s: %llu vs %llu\n", classes[i].queries[k].ours.c_str(),
                           static_cast<unsigned long long>(ours.counts[i][k]),
                           static_cast<unsigned long long>(theirs.counts[i][k]));
          }
        }
        figure(classes[i].name + "_count_mismatches", static_cast<double>(differ));
      }
    }
    sqlite3_close(db);
  }
  std::filesystem::remove_all(root);
  return 0;
}
