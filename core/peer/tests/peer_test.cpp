// The remote-server feature against real HTTP servers on 127.0.0.1 (this project's own transport,
// with generated certificates), a raw socket peer for replies a well-behaved server never sends,
// and the keeper on an injected clock.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/http/error_reply.hpp"
#include "core/peer/forward.hpp"
#include "core/peer/login_routes.hpp"
#include "core/peer/peer_client.hpp"
#include "core/peer/registry.hpp"
#include "core/peer/remote_login.hpp"
#include "core/server/http3_server.hpp"
#include "core/server/http_server.hpp"

namespace vandrelle::peer {
namespace {

namespace fs = std::filesystem;
using settings_records::Platform;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lines the code under test logs, for the checks of the standard-error lines.
class LogCapture {
 public:
  LogCapture() {
    base::set_log_hook([this](const base::LogLine& line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.text);
    });
  }
  ~LogCapture() { base::reset_log_hook(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A self-signed certificate pair made by the openssl command, once per name.
struct CertPair {
  fs::path cert, key;
};
CertPair make_cert(const fs::path& dir, const std::string& name) {
  CertPair pair{dir / (name + ".crt"), dir / (name + ".key")};
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                          pair.key.string() + " -out " + pair.cert.string() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return pair;
}

// A stand-in for another instance: a login that takes the password "right", a version route whose
// status the test sets, and an echo route that answers what it received, on plain HTTP and HTTPS.
class FakePeer {
 public:
  explicit FakePeer(const CertPair& cert, bool with_http3 = false) {
    auto root = std::make_shared<http::Route>(http::Route::at(""));
    http::Route login = http::Route::at("api/login");
    login.child(http::Route::method_filter(http::Method::post, [this](http::RequestContext& c) {
      logins.fetch_add(1);
      if (c.request.body.find("\"password\":\"right\"") == std::string::npos) {
        c.reply.status = 401;
        return;
      }
      c.reply.headers.set("content-type", "application/json");
      c.reply.write(R"({"platform":"linux","access_token":"peer-token","server_name":"other"})");
    }));
    root->child(std::move(login));
    http::Route ver = http::Route::at("api/ver");
    ver.child(http::Route::method_filter(http::Method::get, [this](http::RequestContext& c) {
      c.reply.status = static_cast<std::uint16_t>(ver_status.load());
      c.reply.write("{}");
    }));
    root->child(std::move(ver));
    http::Route echo = http::Route::at("api/echo/{**rest}");
    echo.handler = [this](http::RequestContext& c) {
      std::string seen = c.request.method_text + " " + c.request.target + "\n";
      for (const auto& [name, value] : c.request.headers.fields()) seen += name + ": " + value + "\n";
      seen += "\n";
      if (c.request.body_source) {
        std::string chunk(65536, '\0');
        for (;;) {
          auto n = c.request.body_source(chunk.data(), chunk.size());
          if (!n || *n == 0) break;
          seen.append(chunk.data(), *n);
        }
      } else {
        seen += c.request.body;
      }
      c.reply.status = static_cast<std::uint16_t>(echo_status.load());
      c.reply.headers.add("x-private", "one");
      c.reply.headers.add("cache-control", "no-store");
      c.reply.headers.add("cache-control", "private");
      c.reply.headers.add("etag", "\"e1\"");
      c.reply.headers.add("set-cookie", "session=1");
      c.reply.headers.add("access-control-allow-credentials", "true");
      c.reply.write(seen);
    };
    root->child(std::move(echo));
    server::ServerLimits limits;
    server::StreamedBodies streamed;
    streamed.takes = [](std::string_view path) { return path.starts_with("/api/echo/streamed"); };
    streamed.limit_bytes = 1u << 30;
    server_ = std::make_unique<server::HttpServer>(root, limits, server::SeparatePool{}, std::move(streamed));
    http_port = *server_->listen("127.0.0.1", 0);
    https_port = *server_->listen_tls("127.0.0.1", 0, {cert.cert, cert.key});
    server_->start();
    if (with_http3) {
      quic_ = std::make_unique<server::Http3Server>(root, limits);
      EXPECT_TRUE(quic_->listen("127.0.0.1", https_port, {cert.cert, cert.key}));
      quic_->start();
    }
  }
  std::string https() const { return "https://127.0.0.1:" + std::to_string(https_port); }
  std::string http() const { return "http://127.0.0.1:" + std::to_string(http_port); }

  std::atomic<int> logins{0};
  std::atomic<int> ver_status{200};
  std::atomic<int> echo_status{200};
  std::uint16_t http_port = 0, https_port = 0;

 private:
  std::unique_ptr<server::HttpServer> server_;
  std::unique_ptr<server::Http3Server> quic_;
};

class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new base::testing::TempDir("vandrelle-peer-certs-");
    first_ = new CertPair(make_cert(certs_->path(), "first"));
    second_ = new CertPair(make_cert(certs_->path(), "second"));
  }
  static void TearDownTestSuite() {
    delete first_;
    delete second_;
    delete certs_;
  }
  void SetUp() override {
    fs::create_directories(tmp_.path() / "config");
    registry_ = make_registry();
  }
  std::shared_ptr<RemoteRegistry> make_registry(RegistryHooks hooks = {}) {
    return std::make_shared<RemoteRegistry>(
        std::make_shared<settings_records::RemoteServersState>([root = tmp_.path()] {
          return settings_records::remote_server_table(settings_records::load_remote_servers(root));
        }),
        std::make_shared<settings_records::RemoteTokensState>(), tmp_.path(), [this] { return now_.load(); },
        std::move(hooks));
  }
  static RemoteServerStruct entry(std::string name, std::string url, std::string password = "right",
                                  std::uint64_t protocol = 2) {
    return {std::move(name), std::move(url), protocol, "root", std::move(password)};
  }

  static inline base::testing::TempDir* certs_ = nullptr;
  static inline CertPair* first_ = nullptr;
  static inline CertPair* second_ = nullptr;
  base::testing::TempDir tmp_{"vandrelle-peer-"};
  std::atomic<std::uint64_t> now_{1'000'000};
  std::shared_ptr<RemoteRegistry> registry_;
};

// --- Pure texts.

TEST(ForwardedTargetTest, DropsOnlyTheProxyAndTokenPieces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/x?a=1&x-proxy=s&&b=2", "/api/x?a=1&&b=2"},
      {"/api/x?x-proxy=s", "/api/x"},
      {"/api/download/a?Authorization=tok&x-proxy=B&t=17", "/api/download/a?t=17"},
      {"/api/x", "/api/x"},
      {"", "/"},
      {"/api/x?", "/api/x"},
      {"/api/x?a=1&", "/api/x?a=1&"},                              // a trailing empty piece stays
      {"/api/x?x-proxyz=1&x-proxy", "/api/x?x-proxyz=1&x-proxy"},  // not "x-proxy=" pieces
      {"/api/x?authorization=1", "/api/x?authorization=1"},        // the name is matched exactly
      {"/api/a%2Fb?q=%20", "/api/a%2Fb?q=%20"},                    // still percent-encoded
  };
  for (const auto& [target, expected] : cases) EXPECT_EQ(forwarded_target(target), expected) << target;
}

TEST(PeerUrlTest, LoopbackAndPlainHttp) {
  struct Case {
    std::string url;
    bool loopback, plain;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:80", true, true},
      {"http://127.8.9.1/", true, true},
      {"HTTP://localhost:1", true, true},
      {"http://[::1]:8080", true, true},
      {"http://10.0.0.5:80", false, true},
      {"https://192.168.1.2", false, false},
      {"http://user@127.0.0.1.example.com", false, true},
      {"https://localhost.evil", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
    EXPECT_EQ(is_plain_http_url(c.url), c.plain) << c.url;
  }
  EXPECT_EQ(join_url("https://h:1//", "/api/login"), "https://h:1/api/login");
}

// --- Logins and pins.

// Protocol 3 to a peer that serves HTTP/3: the login goes over QUIC, keeps protocol 3 and pins the
// same certificate the TCP side shows; the liveness test then goes over HTTP/3 too.
TEST_F(PeerTest, ProtocolThreeLogsInOverHttp3WithoutFallback) {
  LogCapture log;
  FakePeer peer(*first_, /*with_http3=*/true);
  auto token = remote_login(*registry_, entry("q", peer.https(), "right", 3));
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->protocol, 3u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("fallback"), std::string::npos) << line;
  ASSERT_TRUE(registry_->pin("q"));
  // The pin recorded over QUIC is the certificate the TCP listener presents.
  auto over_tcp = remote_login(*registry_, entry("q", peer.https(), "right", 2));
  ASSERT_TRUE(over_tcp) << over_tcp.error().message;
  EXPECT_TRUE(remote_alive(*registry_, "q", *token));
  peer.ver_status = 503;
  EXPECT_FALSE(remote_alive(*registry_, "q", *token));
  EXPECT_EQ(peer.logins.load(), 2);
}

TEST_F(PeerTest, FirstLoginPinsTheCertificateAndLaterOnesMustMatch) {
  FakePeer peer(*first_);
  FakePeer impostor(*second_);
  auto token = remote_login(*registry_, entry("b", peer.https() + "//"));
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->token, "peer-token");
  EXPECT_EQ(token->platform, Platform::kLinux);
  EXPECT_EQ(token->base_url, peer.https() + "//");  // kept as registered
  EXPECT_EQ(token->protocol, 2u);
  const auto pin = registry_->pin("b");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->size(), 64u);
  EXPECT_EQ(fs::status(tmp_.path() / "config" / "remote_server_pins.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Another machine answering under the same name is refused before the password leaves.
  const int before = impostor.logins.load();
  auto refused = remote_login(*registry_, entry("b", impostor.https()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PeerError::Kind::certificate);
  EXPECT_NE(refused.error().message.find("remote server b"), std::string::npos) << refused.error().message;
  EXPECT_EQ(impostor.logins.load(), before);
  // Pinned over HTTPS, the same name over plain HTTP is refused too.
  EXPECT_FALSE(remote_login(*registry_, entry("b", peer.http())));
  // Removing the server forgets its pin: registering it again pins the new certificate.
  registry_->remove({"b"});
  EXPECT_TRUE(remote_login(*registry_, entry("b", impostor.https())));
}

TEST_F(PeerTest, FeatureCallsCarryTheTokenAndThePin) {
  FakePeer peer(*first_);
  FakePeer impostor(*second_);
  EXPECT_FALSE(request_to_peer(*registry_, "b", "GET", "/api/echo/x"));  // not logged in
  ASSERT_TRUE(login_to_remote_server(*registry_, entry("b", peer.https() + "/")));
  auto request = request_to_peer(*registry_, "b", "POST", "/api/echo/x");
  ASSERT_TRUE(request);
  request->body = "hi";
  auto reply = exchange(std::move(*request));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(reply->body.starts_with("POST /api/echo/x\n")) << reply->body;
  EXPECT_NE(reply->body.find("\nauthorization: peer-token\n"), std::string::npos);
  // The same name answered by another certificate: refused in the handshake.
  registry_->put_token("b", {impostor.https(), 2, "peer-token", Platform::kLinux});
  auto refused = exchange(std::move(*request_to_peer(*registry_, "b", "GET", "/api/echo/x")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PeerError::Kind::certificate);
}

TEST_F(PeerTest, LoginErrorsAndTheHttp3Fallback) {
  FakePeer peer(*first_);
  LogCapture log;
  auto wrong = remote_login(*registry_, entry("b", peer.https(), "wrong"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, PeerError::Kind::refused);
  EXPECT_EQ(wrong.error().message, "remote login failed: 401 Unauthorized");

  auto down = remote_login(*registry_, entry("c", "https://127.0.0.1:1"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, PeerError::Kind::transport);
  EXPECT_TRUE(
      down.error().message.starts_with("error sending request for url (https://127.0.0.1:1/api/login)"))
      << down.error().message;

  // Plain HTTP carries the password in the clear: only to this machine.
  auto plain = remote_login(*registry_, entry("d", "http://192.0.2.1:80", "right", 1));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, PeerError::Kind::setup);
  EXPECT_NE(plain.error().message.find("plain HTTP"), std::string::npos);
  EXPECT_TRUE(remote_login(*registry_, entry("e", peer.http(), "right", 1)));

  auto fallback = remote_login(*registry_, entry("f", peer.https(), "right", 3));
  ASSERT_TRUE(fallback) << fallback.error().message;
  EXPECT_EQ(fallback->protocol, 2u);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(
      lines.back().starts_with("HTTP/3 login failed for f (" + peer.https() + "), fallback to HTTP/2: "))
      << lines.back();

  auto both = remote_login(*registry_, entry("g", peer.https(), "wrong", 3));
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().message.starts_with("remote login failed (h3 and h2): h3="));
  EXPECT_TRUE(both.error().message.ends_with(", h2=remote login failed: 401 Unauthorized"));
}

// --- The routes.

struct RouteReply {
  int status;
  std::string body;
};
RouteReply call(const http::Handler& handler, std::string body, bool json = true) {
  http::HttpRequest request;
  request.method = http::Method::post;
  request.method_text = "POST";
  request.body = std::move(body);
  if (json) request.headers.add("content-type", "application/json");
  http::HttpReply reply;
  http::RequestContext context{request, reply, {}, {}};
  handler(context);
  return {reply.status == 0 ? 200 : reply.status, reply.body()};
}

TEST_F(PeerTest, RegisterListAndRemove) {
  FakePeer peer(*first_);
  LogCapture log;
  const auto post = login_remote_handler(registry_);
  const auto get = get_login_remote_handler(registry_);
  const auto del = logout_remote_handler(registry_);
  const fs::path file = tmp_.path() / "config" / "remote_servers.json";

  // Nothing logs in: nothing stored, no file, tokens null.
  EXPECT_EQ(call(post, R"({"remote_servers":[]})").body,
            R"({"remote_servers":[],"remote_server_tokens":null})");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(call(get, "").body, R"({"remote_servers":[],"remote_server_tokens":null})");
  // Unreadable bodies: 400 with nothing changed.
  for (const std::string bad : {"", "{}", R"({"remote_servers":[],"remote_servers":[]})", "[1]"})
    EXPECT_EQ(call(post, bad).status, 400) << bad;
  EXPECT_EQ(call(post, R"({"remote_servers":[]})", /*json=*/false).status, 400);

  // Two entries under one name, only the first with the right password: the one stored is the
  // one that logged in. A blank name is never logged in.
  const std::string url = peer.https();
  const std::string body =
      R"({"remote_servers":[{"name":"b","base_url":")" + url +
      R"(","protocol":2,"username":"root","password":"right"},)" + R"({"name":"b","base_url":")" + url +
      R"(","protocol":2,"username":"root","password":"wrong"},)" + R"({"name":" ","base_url":")" + url +
      R"(","protocol":2,"username":"root","password":"right"}],"extra":1})";
  const RouteReply registered = call(post, body);
  EXPECT_EQ(registered.body, R"({"remote_servers":[{"name":"b","base_url":")" + url +
                                 R"(","protocol":2}],"remote_server_tokens":{"b":{"base_url":")" + url +
                                 R"(","protocol":2,"platform":"linux"}}})");
  EXPECT_EQ(peer.logins.load(), 2);
  ASSERT_TRUE(registry_->server("b"));
  EXPECT_EQ(registry_->server("b")->password, "right");
  EXPECT_NE(read_text(file).find("\"password\": \"right\""), std::string::npos);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "login_to_remote_server failed: remote login failed: 401 Unauthorized"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "login_to_remote_server failed: the server name is blank"),
            1);
  EXPECT_NE(call(get, "").body.find("\"remote_server_tokens\":{\"b\""), std::string::npos);
  EXPECT_EQ(call(get, "").body.find("peer-token"), std::string::npos);  // tokens never leave

  // Two entries of one name that both log in: the later is stored, and the token is its own.
  call(post, R"({"remote_servers":[{"name":"c","base_url":")" + url +
                 R"(","protocol":2,"username":"root","password":"right"},{"name":"c","base_url":")" + url +
                 R"(/","protocol":2,"username":"root","password":"right"}]})");
  ASSERT_TRUE(registry_->server("c") && registry_->token("c"));
  EXPECT_EQ(registry_->server("c")->base_url, url + "/");
  EXPECT_EQ(registry_->token("c")->base_url, url + "/");
  registry_->remove({"c"});

  // A failed login later keeps the stored entry and its token.
  call(post, R"({"remote_servers":[{"name":"b","base_url":")" + url +
                 R"(","protocol":2,"username":"root","password":"wrong"}]})");
  EXPECT_EQ(registry_->server("b")->password, "right");
  EXPECT_TRUE(registry_->token("b"));

  // DELETE of the last one: an empty map, not null; the file is rewritten as an empty list.
  EXPECT_EQ(
      call(del, R"([[{"name":"b","base_url":"","protocol":0,"username":"root","password":"root"}]])").body,
      R"({"remote_servers":[],"remote_server_tokens":{}})");
  EXPECT_EQ(read_text(file), "[]");
  EXPECT_FALSE(registry_->token("b"));
  EXPECT_FALSE(registry_->pin("b"));
}

