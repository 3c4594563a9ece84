// Real daemons on loopback: A mounts B's name index and finds B's files in its own name search,
// under B's server name; loses them when B dies and mounts B again when it returns; unmounting
// takes them out and forgets B. With a third, A mounts B and C at once and follows both, while C
// follows A.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/byte_relay.hpp"
#include "app/tests/daemon_fixture.hpp"
#include "base/testing/loopback_http.hpp"
#include "core/server/testing/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using std::chrono::seconds;

// The last "mount_session_id" a client sent through the relay, or "".
std::string last_session(const ByteRelay& relay) {
  const std::string sent = relay.sent();
  const std::string key = R"("mount_session_id":")";
  const auto at = sent.rfind(key);
  if (at == std::string::npos) return "";
  const auto from = at + key.size();
  return sent.substr(from, sent.find('"', from) - from);
}

// A drive index of one drive: slot 0 free, slot 1 "x" with `parent`; `slots_offset` moves the
// slot list's pointer (0: where it belongs).
std::string crafted_index(std::uint32_t parent, std::uint64_t slots_offset = 0) {
  const std::uint64_t words[] = {
      0x0000000e00000000ull,
      0x0001000000000000ull,
      1ull | (7ull << 32) | (1ull << 35),
      (1ull << 2) | (1ull << 48),
      1ull | (slots_offset << 2) | (7ull << 32) | (4ull << 35),
      (2ull << 2) | (1ull << 32) | (1ull << 48),
      1ull,
      0ull,
      0ull,
      (3ull << 32) | (1ull << 48),
      parent,
      42ull,
      7ull,
      1ull | (2ull << 32) | (2ull << 35),
      0x78ull,
  };
  return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

// A daemon whose drive holds note.txt, only_on_<name>.txt and an empty inbox.
void create(PeerDaemon& peer, const std::string& name) {
  peer.create("rdisk", name);
  fs::create_directories(peer.dir / "drive" / "inbox");
  std::ofstream(peer.dir / "drive" / "note.txt") << "note of " << name << "\n";
  std::ofstream(peer.dir / "drive" / ("only_on_" + name + ".txt")) << name;
}

class RemoteDiskProcessTest : public PeerPairTest {
 protected:
  void make(PeerDaemon& peer, const std::string& name) override { create(peer, name); }
  std::string register_b() { return a_.log_in_to(b_, 2).body; }

  std::string search_a(const std::string& text) {
    return on_a(
               "POST", "/api/search",
               R"({"mode":"wildcard","search_content":")" + text +
                   R"(","case_sensitive":false,"kind":0,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":99})")
        .body;
  }
  template <class F>
  bool wait_for(F&& done, seconds limit) {
    return eventually(std::forward<F>(done), limit, std::chrono::milliseconds(250));
  }
  std::string mount_rows() { return on_a("GET", "/api/mount").body; }

  // (path, size, modified, folder) of every row whose name holds `text`, from `server`'s rows only.
  using Rows = std::set<std::tuple<std::string, std::uint64_t, std::uint64_t, bool>>;
  static Rows rows_of(const std::string& reply, const std::string& server) {
    Rows out;
    const auto json = nlohmann::json::parse(reply, nullptr, false);
    if (!json.is_object() || !json.contains("data")) return out;
    for (const auto& r : json["data"])
      if (r.value("server_name", "") == server)
        out.emplace(r.value("full_path", ""), r.value("size", 0ull), r.value("modified", 0ull),
                    r.value("folder", false));
    return out;
  }
  Rows search_rows(const PeerDaemon& on, const std::string& text, const std::string& server) {
    const std::string body =
        R"({"mode":"wildcard","search_content":")" + text +
        R"(","case_sensitive":false,"kind":0,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":100000})";
    return rows_of(on.call("POST", "/api/search", body).body, server);
  }
};

