// Peer searches against real daemons on loopback. Content search: A logs in to B, and a search
// through A also asks B and merges B's rows (named as A knows B) with A's own; B's text is hostile
// HTML and must reach A's page as text. Duplicate hashing: B's peer route hashes the files its own
// index holds, named by drive and slot, and refuses stale entries and bad bodies.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <xxhash.h>

#include "app/tests/daemon_fixture.hpp"
#include "core/com/duplicate/peer_hash.hpp"
#include "core/server/testing/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using std::chrono::seconds;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A daemon whose drive holds docs/<name>.txt with `text` and docs/other.txt, both indexed for
// content.
void create(PeerDaemon& peer, const std::string& name, const std::string& text) {
  peer.create("peersearch", name);
  fs::create_directories(peer.dir / "drive" / "docs");
  std::ofstream(peer.dir / "drive" / "docs" / (name + ".txt")) << text;
  std::ofstream(peer.dir / "drive" / "docs" / "other.txt") << "nothing to see here\n";
  std::ofstream(peer.work / "config" / "rules.json") << kTextContentRules;
}

// Waits (bounded) until the indexing run is over with both documents searchable.
bool wait_indexed(const PeerDaemon& peer) { return wait_content_indexed(peer, 2); }

class PeerSearchProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    create(a_, "alpha", "sharedword on the local machine\n");
    create(b_, "beta", "<script>alert(1)</script> sharedword & more on the peer\n");
    a_.start("a");
    b_.start("b");
    ASSERT_TRUE(wait_indexed(a_)) << read_text(a_.daemon.output);
    ASSERT_TRUE(wait_indexed(b_)) << read_text(b_.daemon.output);
  }
  void TearDown() override {
    a_.stop();
    b_.stop();
  }
  std::string search(const std::string& extra = "", int end = 9) {
    const HttpResponse reply = a_.call(
        "POST", "/api/content_search",
        R"({"mode":"regular","search_content":"sharedword","sort_by":"score","sort_asc":false,"snippet":true,)"
        R"("start":0,"end":)" +
            std::to_string(end) + extra + "}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  }

  PeerDaemon a_, b_;
};

TEST_F(PeerSearchProcessTest, SearchThroughOneDaemonMergesTheLoggedInPeersRows) {
  // Before any login only A's own row comes back.
  std::string page = search();
  EXPECT_EQ(count_of(page, "\"name\":\""), 1u) << page;
  EXPECT_EQ(page.find("beta.txt"), std::string::npos) << page;

  // A logs in to B (over TLS with B's certificate pinned; HTTP/3 falls back to HTTP/2).
  const HttpResponse login = a_.log_in_to(b_, 3);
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

  // The peer's row is marked remote, and its preview goes to the peer by "x-proxy".
  const std::string beta_path = (b_.dir / "drive" / "docs" / "beta.txt").string();
  const std::smatch modified = [&] {
    std::smatch m;
    std::regex_search(page.cbegin() + static_cast<std::ptrdiff_t>(page.find(beta_path)), page.cend(), m,
                      std::regex(R"re("modified_raw":"(\d+)")re"));
    return m;
  }();
  ASSERT_FALSE(modified.empty()) << page;
  EXPECT_NE(page.find(R"("is_local":false)"), std::string::npos) << page;
  const std::string preview_body = R"({"path":")" + beta_path + R"(","modified":")" + modified[1].str() +
                                   R"(","search_content":"sharedword","mode":"regular"})";
  const HttpResponse preview =
      fetch(a_.base() + "/api/content_match_preview", "POST", preview_body,
            {"Authorization: " + a_.token, "Content-Type: application/json", "x-proxy: beta"}, 60);
  EXPECT_EQ(preview.status, 200) << preview.body;
  EXPECT_NE(preview.body.find("on the peer"), std::string::npos) << preview.body;

  // A page of one row still reports both; the second page holds the other row.
  const std::string first = search("", 0);
  EXPECT_NE(first.find("\"total\":2"), std::string::npos) << first;
  EXPECT_EQ(count_of(first, "\"name\":\""), 1u) << first;

  // A search scoped to this instance's drives does not ask the peer.
  const std::string scoped = search(R"(,"drive_scope":{"drive_indices":[],"local_only":true})");
  EXPECT_EQ(scoped.find("beta.txt"), std::string::npos) << scoped;
  EXPECT_NE(scoped.find("alpha.txt"), std::string::npos) << scoped;

  // After the logout the peer is not asked any more.
  const HttpResponse logout = a_.call(
      "DELETE", "/api/login_remote",
      R"({"remote_servers":[{"name":"beta","base_url":"","protocol":0,"username":"","password":""}]})");
  EXPECT_EQ(logout.status, 200) << logout.body;
  page = search();
  EXPECT_EQ(page.find("beta.txt"), std::string::npos) << page;
}

