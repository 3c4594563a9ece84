// ocr_bench [PAGES [LINES]]: prints one figure per line.
//
//   pages=200 lines=1000 ...
//   ours.single.page images_per_s=... ms_per_image=...
//   ours.pool4.line images_per_s=...
//   command.parallel16.page images_per_s=...
//   ours.rss_per_engine_mib=...
//
// Pages are A4 at 300 dpi (2480 x 3508) with 40 lines of 11 pt text, accented words among them; every
// other page lies tilted (3 to 20 degrees either way, as scans and photos of pages do), so ours pays
// for levelling it. Line images hold one line each. Both sides read the same PNG files: ours decodes
// the bytes and recognises through an engine pool (16 calling threads for every pool size), the
// command runs once per file with the same language data ("tesseract FILE stdout -l Latin+chi_sim"),
// one at a time and 16 at once. Each side's word accuracy against the drawn text is printed beside
// its rate ("words="). The 16 at once run with OMP_THREAD_LIMIT=1, as the
// command's documentation advises: with its default four spinning threads each, 16 processes
// overload even an idle 16-core machine many times over (0.05 pages/s measured), which is no fair
// peer and stalls everything else on the machine. The default counts are the issue's; smaller ones
// give a quick look. "ocr_bench probe N" prints the call rate of N threads on a pool of N engines.
// "ocr_bench pages DIR N" only writes N such pages (pageK.png, the drawn text as pageK.txt, and
// list.txt naming the pictures), for timing whole processes side by side on the same files:
// "tools/ocr DIR/page*.png" beside "tesseract DIR/list.txt stdout -l Latin+chi_sim".

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/ocr/image.hpp"
#include "core/ocr/ocr.hpp"
#include "core/ocr/tests/render.hpp"

namespace {

namespace fs = std::filesystem;
using vandrelle::ocr::EnginePool;
using Clock = std::chrono::steady_clock;

std::vector<std::string> corpus_lines(std::mt19937& rng, int count) {
  static const char* words[] = {
      "invoice", "total", "amount",    "due",    "2026-03-14", "No.",   "4711",     "EUR",     "Quarterly",
      "report",  "page",  "customer",  "order",  "(net)",      "12.50", "shipping", "address", "Berlin",
      "phone:",  "+49",   "reference", "tax",    "19%",        "Grüße", "Köln",     "café",    "crème",
      "Straße",  "naïve", "Łódź",      "garçon", "señor",      "Müller"};
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    std::string line;
    const int n = 6 + static_cast<int>(rng() % 6);
    for (int w = 0; w < n; ++w) line.append(w ? " " : "").append(words[rng() % std::size(words)]);
    lines.push_back(line);
  }
  return lines;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

// Runs `work(i)` for every i on `threads` threads; seconds taken.
template <typename Work>
double run_parallel(std::size_t count, int threads, Work work) {
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) work(i);
    });
  for (auto& t : pool) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const std::string& name, std::size_t count, double seconds, double words) {
  fmt::print("{} images_per_s={:.2f} ms_per_image={:.1f} words={:.3f}\n", name, count / seconds,
             seconds * 1000 / count, words / static_cast<double>(count));
  std::fflush(stdout);
}

std::string read_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

void ours(const std::string& kind, const std::vector<fs::path>& files, const std::vector<std::string>& drawn,
          std::size_t slots, int threads, const std::string& name) {
  EnginePool pool(slots);
  std::atomic<std::size_t> failures{0};
  std::vector<double> words(files.size(), 0);
  const double seconds = run_parallel(files.size(), threads, [&](std::size_t i) {
    const std::string bytes = read_file(files[i]);
    auto picture = vandrelle::ocr::decode_picture(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!picture) {
      ++failures;
      return;
    }
    auto regions = pool.ocr_image(vandrelle::ocr::testing::view_of(*picture));
    if (!regions) {
      ++failures;
      return;
    }
    std::string text;
    for (const auto& r : *regions) text += r.text + "\n";
    words[i] = vandrelle::ocr::testing::word_accuracy(drawn[i], text);
  });
  report(fmt::format("ours.{}.{}", name, kind), files.size(), seconds,
         std::accumulate(words.begin(), words.end(), 0.0));
  if (failures != 0) fmt::print("ours.{}.{} failures={}\n", name, kind, failures.load());
}