TEST_F(RemoteDiskProcessTest, MountSearchLoseRemountAndUnmount) {
  ASSERT_NE(register_b().find("\"beta\":{"), std::string::npos);
  EXPECT_EQ(search_a("only_on_beta").find("only_on_beta.txt"), std::string::npos);

  const HttpResponse refused = on_a("POST", "/api/mount", R"({"server_names":[]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"Invalid request"})");

  const HttpResponse mounted = on_a(
      "POST", "/api/mount",
      R"({"server_names":[{"name":"beta","monitor":true,"auto_mount":true},{"name":"gamma","monitor":false}],)"
      R"("call_back":{"protocol":1,"base_url":")" +
          a_.base() + R"("}})");
  ASSERT_EQ(mounted.status, 200) << mounted.body;
  EXPECT_NE(mounted.body.find(R"("name":"gamma","status":"pending_login")"), std::string::npos)
      << mounted.body;
  EXPECT_NE(mounted.body.find(R"("name":"beta","status":"mounted","success":true)"), std::string::npos)
      << mounted.body;
  EXPECT_LT(mounted.body.find("gamma"), mounted.body.find("beta"));  // not logged in first

  const std::string hit = search_a("only_on_beta");
  EXPECT_NE(hit.find("only_on_beta.txt"), std::string::npos) << hit;
  EXPECT_NE(hit.find(R"("server_name":"beta")"), std::string::npos) << hit;
  EXPECT_NE(mount_rows().find(R"("auto_mount":true,"last_error":"","last_success_at":)"), std::string::npos)
      << mount_rows();
  const std::string stored = read_text(a_.work / "config" / "remote_mounts.json");
  EXPECT_NE(stored.find(R"("server_name": "beta")"), std::string::npos) << stored;

  // B's changes reach A through its callbacks, without a remount.
  const auto found = [&](const std::string& name) {
    return wait_for([&] { return search_a(name).find(name) != std::string::npos; }, seconds(30));
  };
  const auto lost = [&](const std::string& name) {
    return wait_for([&] { return search_a(name).find(name) == std::string::npos; }, seconds(30));
  };
  std::ofstream(b_.dir / "drive" / "fresh_on_beta.txt") << "new";
  EXPECT_TRUE(found("fresh_on_beta.txt"));
  fs::rename(b_.dir / "drive" / "fresh_on_beta.txt", b_.dir / "drive" / "renamed_on_beta.txt");
  EXPECT_TRUE(found("renamed_on_beta.txt"));
  EXPECT_TRUE(lost("fresh_on_beta.txt"));
  fs::remove(b_.dir / "drive" / "renamed_on_beta.txt");
  EXPECT_TRUE(lost("renamed_on_beta.txt"));

  // B's own instance report names it and, without a session, says nothing of callbacks.
  const HttpResponse report =
      fetch(b_.base() + "/api/remote_instance_internal", "GET", "", {"Authorization: " + b_.token}, 30);
  EXPECT_EQ(report.status, 200);
  EXPECT_NE(report.body.find(R"("server_name":"beta")"), std::string::npos) << report.body;
  EXPECT_NE(report.body.find(R"("callback_ok":null)"), std::string::npos) << report.body;
  EXPECT_EQ(fetch(b_.base() + "/api/remote_disk_internal", "POST", "", {"Authorization: wrong"}, 30).status,
            401);

  // B dies: at its next check (20 s after the mount) A drops its drives and shows it offline.
  ::kill(b_.daemon.pid, SIGKILL);
  ::waitpid(b_.daemon.pid, nullptr, 0);
  b_.daemon.pid = -1;
  EXPECT_TRUE(wait_for(
      [&] { return mount_rows().find(R"("status":"offline","success":false)") != std::string::npos; },
      seconds(45)))
      << mount_rows();
  EXPECT_EQ(search_a("only_on_beta").find("only_on_beta.txt"), std::string::npos);

  // B returns; once A's remote login is back, the monitor mounts it again after its back-off.
  b_.start("b2");
  EXPECT_TRUE(wait_for([&] { return search_a("only_on_beta").find("only_on_beta.txt") != std::string::npos; },
                       seconds(120)))
      << mount_rows();

  const HttpResponse gone =
      on_a("POST", "/api/unmount",
           R"({"server_names":[{"name":"beta","monitor":false},{"name":"gamma","monitor":false}],)"
           R"("call_back":{"protocol":1,"base_url":""}})");
  EXPECT_EQ(gone.status, 200);
  EXPECT_NE(gone.body.find(R"("name":"beta","status":"unmounted","success":true)"), std::string::npos)
      << gone.body;
  EXPECT_EQ(search_a("only_on_beta").find("only_on_beta.txt"), std::string::npos);
  EXPECT_EQ(mount_rows(), R"({"server_names":[]})");
  EXPECT_EQ(read_text(a_.work / "config" / "remote_mounts.json"), "[]");
}

