// Fast-field columns of the content schema (drive_idx, inode, modified_time) for N documents:
// records per second written, bytes per document, random `get` and sequential range reads per
// second, next to SQLite (a real file, one table of the same three INTEGER columns keyed by
// rowid) in the same run; then rank and select of the optional index against CRoaring on the
// same document sets; and the writer's peak resident memory beside its reported usage.
//
// The values come from a real walk (lstat of every entry under the walk root, default /usr); the
// walked records are cycled to reach N, with inodes shifted per cycle so they stay distinct.
// One figure per line: "<n> <subject> <metric> <value>", ratios as "<n> ratio <metric> <value>".
// Usage: columnar_bench [WALK_ROOT] [N ...]   (default: /usr 1000000 10000000)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <roaring/roaring.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "textrix/columnar/column_index/optional_index.hpp"
#include "textrix/columnar/reader/dynamic_column.hpp"
#include "textrix/columnar/writer/columnar_writer.hpp"
#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/fastfield/fast_field_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace col = textrix::columnar;
using Clock = std::chrono::steady_clock;

// The content schema's three fast u64 fields.
struct Record {
  // Holds the device number modulo 4, so only the values 0 to 3 occur and the column needs very
  // few bits per row.
  std::uint64_t drive_idx;
  std::uint64_t inode;
  std::uint64_t modified_time;  // 100-nanosecond ticks since 1601-01-01, as the name index keeps it
};

// Ticks between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochTicks = 116'444'736'000'000'000ull;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Flushes after every figure, so the results of a long run appear as they are measured even when
// the output goes to a pipe.
void figure(std::uint64_t n, const char* subject, const char* metric, double value) {
  std::printf("%llu %s %s %.6g\n", static_cast<unsigned long long>(n), subject, metric, value);
  std::fflush(stdout);
}

// Collects one record per entry below the root. An error while advancing ends the walk and keeps
// what was gathered so far; a root that can't be opened gives an empty list, which main turns into
// an exit.
std::vector<Record> walk(const fs::path& root) {
  std::vector<Record> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       it != end && !ec; it.increment(ec)) {
    struct stat st;
    // An entry that vanished since it was listed is skipped. Symbolic links are recorded as
    // themselves, not as their targets.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // One second and 500 ns after 1970 become 10,000,000 + 5 ticks. A time before 1970 wraps
    // around as unsigned, and adding the epoch offset wraps it back to the right tick.
    const auto ticks = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 10'000'000ull +
                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
    out.push_back(Record{static_cast<std::uint64_t>(st.st_dev % 4), static_cast<std::uint64_t>(st.st_ino),
                         kUnixEpochTicks + ticks});
  }
  return out;
}

// Cycles the walk; each cycle's inodes sit just above the previous cycle's, as another drive's
// copy of the same tree would.
Record record_at(const std::vector<Record>& walked, std::uint64_t max_inode, std::uint64_t i) {
  // Needs a non-empty walk and its largest inode. With 500,000 records and a largest inode of
  // 9,000,000, row 500,003 is record 3 with 9,000,001 added, so no cycle reaches into the inode
  // range of another.
  Record r = walked[i % walked.size()];
  r.inode += (i / walked.size()) * (max_inode + 1);
  return r;
}

// Peak resident memory since the last reset, in bytes (VmHWM; reset through clear_refs).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
// A "kB" line of /proc/self/status ("VmHWM:", "VmRSS:") in bytes.
std::uint64_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The key must open the line. The number parser skips the padding and stops at the unit, so
    // "VmRSS:   2048 kB" gives 2048 * 1024 bytes. A key that is not found gives 0.
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}
std::uint64_t peak_rss() { return status_bytes("VmHWM:"); }
std::uint64_t current_rss() { return status_bytes("VmRSS:"); }

