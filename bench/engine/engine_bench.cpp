// engine_bench CORPUS [--budget-mb MB]... [--budget BYTES]... [--workers N]... [--no-peer 1]
//              [--queries N] [--index DIR] [--classes single,and,or,phrase]
//              [--in-process 1] [--no-merge 1] [--repeat N] [--top10-only 1] [--thread-cpu 1]
//              [--pair-terms 0]
// CORPUS is the file bench/engine/make-corpus writes. Lines "<figure> <value>": for each writer
// budget (the overall one an application hands the writer; default 100 MB, the content index's)
// and each worker count (default: 1 and the count the writer derives from the budget and the
// machine; each worker gets the budget's share, at least the writer's minimum) documents
// and MB per second up to the commit, the index size after the commit and after merging every
// segment into one, the merge time, the time until the merged-away segments' files are gone
// (no commit in between) and the peak resident memory; then SQLite FTS5 (unicode61,
// the text stored in its content table) on the same documents: the same figures, "optimize" being
// its merge to one segment; then the ratios. Each indexing run, ours per worker count and FTS5's,
// runs in a child process of its own, so that each peak is that run's alone. With more than one
// budget the figures of each run are named "engine_<N>w_<MB>mb_..."; with one, "engine_<N>w_...".
//
// Query latency, on the merged index of the last run (last budget, last worker count) and on
// FTS5's optimised one, warm (every query runs once before it is timed): N queries (default 300)
// per class drawn from the corpus with a fixed seed: a single term, the AND and the OR of two
// terms of one document, and a phrase of two adjacent words. Per class and engine the p50 and p99 in
// milliseconds of the best 10 hits by BM25 ("top10"), of the exact match count ("count") and of both
// ("top10_count"), and the number of queries whose match counts differ between the engines (should be 0).
// FTS5 keeps diacritics (remove_diacritics 0) so that both engines split and fold the text alike.
//
// Xapian 1.4 is measured beside them through its C++ API, when the build found it: indexing with
// a TermGenerator (no stemmer, positions kept, the text stored as the document's data), flushing
// every 300 documents, "compact" as its merge to one database, and the same queries built directly
// from the query's words (a term, OP_AND, OP_OR, and OP_PHRASE for the phrase), top 10 by BM25
// with k1 1.2 and b 0.75 (as FTS5 and this engine) and the exact count (checkatleast = the
// document count). --no-xapian 1 leaves it out.
//
// Then, as a sanity check of the ranking, the mean per class of the share of our top 10 that is
// also in FTS5's top 10 ("overlap_top10_<class>_mean"). Both rank by BM25 with k1 1.2 and b 0.75
// (FTS5's "rank" is its bm25() with these constants), but their document lengths come from
// different tokenizers and their IDF and phrase weights differ, so 1 is not expected.
//
// --repeat N runs each timed query N times and keeps the fastest time (for a shared machine).
// --top10-only 1 times only the top-10 searches (the counts are taken untimed), for profiling them;
// --thread-cpu 1 times them by the thread's CPU time instead of the wall clock.
// --pair-terms 0 has two-word phrases of common words read positions, as segments without pair
// terms are read, instead of their pair terms: the two side by side on one index.
// --index DIR keeps the engine's index in DIR; when DIR already holds one, indexing is skipped and
// only its queries run (for profiling the search side). --classes runs only the named query
// classes. The five slowest queries of each class go to stderr with their shapes: per term its
// documents and positions, and the documents holding every term with the positions they hold.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if VANDRELLE_BENCH_XAPIAN
#include <xapian.h>
#endif

#include "textrix/query-grammar/query_parser.hpp"
#include "textrix/src/index/index.hpp"
#include "textrix/src/index/index_writer.hpp"
#include "textrix/src/query/phrase_query.hpp"
#include "textrix/src/search/collector.hpp"
#include "textrix/src/search/index_reader.hpp"
#include "textrix/src/search/top_docs_collector.hpp"
#include "textrix/src/segment/segment_reader.hpp"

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

// The figures an indexing run hands back to the bench's own process for the ratios.
struct RunFigures {
  double docs_per_s = 0;
  double peak_rss_mib_indexing = 0;
  double index_mib_after_merge = 0;
};

// --in-process 1 runs every indexing run in the bench's own process instead of a child: for heap
// profilers, which do not follow a fork. Its peaks are then only right for the first run.
bool g_in_process = false;
// --no-merge 1 ends each indexing run at its commit (for profiles of the indexing alone); the
// figures after the merge, and the size ratio, are then not measured.
bool g_no_merge = false;