// A login through the route tells the features that wait for logins, once per server logged in.
TEST_F(PeerTest, TheLoginRouteTellsTheLoginHook) {
  FakePeer peer(*first_);
  std::vector<std::string> told;
  RegistryHooks hooks;
  hooks.logged_in = [&](const std::string& name) { told.push_back(name); };
  registry_ = make_registry(std::move(hooks));
  const auto post = login_remote_handler(registry_);
  const std::string url = peer.https();
  call(post, R"({"remote_servers":[{"name":"b","base_url":")" + url +
                 R"(","protocol":2,"username":"root","password":"right"},{"name":"c","base_url":")" + url +
                 R"(","protocol":2,"username":"root","password":"wrong"}]})");
  EXPECT_EQ(told, std::vector<std::string>{"b"});
}

// A login that fails says why, per name: a refused password and a server that cannot be reached
// ask the person for different fixes. A name that logs in under another entry is no failure.
TEST_F(PeerTest, FailedLoginsSayWhyPerName) {
  FakePeer peer(*first_);
  const auto post = login_remote_handler(registry_);
  const std::string url = peer.https();
  const auto entry_json = [](std::string_view name, std::string_view base, std::string_view password) {
    return fmt::format(R"({{"name":"{}","base_url":"{}","protocol":2,"username":"root","password":"{}"}})",
                       name, base, password);
  };
  const RouteReply reply =
      call(post, "{\"remote_servers\":[" + entry_json("b", url, "wrong") + "," +
                     entry_json("b", url, "right") + "," + entry_json("c", url, "wrong") + "," +
                     entry_json("d", "https://127.0.0.1:9", "right") + "]}");
  const std::string head =
      R"(,"login_errors":{"c":"remote login failed: 401 Unauthorized","d":"error sending request)";
  EXPECT_NE(reply.body.find(head), std::string::npos) << reply.body;
  EXPECT_TRUE(reply.body.ends_with("\"}}")) << reply.body;
  EXPECT_EQ(reply.body.find("right"), std::string::npos) << "no password in the reply";
  EXPECT_EQ(reply.body.find(R"("b":"remote login)"), std::string::npos) << reply.body;
}