TEST_F(RemoteDiskProcessTest, AfterASeededSeriesAsRowsForBEqualBsOwnAndAFreshRemount) {
  ASSERT_NE(register_b().find("\"beta\":{"), std::string::npos);
  const std::string mount = R"({"server_names":[{"name":"beta","monitor":true,"auto_mount":false}],)"
                            R"("call_back":{"protocol":1,"base_url":")" +
                            a_.base() + R"("}})";
  ASSERT_NE(on_a("POST", "/api/mount", mount).body.find(R"("status":"mounted")"), std::string::npos);

  // Creates, folder moves, renames and deletes on B, from a fixed seed.
  std::mt19937 rng(46);
  const fs::path root = b_.dir / "drive";
  std::vector<fs::path> files, dirs{root};
  for (int step = 0; step < 60; ++step) {
    const int what = static_cast<int>(rng() % 6);
    const fs::path dir = dirs[rng() % dirs.size()];
    const std::string name = "dx" + std::to_string(step);
    if (what <= 1 || files.empty()) {
      std::ofstream(dir / (name + ".txt")) << std::string(rng() % 5000, 'x');
      files.push_back(dir / (name + ".txt"));
    } else if (what == 2) {
      fs::create_directory(dir / name);
      dirs.push_back(dir / name);
    } else if (what == 3) {
      const std::size_t i = rng() % files.size();
      const fs::path to = dir / (name + ".moved");
      fs::rename(files[i], to);
      files[i] = to;
    } else if (what == 4) {
      const std::size_t i = rng() % files.size();
      fs::remove(files[i]);
      files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      const std::size_t i = rng() % files.size();
      std::ofstream(files[i], std::ios::app) << "more";
    }
    if (step % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  // What the disk holds: every entry whose name holds "dx".
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().find("dx") != std::string::npos) on_disk.insert(e.path().string());

  Rows own, mounted;
  EXPECT_TRUE(wait_for(
      [&] {
        own = search_rows(b_, "dx", "beta");
        std::set<std::string> paths;
        for (const auto& r : own) paths.insert(std::get<0>(r));
        if (paths != on_disk) return false;
        mounted = search_rows(a_, "dx", "beta");
        return mounted == own;
      },
      seconds(60)));
  EXPECT_GT(on_disk.size(), 20u);
  EXPECT_EQ(own.size(), on_disk.size());
  EXPECT_EQ(mounted, own);
  // A fresh remount gives the same rows.
  ASSERT_NE(on_a("POST", "/api/mount", mount).body.find(R"("status":"mounted")"), std::string::npos);
  EXPECT_EQ(search_rows(a_, "dx", "beta"), own);
}

