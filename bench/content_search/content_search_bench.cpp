// content_search_bench CORPUS DIR [--docs N] [--doc-kib K] [--queries Q] [--linear-runs R]
//                      [--write-only 1] [--fuzzy 0] [--loops L] [--snippets-out FILE]
// CORPUS is the file bench/engine/make-corpus writes. Its texts are cut at line ends into N
// documents (default 100,000) of at most K KiB (default 2; 0 keeps every text whole, so the large
// pages of /usr/share/doc land on the pages of hits), written as DIR/drive/dNNN/NNNNNN.txt, then:
//   1. ours: the name index walks the folder and the content service indexes every file (one
//      rule, the text reader), up to the end of the run: seconds, documents and MB per second;
//   2. peer: SQLite FTS5 (unicode61) fed the same texts read the same way, in one transaction;
//   3. Q queries of each kind drawn (seeded) from the documents' own words, each answered as a
//      first page of 20 rows by score with snippets: phrase (two adjacent words) and prefix (the
//      first 4 letters of a word) on both engines; fuzzy (a word with one letter changed) and
//      regex (a word's first 3 letters followed by [a-z]+) on ours alone. Every query runs twice:
//      the first pass is "cold", the second "warm"; median and 99th percentile of each. Ours is
//      also timed without snippets (the "_bare" figures): the difference is what snippets add to a
//      20-row page, and the ratio of the 99th percentiles what they add to the slowest pages
//      (also in processor time, "_cpu", the figure a loaded machine leaves steady);
//   4. linear scan: ours (linear regex mode over the stored texts, all cores; the median of R runs,
//      default 5) against grep -P -i
//      over the files, one process and one per core (xargs -P): MB of text per second.
// Both engines are called in this process, without HTTP in between. Lines "<figure> <value>",
// ratios as peer / ours for times (above 1: ours is faster) and ours / peer for speeds. Not a test.
// With --write-only 1 it writes the documents, prints the queries ("<kind>\t<text>" lines) and
// ends: http.sh beside it then measures the daemon's route over HTTP with wrk. With --fuzzy 0 the
// fuzzy queries (most of a run's time) are left out, for quick pairs of runs on the other kinds.
// With --loops L it runs only the prefix queries after indexing, L passes with snippets and
// without taking turns, each pass's median, p99 and processor time a page (a process to profile:
// perf record -p); with --snippets-out FILE it writes every kind's first pages with their
// snippets to FILE ("<mode>\t<query>\t<path>\t<snippet>" lines) and ends, so that two builds'
// rows can be compared byte for byte. With either, a DIR that holds the documents already is kept
// as it is, index and all, and nothing is indexed again.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/com/content/content_service.hpp"
#include "core/com/content_search/content_query.hpp"
#include "core/com/content_search/content_search_route.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/util/json/json.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vandrelle;

void figure(const std::string& name, double value) {
  std::printf("%s %.4g\n", name.c_str(), value);
  std::fflush(stdout);
}
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double ms_since(Clock::time_point t) { return seconds_since(t) * 1000; }

// ---- the documents ----

// Cuts the corpus records into at most `wanted` documents of at most `max_doc_bytes` (0: whole);
// writes them and returns their texts.
std::vector<std::string> write_documents(const fs::path& corpus, const fs::path& drive, std::size_t wanted,
                                         std::size_t max_doc_bytes, bool write = true) {
  const std::size_t kMaxDocBytes = max_doc_bytes == 0 ? SIZE_MAX / 2 : max_doc_bytes;
  std::ifstream in(corpus, std::ios::binary);
  std::vector<std::string> docs;
  auto read_u32 = [&](std::uint32_t& v) {
    return static_cast<bool>(in.read(reinterpret_cast<char*>(&v), 4));
  };
  std::uint32_t n = 0;
  while (docs.size() < wanted && read_u32(n)) {
    std::string path(n, '\0');
    in.read(path.data(), n);
    if (!read_u32(n)) break;
    std::string text(n, '\0');
    in.read(text.data(), n);
    std::size_t at = 0;
    while (at < text.size() && docs.size() < wanted) {
      std::size_t end = std::min(text.size(), at + kMaxDocBytes);
      if (end < text.size()) {
        const std::size_t line = text.rfind('\n', end);
        if (line != std::string::npos && line > at) end = line + 1;
      }
      docs.push_back(text.substr(at, end - at));
      at = end;
    }
  }
  for (std::size_t i = 0; write && i < docs.size(); ++i) {
    const fs::path folder = drive / fmt::format("d{:03}", i / 1000);
    if (i % 1000 == 0) fs::create_directories(folder);
    std::ofstream(folder / fmt::format("{:06}.txt", i), std::ios::binary) << docs[i];
  }
  return docs;
}

