// The merge of columnar files and the column doc sets, each beside the way it was done before.
//
// merge N...   For each N: four source files of N/4 documents with the content schema's three
//              fast u64 columns (drive_idx, inode, modified_time, values from a real walk), one
//              document in ten deleted, written under DIR. Each merge runs in a child process of its
//              own: the streaming merge (`merge_columnar`) and the copy it replaced (every surviving
//              value recorded into a new columnar writer, then serialised), interleaved, ROUNDS
//              times. Per run: wall seconds, peak heap bytes (every operator new counted), peak
//              resident growth (VmHWM over the resident size before the merge) and, as the sources
//              are mapped files, the file pages resident at the end; "anon" is VmHWM growth minus
//              those file pages, the memory the merge itself held.
// docsets N    Exists over an optional column and range over an IP and a u64 column of N
//              documents, at 1 %, 10 % and 50 % density, with the column doc sets and with the
//              bit-set scan they replaced (every document's rows tested into a bit set, then the
//              set walked); median seconds of ROUNDS runs each, interleaved.
//
// One figure per line: "<n> <subject> <metric> <value>".
// Usage: columnar_merge_bench merge DIR [--rounds R] [--walk ROOT] N...
//        columnar_merge_bench docsets [--rounds R] N
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "textrix/columnar/merge/columnar_merge.hpp"
#include "textrix/columnar/reader/dynamic_column.hpp"
#include "textrix/columnar/writer/columnar_writer.hpp"
#include "textrix/common/bit_set.hpp"
#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/fastfield/fast_field_file.hpp"
#include "textrix/src/query/bitset_doc_set.hpp"
#include "textrix/src/query/column_doc_sets.hpp"

// --- heap accounting: every allocation of the process ------------------------------------------

