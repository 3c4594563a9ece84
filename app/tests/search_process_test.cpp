// Name search against a real daemon: a generated tree is indexed at start-up, then searched over
// HTTP on loopback and compared with what `find` reports for the same match rule.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_fixture.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;

long find_count(const fs::path& root, const std::string& word) {
  const std::string command = "find '" + root.string() + "' -mindepth 1 -iname '*" + word + "*' | wc -l";
  FILE* pipe = ::popen(command.c_str(), "r");
  long count = -1;
  if (pipe) {
    if (std::fscanf(pipe, "%ld", &count) != 1) count = -1;
    ::pclose(pipe);
  }
  return count;
}

std::string search_body(const std::string& word, int start, int end, const std::string& extra = "") {
  return R"({"mode":"wildcard","search_content":")" + word +
         R"(","case_sensitive":false,"kind":0,"search_by":"name","sort_by":"name","sort_asc":true,"start":)" +
         std::to_string(start) + R"(,"end":)" + std::to_string(end) + extra + "}";
}

class SearchProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("vandrelle-search-daemon-");
    dir_ = temp_->path();
    fs::create_directories(dir_ / "config");
    // A seeded tree of a few hundred entries whose names mix the searched words in several cases.
    std::mt19937 rng(20261217);
    const char* stems[] = {"report", "Repo", "REPLY", "notes", "prep", "data", "image", "area"};
    for (int d = 0; d < 12; ++d) {
      const fs::path folder =
          dir_ / "drive" / ("dir" + std::to_string(d)) / (d % 3 == 0 ? "Reports" : "misc");
      fs::create_directories(folder);
      for (int f = 0; f < 30; ++f) {
        const std::string name = std::string(stems[rng() % 8]) + "_" + std::to_string(rng() % 1000) + "_" +
                                 std::to_string(f) + ".txt";
        std::ofstream(folder / name) << name;
      }
    }
    vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
    http_port_ = free_port();
    config.port_http = http_port_;
    config.port_https = free_port();
    config.drive_list = std::vector<std::string>{(dir_ / "drive").string()};
    // These daemons run beside any other of the machine (tests of other folders included).
    config.instance_policy.allow_multi_vandrelle = true;
    ASSERT_TRUE(vandrelle::settings::save_config_file(dir_ / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
  }
  void TearDown() override {
    if (daemon_.pid > 0 && wait_exit(daemon_.pid, std::chrono::seconds(0)) == -1) {
      ::kill(daemon_.pid, SIGKILL);
      ::waitpid(daemon_.pid, nullptr, 0);
    }
    temp_.reset();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  vandrelle::testing::HttpResponse post(const std::string& path, const std::string& body,
                                        const std::string& type = "application/json") {
    return fetch(url(path), "POST", body, {"Authorization: " + token_, "Content-Type: " + type});
  }

  fs::path dir_;
  std::optional<vandrelle::base::testing::TempDir> temp_;
  std::uint16_t http_port_ = 0;
  Daemon daemon_;
  std::string token_;
};

TEST_F(SearchProcessTest, SearchesPagesScopesAndResets) {
  daemon_ = start_daemon(dir_, "search");
  ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(30))) << read_text(daemon_.output);
  // The index is built before the server starts answering.
  ASSERT_NE(read_text(daemon_.output).find("Total object: "), std::string::npos) << read_text(daemon_.output);
  token_ = login_token(http_port_);
  ASSERT_FALSE(token_.empty());

  // The total for a word is what find reports for a case-insensitive name match.
  for (const std::string word : {"rep", "report", "ReP", "area", "zzz"}) {
    const auto reply = post("/api/search", search_body(word, 0, 49));
    ASSERT_EQ(reply.status, 200) << word;
    EXPECT_EQ(reply.headers.at("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(json_number(reply.body, "total"), find_count(dir_ / "drive", word)) << word;
  }

  // Two pages of one query: the second is cut from the cache.
  post("/api/search_cache/reset", R"({"scope":"search"})");
  const long total = find_count(dir_ / "drive", "re");
  ASSERT_GT(total, 100);
  const auto first = post("/api/search", search_body("re", 0, 49));
  const auto second = post("/api/search", search_body("re", 50, 99));
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(json_number(first.body, "data_len"), 50);
  EXPECT_EQ(json_number(second.body, "start"), 50);
  EXPECT_EQ(json_number(second.body, "end"), 99);
  const std::string log = read_text(daemon_.output);
  const std::string miss = ", Result length: " + std::to_string(total) + "\n";
  const std::string hit = ", Result Length: " + std::to_string(total) + "\n";
  ASSERT_NE(log.find(miss), std::string::npos) << log;
  EXPECT_NE(log.find(hit, log.rfind(miss)), std::string::npos) << log;
  EXPECT_NE(log.rfind("Time Cost: ", log.rfind(miss)), std::string::npos);

  // Refusals of requests outside the fast path.
  struct Case {
    std::string body;
    std::string type;
  };
  const Case refused[] = {
      {search_body("re", 10, 9), "application/json"},
      {search_body("re", 0, 9, R"(,"drive_scope":{"drive_indices":[3]})"), "application/json"},
      {R"({"mode":"wildcard"})", "application/json"},
      {search_body("re", 0, 9), "text/plain"},
  };
  for (const Case& c : refused) {
    const auto reply = post("/api/search", c.body, c.type);
    EXPECT_EQ(reply.status, 400) << c.body;
  }
  EXPECT_EQ(
      fetch(url("/api/search"), "POST", search_body("re", 0, 9), {"Content-Type: application/json"}).status,
      401);

  const auto scopes = fetch(url("/api/search_scope_targets"), "GET", "", {"Authorization: " + token_});
  EXPECT_EQ(scopes.status, 200);
  EXPECT_NE(scopes.body.find(R"({"drive_index":0,)"), std::string::npos) << scopes.body;
  EXPECT_NE(scopes.body.find(R"("is_local":true,"drive_label":")" + (dir_ / "drive").string() + "\""),
            std::string::npos)
      << scopes.body;

  EXPECT_EQ(post("/api/search_cache/reset", R"({"scope":"search"})").status, 204);
  EXPECT_EQ(post("/api/search_cache/reset", R"({"scope":"nothing"})").status, 400);
  // After the reset the same page is scanned again.
  post("/api/search", search_body("re", 50, 99));
  const std::string after = read_text(daemon_.output);
  EXPECT_GT(after.rfind(miss), after.rfind(hit));

  EXPECT_EQ(fetch(url("/api/internal/shutdown"), "POST", "", {"Authorization: " + token_}).status, 200);
  EXPECT_EQ(wait_exit(daemon_.pid, std::chrono::seconds(10)), 0);
}

