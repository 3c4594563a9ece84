// Folder sync between two real daemons on loopback: A's folder is linked to B's; creations, edits
// and deletions on either side reach the other through A's runs, two different edits of one file
// keep both versions, and neither a link planted in B's folder nor an unmounted folder on A lets
// anything outside the folders change or the peer's files go.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "app/tests/daemon_harness.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using std::chrono::seconds;

template <class F>
bool wait_for(F&& done, seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Relative path -> content ("/" for a folder), without the work directory.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel.starts_with(".vandrelle-sync")) {
      it.disable_recursion_pending();
      continue;
    }
    // Length and a hash of the content: a failing comparison prints no megabytes.
    const std::string content = it->is_directory() ? "/" : read_file(it->path());
    out[rel] = std::to_string(content.size()) + ":" + std::to_string(std::hash<std::string>{}(content));
  }
  return out;
}

struct Instance {
  std::unique_ptr<vandrelle::base::testing::TempDir> tmp;
  fs::path dir;
  std::uint16_t port = 0, tls_port = 0;
  Daemon daemon;
  std::string token;

  fs::path root() const { return dir / "sync"; }
  void create(const std::string& name) {
    tmp = std::make_unique<vandrelle::base::testing::TempDir>("vandrelle-sync-" + name + "-");
    dir = tmp->path();
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "drive");
    fs::create_directories(root());
    vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
    port = free_port();
    tls_port = free_port();
    config.port_http = port;
    config.port_https = tls_port;
    config.server_name = name;
    config.open_link_after_boot = false;
    config.drive_list = std::vector<std::string>{(dir / "drive").string()};
    config.instance_policy.allow_multi_vandrelle = true;
    ASSERT_TRUE(vandrelle::settings::save_config_file(dir / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
  }
  void start(const std::string& tag) {
    daemon = start_daemon(dir, tag);
    ASSERT_TRUE(wait_answer(base() + "/api/ver", seconds(60))) << read_text(daemon.output);
    ASSERT_TRUE(wait_answer(tls_base() + "/api/ver", seconds(60))) << read_text(daemon.output);
    token = login_token(port);
    ASSERT_FALSE(token.empty());
  }
  void stop() {
    if (daemon.pid > 0 && wait_exit(daemon.pid, seconds(0)) == -1) {
      ::kill(daemon.pid, SIGKILL);
      ::waitpid(daemon.pid, nullptr, 0);
    }
    daemon.pid = -1;
  }
  HttpResponse call(const std::string& method, const std::string& route, const std::string& body = "") {
    return fetch(base() + route, method, body, {"Authorization: " + token, "Content-Type: application/json"},
                 60);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string tls_base() const { return "https://127.0.0.1:" + std::to_string(tls_port); }
  void configure(const std::string& root_id, const std::string& links) {
    const HttpResponse saved =
        call("POST", "/api/sync/config",
             R"({"current_password":"test-pass","chunk_size_mb":1,"roots":[{"root_id":")" + root_id +
                 R"(","name":"","path":")" + root().string() + R"("}],"links":)" + links + "}");
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  nlohmann::json status(const std::string& link) {
    return nlohmann::json::parse(call("GET", "/api/sync/status?link_id=" + link).body)["statuses"];
  }
};

class SyncProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.create("alpha");
    b_.create("beta");
    a_.start("a");
    b_.start("b");
    // Each side runs a link to the other: a run scans only its own folder.
    log_in(a_, b_, "beta");
    log_in(b_, a_, "alpha");
    a_.configure("ra",
                 R"([{"link_id":"ab","local_root_id":"ra","remote_device":"beta","remote_root_id":"rb"}])");
    b_.configure("rb",
                 R"([{"link_id":"ba","local_root_id":"rb","remote_device":"alpha","remote_root_id":"ra"}])");
  }
  static void log_in(Instance& from, Instance& to, const std::string& name) {
    const HttpResponse login =
        from.call("POST", "/api/login_remote",
                  R"({"remote_servers":[{"name":")" + name + R"(","base_url":")" + to.tls_base() +
                      R"(","protocol":2,"username":"root","password":"test-pass"}]})");
    ASSERT_NE(login.body.find("\"" + name + "\":{"), std::string::npos) << login.body;
  }
  void TearDown() override {
    a_.stop();
    b_.stop();
  }
  // One finished run of the link (a scheduled one may be going: it is waited for first).
  static nlohmann::json run_once(Instance& side, const std::string& link) {
    nlohmann::json row;
    EXPECT_TRUE(wait_for(
        [&] {
          const auto started = nlohmann::json::parse(
              side.call("POST", "/api/sync/run", R"({"link_ids":[")" + link + R"("]})").body);
          if (started["started"].empty()) return false;
          return wait_for(
              [&] {
                const auto rows = side.status(link);
                if (rows.empty() || rows[0]["running"].get<bool>()) return false;
                row = rows[0];
                return true;
              },
              seconds(60));
        },
        seconds(60)));
    return row;
  }
  // Runs until a run neither pulls nor pushes anything (bounded).
  void converge() {
    const auto quiet = [](const nlohmann::json& row) {
      return row["pulled"] == 0 && row["pushed"] == 0 && row["scanned"] == 0;
    };
    std::string last;
    for (int i = 0; i < 12; ++i) {
      const nlohmann::json a = run_once(a_, "ab");
      ASSERT_TRUE(a["last_error"].is_null()) << a.dump();
      const nlohmann::json b = run_once(b_, "ba");
      ASSERT_TRUE(b["last_error"].is_null()) << b.dump();
      if (quiet(a) && quiet(b)) return;
      last = a.dump() + " " + b.dump();
    }
    FAIL() << "no quiet run after 12 runs: " << last;
  }

  Instance a_, b_;
};

