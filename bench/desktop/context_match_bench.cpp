// `highlight_context_texts`' matching (pinyin and initials on) for 100 and 10,000 texts of 100 to
// 8,192 UTF-16 units, median per call over repeated runs, side by side with
// `grep -o -b -i -F` over the same texts written one per line to a file (median of its runs, the
// process start included, as a user would call it; its output goes to a file, since grep stops at
// the first match when it writes to the null device). Prints one figure per line.
//
// Usage: context_match_bench [runs]   (default 15)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/core/context_text_match.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Mixed texts: ASCII words, Chinese characters and the occasional query word, 100 to 8,192 units.
std::vector<std::string> make_texts(std::size_t count, std::uint32_t seed) {
  static const char* words[] = {"report", "invoice", "budget", "notes", "draft", "final", "photo", "scan"};
  static const char* han[] = {"\xE4\xB8\xAD", "\xE6\x96\x87", "\xE6\x8A\xA5", "\xE5\x91\x8A", "\xE5\xB9\xB4"};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t units = 100 + rng() % (8192 - 100);
    std::string t;
    std::size_t n = 0;
    while (n + 8 < units) {
      if (rng() % 4 == 0) {
        t += han[rng() % 5];
        n += 1;
      } else {
        const char* w = words[rng() % 8];
        t += w;
        t += ' ';
        n += std::string_view(w).size() + 1;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string query = "report zhong";
  const auto matcher = vandrelle::desktop::build_context_text_matcher(query, true, true);
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "context-match-bench.txt";
  for (const std::size_t count : {std::size_t{100}, std::size_t{10000}}) {
    const auto texts = make_texts(count, 7);
    std::vector<double> ours, grep;
    for (int r = 0; r < runs; ++r) {
      const auto start = Clock::now();
      const auto spans = vandrelle::desktop::context_text_spans(*matcher, texts);
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (spans.size() != texts.size()) return 1;
    }
    {
      std::ofstream out(file);
      for (const auto& t : texts) out << t << '\n';
    }
    for (int r = 0; r < runs; ++r) {
      const auto start = Clock::now();
      const int status = std::system(
          fmt::format("grep -o -b -i -F -e report -e zhong {} > {}.out", file.string(), file.string())
              .c_str());
      grep.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (status == -1) return 1;
    }
    fmt::print("texts={} ours_median_ms={:.3f} grep_median_ms={:.3f} ratio={:.2f}\n", count, median(ours),
               median(grep), median(ours) / median(grep));
  }
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + ".out");
}
