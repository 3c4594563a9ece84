// Content searches under load against a real daemon: costly linear searches, each within the
// bounds a request may ask for, must not keep an ordinary content search waiting. The folder is
// generated text (200 MB), large enough that one costly search takes a good part of a second.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/daemon_fixture.hpp"
#include "base/testing/wait.hpp"
#include "core/server/testing/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kFiles = 4000;
constexpr std::size_t kFileBytes = 50'000;
constexpr int kMarked = 5;  // files that hold the ordinary search's word
constexpr int kCostly = 16;
// A linear search's budget, counted from its arrival; its answer may come this much later (the
// pattern compiles before the scan looks at the clock, and the reply is written after it).
constexpr seconds kLinearBudget{10};
constexpr seconds kAnswerAfterBudget{5};

class ContentLoadProcessTest : public LoggedInDaemonTest {
 protected:
  void SetUp() override {
    make_folder("content-load");
    const fs::path docs = dir_ / "drive" / "docs";
    fs::create_directories(docs);
    // Words rich in "a", so that a pattern of many "a?" has partial matches all through the text.
    const char* const words[] = {"alpha",  "banana", "java",   "data",  "lava", "panama", "saga",  "area",
                                 "arcana", "mantra", "cabana", "drama", "gala", "nasal",  "salsa", "bazaar"};
    std::mt19937 random(92);
    for (int f = 0; f < kFiles; ++f) {
      std::string text;
      if (f < kMarked) text += "quarterly report\n";
      while (text.size() < kFileBytes) {
        text += words[random() % std::size(words)];
        text += random() % 12 == 0 ? '\n' : ' ';
      }
      std::ofstream(docs / ("doc" + std::to_string(f) + ".txt")) << text;
    }
    std::ofstream(dir_ / "config" / "rules.json") << kTextContentRules;
    write_config();
  }

  HttpResponse search(const std::string& mode, const std::string& text, bool linear) {
    return post("/api/content_search", R"({"mode":")" + mode + R"(","search_content":")" + text +
                                           R"(","sort_by":"none","sort_asc":false,"snippet":false,"start":0,)"
                                           R"("end":9,"linear":)" +
                                           (linear ? "true" : "false") + "}");
  }
};

// Sixteen linear wildcard searches at once, each of 64 wildcards and 1,024 bytes at most, run on
// their own share of the workers and the cores: an ordinary content search asked meanwhile answers
// within a second, and each costly one is answered (its hits, or the over-budget refusal) within
// its budget.
TEST_F(ContentLoadProcessTest, AnOrdinarySearchAnswersWhileCostlyOnesRun) {
  start("load");
  ASSERT_TRUE(eventually(
      "the indexing run to end with every file searchable",
      [&] {
        const std::string body = post("/api/content_status").body;
        return body.find(R"("indexing":false)") != std::string::npos &&
               json_number(body, "searchable_files") == kFiles;
      },
      seconds(120), milliseconds(200)));
  // Each its own text, so that no answer comes from the hit cache: 63 times "a?", then one more
  // wildcard and a letter of the search's own.
  const auto costly = [](int i) {
    std::string text;
    for (int k = 0; k < 63; ++k) text += "a?";
    return text + "?" + std::string(1, static_cast<char>('b' + i));
  };
  std::vector<std::thread> heavy;
  std::vector<HttpResponse> replies(kCostly);
  std::vector<Clock::duration> took(kCostly);
  std::atomic<int> finished{0};
  for (int i = 0; i < kCostly; ++i) {
    heavy.emplace_back([&, i] {
      const auto started = Clock::now();
      replies[i] = search("wildcard", costly(i), true);
      took[i] = Clock::now() - started;
      ++finished;
    });
  }
  // Ordinary searches, two in turn (so the one-entry hit cache answers none of them), for as long
  // as costly ones run: each must answer within a second.
  int ordinary = 0;
  Clock::duration slowest{};
  for (; finished.load() < kCostly && ordinary < 200; ++ordinary) {
    const auto asked = Clock::now();
    const HttpResponse normal = search("regular", ordinary % 2 ? "report" : "quarterly", false);
    slowest = std::max(slowest, Clock::now() - asked);
    ASSERT_EQ(normal.status, 200) << normal.body;
    EXPECT_NE(normal.body.find("\"total\":" + std::to_string(kMarked)), std::string::npos) << normal.body;
  }
  for (auto& t : heavy) t.join();
  RecordProperty("ordinary_searches", ordinary);
  RecordProperty("slowest_ordinary_ms",
                 static_cast<int>(std::chrono::duration_cast<milliseconds>(slowest).count()));
  EXPECT_GE(ordinary, 2) << "the costly searches ended before ordinary ones could be asked beside them";
  EXPECT_LT(slowest, seconds(1)) << "the slowest of " << ordinary << " ordinary searches took "
                                 << std::chrono::duration_cast<milliseconds>(slowest).count() << " ms";
  const std::string over_budget = R"({"error":"Search took longer than its budget of 10000 ms"})";
  for (int i = 0; i < kCostly; ++i) {
    SCOPED_TRACE("costly search " + std::to_string(i));
    if (replies[i].status == 200) {
      EXPECT_NE(replies[i].body.find(R"("total":0)"), std::string::npos) << replies[i].body;
    } else {
      EXPECT_EQ(replies[i].status, 400);
      EXPECT_EQ(replies[i].body, over_budget);
    }
    EXPECT_LT(took[i], kLinearBudget + kAnswerAfterBudget);
  }
}

}  // namespace
