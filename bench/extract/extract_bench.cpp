// extract_bench [--pdf N] [--docx N] [--rtf N] [--pages N] [--dir PATH] [--big]
//   Generates the corpus (cairo PDFs of 20 pages, DOCX, RTF) in PATH (a fresh folder under /tmp by
//   default), then prints, per kind, our pages/s or files/s and MB/s in one thread and on all
//   cores, the peer's figures on the same files, and our peak memory against the largest file.
// extract_bench --one HANDLER FILE
//   Extracts one file and prints the process's peak resident size (used for the memory figure).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "core/extract/extract.hpp"
#include "core/extract/tests/fixtures.hpp"

namespace fs = std::filesystem;
namespace testing = vandrelle::extract::testing;

namespace {

struct Options {
  int pdf = 500, docx = 2000, rtf = 500, pages = 20;
  bool big = false;  // --big: also one large file of each kind for the memory figure
  fs::path dir;
};

std::vector<std::string> vocabulary() {
  return {"search", "desktop", "index", "content", "file",  "folder", "window", "result", "query", "engine",
          "réseau", "über",    "café",  "naïve",   "quick", "brown",  "fox",    "jumps",  "over",  "lazy",
          "dog",    "2026",    "alpha", "beta",    "gamma", "delta",  "theta",  "lambda", "sigma", "omega"};
}

// Draws words with repetition. Some hold accented letters, so the generated files exercise more
// than plain ASCII. The vocabulary has no XML or RTF special characters, which lets make_docx
// insert sentences without escaping them.
std::string sentence(std::mt19937& random, int words) {
  static const auto vocab = vocabulary();
  std::string out;
  for (int i = 0; i < words; ++i) out += (i ? " " : "") + vocab[random() % vocab.size()];
  return out;
}

// Each page gets 40 lines of 8 to 13 words. The returned paths are the corpus, so a count of 0
// yields an empty list and main skips that kind.
std::vector<fs::path> make_pdfs(const Options& o, std::mt19937& random) {
  std::vector<fs::path> out;
  for (int i = 0; i < o.pdf; ++i) {
    std::vector<std::vector<std::string>> pages(o.pages);
    for (auto& lines : pages)
      for (int l = 0; l < 40; ++l) lines.push_back(sentence(random, 8 + static_cast<int>(random() % 6)));
    out.push_back(o.dir / fmt::format("doc{:04}.pdf", i));
    testing::write_cairo_pdf(out.back(), pages);
  }
  return out;
}

// Builds the smallest usual package by hand: the content types, the relationship that names the
// main document, and the document itself with 120 paragraphs of 12 words.
std::vector<fs::path> make_docx(const Options& o, std::mt19937& random) {
  std::vector<fs::path> out;
  const std::string ns = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
  for (int i = 0; i < o.docx; ++i) {
    std::string body;
    for (int p = 0; p < 120; ++p)
      body += "<w:p><w:r><w:t xml:space=\"preserve\">" + sentence(random, 12) + "</w:t></w:r></w:p>";
    const std::string document = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document )" +
                                 ns + "><w:body>" + body + "</w:body></w:document>";
    const std::string types =
        R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        R"(<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" )"
        R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)";
    const std::string rels =
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
        R"(Target="word/document.xml"/></Relationships>)";
    out.push_back(o.dir / fmt::format("doc{:04}.docx", i));
    testing::write_zip(
        out.back(), {{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"word/document.xml", document}});
  }
  return out;
}

std::vector<fs::path> make_rtf(const Options& o, std::mt19937& random) {
  std::vector<fs::path> out;
  for (int i = 0; i < o.rtf; ++i) {
    std::string text =
        R"({\rtf1\ansi\ansicpg1252\deff0{\fonttbl{\f0 Times New Roman;}}{\info{\title Bench}}\f0\fs24 )";
    for (int p = 0; p < 300; ++p) {
      std::string line = sentence(random, 12);
      std::string escaped;
      // The bytes are read as unsigned so that those from 0x80 up fail the ASCII test and format
      // as two hex digits. As plain char they could be negative.
      for (unsigned char c : line)
        escaped += c < 0x80 ? std::string(1, static_cast<char>(c)) : fmt::format("\\'{:02x}", c);
      text += escaped + "\\par\n";
    }
    text += "}";
    out.push_back(o.dir / fmt::format("doc{:04}.rtf", i));
    testing::write_file(out.back(), text);
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `work` over every file on `threads` threads; returns the wall time.
template <typename Work>
double run(const std::vector<fs::path>& files, unsigned threads, Work work) {
  // A shared counter hands out the files. Each increment gives an index to exactly one thread, so
  // a thread that drew small files simply takes more of them, and no fixed split leaves a core
  // idle early.
  std::atomic<std::size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // Each thread stops at its first index past the end, so an empty list ends at once. `work`
      // runs on several threads at the same time and must not throw, because an exception that
      // leaves a thread ends the process.
      for (std::size_t i = next++; i < files.size(); i = next++) work(files[i]);
    });
  // The threads use `next`, `files` and `work` by reference, so they must finish before this
  // function returns. The time thus includes starting and joining them.
  for (auto& thread : pool) thread.join();
  return seconds_since(start);
}

