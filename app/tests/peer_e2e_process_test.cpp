// Features that reach across instances, end to end with two real daemons on loopback: A logs in
// to B and mounts B's drives, then uses them from its duplicate finder, its bookmark search and
// its content space map. Each daemon has its own work folder and its own home.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "app/tests/daemon_fixture.hpp"
#include "core/server/testing/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using std::chrono::seconds;

template <class F>
bool wait_for(F&& done, seconds limit) {
  return eventually(std::forward<F>(done), limit, std::chrono::milliseconds(200));
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A daemon with content rules and one text document, docs/<name>.txt, on its drive.
void create(PeerDaemon& peer, const std::string& name) {
  peer.create("peere2e", name);
  write_file(peer.work / "config" / "rules.json", kTextContentRules);
  write_file(peer.dir / "drive" / "docs" / (name + ".txt"), "sharedword kept by " + name + "\n");
}

// Waits until the content index has finished with the daemon's one text document.
bool wait_indexed(const PeerDaemon& peer) {
  return wait_content_indexed(peer, 1, std::chrono::milliseconds(200));
}

class PeerEndToEndProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bookmark discovery must not be pointed at another user's home by the test runner's session.
    for (const char* v : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "PKEXEC_UID", "XDG_RUNTIME_DIR"}) {
      if (const char* value = std::getenv(v)) saved_.emplace_back(v, value);
      ::unsetenv(v);
    }
    create(a_, "alpha");
    create(b_, "beta");
  }
  void TearDown() override {
    a_.stop();
    b_.stop();
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void start_both() {
    a_.start("a");
    b_.start("b");
  }
  // A logs in to B and mounts B's drives (no monitor: a stopped B stays mounted for the test).
  void mount_b() {
    const HttpResponse login = a_.log_in_to(b_, 2);
    ASSERT_NE(login.body.find("\"beta\":{"), std::string::npos) << login.body;
    const HttpResponse mounted = a_.mount_from(b_, /*monitor=*/false, /*auto_mount=*/false);
    ASSERT_NE(mounted.body.find(R"("name":"beta","status":"mounted","success":true)"), std::string::npos)
        << mounted.body;
  }
  void kill_b() {
    ::kill(b_.daemon.pid, SIGKILL);
    ::waitpid(b_.daemon.pid, nullptr, 0);
    b_.daemon.pid = -1;
  }

  PeerDaemon a_, b_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Runs a duplicate search for "*.bin" on A to its end and returns the first page of groups.
nlohmann::json duplicate_groups(PeerDaemon& a) {
  a.call("POST", "/api/duplicate_clear", "{}");
  const HttpResponse started = a.call(
      "POST", "/api/duplicate_search",
      R"({"filter":{"mode":"wildcard","search_content":"*.bin","case_sensitive":false,"search_by":"name",)"
      R"("sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0},"fast_mode":false,"start":0,"end":49})");
  EXPECT_EQ(started.status, 202) << started.body;
  EXPECT_TRUE(wait_for(
      [&] {
        return a.call("GET", "/api/duplicate_progress").body.find(R"("is_running":true)") ==
               std::string::npos;
      },
      seconds(60)));
  const std::string page = a.call("POST", "/api/duplicate_page", R"({"start":0,"end":9})").body;
  const auto json = nlohmann::json::parse(page, nullptr, false);
  EXPECT_TRUE(json.is_object()) << page;
  return json.is_object() && json.contains("data") ? json["data"] : nlohmann::json::array();
}

// A duplicate group spans A's own drive and B's mounted drive; the near twin on B (equal size,
// last byte differs) stays out. B's side is hashed by B: with B gone the file on B's drive is
// still on this machine's disk, yet the group is no longer found.
TEST_F(PeerEndToEndProcessTest, DuplicateGroupAcrossLocalAndMountedDriveIsHashedByThePeer) {
  const std::string content(300000, 'q');
  std::string near = content;
  near.back() = 'r';
  write_file(a_.dir / "drive" / "twin_a.bin", content);
  write_file(b_.dir / "drive" / "twin_b.bin", content);
  write_file(b_.dir / "drive" / "near_b.bin", near);
  start_both();
  mount_b();

  const nlohmann::json groups = duplicate_groups(a_);
  ASSERT_EQ(groups.size(), 1u) << groups.dump();
  const auto& files = groups[0]["files"];
  ASSERT_EQ(files.size(), 2u) << groups.dump();
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& f : files) seen.emplace(f.value("server_name", ""), f.value("full_path", ""));
  const std::set<std::pair<std::string, std::string>> want{
      {"alpha", (a_.dir / "drive" / "twin_a.bin").string()},
      {"beta", (b_.dir / "drive" / "twin_b.bin").string()}};
  EXPECT_EQ(seen, want) << groups.dump();
  EXPECT_EQ(groups[0].value("size", 0ull), content.size());
  EXPECT_EQ(groups[0].value("probable", true), false);

  kill_b();
  EXPECT_EQ(duplicate_groups(a_).size(), 0u);
}

