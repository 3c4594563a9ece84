// Figures: the Chinese segmenter's load time and memory, and analyzer throughput (MB/s of input)
// on a mixed corpus built from the tokenizer tests' corpus and random dictionary-like text.
//   tokenizer_bench [CORPUS_MB]   (default 8)
//   tokenizer_bench --corpus FILE [--docs N]
// The second form analyzes the documents of the engine benchmark's corpus (bench/engine/make-corpus:
// Debian's own documentation and man pages), each document whole as the content index does, with
// the content analyzer only (the first N documents when given); its figures are
// "corpus_docs", "corpus_mb", "vdzh2_lowercase_mb_per_s" and "vdzh2_lowercase_tokens".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>

#include "textrix/content_tokenizer/content_analyzer.hpp"
#include "textrix/src/tokenizer/tokenizer_manager.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A "VmRSS:" (resident now) or "VmHWM:" (resident at peak) figure of this process, in KiB.
long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}
long rss_kib() { return status_kib("VmRSS:"); }

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The test corpus, then pseudo-sentences of common characters, ASCII words, numbers and
// punctuation (seeded), up to `bytes`.
std::string make_corpus(std::size_t bytes) {
  std::ifstream in(TOKENIZER_BENCH_CORPUS, std::ios::binary);
  const std::string base((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> pieces = {"的",
                                           "是",
                                           "我们",
                                           "中国",
                                           "发展",
                                           "经济",
                                           "技术",
                                           "公司",
                                           "数据",
                                           "系统",
                                           "文件",
                                           "搜索",
                                           "用户",
                                           "可以",
                                           "进行",
                                           "研究",
                                           "问题",
                                           "时间",
                                           "工作",
                                           "管理",
                                           "，",
                                           "。",
                                           "、",
                                           " ",
                                           "Linux",
                                           "search",
                                           "index",
                                           "2024-05-06",
                                           "v2.1.0",
                                           "12.5%",
                                           "report_final.pdf",
                                           "\n"};
  std::vector<std::string> base_lines;
  for (std::size_t start = 0; start < base.size();) {
    const std::size_t nl = base.find('\n', start);
    const std::size_t end = nl == std::string::npos ? base.size() : nl + 1;
    base_lines.push_back(base.substr(start, end - start));
    start = end;
  }
  std::mt19937 rng(42);
  std::string out = base;
  while (out.size() < bytes) {
    out += pieces[rng() % pieces.size()];
    // Now and then a real sentence, so that the dictionary's long words and unknown names occur.
    if (rng() % 40 == 0) out += base_lines[rng() % base_lines.size()];
  }
  return out;
}

void throughput(textrix::Analyzer& analyzer, const std::string& name, const std::vector<std::string>& lines,
                std::size_t bytes) {
  std::size_t tokens = 0;
  const auto t0 = Clock::now();
  for (const auto& line : lines) {
    auto stream = analyzer.token_stream(line);
    while (stream->advance()) ++tokens;
  }
  const double s = seconds_since(t0);
  fmt::print("{}_mb_per_s {:.2f}\n", name, static_cast<double>(bytes) / 1e6 / s);
  fmt::print("{}_tokens {}\n", name, tokens);
}

// The texts of a make-corpus file: records of [u32 LE path length][path][u32 LE text length][text].
std::vector<std::string> read_engine_corpus(const char* path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> docs;
  auto u32 = [&](std::uint32_t& v) {
    unsigned char b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4)) return false;
    v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return true;
  };
  std::uint32_t n = 0;
  while (docs.size() < limit && u32(n)) {
    in.ignore(n);
    if (!u32(n)) break;
    std::string text(n, '\0');
    if (!in.read(text.data(), n)) break;
    docs.push_back(std::move(text));
  }
  return docs;
}

}  // namespace

int main(int argc, char** argv) {
  const bool engine_corpus = argc > 2 && std::string(argv[1]) == "--corpus";
  const std::size_t mb = argc > 1 && !engine_corpus ? std::strtoul(argv[1], nullptr, 10) : 8;
  const long rss_before = rss_kib();
  const auto t0 = Clock::now();
  auto segmenter = textrix::content_tokenizer::ChineseSegmenter::load(
      std::string(textrix::content_tokenizer::ChineseSegmenter::kDefaultDataDir));
  if (!segmenter) {
    std::fprintf(stderr, "tokenizer_bench: %s\n", segmenter.error().message.c_str());
    return 1;
  }
  fmt::print("segmenter_load_ms {:.1f}\n", seconds_since(t0) * 1e3);
  fmt::print("segmenter_rss_delta_mib {:.1f}\n", static_cast<double>(rss_kib() - rss_before) / 1024.0);
  fmt::print("segmenter_peak_rss_delta_mib {:.1f}\n",
             static_cast<double>(status_kib("VmHWM:") - rss_before) / 1024.0);
  fmt::print("segmenter_heap_mib {:.1f}\n",
             static_cast<double>((*segmenter)->memory_bytes()) / (1024.0 * 1024.0));
  fmt::print("segmenter_words {}\n", (*segmenter)->dictionary_size());

  if (engine_corpus) {
    const std::size_t limit =
        argc > 4 && std::string(argv[3]) == "--docs" ? std::strtoul(argv[4], nullptr, 10) : SIZE_MAX;
    const std::vector<std::string> docs = read_engine_corpus(argv[2], limit);
    std::size_t bytes = 0;
    for (const auto& d : docs) bytes += d.size();
    if (docs.empty()) {
      std::fprintf(stderr, "tokenizer_bench: no documents in %s\n", argv[2]);
      return 1;
    }
    fmt::print("corpus_docs {}\ncorpus_mb {:.2f}\n", docs.size(), static_cast<double>(bytes) / 1e6);
    textrix::content_tokenizer::ContentAnalyzer content(**segmenter);
    throughput(content, "vdzh2_lowercase", docs, bytes);
    return 0;
  }

  const std::string corpus = make_corpus(mb * 1000 * 1000);
  // Documents are analyzed a line (paragraph) at a time, as extracted text arrives.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < corpus.size()) {
    const std::size_t nl = corpus.find('\n', start);
    const std::size_t end = nl == std::string::npos ? corpus.size() : nl + 1;
    lines.push_back(corpus.substr(start, end - start));
    start = end;
  }
  fmt::print("corpus_mb {:.2f}\n", static_cast<double>(corpus.size()) / 1e6);

  textrix::content_tokenizer::ContentAnalyzer content(**segmenter);
  throughput(content, "vdzh2_lowercase", lines, corpus.size());
  textrix::TokenizerManager registry = textrix::default_tokenizer_manager();
  for (const char* name : {"default", "whitespace", "raw"})
    throughput(*registry.get(name), name, lines, corpus.size());
  return 0;
}