namespace {
// Both counters are constant-initialised, so allocations made by static initialisers before main
// are counted too. Sizes are what the allocator handed out, not what was asked for: with glibc a
// request for 100 bytes can count as 104.
std::atomic<std::int64_t> g_heap_now{0};
// Highest level of g_heap_now since this was last stored. run_merge lowers it to the current level
// before a merge, so the difference afterwards is the peak of that merge alone.
std::atomic<std::int64_t> g_heap_peak{0};

// Runs inside operator new, so it must not allocate. The peak is raised by a compare-and-swap
// loop: a failed exchange reloads `peak`, and the loop stops once another thread has stored a
// value at least as high as `now`. Relaxed order is enough because the counters guard no other
// data.
void note_alloc(void* p) {
  if (p == nullptr) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = g_heap_now.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
// Has to run before the block is freed, as the size is read from the live block. It subtracts the
// same usable size that note_alloc added, so the two entries of a block cancel out.
void note_free(void* p) {
  if (p != nullptr)
    g_heap_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace

void* operator new(std::size_t n) {
  // malloc(0) may return null, which the next line would turn into bad_alloc; asking for one byte
  // keeps a zero-sized new valid.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  // aligned_alloc takes a size that is a multiple of the alignment, so n is rounded up: n = 100
  // with a = 64 gives 163 / 64 = 2, times 64 = 128 bytes.
  void* p = std::aligned_alloc(
      static_cast<std::size_t>(a),
      (n + static_cast<std::size_t>(a) - 1) / static_cast<std::size_t>(a) * static_cast<std::size_t>(a));
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
// The other delete forms below end here. Blocks from malloc and from aligned_alloc are both
// released with free, and the size comes from the allocator, so the size and alignment arguments
// can be ignored.
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
namespace col = textrix::columnar;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Values keep six significant digits, so 123456789 bytes prints as 1.23457e+08. The flush leaves
// nothing in the stdio buffer that a child forked later would inherit.
void figure(std::uint64_t n, const std::string& subject, const char* metric, double value) {
  std::printf("%llu %s %s %.6g\n", static_cast<unsigned long long>(n), subject.c_str(), metric, value);
  std::fflush(stdout);
}

// Takes a copy because it sorts. With an even count it gives the upper of the two middle values:
// {1, 2, 3, 4} gives 3. No runs give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The key must include the colon, since the number is parsed from right behind it. A line "VmRSS:
// 1234 kB" gives 1234 * 1024 = 1,263,616: stoull skips the blanks and stops before the unit. A
// missing key gives 0.
std::uint64_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}
// On Linux, writing 5 to clear_refs sets VmHWM back to the current resident size. The temporary
// stream is closed at the end of the statement, so the reset has been written when the function
// returns.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Record {
  std::uint64_t drive_idx, inode, modified_time;
};

// Collects one record per entry below root, directories included. An error in the iteration ends
// the walk and keeps what was gathered so far, so an unreadable root gives an empty vector, which
// bench_merge checks for.
std::vector<Record> walk(const fs::path& root) {
  std::vector<Record> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       it != end && !ec; it.increment(ec)) {
    struct stat st;
    // lstat describes a symbolic link itself, not its target. An entry that can no longer be read
    // is skipped, and the loop still advances.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // The time in units of 100 ns: 1 s and 500 ns become 10,000,000 + 5 = 10,000,005.
    const auto ticks = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 10'000'000ull +
                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
    // The device number is reduced to 0..3, which leaves drive_idx with at most four distinct
    // values, while inode and time keep their real spread.
    out.push_back({static_cast<std::uint64_t>(st.st_dev % 4), static_cast<std::uint64_t>(st.st_ino),
                   116'444'736'000'000'000ull + ticks});
  }
  return out;
}

// --- merge --------------------------------------------------------------------------------------

constexpr std::uint32_t kSources = 4;
// These names must match the ones write_sources records values under, as run_merge builds its
// required columns from the same array.
const char* const kColumns[] = {"drive_idx", "inode", "modified_time"};

fs::path source_path(const fs::path& dir, std::uint64_t n, std::uint32_t s) {
  return dir / ("src-" + std::to_string(n) + "-" + std::to_string(s) + ".fast");
}

// Needs a non-empty `walked`, because records are picked by a modulo of its size. `i` runs on
// across all sources while `d` restarts at 0 in each, so the four files hold consecutive stretches
// of one sequence.
void write_sources(const fs::path& dir, std::uint64_t n, const std::vector<Record>& walked) {
  std::uint64_t max_inode = 0;
  for (const Record& r : walked) max_inode = std::max(max_inode, r.inode);
  auto directory = textrix::MmapDirectory::open(dir);
  std::uint64_t i = 0;
  for (std::uint32_t s = 0; s < kSources; ++s) {
    // Integer division drops the remainder: n = 1002 gives 250 documents in each file, 1000 in
    // all.
    const auto docs = static_cast<std::uint32_t>(n / kSources);
    col::ColumnarWriter writer;
    for (const char* c : kColumns) writer.record_column_type(c, col::ColumnValueType::U64, false);
    for (std::uint32_t d = 0; d < docs; ++d, ++i) {
      Record r = walked[i % walked.size()];
      // When n exceeds the number of walked entries they are reused, and each pass shifts the
      // inodes past those of the pass before. With 50 entries and a largest inode of 99, i = 120
      // takes entry 20 in pass 2 and adds 200.
      r.inode += (i / walked.size()) * (max_inode + 1);
      writer.record_numerical(d, "drive_idx", col::NumericalValue::u64(r.drive_idx));
      writer.record_numerical(d, "inode", col::NumericalValue::u64(r.inode));
      writer.record_numerical(d, "modified_time", col::NumericalValue::u64(r.modified_time));
    }
    const auto name = source_path(dir, n, s).filename().string();
    if (fs::exists(dir / name)) fs::remove(dir / name);
    auto written = textrix::fastfield::write_columnar_file(*directory, name, writer, docs);
    if (!written) {
      std::fprintf(stderr, "write failed: %s\n", written.error().display().c_str());
      std::exit(1);
    }
  }
}

// The merge as it was done before: every surviving value of every column recorded into a new
// writer in the merged order, then the writer serialised (u64 columns, as these sources hold).
std::expected<void, textrix::IoError> copy_merge(std::span<const col::ColumnarReader> sources,
                                                 std::span<const col::RequiredColumn> required,
                                                 const col::ShuffledOrder& order, col::ColumnarSink& sink) {
  // This writer takes in the values of all columns and documents before anything reaches the sink,
  // so its memory grows with the size of the result.
  col::ColumnarWriter writer;
  struct Group {
    std::string name;
    std::vector<std::optional<col::Column<std::uint64_t>>> columns;
  };
  std::vector<Group> groups;
  for (const col::RequiredColumn& r : required) {
    Group g{r.name, {}};
    for (const col::ColumnarReader& source : sources) {
      auto handles = source.read_columns(r.name);
      if (!handles) return std::unexpected(handles.error());
      // Stays empty when the source has no u64 column of this name; such a source then adds no
      // values for the group, but its documents are still numbered.
      std::optional<col::Column<std::uint64_t>> column;
      for (const auto& h : *handles) {
        auto opened = col::open_dynamic_column(h);
        if (!opened) return std::unexpected(opened.error());
        if (auto* u = std::get_if<col::Column<std::uint64_t>>(&*opened)) column = *u;
      }
      // Pushed even when empty, because the position in `columns` has to equal the source's
      // ordinal, which the loop below uses as index.
      g.columns.push_back(std::move(column));
    }
    writer.record_column_type(r.name, r.type, false);
    groups.push_back(std::move(g));
  }
  std::uint32_t doc = 0;
  for (const col::RowAddr& a : order.source_rows) {
    for (const Group& g : groups) {
      const auto& column = g.columns[a.segment_ord];
      if (!column) continue;
      // A document owns a range of value rows, which may be empty or hold several; copying the
      // whole range covers optional and multi-valued columns alike.
      const col::RowRange rows = column->index.row_range(a.row_id);
      for (std::uint32_t r = rows.start; r < rows.end; ++r)
        writer.record_numerical(doc, g.name, col::NumericalValue::u64(column->values->get_val(r)));
    }
    // Counts documents without any value too, so the new ids follow the merge order with no gaps
    // and the columns stay aligned with each other. The final value is the document count given to
    // serialize.
    ++doc;
  }
  return writer.serialize(doc, std::nullopt, sink);
}

// Holds plain doubles only, as merge_in_child sends it through a pipe as raw bytes; a string or
// vector member would arrive as a dangling pointer.
struct MergeRun {
  double seconds = 0, heap = 0, rss = 0, file = 0, anon = 0;
};

// One merge in this process: sources mapped from DIR, the result written to a file beside them.
MergeRun run_merge(const fs::path& dir, std::uint64_t n, bool streaming) {
  auto directory = textrix::MmapDirectory::open(dir);
  std::vector<col::ColumnarReader> sources;
  for (std::uint32_t s = 0; s < kSources; ++s) {
    auto reader =
        textrix::fastfield::open_columnar_file(*directory, source_path(dir, n, s).filename().string());
    if (!reader) std::exit(2);
    sources.push_back(std::move(*reader));
  }
  // One document in ten deleted: the order lists the survivors, as a merge after edits does.
  std::vector<textrix::BitSet> bits;
  std::vector<col::RowAddr> rows;
  for (std::uint32_t s = 0; s < kSources; ++s) {
    bits.push_back(textrix::BitSet::full_up_to(sources[s].num_docs()));
    for (std::uint32_t d = 0; d < sources[s].num_docs(); ++d) {
      // A fixed pattern instead of a random one, so both kinds of merge lose the same documents in
      // every round. The product wraps at 32 bits: d = 0 gives 0 and is deleted, d = 1 ends in 1
      // and stays, d = 2 wraps to 1013904226 and stays.
      if ((d * 2654435761u) % 10 == 0) {
        bits.back().remove(d);
      } else {
        rows.push_back({s, d});
      }
    }
  }
  std::vector<textrix::AliveBitSet> alive;
  for (const auto& b : bits) alive.push_back(textrix::AliveBitSet::from_bit_set(b));
  // The construction bit sets are released before the baselines are read, so they do not count as
  // memory in use at the start of the merge.
  bits.clear();
  bits.shrink_to_fit();
  col::ShuffledOrder order{rows, {}};
  // The order keeps pointers into `alive`, one per source in source order. The vector must not
  // grow after this loop and has to outlive the merge.
  for (const auto& a : alive) order.alive_bitsets.push_back(&a);
  std::vector<col::RequiredColumn> required;
  for (const char* c : kColumns) required.push_back({c, col::ColumnValueType::U64});

  const std::string out_name = streaming ? "merged-stream.fast" : "merged-copy.fast";
  // From the second round on, the result of the round before is still there, since bench_merge
  // deletes the merged files only after all rounds.
  if (fs::exists(dir / out_name)) fs::remove(dir / out_name);
  auto file = directory->create_writer(out_name);
  if (!file) std::exit(3);
  textrix::fastfield::DirectorySink sink(*file);

  // The baselines come after the sources are opened and the order is built, so that this setup is
  // not charged to the merge.
  const std::uint64_t base_rss = status_bytes("VmRSS:");
  const std::uint64_t base_file = status_bytes("RssFile:");
  const std::int64_t base_heap = g_heap_now.load();
  // Forgets the peak of the setup above. Both peak resets have to come right before the clock
  // starts; any larger setup placed after them would show up in the figures.
  g_heap_peak.store(base_heap);
  reset_peak_rss();
  const auto start = Clock::now();
  const auto merged = streaming ? col::merge_columnar(sources, required, col::MergeOrder(order), sink)
                                : copy_merge(sources, required, order, sink);
  // Finishing the file belongs to the timed part, as the clock is read after it. When the merge
  // itself fails, terminate is not called.
  if (!merged || !file->terminate()) {
    std::fprintf(stderr, "merge failed\n");
    std::exit(4);
  }
  MergeRun run;
  run.seconds = seconds_since(start);
  // Read before the status lookups below, whose own strings would otherwise be able to raise the
  // peak.
  run.heap = static_cast<double>(g_heap_peak.load() - base_heap);
  const std::uint64_t hwm = status_bytes("VmHWM:");
  run.rss = static_cast<double>(hwm > base_rss ? hwm - base_rss : 0);
  const std::uint64_t end_file = status_bytes("RssFile:");
  run.file = static_cast<double>(end_file > base_file ? end_file - base_file : 0);
  // The resident peak and the file pages are taken at different moments, so the difference is held
  // at zero or above. A start at 100 MiB, a peak of 160 and 40 MiB of new file pages give rss 60
  // and anon 20.
  run.anon = std::max(0.0, run.rss - run.file);
  return run;
}

// Runs `run_merge` in a child process (so every peak starts from the same state) and reads back
// its figures through a pipe.
MergeRun merge_in_child(const fs::path& dir, std::uint64_t n, bool streaming) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(5);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const MergeRun run = run_merge(dir, n, streaming);
    // The struct is 40 bytes and fits the pipe's buffer, so the child can write it and exit even
    // if the parent is not reading yet.
    if (write(fds[1], &run, sizeof run) != sizeof run) _exit(6);
    // _exit skips the stdio flush. The "# walked" line may still sit in the buffer copied by fork,
    // and a normal exit would print it once more per child.
    _exit(0);
  }
  // The parent must drop its own write end, or read would wait forever when a child dies without
  // writing; with it closed, read returns 0 and the check below fails the run.
  close(fds[1]);
  MergeRun run;
  const auto got = read(fds[0], &run, sizeof run);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != sizeof run || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "merge child failed\n");
    std::exit(7);
  }
  return run;
}