// Runs `run` (returning RunFigures) in a child process and returns its figures; exits when the
// child fails. Run in the bench's own process, a later run would find the pages that the
// allocator kept from the runs before it and fill them without raising the resident set, so its
// peak would read low. The child starts from the parent's heap, which holds the corpus and
// nothing freed, and measures its own peak from /proc (VmHWM less the resident set at its
// start); the rusage of wait4 would count the corpus that the child inherits as its own.
// The parent must have no other thread when it forks.
template <class Run>
RunFigures run_in_child(const char* what, Run run) {
  if (g_in_process) return run();
  int fds[2];
  if (::pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::close(fds[0]);
    const RunFigures figures = run();
    std::fflush(stdout);
    std::fflush(stderr);
    // The struct is far below PIPE_BUF, so it arrives in one write; _exit skips freeing the
    // corpus copy, which only costs time.
    const bool sent = ::write(fds[1], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  RunFigures figures;
  const ssize_t got = ::read(fds[0], &figures, sizeof figures);
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      got != static_cast<ssize_t>(sizeof figures)) {
    std::fprintf(stderr, "%s: the child process failed\n", what);
    std::exit(1);
  }
  return figures;
}

RunFigures run_engine(const std::vector<Document>& corpus, double megabytes, IndexWriterOptions options,
                      const std::string& w, const std::filesystem::path& dir) {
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
    (void)doc.add_text(Field{0}, d.text);
    if (auto r = (*writer)->add_document(std::move(doc)); !r) die("add", r.error());
  }
  if (auto r = (*writer)->commit(); !r) die("commit", r.error());
  const double total_s = seconds_since(start);
  figure(w + "_docs_per_s", static_cast<double>(corpus.size()) / total_s);
  figure(w + "_mb_per_s", megabytes / total_s);
  figure(w + "_cpu_s", process_cpu_s() - cpu_start);
  // The peak up to the commit (indexing alone), then, below, the peak with the merge.
  const std::uint64_t indexing_peak_kb = proc_status_kb("VmHWM:");
  RunFigures out;
  out.docs_per_s = static_cast<double>(corpus.size()) / total_s;
  out.peak_rss_mib_indexing =
      static_cast<double>(indexing_peak_kb > rss_before ? indexing_peak_kb - rss_before : 0) / 1024;
  figure(w + "_peak_rss_mib_indexing", out.peak_rss_mib_indexing);
  reset_peak_rss();
  figure(w + "_index_mib_after_commit", folder_mib(dir));
  if (g_no_merge) return out;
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
  {
    // The merged-away segments' files must go without waiting for a commit: the time from the
    // merge's end until none is left (-1 when some are still there after 10 s).
    const auto merged_at = Clock::now();
    auto sources_left = [&] {
      std::size_t n = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        for (const SegmentId& id : ids) n += name.starts_with(id.plain()) ? 1 : 0;
      }
      return n;
    };
    double gone_s = -1;
    while (seconds_since(merged_at) < 10) {
      if (sources_left() == 0) {
        gone_s = seconds_since(merged_at);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    figure(w + "_dead_files_gone_s", gone_s);
  }
  // A commit collects the files that no segment needs any more.
  if (auto r = (*writer)->commit(); !r) die("commit", r.error());
  writer->reset();
  out.index_mib_after_merge = folder_mib(dir);
  figure(w + "_index_mib_after_merge", out.index_mib_after_merge);
  const std::uint64_t peak_kb = proc_status_kb("VmHWM:");
  figure(w + "_peak_rss_mib_merge",
         static_cast<double>(peak_kb > rss_before ? peak_kb - rss_before : 0) / 1024);
  return out;
}

// FTS5's rowid of each document is its position in the corpus, so that the overlap of the top 10
// can name the same document in both engines.
RunFigures run_fts5(const std::vector<Document>& corpus, double megabytes, const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::uint64_t rss_before = proc_status_kb("VmRSS:");
  reset_peak_rss();
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "peer.db").c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "fts5 peer: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return {};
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
      sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, body) VALUES (?, ?)", -1, &insert, nullptr) !=
          SQLITE_OK) {
    sqlite3_close(db);
    return {};
  }
  const auto start = Clock::now();
  const double cpu_start = process_cpu_s();
  exec("BEGIN");
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const Document& d = corpus[i];
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_text(insert, 2, d.text.data(), static_cast<int>(d.text.size()), SQLITE_STATIC);
    // A lost document would make every later figure of the peer wrong: stop instead.
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "fts5 peer: insert %s: %s\n", d.path.c_str(), sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_reset(insert);
  }
  exec("COMMIT");
  const double total_s = seconds_since(start);
  sqlite3_finalize(insert);
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  figure("fts5_1t_docs_per_s", static_cast<double>(corpus.size()) / total_s);
  figure("fts5_1t_mb_per_s", megabytes / total_s);
  figure("fts5_1t_cpu_s", process_cpu_s() - cpu_start);
  // As for the engine: the peak up to the commit, then the peak with the optimisation.
  const std::uint64_t indexing_peak_kb = proc_status_kb("VmHWM:");
  RunFigures out;
  out.docs_per_s = static_cast<double>(corpus.size()) / total_s;
  out.peak_rss_mib_indexing =
      static_cast<double>(indexing_peak_kb > rss_before ? indexing_peak_kb - rss_before : 0) / 1024;
  figure("fts5_peak_rss_mib_indexing", out.peak_rss_mib_indexing);
  reset_peak_rss();
  figure("fts5_index_mib_after_commit", folder_mib(dir));
  const auto merge_start = Clock::now();
  exec("INSERT INTO docs(docs) VALUES('optimize')");
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  exec("VACUUM");
  figure("fts5_merge_s", seconds_since(merge_start));
  sqlite3_close(db);
  out.index_mib_after_merge = folder_mib(dir);
  figure("fts5_index_mib_after_merge", out.index_mib_after_merge);
  const std::uint64_t peak_kb = proc_status_kb("VmHWM:");
  figure("fts5_peak_rss_mib_merge",
         static_cast<double>(peak_kb > rss_before ? peak_kb - rss_before : 0) / 1024);
  return out;
}