std::uintmax_t total_bytes(const std::vector<fs::path>& files) {
  std::uintmax_t sum = 0;
  for (const auto& f : files) sum += fs::file_size(f);
  return sum;
}

// `units` and `mb` are totals for the whole corpus. For example, 500 files of 20 pages done in 4
// seconds print 2500.0 pages/s. A megabyte is 10^6 bytes here.
void report(const char* kind, const char* who, const char* unit, double units, double mb, unsigned threads,
            double secs) {
  fmt::print("{} {} threads={} {}/s={:.1f} MB/s={:.2f}\n", kind, who, threads, unit, units / secs, mb / secs);
}

// Times our handler and then the peer on the same files, first on one thread and then on all
// cores. `peer_command` is a shell command with one {} for the path, or empty when there is no
// peer to run.
void compare(const char* kind, const char* handler, const std::vector<fs::path>& files, double units,
             const char* unit, const std::string& peer_command) {
  const double mb = static_cast<double>(total_bytes(files)) / 1e6;
  // hardware_concurrency may return 0 when it cannot tell, and a pool of no threads would do no
  // work. On a single core the two passes are the same measurement made twice.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned threads : {1u, cores}) {
    const double ours = run(files, threads, [&](const fs::path& f) {
      // The volatile store keeps the result in use, so the compiler cannot drop the extraction as
      // dead code.
      volatile std::size_t n = vandrelle::extract::extract_office_text(f.string(), handler).size();
      (void)n;
    });
    report(kind, handler, unit, units, mb, threads, ours);
    if (peer_command.empty()) continue;
    // Every file costs the peer a shell and a process of its own, while our handler runs inside
    // this one. The speedup includes that start-up cost, which weighs most on small files.
    const double peer = run(files, threads, [&](const fs::path& f) {
      // The template is only known at run time, so fmt cannot check it while compiling and needs
      // fmt::runtime.
      const std::string command = fmt::format(fmt::runtime(peer_command), f.string());
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "peer failed: %s\n", command.c_str());
    });
    // The label is the command up to its first space, so "pdftotext -q ..." is reported as
    // pdftotext.
    report(kind, peer_command.substr(0, peer_command.find(' ')).c_str(), unit, units, mb, threads, peer);
    // Peer time over our time: 8 seconds against 2 prints x4.0, and a value below 1 means that the
    // peer was faster.
    fmt::print("{} speedup threads={} x{:.1f}\n", kind, threads, peer / ours);
  }
}

// `command -v` is built into the shell and exits with 0 when it finds the tool, so nothing is run
// to test for it.
bool have(const char* tool) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0;
}

