// Two real daemons on loopback, A and B, each with its own working folder, ports and certificate:
// A registers B, forwards to it (answers byte for byte as B gives them, a large download with A's
// memory flat, an upload landing in B's folder), loses it when B stops and finds it again when B
// returns, and refuses B once B's certificate has changed.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "app/tests/daemon_fixture.hpp"
#include "core/server/testing/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using std::chrono::seconds;

// Resident memory of a process in KiB.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// A daemon whose drive holds note.txt and an empty inbox for uploads.
void create(PeerDaemon& peer, const std::string& name) {
  peer.create("peers", name);
  fs::create_directories(peer.dir / "drive" / "inbox");
  std::ofstream(peer.dir / "drive" / "note.txt") << "note of " << name << "\n";
}

class PeersProcessTest : public PeerPairTest {
 protected:
  void make(PeerDaemon& peer, const std::string& name) override { create(peer, name); }
  std::string register_b() { return a_.log_in_to(b_, 3).body; }
};

TEST_F(PeersProcessTest, ForwardsRequestsAndBodiesToTheSecondDaemon) {
  EXPECT_EQ(register_b(), R"({"remote_servers":[{"name":"beta","base_url":")" + b_.tls_base() +
                              R"(","protocol":3}],"remote_server_tokens":{"beta":{"base_url":")" +
                              b_.tls_base() + R"(","protocol":3,"platform":"linux"}}})");
  // B serves HTTP/3: the login went over it, and everything below is forwarded over it.
  EXPECT_EQ(read_text(a_.daemon.output).find("fallback to HTTP/2"), std::string::npos);

  // The oracle: B's own answer, byte for byte.
  const std::string folder = R"({"path":")" + (b_.dir / "drive").string() + R"("})";
  const HttpResponse own = fetch(b_.base() + "/api/folder_preview", "POST", folder,
                                 {"Authorization: " + b_.token, "Content-Type: application/json"});
  const HttpResponse forwarded = on_a("POST", "/api/folder_preview", folder, {"x-proxy: beta"});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(forwarded.status, 200);
  EXPECT_EQ(forwarded.body, own.body);
  EXPECT_NE(forwarded.body.find("note.txt"), std::string::npos);
  // A's own name is handled at A, where B's folder is not a folder of A's.
  EXPECT_NE(on_a("POST", "/api/folder_preview", folder, {"x-proxy: alpha"}).body, own.body);
  EXPECT_EQ(on_a("POST", "/api/folder_preview", folder, {"x-proxy: gamma"}).body,
            R"({"error":"proxy key unregistered"})");

  // 100 MiB through A, as a link with the token and the server in the query; A's memory stays flat.
  const fs::path big = b_.dir / "drive" / "big.bin";
  shell_output("head -c 104857600 /dev/urandom > '" + big.string() + "'");
  const long before = resident_kib(a_.daemon.pid);
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), resident_kib(a_.daemon.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const fs::path copy = a_.dir / "copy.bin";
  const std::string url = a_.base() + "/api/download/" + percent_component(percent_component(big.string())) +
                          "?Authorization=" + a_.token + "&x-proxy=beta&t=1";
  const std::string status =
      shell_output("curl -s --max-time 120 -o '" + copy.string() + "' -w '%{http_code}' '" + url + "'");
  done = true;
  sampler.join();
  EXPECT_EQ(status, "200");
  EXPECT_EQ(shell_output("cmp '" + big.string() + "' '" + copy.string() + "' && echo same"), "same\n");
#if !defined( \
    __SANITIZE_ADDRESS__)  // the sanitizer keeps freed memory in quarantine: resident size says nothing
  EXPECT_LT(peak.load() - before, 64 * 1024) << "resident KiB before " << before << ", peak " << peak.load();
#endif
  fs::remove(copy);
  fs::remove(big);

  // An upload through A lands in B's folder.
  const fs::path source = a_.dir / "up.bin";
  shell_output("head -c 3000000 /dev/urandom > '" + source.string() + "'");
  const fs::path inbox = b_.dir / "drive" / "inbox";
  const std::string upload =
      shell_output("curl -s --max-time 60 -H 'Authorization: " + a_.token +
                   "' -H 'x-proxy: beta' -F 'files=@" + source.string() + ";filename=up.bin' '" + a_.base() +
                   "/api/upload/" + percent_component(percent_component(inbox.string())) + "'");
  EXPECT_NE(upload.find("\"status\":\"success\""), std::string::npos) << upload;
  EXPECT_EQ(shell_output("cmp '" + source.string() + "' '" + (inbox / "up.bin").string() + "' && echo same"),
            "same\n");
  EXPECT_FALSE(fs::exists(a_.dir / "drive" / "inbox" / "up.bin"));
}

TEST_F(PeersProcessTest, AStoppedPeerLeavesAndReturnsAndAChangedOneIsRefused) {
  ASSERT_NE(register_b().find("\"platform\":\"linux\""), std::string::npos);
  const fs::path pins = a_.work / "config" / "remote_server_pins.json";
  ASSERT_TRUE(fs::exists(pins));
  EXPECT_EQ(fs::status(pins).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // B stops: its token leaves at the keeper's next liveness test (at most 20 s + 3 s after the
  // last good one), and forwarding to it is refused.
  b_.stop();
  EXPECT_TRUE(wait_logged_in(false, seconds(40)));
  EXPECT_EQ(on_a("GET", "/api/locate?path=/x", "", {"x-proxy: beta"}).status, 400);
  // B returns: the keeper logs in again at its next attempt.
  b_.start("b2");
  EXPECT_TRUE(wait_logged_in(true, seconds(60)));

  // B comes back with another certificate: the pin refuses it.
  b_.stop();
  fs::remove_all(b_.work / "certs");
  b_.start("b3");
  EXPECT_TRUE(wait_logged_in(false, seconds(40)));
  EXPECT_NE(register_b().find("\"remote_server_tokens\":null"), std::string::npos);
  EXPECT_NE(read_text(a_.daemon.output).find("the certificate of remote server beta differs"),
            std::string::npos);
  // Removing B and registering it again trusts the new certificate.
  on_a(
      "DELETE", "/api/login_remote",
      R"({"remote_servers":[{"name":"beta","base_url":"","protocol":0,"username":"root","password":"root"}]})");
  EXPECT_NE(register_b().find("\"beta\":{"), std::string::npos);
}

}  // namespace