// A login whose server cannot be written down would vanish at the next start while the page showed
// it logged in: the route says the store failed, and neither the server nor its token is kept.
TEST_F(PeerTest, ALoginThatCannotBeStoredIsRefusedWhole) {
  FakePeer peer(*first_);
  const auto post = login_remote_handler(registry_);
  const std::string body = R"({"remote_servers":[{"name":"b","base_url":")" + peer.https() +
                           R"(","protocol":2,"username":"root","password":"right"}]})";
  fs::remove_all(tmp_.path() / "config");
  std::ofstream(tmp_.path() / "config") << "not a folder";
  const RouteReply refused = call(post, body);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.find("Failed to save data"), std::string::npos) << refused.body;
  EXPECT_TRUE(registry_->servers().empty());
  EXPECT_FALSE(registry_->token("b"));
  // With the folder back the same login is stored.
  fs::remove(tmp_.path() / "config");
  fs::create_directories(tmp_.path() / "config");
  EXPECT_EQ(call(post, body).status, 200);
  EXPECT_TRUE(registry_->server("b"));
  EXPECT_TRUE(registry_->token("b"));
}

TEST_F(PeerTest, RemovalRunsInOrderAndAnUnreadableFileIsKeptAside) {
  std::vector<std::string> order;
  RegistryHooks hooks;
  hooks.remove_mounts = [&](const std::vector<std::string>& names) {
    // The mounts go first, while the server, its token and its pin are all still there.
    order.push_back("mounts " + names.front());
    EXPECT_TRUE(registry_->server("b"));
    EXPECT_TRUE(registry_->token("b"));
    EXPECT_TRUE(registry_->pin("b"));
  };
  const fs::path file = tmp_.path() / "config" / "remote_servers.json";
  std::ofstream(file) << "[{\"name\": \"kept\", broken";
  registry_ = make_registry(std::move(hooks));
  EXPECT_TRUE(registry_->servers().empty());
  // The unreadable file was set aside before anything could write over it.
  bool aside = false;
  for (const auto& e : fs::directory_iterator(tmp_.path() / "config"))
    aside |= e.path().filename().string().starts_with("remote_servers.json.unreadable-") &&
             read_text(e.path()) == "[{\"name\": \"kept\", broken";
  EXPECT_TRUE(aside);

  registry_->store_servers({entry("b", "https://127.0.0.1:9"), entry("  ", "https://127.0.0.1:9")});
  registry_->put_token("b", {"https://127.0.0.1:9", 2, "t", Platform::kLinux});
  registry_->note_login_failure("b");
  registry_->record_pin("b", std::string(64, 'a'));
  EXPECT_EQ(registry_->servers().size(), 1u);  // the blank name is never stored
  registry_->remove({});
  EXPECT_TRUE(order.empty());
  registry_->remove({"b", "unknown"});
  EXPECT_EQ(order, std::vector<std::string>{"mounts b"});
  EXPECT_FALSE(registry_->server("b"));
  EXPECT_FALSE(registry_->token("b"));
  EXPECT_EQ(registry_->backoff("b"), BackoffEntry{});
  EXPECT_FALSE(registry_->pin("b"));
  EXPECT_EQ(read_text(file), "[]");
}

