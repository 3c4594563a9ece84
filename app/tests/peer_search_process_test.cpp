// Content search across two real daemons on loopback: A logs in to B, and a search through A also
// asks B and merges B's rows (named as A knows B) with A's own. B's text is hostile HTML; it must
// reach A's page as text.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/tests/daemon_harness.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using std::chrono::seconds;

const char* const kRules =
    R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name",)"
    R"("sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0}],)"
    R"("ext_handler_map":[{"ext":"txt","handler":"text_handler"}]})";

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct Instance {
  std::unique_ptr<vandrelle::base::testing::TempDir> tmp;
  fs::path dir;
  std::uint16_t port = 0, tls_port = 0;
  Daemon daemon;
  std::string token;

  void create(const std::string& name, const std::string& text) {
    tmp = std::make_unique<vandrelle::base::testing::TempDir>("vandrelle-peersearch-" + name + "-");
    dir = tmp->path();
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "drive" / "docs");
    std::ofstream(dir / "drive" / "docs" / (name + ".txt")) << text;
    std::ofstream(dir / "drive" / "docs" / "other.txt") << "nothing to see here\n";
    std::ofstream(dir / "config" / "rules.json") << kRules;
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
  HttpResponse post(const std::string& route, const std::string& body, const std::string& method = "POST") {
    return fetch(base() + route, method, body, {"Authorization: " + token, "Content-Type: application/json"},
                 60);
  }
  // Waits (bounded) until the indexing run is over with both documents searchable.
  bool wait_indexed() {
    const auto until = std::chrono::steady_clock::now() + seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      const std::string body = post("/api/content_status", "").body;
      if (body.find(R"("indexing":false)") != std::string::npos &&
          body.find(R"("searchable_files":2)") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string tls_base() const { return "https://127.0.0.1:" + std::to_string(tls_port); }
};

class PeerSearchProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.create("alpha", "sharedword on the local machine\n");
    b_.create("beta", "<script>alert(1)</script> sharedword & more on the peer\n");
    a_.start("a");
    b_.start("b");
    ASSERT_TRUE(a_.wait_indexed()) << read_text(a_.daemon.output);
    ASSERT_TRUE(b_.wait_indexed()) << read_text(b_.daemon.output);
  }
  void TearDown() override {
    a_.stop();
    b_.stop();
  }
  std::string search(const std::string& extra = "", int end = 9) {
    const HttpResponse reply = a_.post(
        "/api/content_search",
        R"({"mode":"regular","search_content":"sharedword","sort_by":"score","sort_asc":false,"snippet":true,)"
        R"("start":0,"end":)" +
            std::to_string(end) + extra + "}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  }

  Instance a_, b_;
};

TEST_F(PeerSearchProcessTest, SearchThroughOneDaemonMergesTheLoggedInPeersRows) {
  // Before any login only A's own row comes back.
  std::string page = search();
  EXPECT_EQ(count_of(page, "\"name\":\""), 1u) << page;
  EXPECT_EQ(page.find("beta.txt"), std::string::npos) << page;

  // A logs in to B (over TLS with B's certificate pinned; HTTP/3 falls back to HTTP/2).
  const HttpResponse login =
      a_.post("/api/login_remote", R"({"remote_servers":[{"name":"beta","base_url":")" + b_.tls_base() +
                                       R"(","protocol":3,"username":"root","password":"test-pass"}]})");
  ASSERT_NE(login.body.find("\"remote_server_tokens\":{\"beta\":{"), std::string::npos) << login.body;

  page = search();
  EXPECT_NE(page.find("\"total\":2"), std::string::npos) << page;
  EXPECT_NE(page.find("\"full_path\":\"" + (a_.dir / "drive" / "docs" / "alpha.txt").string() + "\""),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("\"full_path\":\"" + (b_.dir / "drive" / "docs" / "beta.txt").string() + "\""),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("\"server_name\":\"beta\""), std::string::npos) << page;
  // The peer's text arrives as text: its markup escaped once, only the hit tags left as tags.
  EXPECT_EQ(page.find("<script"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos) << page;
  EXPECT_EQ(page.find("&amp;lt;"), std::string::npos) << page;

  // A page of one row still reports both; the second page holds the other row.
  const std::string first = search("", 0);
  EXPECT_NE(first.find("\"total\":2"), std::string::npos) << first;
  EXPECT_EQ(count_of(first, "\"name\":\""), 1u) << first;

  // A search scoped to this instance's drives does not ask the peer.
  const std::string scoped = search(R"(,"drive_scope":{"drive_indices":[],"local_only":true})");
  EXPECT_EQ(scoped.find("beta.txt"), std::string::npos) << scoped;
  EXPECT_NE(scoped.find("alpha.txt"), std::string::npos) << scoped;

  // After the logout the peer is not asked any more.
  const HttpResponse logout = a_.post(
      "/api/login_remote",
      R"({"remote_servers":[{"name":"beta","base_url":"","protocol":0,"username":"","password":""}]})",
      "DELETE");
  EXPECT_EQ(logout.status, 200) << logout.body;
  page = search();
  EXPECT_EQ(page.find("beta.txt"), std::string::npos) << page;
}

// A peer that stops answering costs its rows only: the search still answers with the local ones.
TEST_F(PeerSearchProcessTest, AStoppedPeerLeavesTheLocalRows) {
  const HttpResponse login =
      a_.post("/api/login_remote", R"({"remote_servers":[{"name":"beta","base_url":")" + b_.tls_base() +
                                       R"(","protocol":2,"username":"root","password":"test-pass"}]})");
  ASSERT_NE(login.body.find("\"beta\":{"), std::string::npos) << login.body;
  b_.stop();
  const std::string page = search();
  EXPECT_NE(page.find("alpha.txt"), std::string::npos) << page;
  EXPECT_EQ(page.find("beta.txt"), std::string::npos) << page;
}

}  // namespace