// The four results main divides to get the ratios. Both benchmarks fill them from the same records
// and probes.
struct Figures {
  double writes_per_s = 0, bytes_per_doc = 0, gets_per_s = 0, seq_per_s = 0;
};

// Records all rows in memory, writes them as one columnar file, then reopens that file for random
// and sequential reads. Prints its figures along the way and returns those that are compared with
// SQLite.
Figures bench_textrix(std::uint64_t n, const std::vector<Record>& walked, std::uint64_t max_inode,
                      const fs::path& dir, const std::vector<std::uint32_t>& probes) {
  Figures f;
  auto directory = textrix::MmapDirectory::open(dir);
  // The baseline and the reset come before the writer exists. Without the reset the peak would
  // still be that of an earlier, perhaps larger, step and hide the writer's own growth.
  const auto base_rss = current_rss();
  reset_peak_rss();
  col::ColumnarWriter writer;
  writer.record_column_type("drive_idx", col::ColumnValueType::U64, false);
  writer.record_column_type("inode", col::ColumnValueType::U64, false);
  writer.record_column_type("modified_time", col::ColumnValueType::U64, false);
  auto start = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    const Record r = record_at(walked, max_inode, i);
    // Document ids are 32 bits wide, so the row count has to fit in them.
    const auto doc = static_cast<std::uint32_t>(i);
    writer.record_numerical(doc, "drive_idx", col::NumericalValue::u64(r.drive_idx));
    writer.record_numerical(doc, "inode", col::NumericalValue::u64(r.inode));
    writer.record_numerical(doc, "modified_time", col::NumericalValue::u64(r.modified_time));
  }
  // Taken before the memory figures are printed, so reading /proc and printing don't count as
  // recording time.
  const double record_s = seconds_since(start);
  figure(n, "textrix", "writer_reported_bytes", static_cast<double>(writer.mem_usage()));
  // Covers recording only, as the file is not yet written. The min keeps the unsigned subtraction
  // from wrapping: a peak below the baseline gives 0 and not a number near 2^64.
  figure(n, "textrix", "writer_peak_rss_delta_bytes",
         static_cast<double>(peak_rss() - std::min(peak_rss(), base_rss)));
  start = Clock::now();
  auto written =
      textrix::fastfield::write_columnar_file(*directory, "seg.fast", writer, static_cast<std::uint32_t>(n));
  if (!written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().display().c_str());
    std::exit(1);
  }
  // Recording plus writing the file: 0.5 s of each for 1,000,000 rows gives 2,000,000 records per
  // second recorded but 1,000,000 written.
  const double total_s = record_s + seconds_since(start);
  f.writes_per_s = static_cast<double>(n) / total_s;
  figure(n, "textrix", "records_per_s_recording", static_cast<double>(n) / record_s);
  figure(n, "textrix", "records_per_s_written", f.writes_per_s);
  f.bytes_per_doc = static_cast<double>(fs::file_size(dir / "seg.fast")) / static_cast<double>(n);
  figure(n, "textrix", "bytes_per_doc", f.bytes_per_doc);

  auto reader = textrix::fastfield::open_columnar_file(*directory, "seg.fast");
  const auto columns = reader->list_columns().value();  // kept alive for the loop
  for (const auto& entry : columns) {
    const std::string subject = "textrix_" + entry.name;
    figure(n, subject.c_str(), "column_bytes_per_doc",
           static_cast<double>(entry.num_bytes()) / static_cast<double>(n));
  }
  // Opens the first column stored under the name. The columns are opened before the clock starts,
  // so the loops time reads alone.
  auto open_u64 = [&](const char* name) {
    return col::open_u64_lenient(reader->read_columns(name)->at(0)).value();
  };
  const auto drive = open_u64("drive_idx");
  const auto inode = open_u64("inode");
  const auto mtime = open_u64("modified_time");
  std::uint64_t sink = 0;
  start = Clock::now();
  for (std::uint32_t doc : probes) {
    // What the content index does per hit: the first row of each column's range.
    sink += drive.first(doc).value_or(0) + inode.first(doc).value_or(0) + mtime.first(doc).value_or(0);
  }
  f.gets_per_s = static_cast<double>(probes.size()) / seconds_since(start);
  figure(n, "textrix", "random_gets_per_s", f.gets_per_s);
  std::vector<std::uint64_t> block(4096);
  start = Clock::now();
  for (std::uint64_t row = 0; row < n; row += block.size()) {
    // The last block may be short: 1,000,000 rows are 244 blocks of 4096 and one of 576.
    const std::size_t len = std::min<std::uint64_t>(block.size(), n - row);
    // Reads by row number and not by document. The two agree here because every document was given
    // exactly one value in each column.
    drive.values->get_range(row, std::span(block.data(), len));
    sink += block[0];
    inode.values->get_range(row, std::span(block.data(), len));
    sink += block[len - 1];
    mtime.values->get_range(row, std::span(block.data(), len));
    sink += block[0];
  }
  f.seq_per_s = static_cast<double>(n) / seconds_since(start);
  figure(n, "textrix", "sequential_rows_per_s", f.seq_per_s);
  // Testing the sum makes the reads count as used, so the compiler can't remove them. The marker
  // line has no other meaning.
  if (sink == 42) std::printf("#\n");
  return f;
}