#if VANDRELLE_BENCH_XAPIAN
// Xapian's settings as a tuned driver sets them: its flush threshold in documents, and BM25 with
// the constants FTS5 and this engine use (k1 1.2, b 0.75; Xapian's defaults are 1 and 0.5).
constexpr int kXapianFlushDocs = 300;
Xapian::BM25Weight xapian_bm25() {
  return Xapian::BM25Weight(/*k1=*/1.2, /*k2=*/0, /*k3=*/1, /*b=*/0.75,
                            /*min_normlen=*/0.5);
}

RunFigures run_xapian(const std::vector<Document>& corpus, double megabytes,
                      const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);  // the database creates its own folder only
  const std::uint64_t rss_before = proc_status_kb("VmRSS:");
  reset_peak_rss();
  RunFigures out;
  try {
    // As a tuned driver runs it: the database flushes every kXapianFlushDocs documents (its own
    // automatic commit; a transaction would hold every change in memory until its end).
    ::setenv("XAPIAN_FLUSH_THRESHOLD", std::to_string(kXapianFlushDocs).c_str(), 1);
    Xapian::WritableDatabase db((dir / "db").string(), Xapian::DB_CREATE_OR_OVERWRITE);
    Xapian::TermGenerator terms;
    const auto start = Clock::now();
    const double cpu_start = process_cpu_s();
    for (const Document& d : corpus) {
      Xapian::Document doc;
      terms.set_document(doc);
      terms.index_text(d.text);
      doc.set_data(d.text);
      db.add_document(doc);
    }
    db.commit();
    const double total_s = seconds_since(start);
    figure("xapian_1t_docs_per_s", static_cast<double>(corpus.size()) / total_s);
    figure("xapian_1t_mb_per_s", megabytes / total_s);
    figure("xapian_1t_cpu_s", process_cpu_s() - cpu_start);
    const std::uint64_t indexing_peak_kb = proc_status_kb("VmHWM:");
    out.docs_per_s = static_cast<double>(corpus.size()) / total_s;
    out.peak_rss_mib_indexing =
        static_cast<double>(indexing_peak_kb > rss_before ? indexing_peak_kb - rss_before : 0) / 1024;
    figure("xapian_peak_rss_mib_indexing", out.peak_rss_mib_indexing);
    figure("xapian_index_mib_after_commit", folder_mib(dir));
    db.close();
    const auto merge_start = Clock::now();
    Xapian::Database((dir / "db").string()).compact((dir / "compact").string());
    figure("xapian_merge_s", seconds_since(merge_start));
    std::filesystem::remove_all(dir / "db");
    out.index_mib_after_merge = folder_mib(dir);
    figure("xapian_index_mib_after_merge", out.index_mib_after_merge);
  } catch (const Xapian::Error& e) {
    std::fprintf(stderr, "xapian peer: %s\n", e.get_description().c_str());
    std::exit(1);
  }
  return out;
}
#endif

// One query in both engines' languages.
struct BenchQuery {
  std::string ours;
  std::string fts5;
  std::vector<std::string> words;  // the query's terms, in order (a phrase's adjacent words)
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
    classes[0].queries.push_back({quoted(a), quoted(a), {a}});
    classes[1].queries.push_back({quoted(a) + " AND " + quoted(b), quoted(a) + " AND " + quoted(b), {a, b}});
    classes[2].queries.push_back({quoted(a) + " OR " + quoted(b), quoted(a) + " OR " + quoted(b), {a, b}});
    classes[3].queries.push_back({quoted(p + " " + q), quoted(p + " " + q), {p, q}});
  }
  return classes;
}