void bench_merge(const fs::path& dir, const std::vector<std::uint64_t>& counts, int rounds,
                 const fs::path& root) {
  const std::vector<Record> walked = walk(root);
  if (walked.empty()) std::exit(8);
  std::printf("# walked %zu entries under %s\n", walked.size(), root.c_str());
  for (std::uint64_t n : counts) {
    write_sources(dir, n, walked);
    std::vector<MergeRun> streamed, copied;
    for (int r = 0; r < rounds; ++r) {
      // The two kinds alternate within a round, so a slow change in machine load or file cache
      // affects both about equally.
      streamed.push_back(merge_in_child(dir, n, true));
      copied.push_back(merge_in_child(dir, n, false));
    }
    // The results of the last round are still on disk. Their sizes must agree; the contents are
    // not compared.
    if (fs::file_size(dir / "merged-stream.fast") != fs::file_size(dir / "merged-copy.fast")) {
      std::fprintf(stderr, "the two merges wrote different files\n");
      std::exit(9);
    }
    auto report = [&](const std::vector<MergeRun>& runs, const std::string& who) {
      // The median is taken for each field by itself, so the figures of one report may come from
      // different rounds.
      auto pick = [&](double MergeRun::*m) {
        std::vector<double> v;
        for (const MergeRun& run : runs) v.push_back(run.*m);
        return median(v);
      };
      figure(n, who, "seconds", pick(&MergeRun::seconds));
      figure(n, who, "peak_heap_bytes", pick(&MergeRun::heap));
      figure(n, who, "peak_rss_growth_bytes", pick(&MergeRun::rss));
      figure(n, who, "mapped_source_pages_bytes", pick(&MergeRun::file));
      figure(n, who, "peak_anon_bytes", pick(&MergeRun::anon));
    };
    report(streamed, "streaming_merge");
    report(copied, "copy_merge");
    std::vector<double> ratio;
    // Divides within each round first and then takes the median. Streamed times 1, 2, 3 against
    // copied 2, 2, 6 give ratios 0.5, 1, 0.5 and so 0.5, while the ratio of the medians would be
    // 1.
    for (int r = 0; r < rounds; ++r) ratio.push_back(streamed[r].seconds / copied[r].seconds);
    figure(n, "ratio", "seconds_streaming_over_copy", median(ratio));
    figure(n, "merged", "file_bytes", static_cast<double>(fs::file_size(dir / "merged-stream.fast")));
    for (std::uint32_t s = 0; s < kSources; ++s) fs::remove(source_path(dir, n, s));
    fs::remove(dir / "merged-stream.fast");
    fs::remove(dir / "merged-copy.fast");
  }
}

