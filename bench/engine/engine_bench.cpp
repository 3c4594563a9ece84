// engine_bench CORPUS [--budget BYTES] [--workers N]... [--no-peer 1]
// CORPUS is the file bench/engine/make-corpus writes. Lines "<figure> <value>": for each worker
// count (default: 1 and the count the writer derives from the budget and the machine) documents
// and MB per second up to the commit, the index size after the commit and after merging every
// segment into one, the merge time and the peak resident memory; then SQLite FTS5 (unicode61,
// the text stored in its content table) on the same documents: the same figures, "optimize" being
// its merge to one segment; then the ratios. Query latency and top-10 overlap are not measured
// here: they need the search side of the engine.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "textrix/src/index/index.hpp"
#include "textrix/src/index/index_writer.hpp"

namespace {

using namespace textrix;
using Clock = std::chrono::steady_clock;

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
  figure(w + "_peak_rss_mib", static_cast<double>(peak_kb > rss_before ? peak_kb - rss_before : 0) / 1024);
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
      !exec("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize = 'unicode61')") ||
      sqlite3_prepare_v2(db, "INSERT INTO docs(body) VALUES (?)", -1, &insert, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return 0;
  }
  const auto start = Clock::now();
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_bench CORPUS [--budget BYTES] [--workers N]... [--no-peer 1]\n");
    return 2;
  }
  std::uint64_t budget = 1'000'000'000;
  std::vector<std::uint64_t> worker_counts;
  bool peer = true;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--budget") budget = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--workers") worker_counts.push_back(std::strtoull(argv[i + 1], nullptr, 10));
    if (a == "--no-peer") peer = false;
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
  double engine_1w = 0;
  for (std::uint64_t workers : worker_counts) {
    IndexWriterOptions options = options_for_budget(budget, workers);
    options.worker_count = workers;
    const double rate = run_engine(corpus, megabytes, options, root / "engine");
    if (workers == 1) engine_1w = rate;
  }
  if (peer) {
    const double fts5 = run_fts5(corpus, megabytes, root / "fts5");
    if (fts5 > 0 && engine_1w > 0) figure("ratio_engine_1w_over_fts5_docs_per_s", engine_1w / fts5);
  }
  std::filesystem::remove_all(root);
  return 0;
}