// A bookmark search on A brings B's bookmarks under B's name; with B stopped, B is named in the
// failed servers and A's reply still arrives.
TEST_F(PeerEndToEndProcessTest, BookmarkSearchAsksTheMountedPeer) {
  write_file(b_.dir / "home" / ".config" / "google-chrome" / "Local State",
             R"({"profile":{"info_cache":{"Default":{"name":"Peer"}}}})");
  write_file(
      b_.dir / "home" / ".config" / "google-chrome" / "Default" / "Bookmarks",
      R"({"roots":{"bookmark_bar":{"type":"folder","name":"Bookmarks bar","children":[)"
      R"({"type":"url","name":"Peer Harbour","url":"https://harbour.example/","date_added":"13300000000000000"}]},)"
      R"("other":{"type":"folder","name":"Other","children":[]}}})");
  start_both();
  const std::string query = R"({"query":"harbour","start":0,"end":9})";
  // Before the mount A knows nothing of B's bookmarks.
  EXPECT_EQ(a_.call("POST", "/api/bookmarks/search", query).body.find("harbour.example"), std::string::npos);
  mount_b();

  const HttpResponse found = a_.call("POST", "/api/bookmarks/search", query);
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find(R"("total":1,"start":0,"end":0,"data":[{"server_name":"beta")"),
            std::string::npos)
      << found.body;
  EXPECT_NE(found.body.find(R"("url":"https://harbour.example/")"), std::string::npos) << found.body;
  EXPECT_EQ(found.body.find("server_errors"), std::string::npos) << found.body;

  kill_b();
  const HttpResponse failed = a_.call("POST", "/api/bookmarks/search", query);
  ASSERT_EQ(failed.status, 200) << failed.body;
  // Refused at once, or (a machine under load) not answered in time: either way B's row says so.
  // Only when the login keeper has meanwhile found B gone and dropped its login is B no longer
  // asked (the targets are the mounted peers with a login).
  const bool reported =
      failed.body.find(R"("server_errors":[{"server_name":"beta","code":"unreachable",)") !=
          std::string::npos ||
      failed.body.find(R"("server_errors":[{"server_name":"beta","code":"timeout",)") != std::string::npos;
  if (!reported) {
    const std::string logins = a_.call("GET", "/api/login_remote").body;
    EXPECT_EQ(logins.find(R"("beta":{)"), std::string::npos) << failed.body << "\n" << logins;
  }
  EXPECT_EQ(failed.body.find("harbour.example"), std::string::npos) << failed.body;
}

// The (server, path) of every row below a space-map node, the node's own row included.
void collect_rows(const nlohmann::json& node, std::set<std::pair<std::string, std::string>>& out) {
  if (node.contains("row") && node["row"].is_object())
    out.emplace(node["row"].value("server_name", ""), node["row"].value("full_path", ""));
  if (node.contains("children") && node["children"].is_array())
    for (const auto& child : node["children"]) collect_rows(child, out);
}

// The content space map on A has one top-level node per drive with matches: B's hit sits under
// B's mounted drive with B's name, A's under A's own drive, and each drive weighs its hit.
TEST_F(PeerEndToEndProcessTest, ContentSpaceMapPlacesPeerRowsOnThePeersMountedDrive) {
  write_file(b_.dir / "drive" / "docs" / "beta.txt", "sharedword kept by beta, with a longer tail\n");
  start_both();
  ASSERT_TRUE(wait_indexed(a_)) << read_text(a_.daemon.output);
  ASSERT_TRUE(wait_indexed(b_)) << read_text(b_.daemon.output);
  mount_b();

  const HttpResponse reply = a_.call(
      "POST", "/api/search_space_map",
      R"({"source":"content_search","query":{"mode":"regular","search_content":"sharedword",)"
      R"("sort_by":"score","sort_asc":false,"snippet":false,"start":0,"end":99},"parent":null,"offset":0,"depth":4})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto map = nlohmann::json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(map.is_object()) << reply.body;
  EXPECT_EQ(map.value("total", 0), 2) << reply.body;

  struct Drive {
    std::string server;
    fs::path root, hit;
  };
  const Drive drives[] = {{"alpha", a_.dir / "drive", a_.dir / "drive" / "docs" / "alpha.txt"},
                          {"beta", b_.dir / "drive", b_.dir / "drive" / "docs" / "beta.txt"}};
  ASSERT_EQ(map["children"].size(), 2u) << reply.body;
  for (const Drive& d : drives) {
    SCOPED_TRACE(d.server);
    const nlohmann::json* node = nullptr;
    for (const auto& child : map["children"])
      if (child["parent"].is_object() && child["parent"].value("server_name", "") == d.server) node = &child;
    ASSERT_NE(node, nullptr) << reply.body;
    // A's drive is its own; B's is the mounted one (the index knows no root path for it).
    EXPECT_EQ((*node)["row"].value("is_local", false), d.server == "alpha") << node->dump();
    if (d.server == "alpha") {
      EXPECT_EQ((*node)["parent"].value("full_path", ""), d.root.string());
    }
    EXPECT_EQ(node->value("bytes", 0ull), fs::file_size(d.hit));
    std::set<std::pair<std::string, std::string>> rows;
    collect_rows(*node, rows);
    EXPECT_TRUE(rows.contains({d.server, d.hit.string()})) << node->dump();
    for (const auto& [server, path] : rows) EXPECT_EQ(server, d.server) << path;
  }
}

}  // namespace