// Ends the program on an unexpected result code. Stepping an insert reports SQLITE_DONE on
// success, so that caller passes the code it wants.
void check(int rc, sqlite3* db, int want = SQLITE_OK) {
  if (rc != want) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Puts the same records through one table and answers the same probes, so each figure pairs with
// one from the columnar side.
Figures bench_sqlite(std::uint64_t n, const std::vector<Record>& walked, std::uint64_t max_inode,
                     const fs::path& dir, const std::vector<std::uint32_t>& probes) {
  Figures f;
  const fs::path file = dir / "seg.sqlite";
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  // Without a rollback journal and without syncs, the write figure leaves out the cost of
  // durability.
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                     "CREATE TABLE t(drive_idx INTEGER, inode INTEGER, modified_time INTEGER)",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t(rowid, drive_idx, inode, modified_time) VALUES(?,?,?,?)", -1,
                           &insert, nullptr),
        db);
  auto start = Clock::now();
  // One transaction holds all inserts; otherwise every row would commit on its own and the commits
  // would dominate the time.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  for (std::uint64_t i = 0; i < n; ++i) {
    const Record r = record_at(walked, max_inode, i);
    // Rowids start at 1, so document 0 is row 1. The lookups below add the same 1.
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(r.drive_idx));
    sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(r.inode));
    sqlite3_bind_int64(insert, 4, static_cast<sqlite3_int64>(r.modified_time));
    check(sqlite3_step(insert), db, SQLITE_DONE);
    // A statement has to be reset before new values can be bound to it.
    sqlite3_reset(insert);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_finalize(insert);
  // Includes the commit, which brings the remaining pages to the file, so the size read below is
  // that of the full table.
  f.writes_per_s = static_cast<double>(n) / seconds_since(start);
  figure(n, "sqlite", "records_per_s_written", f.writes_per_s);
  f.bytes_per_doc = static_cast<double>(fs::file_size(file)) / static_cast<double>(n);
  figure(n, "sqlite", "bytes_per_doc", f.bytes_per_doc);

  sqlite3_stmt* get = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT drive_idx, inode, modified_time FROM t WHERE rowid=?", -1, &get,
                           nullptr),
        db);
  std::uint64_t sink = 0;
  start = Clock::now();
  for (std::uint32_t doc : probes) {
    sqlite3_bind_int64(get, 1, static_cast<sqlite3_int64>(doc) + 1);
    if (sqlite3_step(get) == SQLITE_ROW) {
      sink += static_cast<std::uint64_t>(sqlite3_column_int64(get, 0) + sqlite3_column_int64(get, 1) +
                                         sqlite3_column_int64(get, 2));
    }
    sqlite3_reset(get);
  }
  sqlite3_finalize(get);
  f.gets_per_s = static_cast<double>(probes.size()) / seconds_since(start);
  figure(n, "sqlite", "random_gets_per_s", f.gets_per_s);
  sqlite3_stmt* scan = nullptr;
  // Rowid order is the order in which the table is stored, so the scan needs no sorting step.
  check(sqlite3_prepare_v2(db, "SELECT drive_idx, inode, modified_time FROM t ORDER BY rowid", -1, &scan,
                           nullptr),
        db);
  start = Clock::now();
  while (sqlite3_step(scan) == SQLITE_ROW) sink += static_cast<std::uint64_t>(sqlite3_column_int64(scan, 1));
  sqlite3_finalize(scan);
  f.seq_per_s = static_cast<double>(n) / seconds_since(start);
  figure(n, "sqlite", "sequential_rows_per_s", f.seq_per_s);
  // The connection closes only once all its statements are finalized, which is why each one is
  // finalized right after its use.
  sqlite3_close(db);
  fs::remove(file);
  if (sink == 42) std::printf("#\n");
  return f;
}