// A peer that stops answering costs its rows only: the search still answers with the local ones.
TEST_F(PeerSearchProcessTest, AStoppedPeerLeavesTheLocalRows) {
  const HttpResponse login = a_.log_in_to(b_, 2);
  ASSERT_NE(login.body.find("\"beta\":{"), std::string::npos) << login.body;
  b_.stop();
  const std::string page = search();
  EXPECT_NE(page.find("alpha.txt"), std::string::npos) << page;
  EXPECT_EQ(page.find("beta.txt"), std::string::npos) << page;
}

// B's hash route, as A's duplicate job calls it for files on drives mounted from B: the slots come
// from B's own duplicate page, the request and reply are the binary messages of the exchange.
TEST_F(PeerSearchProcessTest, PeerHashRouteHashesItsOwnIndexEntries) {
  const std::string content(20000, 'q');
  std::ofstream(b_.dir / "drive" / "docs" / "twin1.bin") << content;
  std::ofstream(b_.dir / "drive" / "docs" / "twin2.bin") << content;
  // The index picks up the new files; a duplicate search lists them with their slots.
  // A search run before the index holds both files finds only one: search again until it holds them.
  std::string page;
  const auto search_finds_both = [&] {
    b_.call("POST", "/api/duplicate_clear", "{}");
    const HttpResponse started = b_.call(
        "POST", "/api/duplicate_search",
        R"({"filter":{"mode":"wildcard","search_content":"twin*","case_sensitive":false,"search_by":"name",)"
        R"("sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0},"fast_mode":false,)"
        R"("start":0,"end":49})");
    EXPECT_EQ(started.status, 202) << started.body;
    eventually(
        [&] {
          return b_.call("GET", "/api/duplicate_progress").body.find(R"("is_running":true)") ==
                 std::string::npos;
        },
        seconds(30), std::chrono::milliseconds(50));
    page = b_.call("POST", "/api/duplicate_page", R"({"start":0,"end":9})").body;
    return page.find("twin2.bin") != std::string::npos;
  };
  eventually(search_finds_both, seconds(30), std::chrono::milliseconds(200));
  const std::regex file_re(R"re("drive_index":(\d+),"file_id":(\d+)[^}]*"size":(\d+),"modified":(\d+))re");
  std::vector<vandrelle::com::duplicate::RemoteFile> files;
  std::uint8_t drive = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), file_re); it != std::sregex_iterator();
       ++it) {
    drive = static_cast<std::uint8_t>(std::stoul((*it)[1]));
    files.push_back(
        {static_cast<std::uint32_t>(std::stoul((*it)[2])), std::stoull((*it)[3]), std::stoull((*it)[4])});
  }
  ASSERT_EQ(files.size(), 2u) << page;
  files.push_back({files[0].slot, files[0].size + 1, files[0].modified});  // the index says otherwise
  files.push_back({1u << 30, 1, 1});                                       // no such entry

  using vandrelle::com::duplicate::RemoteBatch;
  const auto request = vandrelle::com::duplicate::encode_hash_request(
      true, vandrelle::com::duplicate::DuplicateJobParams{4096, 9, 1 << 20, false},
      RemoteBatch{{drive, files}});
  ASSERT_TRUE(request);
  const auto hash = [&](const std::string& body) {
    return fetch(b_.base() + "/api/duplicate_hash_internal", "POST", body,
                 {"Authorization: " + b_.token, "Content-Type: application/octet-stream"}, 60);
  };
  const HttpResponse reply = hash(std::string(request->begin(), request->end()));
  ASSERT_EQ(reply.status, 200) << reply.body << read_text(b_.daemon.output);
  vandrelle::com::duplicate::OutcomeMap outcomes;
  ASSERT_TRUE(vandrelle::com::duplicate::merge_hash_reply(
      std::span(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size()), {{7}, {{7, 0}}},
      outcomes));
  using vandrelle::com::duplicate::outcome_key;
  const std::uint64_t digest = XXH3_64bits(content.data(), content.size());
  EXPECT_EQ(outcomes.at(outcome_key(7, files[0].slot)).status, vandrelle::com::duplicate::kChanged)
      << "a later entry for the same slot replaces the earlier one";
  EXPECT_EQ(outcomes.at(outcome_key(7, files[1].slot)).status, vandrelle::com::duplicate::kHashed);
  EXPECT_EQ(outcomes.at(outcome_key(7, files[1].slot)).digest, digest);
  EXPECT_EQ(outcomes.at(outcome_key(7, 1u << 30)).status, vandrelle::com::duplicate::kNotFound);

  EXPECT_EQ(hash("garbage!").status, 400);
  EXPECT_EQ(fetch(b_.base() + "/api/duplicate_hash_internal", "POST",
                  std::string(request->begin(), request->end()), {"Content-Type: application/octet-stream"})
                .status,
            401);
}

}  // namespace
