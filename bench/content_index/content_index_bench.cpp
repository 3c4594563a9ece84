// content_index_bench [FILES] [DIR] [--changes N]
// Generates FILES files (default 20,000; a quarter each of text, HTML, DOCX and PDF, seeded) under
// DIR/drive, then, each in a process of its own so that each peak memory is its own:
//   1. ours: the name index walks the folder and the content service indexes it with one rule
//      selecting every file (the default profile's readers), up to the run's Completed state;
//   2. peer: SQLite FTS5 (unicode61) fed the same texts, extracted by the same readers in batches
//      of 64 files on all cores, in one transaction;
//   3. live: the content service and the live name index over the indexed folder, a burst of N
//      (default 10,000) new files, and the time from each write until its document is searchable.
// Lines "<figure> <value>". Not a test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include "core/com/content/content_service.hpp"
#include "core/extract/extract.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/live/live_index.hpp"
#include "core/util/json/json.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vandrelle;

// The flush matters because main forks between figures: text left in the buffer would be copied
// into the child, which flushes stdout itself.
void figure(const std::string& name, double value) {
  std::printf("%s %.4g\n", name.c_str(), value);
  std::fflush(stdout);
}
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// VmHWM covers the whole life of the process, and this is why each contender runs in its own
// child. strtoull starts behind the six characters of the key, skips the blanks and stops at the
// unit.
std::uint64_t peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Adds up the sizes of the regular files at every depth. A folder that cannot be opened counts as
// 0.
double folder_mib(const fs::path& dir) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) bytes += e.file_size(ec);
  return static_cast<double>(bytes) / (1 << 20);
}

// ---- the generated folder ----

std::string words(std::mt19937& rng, int count) {
  static const char* const kWords[] = {
      "report", "quarter", "budget", "river",   "zebra",  "engine", "index",  "search", "content", "letter",
      "summer", "meeting", "table",  "invoice", "travel", "garden", "policy", "number", "project", "market"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += kWords[rng() % 20];
    out += std::to_string(rng() % 500);
    // Puts twelve words on a line. The text is letters, digits, blanks and newlines only, which is
    // what allows the writers below to put it into XML, HTML and PDF strings without escaping.
    out += (i % 12 == 11) ? '\n' : ' ';
  }
  return out;
}

void write_docx(const fs::path& path, const std::string& text) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) return;
  // The text goes in unescaped, so it must not contain markup characters; words() produces none.
  const std::string xml =
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>)" +
      text + "</w:t></w:r></w:p></w:body></w:document>";
  const std::pair<std::string, std::string> entries[] = {{"[Content_Types].xml", "<Types/>"},
                                                         {"word/document.xml", xml}};
  for (const auto& [name, content] : entries) {
    // libzip reads the buffers only in zip_close, so each entry needs a copy that lives until
    // then. With freep set to 1 the library releases it with free, and so it has to come from
    // malloc.
    char* copy = static_cast<char*>(std::malloc(content.size()));
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* source = zip_source_buffer(zip, copy, content.size(), /*freep=*/1);
    zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE);
  }
  zip_close(zip);
}

// Builds a one-page PDF by hand: the text stream first, then the numbered objects, then the
// cross-reference table, which needs the byte offset of each object and so can only follow them.
void write_pdf(const fs::path& path, const std::string& text) {
  std::string stream = "BT /F1 10 Tf 40 780 Td 12 TL\n";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // Each text line becomes one string to show, followed by a move to the next line. A
    // parenthesis or backslash in the text would break the string syntax; the generated words have
    // none.
    stream.append(1, '(').append(text, at, end - at).append(") Tj T*\n");
    at = end + 1;
  }
  stream += "ET";
  // The order is fixed: an object's number is its position plus one, and references such as "3 0
  // R" and the trailer's Root rely on it.
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents "
      "5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream),
  };
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    // The offset is taken before the object is appended, as the table must point at the first byte
    // of "N 0 obj".
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", std::size(objects) + 1);
  // A cross-reference entry is exactly 20 bytes: ten digits, a blank, five digits, a blank, the
  // letter, a blank and the newline. Offset 9 becomes "0000000009 00000 n ".
  for (std::size_t o : offsets) out += fmt::format("{:010} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", std::size(objects) + 1,
                     xref);
  std::ofstream(path, std::ios::binary) << out;
}

