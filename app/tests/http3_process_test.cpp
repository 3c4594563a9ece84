// The daemon over HTTP/3: its TLS replies announce the QUIC listener, the command-line HTTP/3 client
// gets the same bytes as the TCP path of the same daemon (a version reply and a 100 MiB download), and
// junk datagrams on the port leave it serving. Debian's chromium, forced onto QUIC, loads the page.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using std::chrono::seconds;

class Http3ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon's working folder is "work"; the file it serves lies beside it.
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "work" / "config");
    fs::create_directories(dir_ / "drive");
    vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
    port_ = free_port();
    tls_port_ = free_port();
    config.port_http = port_;
    config.port_https = tls_port_;
    config.open_link_after_boot = false;
    config.drive_list = std::vector<std::string>{(dir_ / "drive").string()};
    config.instance_policy.allow_multi_vandrelle = true;
    ASSERT_TRUE(vandrelle::settings::save_config_file(dir_ / "work" / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    daemon_ = start_daemon(dir_ / "work", "h3");
    ASSERT_TRUE(wait_answer(base() + "/api/ver", seconds(60))) << read_text(daemon_.output);
    // The TLS listener comes up after the plain one, and its replies announce HTTP/3 only once the
    // UDP socket beside it is bound: both follow the first answer by moments.
    bool announced = false;
    for (int i = 0; i < 300 && !announced; ++i) {
      announced = shell_output("curl -sk -D- -o /dev/null " + tls() + "/api/ver").find("alt-svc:") !=
                  std::string::npos;
      if (!announced) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(announced) << read_text(daemon_.output);
    token_ = login_token(port_);
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    if (daemon_.pid > 0) {
      ::kill(daemon_.pid, SIGKILL);
      ::waitpid(daemon_.pid, nullptr, 0);
    }
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string tls() const { return "https://127.0.0.1:" + std::to_string(tls_port_); }
  std::string h3get(const std::string& args) const {
    return shell_output(std::string(H3GET_BINARY) + " " + args + " 2>&1");
  }

  vandrelle::base::testing::TempDir tmp_{"vandrelle-h3-process-"};
  fs::path dir_;
  std::uint16_t port_ = 0, tls_port_ = 0;
  Daemon daemon_;
  std::string token_;
};

TEST_F(Http3ProcessTest, ServesTheSameBytesOverHttp3) {
  // Only TLS replies announce HTTP/3, with the HTTPS port.
  const std::string head = shell_output("curl -sk -D- -o /dev/null " + tls() + "/api/ver");
  EXPECT_NE(head.find("alt-svc: h3=\":" + std::to_string(tls_port_) + "\"; ma=2592000"), std::string::npos)
      << head;
  EXPECT_EQ(shell_output("curl -s -D- -o /dev/null " + base() + "/api/ver").find("alt-svc"),
            std::string::npos);

  const std::string version = shell_output("curl -sk " + tls() + "/api/ver");
  EXPECT_EQ(h3get("'" + tls() + "/api/ver'"), version);
  // Several requests over one kept connection, one after another, each with the same bytes.
  EXPECT_EQ(h3get("-n 3 '" + tls() + "/api/ver'"), version + version + version);

  // Datagrams that are not QUIC, then the download: the listener is unharmed.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(tls_port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string junk(1300, 'j');
  for (int i = 0; i < 200; ++i)
    ::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);

  const fs::path big = dir_ / "drive" / "big.bin";
  shell_output("head -c 104857600 /dev/urandom > '" + big.string() + "'");
  const std::string path = "/api/download/" + percent_component(percent_component(big.string())) +
                           "?Authorization=" + token_ + "&t=1";
  const fs::path over_h3 = dir_ / "h3.bin";
  shell_output(std::string(H3GET_BINARY) + " '" + tls() + path + "' > '" + over_h3.string() + "'");
  EXPECT_EQ(shell_output("cmp '" + big.string() + "' '" + over_h3.string() + "' && echo same"), "same\n");
  fs::remove(over_h3);
  fs::remove(big);
}

// Where IPv6 sockets take no IPv4 traffic (bindv6only=1), the daemon binds a socket of each family
// on the HTTPS port for UDP as it does for TCP, so HTTP/3 answers on both loopback addresses. The
// case runs for real in a network namespace of its own (the http3_process_v6only entry).
TEST_F(Http3ProcessTest, BothFamiliesAnswerWhenIpv6SocketsTakeNoIpv4) {
  if (read_text("/proc/sys/net/ipv6/bindv6only") != "1\n")
    GTEST_SKIP() << "IPv6 sockets take IPv4 traffic here; http3_process_v6only runs this case in a namespace";
  const std::string v6 = "https://[::1]:" + std::to_string(tls_port_);
  const std::string version = shell_output("curl -sk " + tls() + "/api/ver");
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(shell_output("curl -sk " + v6 + "/api/ver"), version);
  EXPECT_EQ(h3get("'" + tls() + "/api/ver'"), version);
  EXPECT_EQ(h3get("'" + v6 + "/api/ver'"), version);
  EXPECT_EQ(read_text(daemon_.output).find("HTTP/3 listener not started"), std::string::npos)
      << read_text(daemon_.output);
}

// An independent client: chromium forced onto QUIC for this origin, trusting the test certificate's
// key, loads the page and the version reply over HTTP/3.
TEST_F(Http3ProcessTest, ChromiumLoadsThePageOverQuic) {
  if (shell_output("command -v chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  const std::string cert = (dir_ / "work" / "certs" / "crt.crt").string();
  const std::string spki =
      shell_output("openssl x509 -in '" + cert +
                   "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary "
                   "| base64 | tr -d '\\n'");
  ASSERT_FALSE(spki.empty());
  const std::string origin = "127.0.0.1:" + std::to_string(tls_port_);
  const std::string profile = (dir_ / "chromium").string();
  const std::string command =
      "timeout 60 chromium --headless=new --no-sandbox --disable-gpu --user-data-dir='" + profile +
      "' --origin-to-force-quic-on=" + origin + " --ignore-certificate-errors-spki-list=" + spki +
      " --enable-logging=stderr --v=0 --dump-dom 'https://" + origin + "/api/ver' 2>/dev/null";
  const std::string dom = shell_output(command);
  const std::string expected = shell_output("curl -sk " + tls() + "/api/ver");
  ASSERT_FALSE(expected.empty());
  // The JSON reply shows as the page's text.
  EXPECT_NE(dom.find(expected.substr(0, 20)), std::string::npos) << dom;
  const std::string page = shell_output(
      "timeout 60 chromium --headless=new --no-sandbox --disable-gpu --user-data-dir='" + profile +
      "' --origin-to-force-quic-on=" + origin + " --ignore-certificate-errors-spki-list=" + spki +
      " --dump-dom 'https://" + origin + "/' 2>/dev/null");
  EXPECT_NE(page.find("<html"), std::string::npos) << page.substr(0, 400);
}

}  // namespace