// The name the overlap gives each document: the corpus position of the first document with the
// same text. Copies of one text (licences, boilerplate pages) score alike in any ranking, so which
// copies fill the last places of a top 10 is a tie break, not a ranking: they count as one.
class DocumentNames {
 public:
  static constexpr std::uint32_t kUnknown = UINT32_MAX;

  explicit DocumentNames(const std::vector<Document>& corpus) {
    first_of_text_.reserve(corpus.size());
    name_.reserve(corpus.size());
    for (std::size_t i = 0; i < corpus.size(); ++i) {
      name_.push_back(
          first_of_text_.try_emplace(corpus[i].text, static_cast<std::uint32_t>(i)).first->second);
    }
  }
  // By the stored text our engine hands back (kUnknown when no document has that text).
  std::uint32_t of_text(std::string_view text) const {
    const auto it = first_of_text_.find(text);
    return it == first_of_text_.end() ? kUnknown : it->second;
  }
  // By corpus position, which is FTS5's rowid (kUnknown beyond the corpus).
  std::uint32_t of_position(std::int64_t i) const {
    return i >= 0 && static_cast<std::uint64_t>(i) < name_.size() ? name_[static_cast<std::size_t>(i)]
                                                                  : kUnknown;
  }

 private:
  std::unordered_map<std::string_view, std::uint32_t> first_of_text_;  // views into the corpus
  std::vector<std::uint32_t> name_;
};

// Per class and query: the match count, the latencies in milliseconds and the names of the top 10,
// best first (filled only when the overlap is measured).
struct QueryRun {
  std::vector<std::vector<std::uint64_t>> counts;
  std::vector<std::vector<double>> top10, count, both;
  std::vector<std::vector<std::vector<std::uint32_t>>> top10_names;
};

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The value below which `percent` of `v` lies (0 when `v` is empty).
double percentile(std::vector<double> v, std::size_t percent) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * percent / 100)];
}

void report_latency(const std::string& prefix, const std::vector<double>& v) {
  if (v.empty()) return;
  figure(prefix + "_p50_ms", percentile(v, 50));
  figure(prefix + "_p99_ms", percentile(v, 99));
}

// --repeat N times each query N times and keeps the fastest: on a shared machine a single
// timing is as much the other processes' as the query's.
std::size_t g_repeat = 1;
// --top10-only 1: times the top-10 searches alone (counts are taken once, untimed), for profiling.
bool g_top10_only = false;
// --thread-cpu 1: a top-10 search is timed by the thread's CPU time, which a loaded machine's
// other processes do not add to (they still share its caches), for comparing two builds.
bool g_thread_cpu = false;
bool g_pair_terms = true;

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Times every query of a class, warm (each runs once untimed first): its top 10, its exact count,
// and both one after the other.
template <class Top, class Count>
void time_queries(const QueryClass& c, Top top, Count count, std::vector<std::uint64_t>& counts,
                  std::vector<double>& top10, std::vector<double>& count_ms, std::vector<double>& both) {
  for (const BenchQuery& q : c.queries) (void)top(q), (void)count(q);
  for (const BenchQuery& q : c.queries) {
    double best_top = 1e300, best_count = 1e300, best_both = 1e300;
    std::uint64_t n = 0;
    for (std::size_t r = 0; r < g_repeat; ++r) {
      auto t = Clock::now();
      const double cpu = g_thread_cpu ? thread_cpu_ms() : 0.0;
      (void)top(q);
      best_top = std::min(best_top, g_thread_cpu ? thread_cpu_ms() - cpu : ms_since(t));
      if (g_top10_only) continue;
      t = Clock::now();
      n = count(q);
      best_count = std::min(best_count, ms_since(t));
      t = Clock::now();
      (void)top(q);
      (void)count(q);
      best_both = std::min(best_both, ms_since(t));
    }
    if (g_top10_only) {
      n = count(q);
      best_count = best_both = 0;  // not timed
    }
    top10.push_back(best_top);
    counts.push_back(n);
    count_ms.push_back(best_count);
    both.push_back(best_both);
  }
}

// The names of the documents of `hits`, read back from their stored text.
std::vector<std::uint32_t> engine_hit_names(const Searcher& searcher, const std::vector<ScoredAddress>& hits,
                                            const DocumentNames& names) {
  std::vector<std::uint32_t> out;
  for (const ScoredAddress& hit : hits) {
    auto doc = searcher.doc(hit.second);
    if (!doc) die("doc", doc.error());
    const std::optional<ValueView> body = doc->get_first(Field{0});
    out.push_back(body ? names.of_text(body->as_str()) : DocumentNames::kUnknown);
  }
  return out;
}

// What a query's terms bring to it, summed over the segments: per term its documents and
// positions, and over the documents that hold every term, their count and the positions of all
// the terms there (what a phrase test reads). Measured by walking the postings outside the timed
// loop; it tells which shape of query makes a tail.
struct QueryShape {
  std::vector<std::uint64_t> docs, positions;
  std::uint64_t common_docs = 0;
  std::uint64_t common_positions = 0;
};