// --- The keeper on an injected clock.

TEST_F(PeerTest, KeeperBacksOffAndKeepsTokensAlive) {
  registry_->store_servers({entry("b", "https://peer")});
  enum class Peer { down, refusing, up } peer = Peer::refusing;
  std::vector<std::uint64_t> attempts;
  int liveness = 0;
  KeeperOps ops;
  ops.login = [&](const RemoteServerStruct& s) -> std::expected<RemoteServerToken, PeerError> {
    attempts.push_back(now_.load());
    if (peer == Peer::down)
      return std::unexpected(PeerError{PeerError::Kind::transport, "Connection refused"});
    if (peer == Peer::refusing) return std::unexpected(PeerError{PeerError::Kind::refused, "wrong password"});
    return RemoteServerToken{s.base_url, s.protocol, "t", Platform::kLinux};
  };
  ops.alive = [&](const std::string&, const RemoteServerToken&) {
    ++liveness;
    return peer != Peer::down;
  };
  const auto gaps_of = [&](std::size_t from) {
    std::vector<std::uint64_t> gaps;
    for (std::size_t i = from + 1; i < attempts.size(); ++i) gaps.push_back(attempts[i] - attempts[i - 1]);
    return gaps;
  };
  const std::uint64_t start = now_.load();
  // A server that answers and refuses the login backs off (never a password a second), and is
  // not probed in between. One pass a second for five minutes.
  for (int s = 0; s < 300; ++s, ++now_) keeper_pass(*registry_, ops);
  std::vector<std::uint64_t> gaps = gaps_of(0);
  ASSERT_GE(gaps.size(), 7u);
  EXPECT_EQ(std::vector<std::uint64_t>(gaps.begin(), gaps.begin() + 7),
            (std::vector<std::uint64_t>{2, 4, 8, 16, 32, 60, 60}));
  EXPECT_EQ(attempts.front(), start);
  EXPECT_EQ(liveness, 0);
  EXPECT_EQ(registry_->backoff("b").last_error, "wrong password");
  EXPECT_FALSE(registry_->backoff("b").unreachable);

  // Accepted: logged in at the next due attempt, then tested at every pass.
  peer = Peer::up;
  std::size_t tried = attempts.size();
  for (int s = 0; s < 61 && !registry_->token("b"); ++s, ++now_) keeper_pass(*registry_, ops);
  ASSERT_TRUE(registry_->token("b"));
  EXPECT_EQ(attempts.size(), tried + 1);
  EXPECT_EQ(registry_->backoff("b").last_error, "");
  for (int s = 0; s < 10; ++s, ++now_) keeper_pass(*registry_, ops);
  EXPECT_EQ(liveness, 10);
  EXPECT_EQ(registry_->backoff("b").last_ok_at, now_.load() - 1);

  // Gone: the pass that finds it gone drops the token and tries a login at once, which says why.
  peer = Peer::down;
  keeper_pass(*registry_, ops);
  EXPECT_FALSE(registry_->token("b"));
  EXPECT_EQ(attempts.back(), now_.load());
  EXPECT_TRUE(registry_->backoff("b").unreachable);
  EXPECT_EQ(registry_->backoff("b").last_error, "Connection refused");
  // While it does not answer, logins keep their back-off, and every pass asks whether it answers.
  tried = attempts.size();
  liveness = 0;
  for (int s = 0; s < 30; ++s) {
    ++now_;
    keeper_pass(*registry_, ops);
  }
  gaps = gaps_of(tried - 1);
  EXPECT_EQ(gaps, (std::vector<std::uint64_t>{4, 8, 16}));
  EXPECT_EQ(liveness, 30 - 3);
  // Back: logged in at the first pass that finds it answering, though its back-off runs on.
  peer = Peer::up;
  ++now_;
  ASSERT_LT(now_.load(), registry_->backoff("b").next_attempt_at);
  keeper_pass(*registry_, ops);
  EXPECT_TRUE(registry_->token("b"));
  EXPECT_EQ(attempts.back(), now_.load());

  // A clock set back before the last good test: no test until it passes that time again.
  const std::uint64_t last_ok = registry_->backoff("b").last_ok_at;
  liveness = 0;
  now_ = last_ok - 100;
  for (int s = 0; s < 101; ++s, ++now_) keeper_pass(*registry_, ops);
  EXPECT_EQ(liveness, 0);
  keeper_pass(*registry_, ops);
  EXPECT_EQ(liveness, 1);
}