// --- doc sets -----------------------------------------------------------------------------------

std::vector<std::uint8_t> one_column_file(std::uint32_t n, double density, bool ip, std::mt19937_64& rng) {
  col::ColumnarWriter writer;
  writer.record_column_type("c", ip ? col::ColumnValueType::IpAddr : col::ColumnValueType::U64, false);
  std::bernoulli_distribution has(density);
  for (std::uint32_t d = 0; d < n; ++d) {
    if (ip) {
      // Every document has an address; one in 1/density falls in the queried range.
      col::Ipv6Addr a{};
      // The IPv4-mapped prefix, the same as in the bounds bench_docsets builds. With equal leading
      // bytes, the next byte alone decides whether an address is inside the range.
      a[10] = a[11] = 0xFF;
      a[12] = has(rng) ? 10 : 192;
      a[13] = static_cast<std::uint8_t>(rng());
      a[14] = static_cast<std::uint8_t>(rng());
      a[15] = static_cast<std::uint8_t>(rng());
      writer.record_ip(d, "c", a);
    } else if (has(rng)) {
      // Values are uniform in 0..999,999, which lets bench_docsets turn a density into a value
      // limit. A document for which `has` says no gets no row at all.
      writer.record_numerical(d, "c", col::NumericalValue::u64(rng() % 1'000'000));
    }
  }
  col::VecSink sink;
  if (!writer.serialize(n, std::nullopt, sink)) std::exit(10);
  return std::move(sink.bytes());
}