QueryShape query_shape(const Searcher& searcher, const BenchQuery& q) {
  QueryShape out;
  out.docs.assign(q.words.size(), 0);
  out.positions.assign(q.words.size(), 0);
  for (const auto& segment : searcher.segment_readers()) {
    auto inv = segment->inverted_index(0);
    if (!inv) die("inverted index", inv.error());
    std::vector<SegmentPostings> cursors;
    for (std::size_t t = 0; t < q.words.size(); ++t) {
      auto p = (*inv)->read_postings(q.words[t], RecordOption::WithFreqs);
      if (!p) die("postings", p.error());
      if (!p->has_value()) break;
      for (SegmentPostings all = **p; all.doc() < TERMINATED; all.advance()) {
        ++out.docs[t];
        out.positions[t] += all.term_freq();
      }
      cursors.push_back(std::move(**p));
    }
    if (cursors.size() != q.words.size()) continue;
    for (DocId d = cursors[0].doc(); d < TERMINATED;) {
      DocId next = d;
      for (SegmentPostings& c : cursors) next = std::max(next, c.seek(next));
      if (next != d) {
        d = next;
        continue;
      }
      ++out.common_docs;
      for (const SegmentPostings& c : cursors) out.common_positions += c.term_freq();
      d = cursors[0].advance();
    }
  }
  return out;
}

std::string join_counts(const std::vector<std::uint64_t>& v) {
  std::string out;
  for (std::uint64_t n : v) out.append(out.empty() ? "" : "/").append(std::to_string(n));
  return out;
}

// The `n` slowest queries of a class by their top-10 time, with their shapes, and the class's
// median shape for comparison, on stderr.
void report_slowest(const Searcher& searcher, const QueryClass& c, const std::vector<double>& top10,
                    const std::vector<std::uint64_t>& counts, std::size_t n) {
  std::vector<std::size_t> order(c.queries.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return top10[a] > top10[b]; });
  for (std::size_t k = 0; k < std::min(n, order.size()); ++k) {
    const std::size_t q = order[k];
    const QueryShape s = query_shape(searcher, c.queries[q]);
    std::fprintf(stderr,
                 "slow %s: %s top10 %.3f ms matches %llu docs %s positions %s common_docs %llu "
                 "common_positions %llu\n",
                 c.name.c_str(), c.queries[q].ours.c_str(), top10[q],
                 static_cast<unsigned long long>(counts[q]), join_counts(s.docs).c_str(),
                 join_counts(s.positions).c_str(), static_cast<unsigned long long>(s.common_docs),
                 static_cast<unsigned long long>(s.common_positions));
  }
  // The median query's shape: the sums of document and position counts at the class's median.
  std::vector<double> docs, positions, common;
  for (const BenchQuery& q : c.queries) {
    const QueryShape s = query_shape(searcher, q);
    double d = 0, p = 0;
    for (std::size_t t = 0; t < s.docs.size(); ++t)
      d += static_cast<double>(s.docs[t]), p += static_cast<double>(s.positions[t]);
    docs.push_back(d);
    positions.push_back(p);
    common.push_back(static_cast<double>(s.common_positions));
  }
  std::fprintf(stderr,
               "shape %s: median docs %.0f positions %.0f common_positions %.0f; p99 %.0f / %.0f / %.0f\n",
               c.name.c_str(), percentile(docs, 50), percentile(positions, 50), percentile(common, 50),
               percentile(docs, 99), percentile(positions, 99), percentile(common, 99));
}

QueryRun run_engine_queries(const std::filesystem::path& dir, const std::vector<QueryClass>& classes,
                            const DocumentNames* names) {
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
  auto parse = [&](const std::string& text) {
    auto query = parser.parse_query(text);
    if (!query) {
      std::fprintf(stderr, "parse %s: failed\n", text.c_str());
      std::exit(1);
    }
    if (auto* phrase = dynamic_cast<PhraseQuery*>(query->get()); phrase != nullptr)
      phrase->set_pair_terms(g_pair_terms);
    return query;
  };
  for (const QueryClass& c : classes) {
    std::vector<std::uint64_t> counts;
    std::vector<double> top10, count, both;
    auto top = [&](const BenchQuery& q) {
      auto query = parse(q.ours);
      auto hits = search(searcher, **query, *collector);
      if (!hits) die("search", hits.error());
      return std::move(*query);
    };
    auto matches = [&](const BenchQuery& q) {
      auto query = parse(q.ours);
      auto n = searcher.count(**query);
      if (!n) die("count", n.error());
      return *n;
    };
    time_queries(c, top, matches, counts, top10, count, both);
    // The slowest queries on stderr: where a tail comes from (untimed).
    report_slowest(searcher, c, top10, counts, 5);
    // Untimed: reading the stored texts back is no part of a query.
    std::vector<std::vector<std::uint32_t>> top10_names;
    for (const BenchQuery& q : c.queries) {
      if (names == nullptr) break;
      auto query = parse(q.ours);
      auto hits = search(searcher, **query, *collector);
      if (!hits) die("search", hits.error());
      top10_names.push_back(engine_hit_names(searcher, *hits, *names));
    }
    run.counts.push_back(std::move(counts));
    run.top10.push_back(std::move(top10));
    run.count.push_back(std::move(count));
    run.both.push_back(std::move(both));
    run.top10_names.push_back(std::move(top10_names));
  }
  return run;
}