// --- Forwarding.

struct Forwarded {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool broken = false;
};

class ForwardTest : public PeerTest {
 protected:
  // The local side: the forwarding step in front of a handler that answers "local".
  Forwarded send(http::HttpRequest request, const std::string& own = "me") {
    http::Route root = http::Route::at("");
    http::Route route = http::Route::at("api/{**rest}");
    route.with(x_proxy_check_mw(registry_, own));
    route.handler = [this](http::RequestContext& c) {
      local_saw_proxy_header = c.request.headers.get("x-proxy").has_value();
      c.reply.write("local");
    };
    root.child(std::move(route));
    http::HttpReply reply;
    http::serve_request(root, request, reply);
    Forwarded out;
    out.status = reply.status;
    out.headers = reply.headers.fields();
    if (auto stream = reply.take_stream_body()) {
      while (auto piece = stream->next()) out.body += *piece;
      out.broken = stream->failed();
    } else {
      out.body = reply.body();
    }
    return out;
  }
  static http::HttpRequest request(std::string method, std::string target) {
    http::HttpRequest r;
    r.method = http::parse_method(method);
    r.method_text = std::move(method);
    r.target = std::move(target);
    return r;
  }
  void log_in(const FakePeer& peer, const std::string& name = "b") {
    auto done = login_to_remote_server(*registry_, entry(name, peer.https()));
    ASSERT_TRUE(done) << done.error().message;
  }
  static std::vector<std::string> values(const Forwarded& f, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : f.headers)
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) out.push_back(v);
    return out;
  }
  bool local_saw_proxy_header = false;
};

