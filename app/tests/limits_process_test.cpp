// A hostile client against a real daemon on loopback: costly search queries, annotation groups
// without end, and reading the settings back after storing them. Every loop is bounded.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string search_body(const std::string& mode, const std::string& text) {
  return R"({"mode":")" + mode + R"(","search_content":")" + text +
         R"(","case_sensitive":false,"kind":0,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":9})";
}

class LimitsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "config");
    for (int d = 0; d < 10; ++d) {
      const fs::path folder = dir_ / "drive" / ("dir" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 40; ++f) std::ofstream(folder / ("report_" + std::to_string(f) + ".txt")) << f;
    }
    vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
    http_port_ = free_port();
    config.port_http = http_port_;
    config.port_https = free_port();
    config.server_name = "server";
    config.drive_list = std::vector<std::string>{(dir_ / "drive").string()};
    config.instance_policy.allow_multi_vandrelle = true;
    ASSERT_TRUE(vandrelle::settings::save_config_file(dir_ / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    daemon_ = start_daemon(dir_, "limits");
    ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(30))) << read_text(daemon_.output);
    token_ = login_token(http_port_);
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    if (daemon_.pid > 0 && wait_exit(daemon_.pid, std::chrono::seconds(0)) == -1) {
      ::kill(daemon_.pid, SIGKILL);
      ::waitpid(daemon_.pid, nullptr, 0);
    }
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  HttpResponse post(const std::string& path, const std::string& body, long timeout_seconds = 20) {
    return fetch(url(path), "POST", body, {"Authorization: " + token_, "Content-Type: application/json"},
                 timeout_seconds);
  }
  HttpResponse get(const std::string& path) {
    return fetch(url(path), "GET", "", {"Authorization: " + token_});
  }

  vandrelle::base::testing::TempDir tmp_{"vandrelle-hardening-"};
  fs::path dir_;
  std::uint16_t http_port_ = 0;
  Daemon daemon_;
  std::string token_;
};

// Sixteen clients at once send queries whose compile alone used to take seconds each: those past
// a bound are refused with their reason, the costliest ones inside the bounds answer, and all the
// while the public version route keeps answering at once because searches queue on workers of
// their own.
TEST_F(LimitsProcessTest, CostlyQueriesAreRefusedWhileOtherRoutesAnswer) {
  struct Query {
    std::string mode, text;
    long status;
    std::string error;  // the refusal's text; empty for a search that runs
  };
  const std::vector<Query> queries = {
      {"wildcard", repeat("*?", 5000), 400, "Pattern too long: 10000 bytes, at most 1024"},
      {"wildcard", repeat("*?", 40), 400, "Pattern has too many wildcards: 80, at most 64"},
      {"regex", "(?:.{99}){99}", 400, "Pattern repeats too much: 9900 positions, at most 1024"},
      {"regex", ".{1024}", 200, ""},
      {"wildcard", repeat("*?", 32), 200, ""},
  };
  // The queries past a bound are refused with their reason. Those inside answer, or, on a machine
  // busy with other tests (under a sanitizer), may run out of the scan's time budget, which is
  // wall-clock time: then the refusal says so.
  const std::string over_budget = R"({"error":"Search took longer than its budget of 10000 ms"})";
  const auto expect_answer = [&](const Query& q, const HttpResponse& reply) {
    if (q.status == 200 && reply.status == 400) {
      EXPECT_EQ(reply.body, over_budget) << q.text.substr(0, 40);
      return;
    }
    EXPECT_EQ(reply.status, q.status) << q.text.substr(0, 40) << reply.body;
    if (!q.error.empty()) {
      EXPECT_EQ(reply.body, R"({"error":")" + q.error + "\"}");
    }
  };
  for (const Query& q : queries) expect_answer(q, post("/api/search", search_body(q.mode, q.text)));

  std::atomic<int> finished{0};
  std::vector<HttpResponse> replies(16);
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&, i] {
      const Query& q = queries[static_cast<std::size_t>(i) % queries.size()];
      // Sixteen searches queue for the search pool, each with a budget of 10 s once it runs: on a
      // busy machine the last ones answer after the client's usual 20 s.
      replies[static_cast<std::size_t>(i)] = post("/api/search", search_body(q.mode, q.text), 120);
      finished.fetch_add(1);
    });
  }
  std::vector<double> ver_ms;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (finished.load() < 16 && std::chrono::steady_clock::now() < deadline) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(url("/api/ver")).status, 200);
    ver_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& c : clients) c.join();
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    expect_answer(queries[static_cast<std::size_t>(i) % queries.size()],
                  replies[static_cast<std::size_t>(i)]);
  }
  ASSERT_FALSE(ver_ms.empty());
  std::sort(ver_ms.begin(), ver_ms.end());
  // Without the search pool these answers waited for the searches, many seconds. An idle machine
  // answers in a few milliseconds (bench/probe measures it); the bounds leave room for a machine
  // busy with other tests, and still catch a stall.
  EXPECT_LT(ver_ms[ver_ms.size() * 9 / 10], 250.0) << ver_ms.size() << " answers";
  EXPECT_LT(ver_ms.back(), 3000.0);
}

