// store_bench [--docs N] [--reads N] [--seed S] [--dir PATH]
// Writes N generated file records (path, name, extension, size, mtime) into a store file on disk
// with each compressor, on the compressor thread and on the caller's thread, then reads documents
// back in random order through a reader with the searcher's default cache of 100 blocks and
// walks them all in order. Prints lines "<figure> <value>":
//   write_docs_per_s_<compressor>_<thread>, bytes_per_doc_<compressor>, random_read_docs_per_s_<compressor>,
//   cache_hit_ratio_<compressor>, scan_docs_per_s_<compressor>.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <stdlib.h>

#include "textrix/src/directory/footer.hpp"
#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/schema/schema_json.hpp"
#include "textrix/src/store/store_reader.hpp"
#include "textrix/src/store/store_writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace textrix;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Plain field values, kept beside the documents built from them so that main can add up the raw
// size.
struct Record {
  std::string path;
  std::string name;
  std::string ext;
  std::uint64_t size;
  std::int64_t mtime_ns;
};

// All values come from one generator seeded here, so the same n and seed give the same records on
// a given build.
std::vector<Record> make_records(std::size_t n, std::uint64_t seed) {
  static const char* const kDirs[] = {"home",   "alice", "projects", "vandrelle", "src",   "docs",
                                      "photos", "2024",  "music",    "archive",   "build", "notes",
                                      "backup", "work",  "tmp",      "shared"};
  static const char* const kExts[] = {"txt", "md", "cpp", "hpp", "jpg", "png", "pdf", "mp3", "json", "rs"};
  static const char* const kWords[] = {"report",  "draft",  "final",  "image",   "track",
                                       "index",   "main",   "test",   "summary", "invoice",
                                       "holiday", "config", "readme", "notes"};
  std::mt19937_64 rng(seed);
  std::vector<Record> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string path = "/";
    // Gives 2 to 6 folders: a draw that leaves 3 modulo 5 makes 2 + 3 = 5 path parts before the
    // name.
    const int depth = 2 + static_cast<int>(rng() % 5);
    for (int d = 0; d < depth; ++d) path += std::string(kDirs[rng() % std::size(kDirs)]) + "/";
    const std::string ext = kExts[rng() % std::size(kExts)];
    const std::string name = fmt::format("{}_{}_{}.{}", kWords[rng() % std::size(kWords)],
                                         kWords[rng() % std::size(kWords)], rng() % 10000, ext);
    path += name;
    // The path can be moved because the loop does not use it again. Sizes stay below 100,000,000,
    // and times spread over 10^17 ns, about 1157 days, from a fixed start.
    out.push_back(
        {std::move(path), name, ext, rng() % 100'000'000,
         1'600'000'000'000'000'000LL + static_cast<std::int64_t>(rng() % 100'000'000'000'000'000ULL)});
  }
  return out;
}

// The order of the entries matters: make_documents addresses the fields by number, with Field{0}
// for path up to Field{4} for mtime. A field inserted or moved here needs the same change there.
constexpr const char* kSchema = R"([
  {"name":"path","type":"text","options":{"stored":true}},
  {"name":"name","type":"text","options":{"stored":true}},
  {"name":"ext","type":"text","options":{"stored":true}},
  {"name":"size","type":"u64","options":{"indexed":false,"stored":true}},
  {"name":"mtime","type":"date","options":{"indexed":false,"fieldnorms":false,"stored":true}}
])";

// Converts everything before any clock starts, so the write figures do not include building the
// documents.
std::vector<DefaultDocument> make_documents(const std::vector<Record>& records) {
  std::vector<DefaultDocument> docs;
  docs.reserve(records.size());
  for (const Record& r : records) {
    DefaultDocument d;
    (void)d.add_field_value(Field{0}, OwnedValue(r.path));
    (void)d.add_field_value(Field{1}, OwnedValue(r.name));
    (void)d.add_field_value(Field{2}, OwnedValue(r.ext));
    (void)d.add_field_value(Field{3}, OwnedValue(r.size));
    (void)d.add_field_value(Field{4}, OwnedValue(DateTime{r.mtime_ns}));
    docs.push_back(std::move(d));
  }
  return docs;
}

// Being noreturn, it lets callers write a one-line check and use the value right after it.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "store_bench: %s\n", message.c_str());
  std::exit(1);
}