// `prefix` sets the command's environment: "OMP_THREAD_LIMIT=1 " keeps each process on one thread,
// as its documentation advises when many run at once.
void command(const std::string& kind, const std::vector<fs::path>& files,
             const std::vector<std::string>& drawn, int threads, const std::string& name,
             const std::string& prefix = "") {
  std::vector<double> words(files.size(), 0);
  const double seconds = run_parallel(files.size(), threads, [&](std::size_t i) {
    const std::string cmd =
        fmt::format("{}tesseract '{}' stdout -l Latin+chi_sim 2>/dev/null", prefix, files[i].string());
    words[i] = vandrelle::ocr::testing::word_accuracy(drawn[i], read_output(cmd));
  });
  report(fmt::format("command.{}.{}", name, kind), files.size(), seconds,
         std::accumulate(words.begin(), words.end(), 0.0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "probe") {
    vandrelle::base::set_log_hook({});
    const int n = std::atoi(argv[2]);
    EnginePool pool(static_cast<std::size_t>(n));
    const auto picture = vandrelle::ocr::testing::render_lines({"Quarterly report 2026 payable"});
    run_parallel(static_cast<std::size_t>(n), n,
                 [&](std::size_t) { (void)pool.ocr_image(vandrelle::ocr::testing::view_of(picture)); });
    const double s = run_parallel(static_cast<std::size_t>(n) * 20, n, [&](std::size_t) {
      (void)pool.ocr_image(vandrelle::ocr::testing::view_of(picture));
    });
    fmt::print("threads={} ms_per_call={:.1f} calls_per_s={:.1f} built={} rss_mib={:.1f}\n", n,
               s * 1000 / (n * 20) * n, n * 20 / s, pool.engines_built(), rss_kib() / 1024.0);
    return 0;
  }
  const bool write_only = argc > 3 && std::string(argv[1]) == "pages";
  const int pages = write_only ? std::atoi(argv[3]) : argc > 1 ? std::atoi(argv[1]) : 200;
  const int lines = argc > 2 ? std::atoi(argv[2]) : 1000;
  vandrelle::base::set_log_hook({});
  const fs::path dir =
      write_only ? fs::path(argv[2]) : fs::temp_directory_path() / fmt::format("ocr-bench-{}", ::getpid());
  fs::create_directories(dir);
  std::mt19937 rng(2026);
  std::vector<fs::path> page_files, line_files;
  std::vector<std::string> page_text, line_text;
  const auto joined = [](const std::vector<std::string>& text) {
    std::string out;
    for (const auto& line : text) out += line + "\n";
    return out;
  };
  static const double kTilts[] = {3, -5, 8, -12, 15, -20};
  for (int i = 0; i < pages; ++i) {
    vandrelle::ocr::testing::Page a4{
        .width = 2480, .height = 3508, .font_px = 46, .line_spacing = 1.8, .margin_px = 240};
    if (i % 2 == 1) a4.angle_degrees = kTilts[(i / 2) % std::size(kTilts)];
    const auto text = corpus_lines(rng, 40);
    page_files.push_back(dir / fmt::format("page{}.png", i));
    page_text.push_back(joined(text));
    vandrelle::ocr::testing::write_png(page_files.back(), vandrelle::ocr::testing::render_lines(text, a4));
  }
  if (write_only) {
    std::ofstream list(dir / "list.txt");
    for (int i = 0; i < pages; ++i) {
      list << page_files[i].string() << "\n";
      std::ofstream(dir / fmt::format("page{}.txt", i)) << page_text[i];
    }
    return 0;
  }
  for (int i = 0; i < lines; ++i) {
    const auto text = corpus_lines(rng, 1);
    vandrelle::ocr::testing::Page line{
        .width = static_cast<int>(text[0].size() * 22 + 60), .height = 90, .font_px = 32, .margin_px = 20};
    line_files.push_back(dir / fmt::format("line{}.png", i));
    line_text.push_back(joined(text));
    vandrelle::ocr::testing::write_png(line_files.back(), vandrelle::ocr::testing::render_lines(text, line));
  }
  fmt::print("pages={} lines={} cores={}\n", pages, lines, std::thread::hardware_concurrency());

  // Memory first, while the process has built no engine: 16 engines built by 16 concurrent calls,
  // against the process before the pool (freed memory of earlier pools would hide their cost).
  const long before = rss_kib();
  {
    EnginePool pool(16);
    const auto picture = vandrelle::ocr::testing::render_lines({"memory probe"});
    run_parallel(64, 16,
                 [&](std::size_t) { (void)pool.ocr_image(vandrelle::ocr::testing::view_of(picture)); });
    const long after = rss_kib();
    fmt::print("ours.engines_built={} ours.rss_per_engine_mib={:.1f}\n", pool.engines_built(),
               (after - before) / 1024.0 / std::max<std::size_t>(pool.engines_built(), 1));
  }
  const bool quick = std::getenv("OCR_BENCH_SINGLE") != nullptr;  // one worker each side only
  for (const auto& [kind, files, drawn] :
       {std::tuple{"page", &page_files, &page_text}, std::tuple{"line", &line_files, &line_text}}) {
    ours(kind, *files, *drawn, 1, 1, "single");
    command(kind, *files, *drawn, 1, "single");
    if (quick) continue;
    for (std::size_t slots : {1, 4, 16}) ours(kind, *files, *drawn, slots, 16, fmt::format("pool{}", slots));
    command(kind, *files, *drawn, 16, "parallel16_omp1", "OMP_THREAD_LIMIT=1 ");
  }

  fs::remove_all(dir);
  return 0;
}