col::DynamicColumn open_only_column(std::vector<std::uint8_t> bytes) {
  auto reader = col::open_columnar(textrix::FileSlice(textrix::OwnedBytes(std::move(bytes))));
  auto handles = reader->read_columns("c");
  return *col::open_dynamic_column(handles->at(0));
}

// What the queries did before: every document tested into a bit set, then the set walked.
template <class Test>
std::uint64_t bitset_scan(std::uint32_t n, Test test) {
  textrix::BitSet bits = textrix::BitSet::empty_up_to(n);
  for (std::uint32_t d = 0; d < n; ++d)
    if (test(d)) bits.insert(d);
  textrix::BitSetDocSet set(std::move(bits));
  std::uint64_t count = 0;
  // doc() already stands on the first match, so it is counted before the first advance; an empty
  // set starts at TERMINATED and gives 0.
  for (textrix::DocId d = set.doc(); d != textrix::TERMINATED; d = set.advance()) ++count;
  return count;
}

// Takes a factory instead of a set, so that building the set falls into the timed run. A buffer
// that is not full is taken as the end; when the matches fill the last buffer exactly, one more
// call returning 0 ends the loop.
template <class Make>
std::uint64_t walk_set(Make make) {
  auto set = make();
  std::uint64_t count = 0;
  textrix::DocBuffer buffer{};
  for (;;) {
    const std::size_t got = set.fill_buffer(buffer);
    count += got;
    if (got < textrix::kDocBufferLen) break;
  }
  return count;
}