std::string read_file(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the queries ----

struct Queries {
  std::vector<std::string> phrase, prefix, fuzzy, regex;
};

// Two words of 4 to 12 letters with one space between them, as they stand in a document.
const std::regex kWordPair("([A-Za-z]{4,12}) ([A-Za-z]{4,12})");

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

Queries draw_queries(const std::vector<std::string>& docs, std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  Queries q;
  while (q.phrase.size() < count) {
    const std::string& doc = docs[rng() % docs.size()];
    std::vector<std::smatch> pairs;
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), kWordPair); it != std::sregex_iterator();
         ++it)
      pairs.push_back(*it);
    if (pairs.empty()) continue;
    const std::smatch& m = pairs[rng() % pairs.size()];
    const std::string first = lower(m[1].str()), second = lower(m[2].str());
    q.phrase.push_back(first + " " + second);
    q.prefix.push_back(first.substr(0, 4));
    std::string typo = second;
    typo[1 + rng() % (typo.size() - 1)] = static_cast<char>('a' + rng() % 26);
    q.fuzzy.push_back(typo);
    q.regex.push_back(first.substr(0, 3) + "[a-z]+");
  }
  return q;
}

struct Latency {
  std::vector<double> cold, warm;
  // The warm pass's processor time of the whole process per query (every thread's): the work a
  // page takes, which a loaded machine does not stretch as it stretches the time waited.
  std::vector<double> warm_cpu;
};

double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void report(const std::string& name, const Latency& l) {
  figure(name + "_cold_median_ms", percentile(l.cold, 0.5));
  figure(name + "_cold_p99_ms", percentile(l.cold, 0.99));
  figure(name + "_warm_median_ms", percentile(l.warm, 0.5));
  figure(name + "_warm_p99_ms", percentile(l.warm, 0.99));
  if (!l.warm_cpu.empty()) {
    figure(name + "_warm_cpu_median_ms", percentile(l.warm_cpu, 0.5));
    figure(name + "_warm_cpu_p99_ms", percentile(l.warm_cpu, 0.99));
  }
}

template <class Run>
Latency time_twice(const std::vector<std::string>& queries, const Run& run) {
  Latency l;
  for (auto* pass : {&l.cold, &l.warm}) {
    for (const std::string& q : queries) {
      const double cpu = cpu_ms();
      const auto t = Clock::now();
      run(q);
      pass->push_back(ms_since(t));
      if (pass == &l.warm) l.warm_cpu.push_back(cpu_ms() - cpu);
    }
  }
  return l;
}

// ---- ours ----

struct Ours {
  ntfs_cache::SharedCore core;
  std::shared_ptr<settings_records::ContentRulesState> rules =
      std::make_shared<settings_records::ContentRulesState>();
  std::shared_ptr<com::content::ContentService> service;