TEST_F(ForwardTest, SendsTheRequestOnWithThePeersToken) {
  FakePeer peer(*first_);
  log_in(peer);
  http::HttpRequest r = request("POST", "/api/echo/x?Authorization=local&x-proxy=b&t=1");
  r.headers.add("Authorization", "local-token");
  r.headers.add("x-proxy", "b");
  r.headers.add("Cookie", "c=1");
  r.headers.add("Content-Type", "application/json");
  r.headers.add("Connection", "keep-alive");
  r.body = R"({"path":"/x"})";
  const Forwarded f = send(std::move(r));
  EXPECT_EQ(f.status, 200);
  EXPECT_FALSE(f.broken);
  EXPECT_TRUE(f.body.starts_with("POST /api/echo/x?t=1\n")) << f.body;
  EXPECT_NE(f.body.find("\nauthorization: peer-token\n"), std::string::npos) << f.body;
  EXPECT_NE(f.body.find("\nContent-Type: application/json\n"), std::string::npos);
  for (const std::string never : {"local-token", "Cookie", "x-proxy", "keep-alive"})
    EXPECT_EQ(f.body.find(never), std::string::npos) << never;
  EXPECT_TRUE(f.body.ends_with("\n\n{\"path\":\"/x\"}"));
  // Every value of a repeated reply header; no cookies or CORS answers of the peer.
  EXPECT_EQ(values(f, "cache-control"), (std::vector<std::string>{"no-store", "private"}));
  EXPECT_TRUE(values(f, "x-private").empty());  // not a field the forwarding knows
  EXPECT_EQ(values(f, "etag"), std::vector<std::string>{"\"e1\""});
  EXPECT_TRUE(values(f, "set-cookie").empty());
  EXPECT_TRUE(values(f, "access-control-allow-credentials").empty());
}