// Group names, colours and the number of groups are capped with 400 texts; the file stays small and
// the state reads back.
TEST_F(LimitsProcessTest, AnnotationGroupsAreCapped) {
  const std::string huge(100000, 'n');
  struct Case {
    std::string body;
    long status;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":")" + huge + R"(","color":"#fff"})", 400,
       "Group name is too long (at most 256 characters)"},
      {R"({"name":"a","color":")" + huge + R"("})", 400, "Group color is too long (at most 64 characters)"},
      {R"({"name":")" + std::string(256, 'n') + R"(","color":"#fff"})", 200, ""},
  };
  for (const Case& c : cases) {
    const auto reply = post("/api/search_annotations/group/create", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(reply.body, R"({"error":")" + c.error + "\"}");
    }
  }
  int created = 1;
  for (int i = 0; i < 300 && created < 256; ++i) {
    if (post("/api/search_annotations/group/create", R"({"name":"g)" + std::to_string(i) + R"(","color":""})")
            .status == 200)
      ++created;
  }
  ASSERT_EQ(created, 256);
  const auto refused = post("/api/search_annotations/group/create", R"({"name":"one more","color":""})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"x({"error":"Too many groups (at most 256)"})x");
  EXPECT_LT(fs::file_size(dir_ / "config" / "search_annotations_local.json"), 64u << 10);
  EXPECT_EQ(get("/api/search_annotations/state").status, 200);
}

// After a successful store the settings read back are the stored ones, not those read at start.
TEST_F(LimitsProcessTest, GetConfigAnswersTheStoredSettings) {
  const auto before = get("/api/get_config");
  ASSERT_EQ(before.status, 200);
  EXPECT_NE(before.body.find(R"("server_name":"server")"), std::string::npos) << before.body;
  const std::string update =
      R"({"current_password":"test-pass","server_name":"renamed","port_https":)" +
      std::to_string(free_port()) + R"(,"port_http":)" + std::to_string(http_port_) +
      R"(,"drive_list":null,"hot_keys":null,"open_link_after_boot":false,"max_batch":321})";
  const auto stored = post("/api/update_config", update);
  ASSERT_EQ(stored.status, 200) << stored.body;
  const auto after = get("/api/get_config");
  ASSERT_EQ(after.status, 200);
  EXPECT_NE(after.body.find(R"("server_name":"renamed")"), std::string::npos) << after.body;
  EXPECT_NE(after.body.find(R"("max_batch":321)"), std::string::npos) << after.body;
  EXPECT_EQ(after.body.find("test-pass"), std::string::npos);
}

}  // namespace