  bool start(const fs::path& work) {
    auto scan = ntfs_cache::scan_drive((work / "drive").string(), [](std::string_view) {});
    if (!scan) return false;
    core.data = std::make_unique<ntfs_cache::CoreData>();
    core.data->add_drive(std::move(*scan), (work / "drive").string(), "bench", true);
    core.data->build_views();
    auto parsed = json::parse<settings_records::RulesExtHandler>(
        R"({"rules":[{"mode":"wildcard","search_content":"*.txt","case_sensitive":false,"search_by":"name",)"
        R"("sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":2}],)"
        R"("ext_handler_map":[{"ext":"txt","handler":"text_handler"}]})");
    if (!parsed) return false;
    rules->replace(settings_records::normalize_content_rules(std::move(*parsed)));
    com::content::ContentServiceOptions options;
    options.root = work;
    options.max_batch = 500;
    options.extract = [](std::string_view path, std::string_view) { return read_file(path); };
    auto started = com::content::ContentService::start({&core.lock, core.data.get()}, rules, options);
    if (!started) {
      std::fprintf(stderr, "content service: %s\n", started.error().message.c_str());
      return false;
    }
    service = *started;
    auto& p = service->shared().progress;
    while (p.state.load() == com::content::ProgressState::idle ||
           p.state.load() == com::content::ProgressState::initializing || p.is_running.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  }

  // One first page of 20 rows by score, with or without snippets; the row count. With `out`, each
  // row's path and snippet are written to it, a line each.
  std::size_t page(const std::string& text, const std::string& mode, bool snippets,
                   std::FILE* out = nullptr) {
    records::ContentSearchReqJson r;
    r.mode = mode;
    r.search_content = text;
    r.sort_by = "score";
    r.score_top_k = 20;
    r.snippet = snippets;
    r.end = 19;
    const textrix::Searcher searcher = service->reader().searcher();
    auto hits = com::content_search::run_content_query(r, service->index(), searcher, *core.data, core.lock);
    if (!hits) return 0;
    if (hits->size() > 20) hits->resize(20);
    const auto rows =
        com::content_search::build_content_rows(*hits, r, *core.data, core.lock, *service, searcher, {});
    if (out)
      for (const auto& row : rows)
        std::fprintf(out, "%s\t%s\t%s\t%s\n", mode.c_str(), text.c_str(), row.full_path.c_str(),
                     row.snippet.value_or("").c_str());
    return rows.size();
  }

  std::size_t linear(const std::string& pattern) {
    records::ContentSearchReqJson r;
    r.linear = true;
    r.mode = "regex";
    r.search_content = pattern;
    r.sort_by = "none";
    const textrix::Searcher searcher = service->reader().searcher();
    auto hits =
        com::content_search::linear_content_scan(r, service->index(), searcher, *core.data, core.lock);
    return hits ? hits->size() : 0;
  }
};

// ---- the peer ----

struct Peer {
  sqlite3* db = nullptr;
  sqlite3_stmt* page = nullptr;
  ~Peer() {
    sqlite3_finalize(page);
    sqlite3_close(db);
  }