// Starts this program again with --one on the largest file. A process's peak size never falls, so
// a reading taken here would still show the memory used while making and timing the corpus.
void peak_memory(const char* self, const char* handler, const std::vector<fs::path>& files) {
  if (files.empty()) return;
  const auto largest = *std::max_element(
      files.begin(), files.end(),
      [](const fs::path& a, const fs::path& b) { return fs::file_size(a) < fs::file_size(b); });
  const std::string command = fmt::format("'{}' --one {} '{}'", self, handler, largest.string());
  FILE* pipe = popen(command.c_str(), "r");
  long kib = 0, growth = 0;
  if (pipe != nullptr) {
    // Both numbers must arrive. If the child fails before printing them, the line reports zeros
    // rather than a half-read pair.
    if (std::fscanf(pipe, "%ld %ld", &kib, &growth) != 2) kib = growth = 0;
    pclose(pipe);
  }
  fmt::print("{} peak_rss_kib={} growth_kib={} largest_file_kib={}\n", handler, kib, growth,
             fs::file_size(largest) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the options, because this mode takes two plain arguments and must not build a
  // corpus. What it prints is read back by peak_memory, so the two numbers and their order have to
  // match the fscanf there.
  if (argc == 4 && std::string(argv[1]) == "--one") {
    // Peak memory of one extraction, in a process of its own so the corpus maker does not count.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    // The command line gives the handler first and the file second, while the call takes them the
    // other way round. `text` stays alive past the second reading.
    const auto text = vandrelle::extract::extract_office_text(argv[3], argv[2]);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // The process's own size (a 49 MB executable with MuPDF's fonts) is there before the file is
    // opened; what the extraction adds is the growth of the peak.
    fmt::print("{} {}\n", after.ru_maxrss, after.ru_maxrss - before.ru_maxrss);
    // An empty result gives exit status 1 for a caller in a shell. peak_memory does not look at
    // it.
    return text.empty() ? 1 : 0;
  }
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--big") {
      o.big = true;
      continue;
    }
    // The remaining flags take a value, so a last one without it ends the parsing and keeps the
    // default.
    if (i + 1 >= argc) break;
    if (flag == "--pdf") o.pdf = std::atoi(argv[i + 1]);
    if (flag == "--docx") o.docx = std::atoi(argv[i + 1]);
    if (flag == "--rtf") o.rtf = std::atoi(argv[i + 1]);
    if (flag == "--pages") o.pages = std::atoi(argv[i + 1]);
    if (flag == "--dir") o.dir = argv[i + 1];
    // Skips the value. An unknown flag also uses up the argument after it.
    ++i;
  }
  if (o.dir.empty())
    o.dir = fs::temp_directory_path() / fmt::format("vandrelle-extract-bench-{}", ::getpid());
  fs::create_directories(o.dir);
  // A fixed seed repeats the corpus for the same options. The three makers share the generator in
  // this order, so a different --pdf or --pages count also changes the words in the DOCX and RTF
  // files.
  std::mt19937 random(20261218);
  const auto pdfs = make_pdfs(o, random);
  const auto docx = make_docx(o, random);
  const auto rtf = make_rtf(o, random);
  fmt::print("corpus dir={} pdf={}x{}pages docx={} rtf={}\n", o.dir.string(), o.pdf, o.pages, o.docx, o.rtf);
  if (!pdfs.empty())
    compare("pdf", "pdf_handler", pdfs, static_cast<double>(pdfs.size()) * o.pages, "pages",
            have("pdftotext") ? "pdftotext -q '{}' /dev/null" : "");
  if (!pdfs.empty()) {
    // The operator walk that the picture-aware handler will use, beside the page reader.
    const double mb = static_cast<double>(total_bytes(pdfs)) / 1e6;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned threads : {1u, cores}) {
      // Runs through the same pool and page count as compare, so its lines can be read against
      // those of pdf_handler. A file that fails yields an empty string and still counts in the
      // time and the pages.
      const double secs = run(pdfs, threads, [](const fs::path& f) {
        volatile std::size_t n = vandrelle::extract::extract_pdf_text(f.string()).value_or("").size();
        (void)n;
      });
      report("pdf", "extract_pdf_text", "pages", static_cast<double>(pdfs.size()) * o.pages, mb, threads,
             secs);
    }
  }
  if (!docx.empty())
    compare("docx", "docx_handler", docx, static_cast<double>(docx.size()), "files",
            have("docx2txt") ? "docx2txt '{}' - >/dev/null" : "");
  if (!rtf.empty())
    compare("rtf", "rtf_handler", rtf, static_cast<double>(rtf.size()), "files",
            have("unrtf") ? "unrtf --text '{}' >/dev/null 2>&1" : "");
  for (const auto& [handler, files] :
       {std::pair{"pdf_handler", &pdfs}, {"docx_handler", &docx}, {"rtf_handler", &rtf}})
    if (!files->empty()) peak_memory(argv[0], handler, *files);
  if (o.big) {
    // One large file of each kind: the memory aim is about files far larger than the process itself.
    Options big = o;
    big.pdf = 1;
    big.pages = 1000;
    // A folder of its own, since make_pdfs starts its numbering at doc0000.pdf and would overwrite
    // the first file of the corpus.
    big.dir = o.dir / "big";
    fs::create_directories(big.dir);
    peak_memory(argv[0], "pdf_handler", make_pdfs(big, random));
    std::string body;
    // 400,000 paragraphs of 12 words, 4.8 million words in all, are built in memory before the
    // archive is written.
    for (int p = 0; p < 400000; ++p)
      body += "<w:p><w:r><w:t xml:space=\"preserve\">" + sentence(random, 12) + "</w:t></w:r></w:p>";
    testing::write_zip(
        big.dir / "big.docx",
        {{"word/document.xml",
          R"(<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
              body + "</w:body></w:document>"}});
    peak_memory(argv[0], "docx_handler", {big.dir / "big.docx"});
    std::string rtf_text = R"({\rtf1\ansi\ansicpg1252 )";
    for (int p = 0; p < 400000; ++p) rtf_text += sentence(random, 12) + "\\par\n";
    testing::write_file(big.dir / "big.rtf", rtf_text + "}");
    peak_memory(argv[0], "rtf_handler", {big.dir / "big.rtf"});
  }
  // Removes the corpus and the big files below it. A folder given with --dir goes too, along with
  // anything else it held.
  fs::remove_all(o.dir);
  return 0;
}