// Rank of random documents and select of random ranks (fresh cursor per call, and one cursor
// over a sorted batch), optional index against CRoaring on the same sets.
void bench_rank_select(std::uint64_t n, std::mt19937_64& rng) {
  // Operations per timed body. Every body must do exactly this many, since the rate helper divides
  // this number by the time.
  const std::size_t probes = 1'000'000;
  for (double density : {0.01, 0.1, 0.5, 0.95}) {
    std::vector<std::uint32_t> docs;
    std::bernoulli_distribution has(density);
    for (std::uint64_t d = 0; d < n; ++d) {
      // Documents are visited in ascending order, so the set comes out sorted and free of
      // duplicates.
      if (has(rng)) docs.push_back(static_cast<std::uint32_t>(d));
    }
    // An empty set has no ranks to draw, and the modulo by its size below would divide by zero. It
    // can occur with a small row count and a low density.
    if (docs.empty()) continue;
    std::vector<std::uint8_t> bytes;
    col::serialize_optional_index(docs, static_cast<std::uint32_t>(n), bytes);
    const auto index = col::OptionalIndex::open(textrix::OwnedBytes(std::move(bytes))).value();
    roaring_bitmap_t* bitmap = roaring_bitmap_create();
    roaring_bitmap_add_many(bitmap, docs.size(), docs.data());
    // Turns containers into runs where that is smaller, which gives CRoaring its compact form for
    // dense sets.
    roaring_bitmap_run_optimize(bitmap);

    std::vector<std::uint32_t> doc_probes(probes), rank_probes(probes);
    // Drawn from all documents, so a probe may ask for one that is not in the set; at density 0.01
    // nearly all do.
    for (auto& p : doc_probes) p = static_cast<std::uint32_t>(rng() % n);
    // Ranks stay below the size of the set, so every select has an answer: in the set 2, 5, 9 the
    // ranks are 0 to 2 and rank 1 selects 5.
    for (auto& p : rank_probes) p = static_cast<std::uint32_t>(rng() % docs.size());
    std::vector<std::uint32_t> sorted_ranks = rank_probes;
    std::sort(sorted_ranks.begin(), sorted_ranks.end());
    char subject[64];
    std::uint64_t sink = 0;
    auto rate = [&](auto&& body) {
      const auto start = Clock::now();
      body();
      return static_cast<double>(probes) / seconds_since(start);
    };
    const double our_rank = rate([&] {
      for (auto d : doc_probes) sink += index.rank(d);
    });
    const double roaring_rank = rate([&] {
      // CRoaring counts values <= x; the rank of a document counts values below it.
      for (auto d : doc_probes) sink += roaring_bitmap_rank(bitmap, d) - (d == 0 ? 0 : 0);
    });
    const double our_select = rate([&] {
      for (auto r : rank_probes) {
        // A new cursor for each rank, so no select can profit from the position of the one before.
        auto cursor = index.cursor();
        sink += cursor.select(r);
      }
    });
    const double our_sorted_select = rate([&] {
      // The ranks are the same as above but ascending, so a single cursor only ever moves forward
      // through the set.
      auto cursor = index.cursor();
      for (auto r : sorted_ranks) sink += cursor.select(r);
    });
    const double roaring_select = rate([&] {
      std::uint32_t element = 0;
      for (auto r : rank_probes) {
        roaring_bitmap_select(bitmap, r, &element);
        sink += element;
      }
    });
    std::snprintf(subject, sizeof subject, "density_%.2f", density);
    figure(n, subject, "optional_index_rank_per_s", our_rank);
    figure(n, subject, "croaring_rank_per_s", roaring_rank);
    figure(n, subject, "optional_index_select_per_s", our_select);
    figure(n, subject, "optional_index_sorted_select_per_s", our_sorted_select);
    figure(n, subject, "croaring_select_per_s", roaring_select);
    std::snprintf(subject, sizeof subject, "ratio_density_%.2f", density);
    // Above 1 the optional index is faster. The sorted ratio below sets the sorted batch against
    // CRoaring's selects in random order.
    figure(n, subject, "rank_textrix_over_croaring", our_rank / roaring_rank);
    figure(n, subject, "select_textrix_over_croaring", our_select / roaring_select);
    figure(n, subject, "sorted_select_textrix_over_croaring", our_sorted_select / roaring_select);
    roaring_bitmap_free(bitmap);
    if (sink == 42) std::printf("#\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = "/usr";
  std::vector<std::uint64_t> counts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An argument that starts with a digit is a row count and any other is the walk root, in any
    // order. A folder whose name starts with a digit has to be given as a path such as ./2024.
    if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0]))) {
      counts.push_back(std::stoull(arg));
    } else {
      root = arg;
    }
  }
  if (counts.empty()) counts = {1'000'000, 10'000'000};
  const auto walked = walk(root);
  // The records are cycled by a modulo of their number, so an empty walk can't go on.
  if (walked.empty()) {
    std::fprintf(stderr, "columnar_bench: nothing walked under %s\n", root.c_str());
    return 1;
  }
  std::uint64_t max_inode = 0;
  for (const Record& r : walked) max_inode = std::max(max_inode, r.inode);
  std::printf("# walked %zu entries under %s\n", walked.size(), root.c_str());
  std::mt19937_64 rng(0xFA57);
  // The generator carries on from one count to the next, so the probes for a count depend on the
  // counts before it.
  for (std::uint64_t n : counts) {
    // The process id keeps runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("columnar-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<std::uint32_t> probes(1'000'000);
    // Drawn once per count and handed to both sides, so they look up the same documents in the
    // same order.
    for (auto& p : probes) p = static_cast<std::uint32_t>(rng() % n);
    const Figures ours = bench_textrix(n, walked, max_inode, dir, probes);
    const Figures peer = bench_sqlite(n, walked, max_inode, dir, probes);
    // Below 1 the columnar file is the smaller one. The three ratios after it compare rates, so
    // there a value above 1 means it is faster.
    figure(n, "ratio", "bytes_textrix_over_sqlite", ours.bytes_per_doc / peer.bytes_per_doc);
    figure(n, "ratio", "random_gets_textrix_over_sqlite", ours.gets_per_s / peer.gets_per_s);
    figure(n, "ratio", "sequential_textrix_over_sqlite", ours.seq_per_s / peer.seq_per_s);
    figure(n, "ratio", "writes_textrix_over_sqlite", ours.writes_per_s / peer.writes_per_s);
    bench_rank_select(n, rng);
    fs::remove_all(dir);
  }
  return 0;
}