TEST_F(SyncProcessTest, ChangesOnBothSidesMeetAndConcurrentEditsKeepBoth) {
  const std::string big(1024 * 1024 + 1, 'x');
  write_file(a_.root() / "docs/a.txt", "from alpha");
  write_file(a_.root() / "empty", "");
  write_file(a_.root() / "big.bin", big);
  converge();
  EXPECT_EQ(tree(a_.root()), tree(b_.root()));
  EXPECT_TRUE(read_file(b_.root() / "big.bin") == big);

  // Edits, a deletion and a new file on B come back to A; the deleted file is in A's trash.
  write_file(b_.root() / "docs/a.txt", "edited on beta");
  write_file(b_.root() / "b.txt", "new on beta");
  fs::remove(b_.root() / "empty");
  converge();
  EXPECT_EQ(tree(a_.root()), tree(b_.root()));
  EXPECT_EQ(read_file(a_.root() / "docs/a.txt"), "edited on beta");
  EXPECT_FALSE(fs::exists(a_.root() / "empty"));
  EXPECT_FALSE(fs::is_empty(a_.root() / ".vandrelle-sync/trash"));

  // Both edit one file: one version stays at the path, the other beside it, on both sides.
  write_file(a_.root() / "docs/a.txt", "alpha's edit");
  write_file(b_.root() / "docs/a.txt", "beta's edit, longer");
  converge();
  const auto a_tree = tree(a_.root());
  EXPECT_EQ(a_tree, tree(b_.root()));
  int copies = 0;
  std::set<std::string> contents;
  for (const auto& [rel, content] : a_tree)
    if (rel.starts_with("docs/a")) {
      contents.insert(content);
      copies += rel.find(".sync-conflict-") != std::string::npos;
    }
  EXPECT_EQ(copies, 1);
  const auto digest = [](const std::string& text) {
    return std::to_string(text.size()) + ":" + std::to_string(std::hash<std::string>{}(text));
  };
  EXPECT_EQ(contents, (std::set<std::string>{digest("alpha's edit"), digest("beta's edit, longer")}));
  const std::string conflicts =
      a_.call("GET", "/api/sync/conflicts").body + b_.call("GET", "/api/sync/conflicts").body;
  EXPECT_NE(conflicts.find(R"("reason":"concurrent_update")"), std::string::npos) << conflicts;
}

// A peer cannot reach outside B's folder through a link in it, and a folder on A that looks empty
// (its drive not mounted) deletes nothing on B.
TEST_F(SyncProcessTest, LinksAndUnmountedFoldersChangeNothingOutside) {
  vandrelle::base::testing::TempDir outside("vandrelle-sync-outside-");
  write_file(outside / "secret", "secret");
  fs::create_directory_symlink(outside.path(), b_.root() / "link");
  const HttpResponse manifest = b_.call("GET", "/api/sync/chunks/manifest?root_id=rb&rel_path=link/secret");
  EXPECT_NE(manifest.status, 200) << manifest.body;
  EXPECT_EQ(manifest.body.find("content_hash"), std::string::npos);
  const HttpResponse pull =
      b_.call("POST", "/api/sync/chunks/pull", R"({"root_id":"rb","rel_path":"link/secret","offsets":[0]})");
  EXPECT_EQ(pull.body.find("c2VjcmV0"), std::string::npos) << pull.body;  // "secret" in Base64
  const std::string record =
      R"({"root_id":"x","rel_path":"link/x","kind":"dir","deleted":false,"size":0,"mtime_ns":0,"content_hash":"",)"
      R"("manifest_hash":"","version":{"dev-evil":1},"origin_device":"dev-evil","origin_counter":1,"updated_at":0,"generation":1})";
  const HttpResponse push =
      b_.call("POST", "/api/sync/records/push",
              R"({"root_id":"rb","records":[)" + record + R"(],"source_device":"dev-evil"})");
  EXPECT_EQ(push.status, 400) << push.body;
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  fs::remove(b_.root() / "link");

  write_file(a_.root() / "keep/me.txt", "precious");
  converge();
  ASSERT_EQ(read_file(b_.root() / "keep/me.txt"), "precious");
  for (const auto& entry : fs::directory_iterator(a_.root())) fs::remove_all(entry.path());
  const nlohmann::json row = run_once(a_, "ab");
  EXPECT_EQ(row["last_error"], "Sync root is empty or not mounted: " + a_.root().string()) << row.dump();
  EXPECT_EQ(read_file(b_.root() / "keep/me.txt"), "precious");
}

}  // namespace
