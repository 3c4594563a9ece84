// The index writer's resident memory while it indexes 100 MB of text: the budget holds everything
// the writer keeps (arenas, term tables, the store's blocks, the segment being written out), and
// what comes on top is fixed by the documents in flight, not by the budget or the corpus size.
//
// Each case runs as its own process (one ctest entry per case), so the process's peak resident
// set, reset right before indexing, is the writer's alone. The documents are generated one at a
// time, so the corpus itself costs no memory.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/src/directory/tests/temp_dir.hpp"
#include "textrix/src/index/index.hpp"
#include "textrix/src/index/index_writer.hpp"

namespace textrix {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kCorpusBytes = 100'000'000;
constexpr std::size_t kGiantDocBytes = 3'000'000;

// Kilobytes of a /proc/self/status line ("VmRSS:", "VmHWM:"); 0 when absent.
std::uint64_t status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

// Resets the kernel's peak-RSS mark of this process; false where the kernel refuses.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Text with the statistics that drive an indexer's memory: words drawn from a Zipf law over a
// large vocabulary (a few very frequent ones with long position lists, a long tail of rare ones),
// and one token in fifty a unique identifier, as in logs, changelogs and code, which keeps adding
// terms to every segment. Seeded: the same documents every run.
class TextGenerator {
 public:
  explicit TextGenerator(std::uint64_t seed) : rng_(seed) {
    std::uniform_int_distribution<int> len(2, 11), letter('a', 'z');
    vocabulary_.resize(200'000);
    for (std::string& w : vocabulary_) {
      const int n = len(rng_);
      for (int i = 0; i < n; ++i) w.push_back(static_cast<char>(letter(rng_)));
    }
    double sum = 0;
    for (std::size_t rank = 1; rank <= vocabulary_.size(); ++rank) {
      sum += 1.0 / static_cast<double>(rank);
      cumulative_.push_back(sum);
    }
  }

  std::string document(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 32);
    std::uniform_real_distribution<double> u(0, cumulative_.back());
    std::uniform_int_distribution<int> pick(0, 49);
    while (out.size() < bytes) {
      if (pick(rng_) == 0) {
        out += std::to_string(rng_());
      } else {
        const auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), u(rng_));
        out += vocabulary_[static_cast<std::size_t>(it - cumulative_.begin())];
      }
      out.push_back(pick(rng_) < 5 ? '\n' : ' ');
    }
    return out;
  }

  // Document sizes from 300 bytes to 300 KB, log-uniform, as files in a home folder.
  std::size_t next_size() {
    std::uniform_real_distribution<double> log_size(std::log(300.0), std::log(300'000.0));
    return static_cast<std::size_t>(std::exp(log_size(rng_)));
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> vocabulary_;
  std::vector<double> cumulative_;
};

Schema body_schema() {
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = true;
  b.add_field(FieldEntry::new_text("body", body));
  return std::move(b).build();
}

struct Case {
  const char* name;
  std::uint64_t per_thread_budget;
  std::uint64_t workers;
};

class WriterMemoryTest : public ::testing::TestWithParam<Case> {};

// Indexes 100 MB, with two giant documents in a row among them, and returns the peak growth of
// the resident set in bytes, or nothing where the peak cannot be reset.
std::optional<std::uint64_t> index_corpus(const Case& c, std::uint64_t* docs_added) {
  test::TempDir dir;
  auto index = Index::create_in_dir(dir.path() / "idx", body_schema());
  EXPECT_TRUE(index.has_value());
  if (!index) return std::nullopt;
  TextGenerator text(/*seed=*/97);
  const std::uint64_t before_kb = status_kb("VmRSS:");
  if (!reset_peak_rss()) return std::nullopt;
  {
    auto lock = index->directory().take_lock(writer_lock_spec());
    auto writer =
        IndexWriter::create(*index, IndexWriterOptions{c.per_thread_budget, c.workers, 1}, std::move(*lock));
    EXPECT_TRUE(writer.has_value());
    if (!writer) return std::nullopt;
    // Merges read their sources through the page cache, which the resident set counts too; they
    // are measured on their own.
    (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
    std::uint64_t bytes = 0;
    for (std::uint64_t n = 0; bytes < kCorpusBytes; ++n) {
      const bool giant = n == 2000 || n == 2001;
      const std::string body = text.document(giant ? kGiantDocBytes : text.next_size());
      bytes += body.size();
      DefaultDocument doc;
      EXPECT_TRUE(doc.add_text(Field{0}, body));
      EXPECT_TRUE((*writer)->add_document(std::move(doc)));
      ++*docs_added;
    }
    EXPECT_TRUE((*writer)->commit());
  }
  // Every document made it into the committed segments.
  std::uint64_t committed = 0;
  auto metas = index->searchable_segment_metas();
  EXPECT_TRUE(metas.has_value());
  if (metas) {
    for (const SegmentMeta& m : *metas) committed += m.max_doc();
  }
  EXPECT_EQ(committed, *docs_added);
  const std::uint64_t peak_kb = status_kb("VmHWM:");
  return (peak_kb > before_kb ? peak_kb - before_kb : 0) * 1024;
}

TEST_P(WriterMemoryTest, ResidentSetStaysWithinTheBudgetAndAFixedMargin) {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed blocks in its quarantine and adds shadow pages for every
  // block: the resident set measures the sanitizer, not the writer; the plain build checks it.
  GTEST_SKIP() << "the sanitizer's quarantine and shadow memory are in the resident set";
#endif
  const Case& c = GetParam();
  std::uint64_t docs = 0;
  const std::optional<std::uint64_t> peak = index_corpus(c, &docs);
  if (!peak) GTEST_SKIP() << "the kernel does not let this process reset its peak resident set";
  // What the writer may hold: per worker its segments (the one being filled and the one being
  // written share the budget, and neither passes kMaxSegmentBufferBytes) ...
  const std::uint64_t segments = c.workers * std::min(c.per_thread_budget, 2 * kMaxSegmentBufferBytes);
  // ... and, whatever the budget, the documents waiting in the channel, up to four copies of the
  // giant document in flight (the caller's, the one being indexed, its store block and that
  // block compressed), 14 MiB for code and the allocator's leftovers, and 6 MiB per worker for
  // its threads' stacks and heaps and the scratch of a segment being written.
  const IndexWriterOptions options{c.per_thread_budget, c.workers, 1};
  const std::uint64_t margin =
      operation_channel_bytes(options) + 4 * kGiantDocBytes + 14 * kMiB + 6 * kMiB * c.workers;
  EXPECT_LE(*peak, segments + margin) << "peak " << *peak / kMiB << " MiB; segments " << segments / kMiB
                                      << " MiB, margin " << margin / kMiB << " MiB";
  std::printf("%s: peak resident growth %.1f MiB for %llu documents\n", c.name,
              static_cast<double>(*peak) / static_cast<double>(kMiB), static_cast<unsigned long long>(docs));
}

INSTANTIATE_TEST_SUITE_P(Budgets, WriterMemoryTest,
                         ::testing::Values(Case{"minimum_budget", kMinPerThreadBudget, 1},
                                           Case{"content_index_budget_one_worker", 100'000'000, 1},
                                           Case{"two_workers", 20'000'000, 2}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace textrix