// A pinned file leads a search that asks for pins first, is marked in its row, and the pin is kept
// in the annotations file.
TEST_F(SearchProcessTest, PinnedFileComesFirst) {
  daemon_ = start_daemon(dir_, "pins");
  ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(30))) << read_text(daemon_.output);
  token_ = login_token(http_port_);
  ASSERT_FALSE(token_.empty());
  const std::string pins = R"(,"pin_priority":true)";
  const auto before = post("/api/search", search_body("re", 0, 999, pins));
  ASSERT_EQ(before.status, 200);
  // The last row of the name order is the one to pin.
  const auto last = before.body.rfind("\"full_path\":\"");
  ASSERT_NE(last, std::string::npos);
  const std::string path = before.body.substr(last + 13, before.body.find('"', last + 13) - last - 13);
  const auto pin = post("/api/search_annotations/pin",
                        R"({"server_name":"server","full_path":")" + path + R"(","pinned":true})");
  ASSERT_EQ(pin.status, 200) << pin.body;
  EXPECT_NE(read_text(dir_ / "config" / "search_annotations_local.json").find(path), std::string::npos);

  const auto after = post("/api/search", search_body("re", 0, 0, pins));
  ASSERT_EQ(after.status, 200);
  EXPECT_NE(after.body.find("\"full_path\":\"" + path + "\""), std::string::npos) << after.body;
  EXPECT_NE(after.body.find("\"pinned\":true"), std::string::npos) << after.body;
  // Without pin priority the name order stands.
  const auto plain = post("/api/search", search_body("re", 0, 0));
  EXPECT_EQ(plain.body.find("\"full_path\":\"" + path + "\""), std::string::npos) << plain.body;

  EXPECT_EQ(fetch(url("/api/internal/shutdown"), "POST", "", {"Authorization: " + token_}).status, 200);
  EXPECT_EQ(wait_exit(daemon_.pid, std::chrono::seconds(10)), 0);
}