TEST_F(RemoteDiskProcessTest, AMountsBAndCFollowsBothAndPassesOnOnlyItsOwnDrives) {
  PeerDaemon c;
  create(c, "gamma");
  c.start("c");
  // A reaches B through the relay (plain HTTP on loopback), so the test learns A's session on B.
  ByteRelay to_b(b_.port);
  ASSERT_NE(on_a("POST", "/api/login_remote",
                 R"({"remote_servers":[{"name":"beta","base_url":")" + to_b.origin() +
                     R"(","protocol":1,"username":"root","password":"test-pass"}]})")
                .body.find("\"beta\":{"),
            std::string::npos);
  ASSERT_NE(a_.log_in_to(c, 2).body.find("\"gamma\":{"), std::string::npos);
  // C follows A, so A passes its index's batches on to C as well.
  ASSERT_NE(c.log_in_to(a_, 2).body.find("\"alpha\":{"), std::string::npos);
  ASSERT_NE(c.mount_from(a_, true).body.find(R"("status":"mounted")"), std::string::npos);

  // C first, then B: B's drive comes after C's in A's index.
  ASSERT_NE(a_.mount_from(c, true).body.find(R"("status":"mounted")"), std::string::npos);
  ASSERT_NE(a_.mount_from(b_, true).body.find(R"("status":"mounted")"), std::string::npos);
  const auto server_of = [&](const std::string& name) {
    const auto json = nlohmann::json::parse(search_a(name), nullptr, false);
    if (!json.is_object() || !json.contains("data")) return std::string("<no reply>");
    for (const auto& r : json["data"])
      if (r.value("full_path", "").ends_with("/" + name)) return r.value("server_name", "");
    return std::string();
  };
  const auto shows = [&](const std::string& name, const std::string& server) {
    return wait_for([&] { return server_of(name) == server; }, seconds(30));
  };
  EXPECT_EQ(server_of("only_on_beta.txt"), "beta");
  EXPECT_EQ(server_of("only_on_gamma.txt"), "gamma");

  std::ofstream(b_.dir / "drive" / "fresh_on_beta.txt") << "b";
  std::ofstream(c.dir / "drive" / "fresh_on_gamma.txt") << "c";
  EXPECT_TRUE(shows("fresh_on_beta.txt", "beta"));
  EXPECT_TRUE(shows("fresh_on_gamma.txt", "gamma"));

  // B's report on A's session: its callbacks were all acknowledged.
  const std::string session = last_session(to_b);
  ASSERT_FALSE(session.empty());
  HttpResponse report;
  EXPECT_TRUE(wait_for(
      [&] {
        report = fetch(b_.base() + "/api/remote_instance_internal?mount_session_id=" + session, "GET", "",
                       {"Authorization: " + b_.token}, 30);
        return report.body.find(R"("callback_ok":true)") != std::string::npos;
      },
      seconds(15)))
      << report.body;
  EXPECT_NE(report.body.find(R"("callback_failed_attempts":0,"callback_last_error":null)"), std::string::npos)
      << report.body;

  // A's index applied B's and C's batches on their drives; C knows only A's own drive, so those
  // are not passed on, and A's own change after them still reaches C.
  std::ofstream(a_.dir / "drive" / "fresh_on_alpha.txt") << "a";
  EXPECT_TRUE(wait_for([&] { return search_rows(c, "fresh_on_alpha", "alpha").size() == 1; }, seconds(30)))
      << c.call("GET", "/api/mount").body;

  // C leaves A's index: B's drive moves down, and B's next change still lands on it.
  ASSERT_NE(
      on_a("POST", "/api/unmount",
           R"({"server_names":[{"name":"gamma","monitor":false}],"call_back":{"protocol":1,"base_url":""}})")
          .body.find(R"("name":"gamma","status":"unmounted")"),
      std::string::npos);
  EXPECT_EQ(server_of("only_on_gamma.txt"), "");
  std::ofstream(b_.dir / "drive" / "after_c_left.txt") << "b";
  EXPECT_TRUE(shows("after_c_left.txt", "beta"));
  EXPECT_EQ(server_of("only_on_beta.txt"), "beta");
  c.stop();
}

TEST_F(RemoteDiskProcessTest, AHostilePeerFailsItsMountAndSearchGoesOn) {
  vandrelle::base::testing::LoopbackHttp evil;  // a stand-in peer
  evil.set("/api/login", R"({"server_name":"evil","access_token":"evil-token","platform":"linux"})");
  evil.set("/api/ver", R"({"version":"1"})");
  const std::string added = on_a("POST", "/api/login_remote",
                                 R"({"remote_servers":[{"name":"evil","base_url":")" + evil.origin() +
                                     R"(","protocol":1,"username":"root","password":"x"}]})")
                                .body;
  ASSERT_NE(added.find("\"evil\":{"), std::string::npos) << added;
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"parent out of range", crafted_index(99)},
      {"a cycle", crafted_index(1)},
      {"a list pointer far beyond the body", crafted_index(0, 1'000'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    evil.set("/api/remote_disk_internal", c.body, "x-vandrelle-instance-id: evil-1\r\n");
    const HttpResponse r = on_a(
        "POST", "/api/mount",
        R"({"server_names":[{"name":"evil","monitor":false}],"call_back":{"protocol":1,"base_url":""}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("name":"evil","status":"failed","success":false)"), std::string::npos) << r.body;
    EXPECT_NE(search_a("note").find("note.txt"), std::string::npos);
  }
  // The well-formed index mounts, so the refusals above were the checks at work.
  evil.set("/api/remote_disk_internal", crafted_index(0), "x-vandrelle-instance-id: evil-1\r\n");
  EXPECT_NE(
      on_a("POST", "/api/mount",
           R"({"server_names":[{"name":"evil","monitor":false}],"call_back":{"protocol":1,"base_url":""}})")
          .body.find(R"("status":"mounted")"),
      std::string::npos);
}

}  // namespace