TEST_F(ForwardTest, WhoAnswersAndTheRefusals) {
  FakePeer peer(*first_);
  log_in(peer);
  registry_->store_servers({entry("down", "https://127.0.0.1:9")});

  // Not forwarded: no key, an empty header, this instance's own name (the header removed).
  EXPECT_EQ(send(request("GET", "/api/echo/a")).body, "local");
  http::HttpRequest empty = request("GET", "/api/echo/a");
  empty.headers.add("x-proxy", "");
  EXPECT_EQ(send(std::move(empty)).body, "local");
  http::HttpRequest own = request("GET", "/api/echo/a");
  own.headers.add("x-proxy", "me");
  EXPECT_EQ(send(std::move(own)).body, "local");
  EXPECT_FALSE(local_saw_proxy_header);
  // An empty query value is a key: this instance's name is not empty, and no server has that name.
  const Forwarded blank_query = send(request("GET", "/api/echo/a?x-proxy="));
  EXPECT_EQ(blank_query.status, 400);
  EXPECT_EQ(send(request("GET", "/api/echo/a?x-proxy="), "").body, "local");
  // A header with a byte outside the visible range is ignored and stays; the query decides.
  http::HttpRequest odd = request("GET", "/api/echo/a?x-proxy=b");
  odd.headers.add("x-proxy", "m\x01");
  EXPECT_TRUE(send(std::move(odd)).body.starts_with("GET /api/echo/a\n"));

  // Registered but not logged in, or unknown: 400.
  for (const std::string key : {"down", "nobody"}) {
    http::HttpRequest r = request("GET", "/api/echo/a");
    r.headers.add("x-proxy", key);
    const Forwarded f = send(std::move(r));
    EXPECT_EQ(f.status, 400);
    EXPECT_EQ(f.body, R"({"error":"proxy key unregistered"})");
  }
  // Logged in, then unreachable: 502 naming the URL.
  registry_->put_token("down", {"https://127.0.0.1:9", 2, "t", Platform::kLinux});
  http::HttpRequest r = request("GET", "/api/echo/a?q=1");
  r.headers.add("x-proxy", "down");
  const Forwarded f = send(std::move(r));
  EXPECT_EQ(f.status, 502);
  EXPECT_NE(f.body.find("error sending request for url (https://127.0.0.1:9/api/echo/a?q=1)"),
            std::string::npos)
      << f.body;

  // The peer's own refusals pass unchanged; a 401 drops the token so the keeper logs in again.
  peer.echo_status = 401;
  http::HttpRequest refused = request("GET", "/api/echo/a");
  refused.headers.add("x-proxy", "b");
  EXPECT_EQ(send(std::move(refused)).status, 401);
  EXPECT_FALSE(registry_->token("b"));
  EXPECT_EQ(registry_->backoff("b").next_attempt_at, 0u);
}