  bool build(const fs::path& path, const std::vector<fs::path>& files) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE VIRTUAL TABLE docs USING fts5(path UNINDEXED, body)",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO docs(path, body) VALUES (?, ?)", -1, &insert, nullptr);
    for (const fs::path& file : files) {
      const std::string text = read_file(file.string());
      sqlite3_bind_text(insert, 1, file.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return sqlite3_prepare_v2(db,
                              "SELECT path, snippet(docs, 1, '<b>', '</b>', '…', 12) FROM docs WHERE docs "
                              "MATCH ? ORDER BY rank LIMIT 20",
                              -1, &page, nullptr) == SQLITE_OK;
  }

  std::size_t run(const std::string& match) {
    sqlite3_reset(page);
    sqlite3_bind_text(page, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    std::size_t rows = 0;
    while (sqlite3_step(page) == SQLITE_ROW) ++rows;
    return rows;
  }
};

double grep_seconds(const fs::path& drive, const std::string& pattern, bool all_cores) {
  const std::string command =
      all_cores ? fmt::format(
                      "find '{}' -name '*.txt' -print0 | xargs -0 -n 1000 -P {} grep -l -i -P -e '{}' "
                      "> /dev/null",
                      drive.string(), std::thread::hardware_concurrency(), pattern)
                : fmt::format("grep -r -l -i -P -e '{}' '{}' > /dev/null", pattern, drive.string());
  const auto t = Clock::now();
  const int status = std::system(command.c_str());
  (void)status;  // grep answers 1 when nothing matched
  return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: content_search_bench CORPUS DIR [--docs N] [--queries Q]\n");
    return 2;
  }
  std::size_t wanted = 100'000, query_count = 200, doc_kib = 2;
  bool write_only = false, fuzzy = true;
  int linear_runs = 5, loops = 0;
  const char* snippets_out = nullptr;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--docs") == 0) wanted = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--queries") == 0) query_count = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--doc-kib") == 0) doc_kib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--linear-runs") == 0) linear_runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--write-only") == 0) write_only = std::strcmp(argv[i + 1], "0") != 0;
    if (std::strcmp(argv[i], "--fuzzy") == 0) fuzzy = std::strcmp(argv[i + 1], "0") != 0;
    if (std::strcmp(argv[i], "--loops") == 0) loops = std::max(0, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--snippets-out") == 0) snippets_out = argv[i + 1];
  }
  const fs::path work = argv[2];
  // With --snippets-out or --loops, a DIR that holds the documents already is used as it stands,
  // index and all: two builds are then compared over one index (a new index's segments differ
  // from run to run, and with them the pages of equal scores and a begun word's words).
  const bool reuse = (snippets_out || loops > 0) && fs::exists(work / "drive");
  if (!reuse) {
    fs::remove_all(work);
    fs::create_directories(work / "drive");
  }
  const std::vector<std::string> docs =
      write_documents(argv[1], work / "drive", wanted, doc_kib * 1024, !reuse);
  if (write_only) {
    const Queries q = draw_queries(docs, query_count, 42);
    for (const auto& s : q.phrase) std::printf("phrase\t%s\n", s.c_str());
    for (const auto& s : q.prefix) std::printf("prefix\t%s\n", s.c_str());
    return 0;
  }
  std::uint64_t text_bytes = 0;
  for (const auto& d : docs) text_bytes += d.size();
  figure("documents", static_cast<double>(docs.size()));
  figure("text_mib", static_cast<double>(text_bytes) / (1 << 20));
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(work / "drive"))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());

  // The writer prints a progress line per chunk: quiet while indexing.
  const int out = ::dup(1), err = ::dup(2);
  std::freopen("/dev/null", "w", stdout);
  std::freopen("/dev/null", "w", stderr);
  Ours ours;
  auto t = Clock::now();
  const bool started = ours.start(work);
  const double ours_index_s = seconds_since(t);
  std::fflush(stdout);
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (!started) return 1;
  figure("ours_indexed", static_cast<double>(ours.service->shared().indexed_count()));
  figure("ours_index_docs_per_s", static_cast<double>(docs.size()) / ours_index_s);
  figure("ours_index_mb_per_s", static_cast<double>(text_bytes) / (1 << 20) / ours_index_s);

  if (snippets_out) {
    // Every kind's first pages with their snippets, for a comparison of two builds' rows.
    const Queries sq = draw_queries(docs, query_count, 42);
    std::FILE* dump = std::fopen(snippets_out, "w");
    if (!dump) return 1;
    const std::pair<const char*, const std::vector<std::string>*> kinds[] = {
        {"regular", &sq.phrase}, {"prefix", &sq.prefix}, {"regex", &sq.regex}, {"fuzzy", &sq.fuzzy}};
    for (const auto& [mode, list] : kinds)
      for (const std::string& s : *list) ours.page(s, mode, true, dump);
    std::fclose(dump);
    std::_Exit(0);
  }
  if (loops > 0) {
    // For a profile of the prefix pages alone: passes over the queries with and without snippets
    // taking turns, each pass's median and p99.
    const Queries lq = draw_queries(docs, query_count, 42);
    for (int pass = 0; pass < loops; ++pass) {
      for (const bool snippets : {true, false}) {
        std::vector<double> took;
        const double cpu = cpu_ms();
        for (const std::string& s : lq.prefix) {
          const auto at = Clock::now();
          ours.page(s, "prefix", snippets);
          took.push_back(ms_since(at));
        }
        std::printf("loop %d %s median_ms %.4g p99_ms %.4g cpu_ms_per_page %.4g\n", pass,
                    snippets ? "snippets" : "bare", percentile(took, 0.5), percentile(took, 0.99),
                    (cpu_ms() - cpu) / static_cast<double>(lq.prefix.size()));
        std::fflush(stdout);
      }
    }
    std::_Exit(0);
  }

  Peer peer;
  t = Clock::now();
  if (!peer.build(work / "fts5.sqlite", files)) return 1;
  const double peer_index_s = seconds_since(t);
  figure("fts5_index_docs_per_s", static_cast<double>(docs.size()) / peer_index_s);
  figure("ratio_index_speed_ours_over_fts5", peer_index_s / ours_index_s);

  Queries q = draw_queries(docs, query_count, 42);
  if (!fuzzy) q.fuzzy.clear();
  // Rows found per engine and kind (both passes), so a peer that finds nothing cannot look fast.
  std::size_t rows = 0;
  auto rows_figure = [&](const std::string& name) {
    figure(name + "_rows", static_cast<double>(rows));
    rows = 0;
  };
  const Latency ours_phrase =
      time_twice(q.phrase, [&](const std::string& s) { rows += ours.page(s, "regular", true); });
  rows_figure("ours_phrase");
  const Latency ours_phrase_bare =
      time_twice(q.phrase, [&](const std::string& s) { ours.page(s, "regular", false); });
  const Latency peer_phrase =
      time_twice(q.phrase, [&](const std::string& s) { rows += peer.run("\"" + s + "\""); });
  rows_figure("fts5_phrase");
  const Latency ours_prefix =
      time_twice(q.prefix, [&](const std::string& s) { rows += ours.page(s, "prefix", true); });
  rows_figure("ours_prefix");
  const Latency ours_prefix_bare =
      time_twice(q.prefix, [&](const std::string& s) { ours.page(s, "prefix", false); });
  const Latency peer_prefix = time_twice(q.prefix, [&](const std::string& s) { rows += peer.run(s + "*"); });
  rows_figure("fts5_prefix");
  const Latency ours_fuzzy =
      time_twice(q.fuzzy, [&](const std::string& s) { rows += ours.page(s, "fuzzy", true); });
  rows_figure("ours_fuzzy");
  const Latency ours_fuzzy_bare =
      time_twice(q.fuzzy, [&](const std::string& s) { ours.page(s, "fuzzy", false); });
  const Latency ours_regex =
      time_twice(q.regex, [&](const std::string& s) { rows += ours.page(s, "regex", true); });
  rows_figure("ours_regex");
  const Latency ours_regex_bare =
      time_twice(q.regex, [&](const std::string& s) { ours.page(s, "regex", false); });
  report("ours_phrase", ours_phrase);
  report("fts5_phrase", peer_phrase);
  report("ours_prefix", ours_prefix);
  report("fts5_prefix", peer_prefix);
  report("ours_fuzzy", ours_fuzzy);
  report("ours_regex", ours_regex);
  figure("ratio_phrase_warm_median_fts5_over_ours",
         percentile(peer_phrase.warm, 0.5) / percentile(ours_phrase.warm, 0.5));
  figure("ratio_prefix_warm_median_fts5_over_ours",
         percentile(peer_prefix.warm, 0.5) / percentile(ours_prefix.warm, 0.5));
  figure("ours_snippets_add_phrase_median_ms",
         percentile(ours_phrase.warm, 0.5) - percentile(ours_phrase_bare.warm, 0.5));
  figure("ours_snippets_add_prefix_median_ms",
         percentile(ours_prefix.warm, 0.5) - percentile(ours_prefix_bare.warm, 0.5));
  // The slowest pages with snippets beside the same queries' slowest pages without.
  const std::pair<const char*, std::pair<const Latency*, const Latency*>> kinds[] = {
      {"phrase", {&ours_phrase, &ours_phrase_bare}},
      {"prefix", {&ours_prefix, &ours_prefix_bare}},
      {"fuzzy", {&ours_fuzzy, &ours_fuzzy_bare}},
      {"regex", {&ours_regex, &ours_regex_bare}}};
  for (const auto& [kind, pair] : kinds) {
    const std::string name = std::string("ours_") + kind;
    report(name + "_bare", *pair.second);
    figure("ratio_" + std::string(kind) + "_warm_p99_snippets_over_bare",
           percentile(pair.first->warm, 0.99) / percentile(pair.second->warm, 0.99));
    figure("ratio_" + std::string(kind) + "_warm_cpu_p99_snippets_over_bare",
           percentile(pair.first->warm_cpu, 0.99) / percentile(pair.second->warm_cpu, 0.99));
  }

  // Linear scan: a pattern that has to look at every byte (no literal prefix to skip by).
  const std::string pattern = "[a-z]+tion[a-z]*ing";
  ours.linear(pattern);  // the stored texts paged in, as grep's files are after the writes
  // The median of a few runs: one scan takes well under a second, so one run is noisy.
  std::vector<double> scans;
  std::size_t linear_hits = 0;
  for (int run = 0; run < linear_runs; ++run) {
    t = Clock::now();
    linear_hits = ours.linear(pattern);
    scans.push_back(seconds_since(t));
  }
  const double ours_scan_s = percentile(scans, 0.5);
  const double grep_one_s = grep_seconds(work / "drive", pattern, false);
  const double grep_all_s = grep_seconds(work / "drive", pattern, true);
  const double mib = static_cast<double>(text_bytes) / (1 << 20);
  figure("ours_linear_hits", static_cast<double>(linear_hits));
  figure("ours_linear_mb_per_s", mib / ours_scan_s);
  figure("grep_one_process_mb_per_s", mib / grep_one_s);
  figure("grep_all_cores_mb_per_s", mib / grep_all_s);
  figure("ratio_linear_ours_over_grep_all_cores", grep_all_s / ours_scan_s);

  std::fflush(stdout);
  std::_Exit(0);  // skips the service's orderly end; the figures are out
}