// One generator is used for all files in index order, so the same count and seed give the same
// texts.
void generate(const fs::path& root, int files, unsigned seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < files; ++i) {
    // Each folder holds 200 files: file 199 goes to d000 and file 200 to d001. The folder is
    // created when its first file comes up, which needs the indices to rise without gaps.
    const fs::path folder = root / fmt::format("d{:03}", i / 200);
    if (i % 200 == 0) fs::create_directories(folder);
    // Between 100 and 999 words.
    const std::string text = words(rng, 100 + static_cast<int>(rng() % 900));
    switch (i % 4) {
      case 0:
        std::ofstream(folder / fmt::format("f{}.txt", i)) << text;
        break;
      case 1:
        std::ofstream(folder / fmt::format("f{}.html", i))
            << "<html><body><p>" << text << "</p></body></html>";
        break;
      case 2:
        write_docx(folder / fmt::format("f{}.docx", i), text);
        break;
      default:
        // The cut keeps the text on the single page. A line has at least 12 * 7 = 84 characters,
        // so 3000 characters make at most 36 lines; at 12 points each that is 432 of the 780
        // points below the start.
        write_pdf(folder / fmt::format("f{}.pdf", i), text.substr(0, 3000));
        break;
    }
  }
}

// ---- ours ----

const char* const kRules =
    R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"name",)"
    R"("sort_asc":true,"start":0,"end":0,"kind":2}],"ext_handler_map":[{"ext":"txt","handler":"text_handler"},)"
    R"({"ext":"docx","handler":"docx_handler"},{"ext":"pdf","handler":"pdf_handler"},{"ext":"html","handler":"html_handler"}]})";

// The state shared by the indexing and the live run. The extract callback holds `this` and the
// service is handed pointers into the struct, so it must stay where it was built for as long as
// the service runs.
struct Ours {
  std::shared_ptr<ntfs_cache::SharedCore> core = std::make_shared<ntfs_cache::SharedCore>();
  std::shared_ptr<settings_records::ContentRulesState> rules =
      std::make_shared<settings_records::ContentRulesState>();
  ntfs_cache::ChangeBus changes;  // outlives the service, which follows it
  std::shared_ptr<com::content::ContentService> service;
  std::atomic<std::uint64_t> text_bytes{0};