// The top 10 orders by "rank": with no rank function configured on the table it is bm25() with
// no column weights (k1 1.2, b 0.75), best first, as our engine's BM25.
QueryRun run_fts5_queries(sqlite3* db, const std::vector<QueryClass>& classes, const DocumentNames* names) {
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
    time_queries(c, run_top, run_count, counts, top10, count_ms, both);
    std::vector<std::vector<std::uint32_t>> top10_names;
    for (const BenchQuery& q : c.queries) {
      if (names == nullptr) break;
      sqlite3_bind_text(top, 1, q.fts5.data(), static_cast<int>(q.fts5.size()), SQLITE_STATIC);
      std::vector<std::uint32_t> hit_names;
      while (sqlite3_step(top) == SQLITE_ROW)
        hit_names.push_back(names->of_position(sqlite3_column_int64(top, 0)));
      sqlite3_reset(top);
      top10_names.push_back(std::move(hit_names));
    }
    run.counts.push_back(std::move(counts));
    run.top10.push_back(std::move(top10));
    run.count.push_back(std::move(count_ms));
    run.both.push_back(std::move(both));
    run.top10_names.push_back(std::move(top10_names));
  }
  sqlite3_finalize(top);
  sqlite3_finalize(count);
  return run;
}

#if VANDRELLE_BENCH_XAPIAN
// The query of a class from its words: what Xapian's parser would build for these texts, built
// directly so that no parsing is timed.
Xapian::Query xapian_query(const std::string& cls, const BenchQuery& q) {
  if (cls == "and")
    return Xapian::Query(Xapian::Query::OP_AND, Xapian::Query(q.words[0]), Xapian::Query(q.words[1]));
  if (cls == "or")
    return Xapian::Query(Xapian::Query::OP_OR, Xapian::Query(q.words[0]), Xapian::Query(q.words[1]));
  if (cls == "phrase")
    return Xapian::Query(Xapian::Query::OP_PHRASE, q.words.begin(), q.words.end(), q.words.size());
  return Xapian::Query(q.words[0]);
}

QueryRun run_xapian_queries(const std::filesystem::path& db_dir, const std::vector<QueryClass>& classes) {
  QueryRun run;
  Xapian::Database db(db_dir.string());
  Xapian::Enquire enquire(db);
  enquire.set_weighting_scheme(xapian_bm25());
  const Xapian::doccount all = db.get_doccount();
  for (const QueryClass& c : classes) {
    std::vector<std::uint64_t> counts;
    std::vector<double> top10, count_ms, both;
    auto top = [&](const BenchQuery& q) {
      enquire.set_query(xapian_query(c.name, q));
      return enquire.get_mset(0, 10);
    };
    auto matches = [&](const BenchQuery& q) {
      enquire.set_query(xapian_query(c.name, q));
      return static_cast<std::uint64_t>(enquire.get_mset(0, 0, all).get_matches_estimated());
    };
    time_queries(c, top, matches, counts, top10, count_ms, both);
    run.counts.push_back(std::move(counts));
    run.top10.push_back(std::move(top10));
    run.count.push_back(std::move(count_ms));
    run.both.push_back(std::move(both));
    run.top10_names.emplace_back();
  }
  return run;
}
#endif

void report_queries(const std::string& engine, const std::vector<QueryClass>& classes, const QueryRun& run) {
  for (std::size_t i = 0; i < classes.size(); ++i) {
    report_latency(engine + "_" + classes[i].name + "_top10", run.top10[i]);
    report_latency(engine + "_" + classes[i].name + "_count", run.count[i]);
    report_latency(engine + "_" + classes[i].name + "_top10_count", run.both[i]);
  }
}

// The share of `ours` that `theirs` also holds, each of their hits matched at most once (two
// copies of one text in our top 10 need two in theirs); -1 when `ours` is empty. A name that is
// unknown matches nothing.
double overlap_share(const std::vector<std::uint32_t>& ours, std::vector<std::uint32_t> theirs) {
  if (ours.empty()) return -1;
  std::size_t shared = 0;
  for (std::uint32_t name : ours) {
    if (name == DocumentNames::kUnknown) continue;
    const auto it = std::find(theirs.begin(), theirs.end(), name);
    if (it == theirs.end()) continue;
    ++shared;
    *it = DocumentNames::kUnknown;
  }
  return static_cast<double>(shared) / static_cast<double>(ours.size());
}