// Files made, renamed and deleted while the daemon runs show up in searches within moments.
TEST_F(SearchProcessTest, SearchesFollowChangesOnDisk) {
  daemon_ = start_daemon(dir_, "live");
  ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(30))) << read_text(daemon_.output);
  token_ = login_token(http_port_);
  ASSERT_FALSE(token_.empty());
  const auto total_of = [&](const std::string& word) {
    post("/api/search_cache/reset", R"({"scope":"search"})");
    return json_number(post("/api/search", search_body(word, 0, 9)).body, "total");
  };
  // Polls until the word's total is `want` (bounded: the watcher applies changes in milliseconds).
  const auto settles = [&](const std::string& word, long want) {
    for (int i = 0; i < 200; ++i) {
      if (total_of(word) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  EXPECT_EQ(total_of("zebrafile"), 0);
  fs::create_directories(dir_ / "drive" / "fresh" / "deep");
  std::ofstream(dir_ / "drive" / "fresh" / "deep" / "zebrafile.txt") << "new";
  EXPECT_TRUE(settles("zebrafile", 1));
  fs::rename(dir_ / "drive" / "fresh", dir_ / "drive" / "moved");
  fs::rename(dir_ / "drive" / "moved" / "deep" / "zebrafile.txt",
             dir_ / "drive" / "moved" / "deep" / "okapifile.txt");
  EXPECT_TRUE(settles("okapifile", 1));
  EXPECT_TRUE(settles("zebrafile", 0));
  const auto row = post("/api/search", search_body("okapifile", 0, 0));
  EXPECT_NE(row.body.find((dir_ / "drive" / "moved" / "deep" / "okapifile.txt").string()), std::string::npos)
      << row.body;
  fs::remove_all(dir_ / "drive" / "moved");
  EXPECT_TRUE(settles("okapifile", 0));
  EXPECT_TRUE(settles("deep", 0));

  EXPECT_EQ(fetch(url("/api/internal/shutdown"), "POST", "", {"Authorization: " + token_}).status, 200);
  EXPECT_EQ(wait_exit(daemon_.pid, std::chrono::seconds(10)), 0);
}

// The daemon follows changes below more folders than one inotify watch per folder can cover, and
// says on its status route how each drive is followed.
class LiveCoverageTest : public SearchProcessTest {
 protected:
  static constexpr int kFolders = 80;
  void SetUp() override {
    SearchProcessTest::SetUp();
    for (int i = 0; i < kFolders; ++i)
      fs::create_directories(dir_ / "drive" / "many" / ("f" + std::to_string(i)));
  }
  void started(const std::string& tag) {
    ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(60))) << read_text(daemon_.output);
    token_ = login_token(http_port_);
    ASSERT_FALSE(token_.empty());
  }
  long total_of(const std::string& word) {
    post("/api/search_cache/reset", R"({"scope":"search"})");
    return json_number(post("/api/search", search_body(word, 0, 9)).body, "total");
  }
  bool settles(const std::string& word, long want) {
    return eventually([&] { return total_of(word) == want; }, std::chrono::seconds(20));
  }
  // One new file in every folder below "many".
  void touch_every_folder(const std::string& stem) {
    for (int i = 0; i < kFolders; ++i)
      std::ofstream(dir_ / "drive" / "many" / ("f" + std::to_string(i)) / (stem + std::to_string(i) + ".txt"))
          << "x";
  }
  std::string live_status() {
    return fetch(url("/api/search_live_status"), "GET", "", {"Authorization: " + token_}).body;
  }
  void shut_down() {
    EXPECT_EQ(fetch(url("/api/internal/shutdown"), "POST", "", {"Authorization: " + token_}).status, 200);
    EXPECT_EQ(wait_exit(daemon_.pid, std::chrono::seconds(10)), 0);
  }
};

// Where the whole file system may not be marked (a user namespace of its own), the per-folder
// watches meet a limit of 40 and the daemon raises it rather than leave folders unwatched.
TEST_F(LiveCoverageTest, ChangesInFoldersPastTheInotifyLimitAppear) {
  daemon_ = start_daemon_in_user_namespace(dir_, "userns", 40);
  ASSERT_NO_FATAL_FAILURE(started("userns"));
  touch_every_folder("pastlimit");
  EXPECT_TRUE(settles("pastlimit", kFolders)) << total_of("pastlimit") << "\n" << read_text(daemon_.output);
  const std::string status = live_status();
  EXPECT_NE(status.find(R"("mode":"per_folder")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("partial":false)"), std::string::npos) << status;
  shut_down();
}