double write_store(const MmapDirectory& dir, const std::string& name, const Schema& schema,
                   const std::vector<DefaultDocument>& docs, StoreCompressor compressor, bool dedicated) {
  // Both thread modes write under the same name, so the file of the previous run is removed first.
  // A missing file is the normal case on the first run, hence the ignored error code.
  std::error_code ignored;
  std::filesystem::remove(dir.root_path() / name, ignored);
  auto output = dir.create_writer(name);
  if (!output) die("cannot create " + name);
  // The store is written through a footer writer, which is why main has to call split_footer
  // before it opens a reader on the file.
  DirectoryWriter footed(std::make_unique<FooterWriter>(output->into_inner()));
  // The clock starts once the output file exists, so creating it is not counted, while setting up
  // the store writer is.
  const auto start = Clock::now();
  auto writer = StoreWriter::create(std::move(footed), compressor, 16384, dedicated);
  if (!writer) die(writer.error().display());
  for (const auto& d : docs) {
    if (auto r = writer->append_document(d, schema); !r) die(r.error().display());
  }
  // Closing consumes the writer and stays inside the timed span, so work left until the end counts
  // in both thread modes.
  if (auto r = std::move(*writer).close(); !r) die(r.error().display());
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t num_docs = 1'000'000;
  std::size_t num_reads = 1'000'000;
  std::uint64_t seed = 42;
  std::filesystem::path folder;
  // Arguments are read in pairs. A last flag without a value is not looked at, and an unknown flag
  // is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--docs")
      num_docs = std::stoull(argv[i + 1]);
    else if (a == "--reads")
      num_reads = std::stoull(argv[i + 1]);
    else if (a == "--seed")
      seed = std::stoull(argv[i + 1]);
    else if (a == "--dir")
      folder = argv[i + 1];
  }
  // Tells a folder made here, which is removed at the end, from one given with --dir, which keeps
  // its store files.
  bool own_folder = false;
  if (folder.empty()) {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string
    // and not a temporary.
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
    folder = ::mkdtemp(tmpl.data());
    own_folder = true;
  }
  std::printf("seed %llu\ndocs %zu\n", static_cast<unsigned long long>(seed), num_docs);
  const Schema schema = read_schema_json(kSchema).value();
  const auto records = make_records(num_docs, seed);
  const auto docs = make_documents(records);
  std::uint64_t raw_bytes = 0;
  // The 16 stands for the two 8-byte numbers, size and mtime. A path of 30 bytes, a name of 20 and
  // an extension of 3 count as 69.
  for (const Record& r : records) raw_bytes += r.path.size() + r.name.size() + r.ext.size() + 16;
  std::printf("raw_field_bytes_per_doc %.1f\n",
              static_cast<double>(raw_bytes) / static_cast<double>(num_docs));

  auto dir = MmapDirectory::open(folder);
  if (!dir) die("cannot open " + folder.string());
  for (const StoreCompressor compressor : {StoreCompressor::Lz4, StoreCompressor::None}) {
    const std::string cname(store_compressor_name(compressor));
    const std::string name = "bench." + cname + ".store";
    // The inline run comes second and replaces the file of the threaded one, so all the read
    // figures below are taken from the inline file.
    for (const bool dedicated : {true, false}) {
      const double secs = write_store(*dir, name, schema, docs, compressor, dedicated);
      std::printf("write_docs_per_s_%s_%s %.0f\n", cname.c_str(), dedicated ? "thread" : "inline",
                  static_cast<double>(num_docs) / secs);
    }
    auto slice = dir->open_slice(name);
    if (!slice) die("cannot open " + name);
    // Measured before the footer is split off, so the footer is included in the bytes per
    // document.
    std::printf("bytes_per_doc_%s %.2f\n", cname.c_str(),
                static_cast<double>(slice->len()) / static_cast<double>(num_docs));
    auto body = split_footer(*slice);
    if (!body) die(body.error().display());
    auto reader = StoreReader::open(body->second, 100);
    if (!reader) die(reader.error().display());

    // Seeded afresh for each compressor, so both read the same sequence of documents and their
    // rates can be compared.
    std::mt19937_64 rng(seed);
    // Sums the lengths of what was read. The test at the end of the loop uses it, so the reads
    // have a visible result.
    std::uint64_t checksum = 0;
    auto start = Clock::now();
    for (std::size_t i = 0; i < num_reads; ++i) {
      const auto doc = static_cast<std::uint32_t>(rng() % num_docs);
      auto bytes = reader->read_document_bytes(doc);
      if (!bytes) die(bytes.error().display());
      checksum += bytes->len();
    }
    double secs = seconds_since(start);
    std::printf("random_read_docs_per_s_%s %.0f\n", cname.c_str(), static_cast<double>(num_reads) / secs);
    // Taken before the scan and the decoded reads, which use the same reader, so the ratio
    // describes the random reads alone.
    const auto stats = reader->cache_stats();
    std::printf("cache_hit_ratio_%s %.4f\n", cname.c_str(),
                static_cast<double>(stats.hits) / static_cast<double>(stats.hits + stats.misses));

    start = Clock::now();
    std::size_t scanned = 0;
    auto it = reader->raw_documents();
    // There are two layers to unwrap: an empty item ends the walk, while an item holding an error
    // stops the program.
    while (auto item = it.next()) {
      if (!*item) die(item->error().display());
      checksum += (*item)->len();
      ++scanned;
    }
    secs = seconds_since(start);
    // A walk that ends early would make the rate below meaningless, as that divides num_docs and
    // not the scanned count.
    if (scanned != num_docs) die("scan saw " + std::to_string(scanned) + " documents");
    std::printf("scan_docs_per_s_%s %.0f\n", cname.c_str(), static_cast<double>(num_docs) / secs);

    start = Clock::now();
    // Goes on with the same generator and reader, but through get and for a tenth of the reads, so
    // 1,000,000 reads become 100,000 here and the rate divides by that smaller number.
    for (std::size_t i = 0; i < num_reads / 10; ++i) {
      auto doc = reader->get(static_cast<std::uint32_t>(rng() % num_docs));
      if (!doc) die(doc.error().display());
      checksum += doc->len();
    }
    secs = seconds_since(start);
    std::printf("random_get_decoded_docs_per_s_%s %.0f\n", cname.c_str(),
                static_cast<double>(num_reads / 10) / secs);
    if (checksum == 0) die("nothing read");
  }
  // The slices and readers belong to the loop body, so they are gone by the time the folder is
  // deleted.
  if (own_folder) std::filesystem::remove_all(folder);
  return 0;
}