// Per class the mean overlap over the queries that have hits, and the least-overlapping queries
// on stderr.
void report_overlap(const std::vector<QueryClass>& classes, const QueryRun& ours, const QueryRun& theirs) {
  for (std::size_t i = 0; i < classes.size(); ++i) {
    std::vector<std::pair<double, std::size_t>> shares;
    for (std::size_t k = 0; k < classes[i].queries.size(); ++k) {
      const double share = overlap_share(ours.top10_names[i][k], theirs.top10_names[i][k]);
      if (share >= 0) shares.emplace_back(share, k);
    }
    // Our hits are named by their stored text; one that names no document means the store did
    // not hand back the text indexed, and the figure below would read low.
    std::size_t unnamed = 0;
    for (const auto& names : ours.top10_names[i])
      unnamed += static_cast<std::size_t>(std::count(names.begin(), names.end(), DocumentNames::kUnknown));
    if (unnamed > 0)
      std::fprintf(stderr, "overlap %s: %zu hits whose text is in no document\n", classes[i].name.c_str(),
                   unnamed);
    if (shares.empty()) continue;
    double sum = 0;
    for (const auto& s : shares) sum += s.first;
    figure("overlap_top10_" + classes[i].name + "_mean", sum / static_cast<double>(shares.size()));
    std::sort(shares.begin(), shares.end());
    for (std::size_t k = 0; k < std::min<std::size_t>(3, shares.size()); ++k) {
      std::fprintf(stderr, "overlap %s: %s %.2f\n", classes[i].name.c_str(),
                   classes[i].queries[shares[k].second].ours.c_str(), shares[k].first);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: engine_bench CORPUS [--budget-mb MB]... [--budget BYTES]... [--workers N]... "
                 "[--no-peer 1] [--queries N] [--index DIR] [--classes LIST] [--in-process 1] [--no-merge 1] "
                 "[--repeat N] [--top10-only 1] [--thread-cpu 1] [--pair-terms 0]\n");
    return 2;
  }
  std::vector<std::uint64_t> budgets;
  std::vector<std::uint64_t> worker_counts;
  bool peer = true;
  bool xapian = VANDRELLE_BENCH_XAPIAN != 0;
  std::size_t queries_per_class = 300;
  std::filesystem::path kept_index;
  std::string only_classes;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--budget") budgets.push_back(std::strtoull(argv[i + 1], nullptr, 10));
    if (a == "--budget-mb") budgets.push_back(std::strtoull(argv[i + 1], nullptr, 10) * 1'000'000);
    if (a == "--workers") worker_counts.push_back(std::strtoull(argv[i + 1], nullptr, 10));
    if (a == "--no-peer") peer = false;
    if (a == "--no-xapian") xapian = false;
    if (a == "--queries") queries_per_class = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--index") kept_index = argv[i + 1];
    if (a == "--in-process") g_in_process = true;
    if (a == "--no-merge") g_no_merge = true;
    if (a == "--classes") only_classes = fmt::format(",{},", argv[i + 1]);
    if (a == "--top10-only") g_top10_only = true;
    if (a == "--thread-cpu") g_thread_cpu = true;
    if (a == "--pair-terms") g_pair_terms = std::strtoull(argv[i + 1], nullptr, 10) != 0;
    if (a == "--repeat") g_repeat = std::max<std::size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
  }
  const std::vector<Document> corpus = read_corpus(argv[1]);
  double bytes = 0;
  for (const Document& d : corpus) bytes += static_cast<double>(d.text.size());
  const double megabytes = bytes / 1e6;
  figure("corpus_docs", static_cast<double>(corpus.size()));
  figure("corpus_mb", megabytes);
  // The content index opens its writer with 100 MB: the bench measures what the application gets.
  if (budgets.empty()) budgets = {100'000'000};
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path root =
      std::filesystem::path(tmp ? tmp : "/tmp") / fmt::format("engine_bench_{}", ::getpid());
  std::filesystem::create_directories(root);
  const std::filesystem::path engine_dir = kept_index.empty() ? root / "engine" : kept_index;
  const bool reuse = !kept_index.empty() && std::filesystem::exists(kept_index / "meta.json");
  // Every indexing run forks before any query runs: the searcher's threads must not exist yet
  // when the bench forks.
  std::vector<std::pair<std::string, RunFigures>> engine_runs;
  for (std::uint64_t budget : budgets) {
    if (reuse) break;
    std::vector<std::uint64_t> counts = worker_counts;
    if (counts.empty())
      counts = {1, options_for_budget(budget, std::thread::hardware_concurrency()).worker_count};
    for (std::uint64_t workers : counts) {
      // The budget's share per worker, as the writer derives it, but never below the writer's
      // minimum: a run with more workers than the budget allows reads as that minimum each.
      IndexWriterOptions options = options_for_budget(budget, workers);
      options.worker_count = workers;
      options.per_thread_budget = std::max(budget / workers, kMinPerThreadBudget);
      const std::string label = budgets.size() > 1 ? fmt::format("{}w_{}mb", workers, budget / 1'000'000)
                                                   : fmt::format("{}w", workers);
      figure("engine_" + label + "_budget_per_worker_mb",
             static_cast<double>(options.per_thread_budget) / 1e6);
      engine_runs.emplace_back(label, run_in_child("engine", [&] {
                                 return run_engine(corpus, megabytes, options, "engine_" + label, engine_dir);
                               }));
    }
  }
  RunFigures fts5;
  if (peer) {
    fts5 = run_in_child("fts5 peer", [&] { return run_fts5(corpus, megabytes, root / "fts5"); });
    for (const auto& [label, run] : engine_runs) {
      if (fts5.docs_per_s <= 0) break;
      const std::string w = "ratio_engine_" + label + "_over_fts5";
      figure(w + "_docs_per_s", run.docs_per_s / fts5.docs_per_s);
      if (fts5.peak_rss_mib_indexing > 0)
        figure(w + "_peak_rss_indexing", run.peak_rss_mib_indexing / fts5.peak_rss_mib_indexing);
      figure(w + "_index_size_after_merge", run.index_mib_after_merge / fts5.index_mib_after_merge);
    }
  }
  RunFigures xapian_run;