// Marked whole, no folder needs a watch: a cap of 10 watches changes nothing. Watched folder by
// folder under the same cap, the status route and its reason say that live updates are partial.
TEST_F(LiveCoverageTest, StatusSaysHowEachDriveIsFollowed) {
  const std::string cap = "10";
  daemon_ = start_daemon(dir_, "whole", 0, {{"VANDRELLE_INOTIFY_WATCH_CAP", cap}});
  ASSERT_NO_FATAL_FAILURE(started("whole"));
  std::string status = live_status();
  if (status.find(R"("mode":"whole_file_system")") == std::string::npos) {
    shut_down();
    GTEST_SKIP() << "this process may not mark a whole file system: " << status;
  }
  EXPECT_NE(status.find(R"({"partial":false)"), std::string::npos) << status;
  touch_every_folder("wholefs");
  EXPECT_TRUE(settles("wholefs", kFolders)) << total_of("wholefs");
  shut_down();

  daemon_ = start_daemon(dir_, "capped", 0,
                         {{"VANDRELLE_INOTIFY_WATCH_CAP", cap}, {"VANDRELLE_WATCHER", "inotify"}});
  ASSERT_NO_FATAL_FAILURE(started("capped"));
  EXPECT_TRUE(eventually([&] { return live_status().find(R"({"partial":true)") != std::string::npos; },
                         std::chrono::seconds(20)))
      << live_status();
  status = live_status();
  EXPECT_NE(status.find(R"("mode":"per_folder")"), std::string::npos) << status;
  EXPECT_NE(status.find("watch limit"), std::string::npos) << status;
  shut_down();
}

// Changes made after the start walk has passed their folders, before the index follows the disk,
// are applied all the same: the watchers were there first.
TEST_F(SearchProcessTest, ChangesMadeDuringTheStartWalkAppear) {
  const fs::path hold = dir_ / "hold";
  const fs::path drive = dir_ / "drive";
  std::ofstream(drive / "dir1" / "misc" / "walkdoomed.txt") << "x";
  std::ofstream(drive / "dir2" / "misc" / "walkbefore.txt") << "x";
  daemon_ = start_daemon(dir_, "walk", 0, {{"VANDRELLE_TEST_HOLD_AFTER_WALK", hold.string()}});
  ASSERT_TRUE(eventually([&] { return fs::exists(hold.string() + ".held"); }, std::chrono::seconds(60)))
      << read_text(daemon_.output);
  std::ofstream(drive / "dir0" / "Reports" / "walkborn.txt") << "x";
  fs::remove(drive / "dir1" / "misc" / "walkdoomed.txt");
  fs::rename(drive / "dir2" / "misc" / "walkbefore.txt", drive / "dir5" / "misc" / "walkafter.txt");
  fs::rename(drive / "dir4", drive / "walkmoved");
  std::ofstream(hold) << "go";
  ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(60))) << read_text(daemon_.output);
  token_ = login_token(http_port_);
  ASSERT_FALSE(token_.empty());
  const auto total_of = [&](const std::string& word) {
    post("/api/search_cache/reset", R"({"scope":"search"})");
    return json_number(post("/api/search", search_body(word, 0, 9)).body, "total");
  };
  const struct {
    const char* word;
    long want;
  } cases[] = {{"walkborn", 1}, {"walkdoomed", 0}, {"walkbefore", 0}, {"walkafter", 1}, {"walkmoved", 1}};
  for (const auto& c : cases) {
    EXPECT_TRUE(eventually([&] { return total_of(c.word) == c.want; }, std::chrono::seconds(20)))
        << c.word << ": " << total_of(c.word);
  }
  const auto row = post("/api/search", search_body("walkmoved", 0, 0));
  EXPECT_NE(row.body.find((drive / "walkmoved").string()), std::string::npos) << row.body;
  EXPECT_EQ(fetch(url("/api/internal/shutdown"), "POST", "", {"Authorization: " + token_}).status, 200);
  EXPECT_EQ(wait_exit(daemon_.pid, std::chrono::seconds(10)), 0);
}

}  // namespace