void bench_docsets(std::uint32_t n, int rounds) {
  // A fixed seed makes runs repeatable. The one generator feeds all columns in turn, so adding or
  // moving a column changes the data of those built after it.
  std::mt19937_64 rng(0xD0C5);
  for (double density : {0.01, 0.1, 0.5}) {
    char subject[64];
    std::snprintf(subject, sizeof subject, "density_%.2f", density);
    const auto u64_column =
        std::get<col::Column<std::uint64_t>>(open_only_column(one_column_file(n, density, false, rng)));
    const auto ip_column =
        std::get<col::Column<col::Ipv6Addr>>(open_only_column(one_column_file(n, density, true, rng)));
    col::Ipv6Addr lo{}, hi{};
    lo[10] = lo[11] = hi[10] = hi[11] = 0xFF;
    lo[12] = hi[12] = 10;
    hi[13] = hi[14] = hi[15] = 0xFF;
    // The u64 range: the values below density x 1,000,000 of a column where every document has one.
    const auto full =
        std::get<col::Column<std::uint64_t>>(open_only_column(one_column_file(n, 1.0, false, rng)));
    // Density 0.1 gives a limit of 100,000, so about a tenth of the values match. The doc set gets
    // the inclusive bound limit - 1 where the scan tests below limit; the limit must stay above 0
    // or that subtraction wraps.
    const auto limit = static_cast<std::uint64_t>(density * 1'000'000);

    // The calls through std::function happen once per run, not per document, so they hardly weigh
    // on the times. The lambdas refer to the columns and bounds of this density and must not
    // outlive the loop body.
    struct Pair {
      const char* name;
      std::function<std::uint64_t()> ours, scan;
    };
    const Pair pairs[] = {
        {"exists",
         [&] { return walk_set([&] { return textrix::ColumnPresenceDocSet({u64_column.index}); }); },
         [&] {
           return bitset_scan(n, [&](std::uint32_t d) { return !u64_column.index.row_range(d).empty(); });
         }},
        {"ip_range",
         [&] { return walk_set([&] { return textrix::RangeDocSet<col::Ipv6Addr>(ip_column, lo, hi); }); },
         [&] {
           return bitset_scan(n, [&](std::uint32_t d) {
             const auto rows = ip_column.index.row_range(d);
             for (std::uint32_t r = rows.start; r < rows.end; ++r) {
               const auto v = ip_column.values->get_val(r);
               // Inside the inclusive range means neither below lo nor above hi. One matching row
               // is enough for the document.
               if (!(v < lo) && !(hi < v)) return true;
             }
             return false;
           });
         }},
        {"u64_range",
         [&] { return walk_set([&] { return textrix::RangeDocSet<std::uint64_t>(full, 0, limit - 1); }); },
         [&] {
           return bitset_scan(n, [&](std::uint32_t d) {
             const auto rows = full.index.row_range(d);
             for (std::uint32_t r = rows.start; r < rows.end; ++r)
               if (full.values->get_val(r) < limit) return true;
             return false;
           });
         }},
    };
    for (const Pair& p : pairs) {
      std::vector<double> ours, scan, ratio;
      std::uint64_t a = 0, b = 0;
      for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        a = p.ours();
        ours.push_back(seconds_since(start));
        start = Clock::now();
        b = p.scan();
        scan.push_back(seconds_since(start));
        ratio.push_back(ours.back() / scan.back());
      }
      // Both ways must find the same number of documents, or the times would compare different
      // work. The counts are those of the last round.
      if (a != b) {
        std::fprintf(stderr, "%s: %llu matches against the scan's %llu\n", p.name,
                     static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
        std::exit(11);
      }
      const std::string who = std::string(p.name) + "_" + subject;
      figure(n, who, "matches", static_cast<double>(a));
      figure(n, who, "doc_set_seconds", median(ours));
      figure(n, who, "bitset_scan_seconds", median(scan));
      figure(n, who, "ratio_doc_set_over_scan", median(ratio));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: columnar_merge_bench merge DIR [--rounds R] [--walk ROOT] N... | docsets [--rounds R] N\n");
    return 1;
  }
  const std::string mode = argv[1];
  int rounds = 5;
  fs::path root = "/usr";
  fs::path dir;
  std::vector<std::uint64_t> counts;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--walk" && i + 1 < argc) {
      root = argv[++i];
    } else if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0]))) {
      // Any argument that starts with a digit is read as a count, so a directory with such a name
      // has to be given as ./name. Of several other arguments, the last one becomes DIR.
      counts.push_back(std::stoull(arg));
    } else {
      dir = arg;
    }
  }
  if (mode == "merge") {
    if (dir.empty() || counts.empty()) return 1;
    fs::create_directories(dir);
    bench_merge(dir, counts, rounds, root);
    return 0;
  }
  if (mode == "docsets") {
    // Only the first count is used here, and document ids are 32 bits wide.
    bench_docsets(static_cast<std::uint32_t>(counts.empty() ? 1'000'000 : counts.front()), rounds);
    return 0;
  }
  return 1;
}