#if VANDRELLE_BENCH_XAPIAN
  if (peer && xapian) {
    xapian_run = run_in_child("xapian peer", [&] { return run_xapian(corpus, megabytes, root / "xapian"); });
    for (const auto& [label, run] : engine_runs) {
      const std::string w = "ratio_engine_" + label + "_over_xapian";
      figure(w + "_docs_per_s", run.docs_per_s / xapian_run.docs_per_s);
      if (xapian_run.peak_rss_mib_indexing > 0)
        figure(w + "_peak_rss_indexing", run.peak_rss_mib_indexing / xapian_run.peak_rss_mib_indexing);
      figure(w + "_index_size_after_merge", run.index_mib_after_merge / xapian_run.index_mib_after_merge);
    }
  }
#endif
  std::vector<QueryClass> classes = draw_queries(corpus, queries_per_class);
  // Drawn first and filtered after, so that a class holds the same queries with or without the
  // filter.
  if (!only_classes.empty())
    std::erase_if(classes, [&](const QueryClass& c) {
      return only_classes.find("," + c.name + ",") == std::string::npos;
    });
  const bool compare = peer && queries_per_class > 0 && fts5.docs_per_s > 0;
  std::optional<DocumentNames> names;
  if (compare) names.emplace(corpus);
  QueryRun ours;
  if (queries_per_class > 0) {
    ours = run_engine_queries(engine_dir, classes, names ? &*names : nullptr);
    report_queries("engine", classes, ours);
  }
  sqlite3* db = nullptr;
  if (compare && sqlite3_open((root / "fts5" / "peer.db").c_str(), &db) == SQLITE_OK) {
    const QueryRun theirs = run_fts5_queries(db, classes, &*names);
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
    for (std::size_t i = 0; i < classes.size(); ++i) {
      const std::string r = "ratio_engine_over_fts5_" + classes[i].name + "_top10";
      figure(r + "_p50", percentile(ours.top10[i], 50) / percentile(theirs.top10[i], 50));
      figure(r + "_p99", percentile(ours.top10[i], 99) / percentile(theirs.top10[i], 99));
    }
    report_overlap(classes, ours, theirs);
  }
  sqlite3_close(db);
#if VANDRELLE_BENCH_XAPIAN
  if (queries_per_class > 0 && xapian_run.docs_per_s > 0) {
    const QueryRun theirs = run_xapian_queries(root / "xapian" / "compact", classes);
    report_queries("xapian", classes, theirs);
    for (std::size_t i = 0; i < classes.size(); ++i) {
      std::size_t differ = 0;
      for (std::size_t k = 0; k < classes[i].queries.size(); ++k)
        differ += ours.counts[i][k] != theirs.counts[i][k];
      figure(classes[i].name + "_count_mismatches_xapian", static_cast<double>(differ));
      const std::string r = "ratio_engine_over_xapian_" + classes[i].name + "_top10";
      figure(r + "_p50", percentile(ours.top10[i], 50) / percentile(theirs.top10[i], 50));
      figure(r + "_p99", percentile(ours.top10[i], 99) / percentile(theirs.top10[i], 99));
    }
  }
#endif
  std::filesystem::remove_all(root);
  return 0;
}