TEST_F(ForwardTest, ACertificateChangeIsRefusedWhenForwarding) {
  FakePeer peer(*first_);
  FakePeer impostor(*second_);
  log_in(peer);
  // The token's address now leads to another certificate (the peer was replaced).
  registry_->put_token("b", {impostor.https(), 2, "peer-token", Platform::kLinux});
  http::HttpRequest r = request("GET", "/api/echo/a");
  r.headers.add("x-proxy", "b");
  const Forwarded f = send(std::move(r));
  EXPECT_EQ(f.status, 502);
  EXPECT_NE(f.body.find("certificate of remote server b"), std::string::npos) << f.body;
}

TEST_F(ForwardTest, BodiesStreamBothWays) {
  FakePeer peer(*first_);
  log_in(peer);
  // A request body pulled from the local connection as the peer reads it.
  const std::string payload(3u << 20, 'p');
  std::size_t offered = 0;
  http::HttpRequest r = request("POST", "/api/echo/streamed");
  r.headers.add("x-proxy", "b");
  r.headers.add("Content-Length", std::to_string(payload.size()));
  r.body_source = [&](char* data, std::size_t size) -> std::expected<std::size_t, http::BodyError> {
    const std::size_t n = std::min(size, payload.size() - offered);
    std::memcpy(data, payload.data() + offered, n);
    offered += n;
    return n;
  };
  const Forwarded f = send(std::move(r));
  EXPECT_EQ(f.status, 200);
  EXPECT_TRUE(f.body.ends_with("\n\n" + payload));
  EXPECT_EQ(offered, payload.size());
}

TEST_F(ForwardTest, HeadTellsTheLengthWithoutABody) {
  FakePeer peer(*first_);
  log_in(peer);
  http::HttpRequest r = request("HEAD", "/api/echo/a");
  r.headers.add("x-proxy", "b");
  const Forwarded f = send(std::move(r));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "");
  ASSERT_EQ(values(f, "content-length").size(), 1u);
  EXPECT_GT(std::stoi(values(f, "content-length").front()), 0);
}

// A peer that sends a head promising 100000 bytes, then 10 bytes, then closes.
TEST_F(ForwardTest, ABrokenRemoteBodyEndsTheLocalReplyAsBroken) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread peer([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    (void)::read(fd, buffer, sizeof buffer);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nContent-Type: text/plain\r\nContent-Language: "
        "a\r\nContent-Language: b\r\n\r\n0123456789";
    (void)::write(fd, head.data(), head.size());
    ::close(fd);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  registry_->put_token("raw", {url, 2, "t", Platform::kLinux});
  http::HttpRequest r = request("GET", "/api/file");
  r.headers.add("x-proxy", "raw");
  const Forwarded f = send(std::move(r));
  peer.join();
  ::close(listener);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "0123456789");
  EXPECT_TRUE(f.broken);
  EXPECT_EQ(values(f, "content-language"), (std::vector<std::string>{"a", "b"}));  // both values kept
}

}  // namespace
}  // namespace vandrelle::peer