  bool start(const fs::path& work) {
    // The folder walk is part of start, so run_ours counts it in its time. A failed walk, rule
    // parse or service start returns false, and the child then ends with code 1.
    auto scan = ntfs_cache::scan_drive((work / "drive").string(), [](std::string_view) {});
    if (!scan) return false;
    core->data = std::make_unique<ntfs_cache::CoreData>();
    core->data->add_drive(std::move(*scan), (work / "drive").string(), "bench", true);
    core->data->build_views();
    auto parsed = json::parse<settings_records::RulesExtHandler>(kRules);
    if (!parsed) return false;
    rules->replace(settings_records::normalize_content_rules(std::move(*parsed)));
    com::content::ContentServiceOptions options;
    options.root = work;
    options.changes = &changes;
    options.max_batch = 500;  // the default settings: runs extract 64 files a batch, commit every 500
    // Wraps the normal extraction only to add up the text size for the throughput figure. The
    // counter is atomic, so calls from several threads add up correctly.
    options.extract = [this](std::string_view path, std::string_view handler) {
      std::string text = extract::extract_office_text(path, handler);
      text_bytes.fetch_add(text.size());
      return text;
    };
    auto started = com::content::ContentService::start({&core->lock, core->data.get()}, rules, options);
    if (!started) {
      std::fprintf(stderr, "content service: %s\n", started.error().message.c_str());
      return false;
    }
    service = *started;
    return true;
  }
  // Waits until the first run has ended.
  void wait_run() {
    auto& p = service->shared().progress;
    // is_running alone would not do: before the run begins it can still be false, and the wait
    // would end at once. The two early states cover that gap.
    while (p.state.load() == com::content::ProgressState::idle ||
           p.state.load() == com::content::ProgressState::initializing || p.is_running.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

int run_ours(const fs::path& work, int files) {
  // Quiet: the writer prints a progress line per chunk.
  std::freopen("/dev/null", "w", stderr);
  // Keeps the real standard output under a second descriptor, since the next line points
  // descriptor 1 at /dev/null. It is put back before the figures are printed.
  const int out = ::dup(1);
  std::freopen("/dev/null", "w", stdout);
  Ours ours;
  const auto t0 = Clock::now();
  if (!ours.start(work)) return 1;
  ours.wait_run();
  const double seconds = seconds_since(t0);
  ::dup2(out, 1);
  std::printf("ours_indexed %zu\n", ours.service->shared().indexed_count());
  figure("ours_files_per_s", files / seconds);
  figure("ours_text_mb_per_s", static_cast<double>(ours.text_bytes.load()) / (1 << 20) / seconds);
  figure("ours_peak_rss_mib", static_cast<double>(peak_rss_kb()) / 1024);
  figure("ours_index_mib", folder_mib(work / "index"));
  std::fflush(stdout);
  // _Exit runs no destructors, so the service is not shut down and cannot add to the figures. It
  // does not flush stdio either, hence the explicit flush before it.
  std::_Exit(0);
}

// ---- peer ----

int run_peer(const fs::path& work) {
  // The list is complete before the clock starts, so listing the folder is not part of the peer's
  // time. Files with an unknown extension are left out.
  std::vector<std::pair<std::string, std::string>> files;  // path, handler
  for (const auto& e : fs::recursive_directory_iterator(work / "drive")) {
    if (!e.is_regular_file()) continue;
    const std::string ext = e.path().extension().string();
    const char* handler = ext == ".txt"    ? "text_handler"
                          : ext == ".html" ? "html_handler"
                          : ext == ".docx" ? "docx_handler"
                          : ext == ".pdf"  ? "pdf_handler"
                                           : nullptr;
    if (handler) files.emplace_back(e.path().string(), handler);
  }
  const fs::path db_path = work / "fts5.sqlite";
  fs::remove(db_path);
  const auto t0 = Clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return 1;
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; CREATE VIRTUAL TABLE docs USING fts5(path UNINDEXED, body, "
               "tokenize='unicode61');",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(path, body) VALUES (?, ?)", -1, &insert, nullptr);
  std::uint64_t text_bytes = 0;
  // The last batch may be shorter: 130 files give batches of 64, 64 and 2.
  for (std::size_t at = 0; at < files.size(); at += 64) {
    const std::size_t n = std::min<std::size_t>(64, files.size() - at);
    std::vector<std::string> texts(n);
    // Extraction runs in parallel, each task writing only its own slot of `texts`. The inserts
    // follow one after the other on this thread, as they share one statement.
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
      texts[i] = extract::extract_office_text(files[at + i].first, files[at + i].second);
    });
    for (std::size_t i = 0; i < n; ++i) {
      text_bytes += texts[i].size();
      // SQLITE_STATIC makes SQLite use the strings without copying them. Path and text must
      // therefore stay alive and unchanged until the step is done; both are bound anew before the
      // next step.
      sqlite3_bind_text(insert, 1, files[at + i].first.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // Moves the write-ahead log into the database file. It belongs to the timed part, and without it
  // the file size reported below could miss data still in the log.
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const double seconds = seconds_since(t0);
  figure("fts5_files_per_s", static_cast<double>(files.size()) / seconds);
  figure("fts5_text_mb_per_s", static_cast<double>(text_bytes) / (1 << 20) / seconds);
  figure("fts5_peak_rss_mib", static_cast<double>(peak_rss_kb()) / 1024);
  figure("fts5_index_mib", static_cast<double>(fs::file_size(db_path)) / (1 << 20));
  std::fflush(stdout);
  std::_Exit(0);
}

// ---- live latency ----

int run_live(const fs::path& work, int changes) {
  // Messages go to a file in the work folder, which main removes at the end.
  std::freopen((work / "live.err").c_str(), "w", stderr);
  const int out = ::dup(1);
  std::freopen("/dev/null", "w", stdout);
  Ours ours;
  if (!ours.start(work)) return 1;
  // The first run has to be over before the burst, or its load would be mixed into the latencies.
  ours.wait_run();
  ntfs_cache::live::LiveHooks hooks;
  hooks.changes = &ours.changes;
  hooks.log = [](std::string_view) {};
  ntfs_cache::live::LiveIndex live(ours.core->lock, *ours.core->data, std::move(hooks));

  // Write time by inode number, the key by which both the name index and the content documents are
  // matched. `mu` guards this map and both latency vectors while the poller runs.
  std::unordered_map<std::uint64_t, Clock::time_point> written;
  std::vector<double> latencies_ms;
  std::vector<double> name_latencies_ms;  // write -> the name index has the file
  std::atomic<bool> writing{true};
  std::mutex mu;
  std::thread poller([&] {
    std::unordered_map<std::uint64_t, bool> seen;
    std::unordered_set<std::uint64_t> named;
    // Ends the polling after 180 seconds even if documents are missing; live_searchable then comes
    // out lower than live_changes.
    const auto deadline = Clock::now() + std::chrono::seconds(180);
    while (Clock::now() < deadline) {
      // One timestamp serves the whole pass and is taken before the lookups. With a 10 ms sleep
      // between passes, the latencies are no finer than the polling interval.
      const auto now = Clock::now();
      {
        // The index lock is taken before `mu`. The writing loop takes `mu` alone, so the two
        // threads cannot block each other in a circle; a new place that needs both has to keep
        // this order.
        std::shared_lock core_lock(ours.core->lock);
        std::lock_guard lock(mu);
        for (const auto& [inode, at] : written) {
          if (named.contains(inode)) continue;
          // Drive 0 is the one drive that start added.
          if (ntfs_cache::inode_to_slot(*ours.core->data, 0, inode)) {
            named.insert(inode);
            name_latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - at).count());
          }
        }
      }
      for (const auto& doc : com::content::read_indexed_docs(ours.service->reader().searcher())) {
        std::lock_guard lock(mu);
        auto it = written.find(doc.inode);
        // Each pass reads all indexed documents again, so files of the first run and those already
        // measured are skipped. A document that shows up before its write time is recorded is
        // picked up by a later pass.
        if (it == written.end() || seen[doc.inode]) continue;
        seen[doc.inode] = true;
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
      }
      {
        std::lock_guard lock(mu);
        // The flag has to be tested as well: at the start both containers are empty, and the sizes
        // alone would end the polling before the first file.
        if (!writing && latencies_ms.size() >= written.size()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const fs::path folder = work / "drive" / "live";
  fs::create_directories(folder);
  std::mt19937 rng(7);
  for (int i = 0; i < changes; ++i) {
    const fs::path p = folder / fmt::format("live{}.txt", i);
    std::ofstream(p) << words(rng, 50);
    struct stat st {};
    ::stat(p.c_str(), &st);
    std::lock_guard lock(mu);
    // The clock for a file starts here, after it has been written and closed and its inode read.
    // The lock is taken only now, so disk work does not hold up the poller.
    written[st.st_ino] = Clock::now();
  }
  // Set after the last entry is stored, so once the poller sees it, the map is complete and its
  // size is the final target.
  writing = false;
  poller.join();
  ::dup2(out, 1);
  std::sort(latencies_ms.begin(), latencies_ms.end());
  // Picks from the sorted values: with 10,000 of them, q = 0.99 gives index 9900. The index is
  // capped at the last element, and -1 stands for no measurement.
  const auto pct = [&](double q) {
    return latencies_ms.empty() ? -1.0
                                : latencies_ms[std::min(latencies_ms.size() - 1,
                                                        static_cast<std::size_t>(q * latencies_ms.size()))];
  };
  figure("live_changes", changes);
  figure("live_searchable", static_cast<double>(latencies_ms.size()));
  figure("live_latency_p50_ms", pct(0.5));
  figure("live_latency_p99_ms", pct(0.99));
  std::sort(name_latencies_ms.begin(), name_latencies_ms.end());
  if (!name_latencies_ms.empty()) {
    figure("live_name_index_p50_ms", name_latencies_ms[name_latencies_ms.size() / 2]);
    figure("live_name_index_p99_ms",
           name_latencies_ms[std::min(name_latencies_ms.size() - 1, name_latencies_ms.size() * 99 / 100)]);
  }
  std::fflush(stdout);
  std::_Exit(0);
}

int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // On success the run functions end the process themselves with code 0, so a return from the body
  // is an early failure. A child ended by a signal counts as 1.
  if (pid == 0) std::_Exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20000;
  int changes = 10000;
  fs::path work = fs::temp_directory_path() / "vandrelle-content-bench";
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--changes" && i + 1 < argc) {
      changes = std::atoi(argv[++i]);
    } else {
      positional.emplace_back(argv[i]);
    }
  }
  if (!positional.empty()) files = std::atoi(positional[0].c_str());
  if (positional.size() > 1) work = positional[1];
  // The work folder is wiped before the run and removed after it, so a DIR given on the command
  // line must not hold anything worth keeping.
  fs::remove_all(work);
  fs::create_directories(work / "drive");
  const auto t0 = Clock::now();
  generate(work / "drive", files, 20261218);
  figure("generated_files", files);
  figure("generated_mib", folder_mib(work / "drive"));
  figure("generate_seconds", seconds_since(t0));
  // A failed contender is reported and the next one still runs; main returns 0 either way. The
  // peer reads the same generated files, and the live run starts its service again on the same
  // work folder.
  if (in_child([&] { return run_ours(work, files); }) != 0) std::fprintf(stderr, "ours failed\n");
  if (in_child([&] { return run_peer(work); }) != 0) std::fprintf(stderr, "peer failed\n");
  if (changes > 0 && in_child([&] { return run_live(work, changes); }) != 0)
    std::fprintf(stderr, "live failed\n");
  fs::remove_all(work);
  return 0;
}
