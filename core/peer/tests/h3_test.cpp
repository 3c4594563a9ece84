// HTTP/3 end to end on 127.0.0.1: this project's QUIC listener served to this project's HTTP/3 peer
// client, the TCP listener of the same routes as the oracle, and raw UDP datagrams for what a real
// client never sends.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "core/http/multipart.hpp"
#include "core/peer/h3_client.hpp"
#include "core/peer/peer_client.hpp"
#include "core/server/http3_server.hpp"
#include "core/server/http_server.hpp"

namespace vandrelle::peer {
namespace {

namespace fs = std::filesystem;

struct Pair {
  fs::path cert, key;
};
Pair make_cert(const fs::path& dir) {
  Pair p{dir / "h3.crt", dir / "h3.key"};
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
      "-days 1 -keyout " +
      p.key.string() + " -out " + p.cert.string() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return p;
}

// The same routes on TCP with TLS and on QUIC.
class H3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = make_cert(tmp_.path());
    big_ = std::string(6u << 20, '\0');
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    {
      std::ofstream out(tmp_.path() / "big.bin", std::ios::binary);
      out << big_;
    }
    auto root = std::make_shared<http::Route>(http::Route::at(""));
    http::Route ver = http::Route::at("api/ver");
    ver.child(http::Route::method_filter(http::Method::get, [](http::RequestContext& c) {
      c.reply.headers.set("Content-Type", "application/json");
      c.reply.write(R"({"version":"1"})");
    }));
    root->child(std::move(ver));
    http::Route echo = http::Route::at("api/echo");
    echo.child(http::Route::method_filter(http::Method::post, [this](http::RequestContext& c) {
      handled.fetch_add(1);
      c.reply.write(c.request.method_text + " " + c.request.target + " " +
                    std::string(c.request.headers.get("x-probe").value_or("")) + " " + c.request.body);
    }));
    root->child(std::move(echo));
    http::Route file = http::Route::at("api/file");
    file.child(http::Route::method_filter(http::Method::get, [this](http::RequestContext& c) {
      const int fd = ::open((tmp_.path() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
      c.reply.set_file_body(fd, big_.size());
    }));
    root->child(std::move(file));
    // Streamed routes: one reads the whole body and tells its size and a checksum, one never reads.
    http::Route upload = http::Route::at("api/upload");
    upload.child(http::Route::method_filter(http::Method::post, [](http::RequestContext& c) {
      std::string piece(100000, '\0');
      std::uint64_t size = 0, sum = 0;
      for (;;) {
        auto n = c.request.body_source(piece.data(), piece.size());
        if (!n) {
          c.reply.status = n.error().kind == http::BodyError::Kind::too_large ? 413 : 400;
          c.reply.write(n.error().message);
          return;
        }
        if (*n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) sum = sum * 31 + static_cast<unsigned char>(piece[i]);
        size += *n;
      }
      c.reply.write(std::to_string(size) + " " + std::to_string(sum));
    }));
    root->child(std::move(upload));
    http::Route ignore = http::Route::at("api/ignore");
    ignore.child(
        http::Route::method_filter(http::Method::post, [](http::RequestContext& c) { c.reply.write("no"); }));
    root->child(std::move(ignore));
    server::StreamedBodies streamed;
    streamed.takes = [](std::string_view path) { return path == "/api/upload" || path == "/api/ignore"; };
    streamed.limit_bytes = 32u << 20;
    limits_.body_limit_bytes = 64u << 10;
    limits_.header_limit_bytes = 4u << 10;
    root_ = root;
    streamed_ = streamed;
    tcp_ = std::make_unique<server::HttpServer>(root, limits_, server::SeparatePool{}, streamed);
    tls_port_ = *tcp_->listen_tls("127.0.0.1", 0, {cert_.cert, cert_.key});
    quic_ = std::make_unique<server::Http3Server>(root, limits_, server::Http3Options{}, streamed);
    auto bound = quic_->listen("127.0.0.1", tls_port_, {cert_.cert, cert_.key});
    ASSERT_TRUE(bound) << bound.error().message;
    tcp_->advertise_http3(server::alt_svc_value(tls_port_));
    tcp_->start();
    quic_->start();
  }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(tls_port_) + std::string(path);
  }

  PeerRequest request(std::string method, std::string_view path, HttpVersion version) const {
    PeerRequest r;
    r.method = std::move(method);
    r.url = url(path);
    r.version = version;
    r.total_limit = std::chrono::milliseconds(20'000);
    r.fresh_client = true;
    return r;
  }

  base::testing::TempDir tmp_{"vandrelle-h3-"};
  Pair cert_;
  std::string big_;
  server::ServerLimits limits_;
  std::unique_ptr<server::HttpServer> tcp_;
  std::unique_ptr<server::Http3Server> quic_;
  std::shared_ptr<const http::Route> root_;  // the routes both listeners serve
  server::StreamedBodies streamed_;
  std::uint16_t tls_port_ = 0;
  std::atomic<int> handled{0};
};

std::string header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

// Every reply over HTTP/3 equals the TCP reply of the same route byte for byte.
TEST_F(H3Test, RepliesEqualTheTcpOnes) {
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/ver", std::nullopt, 200},
      {"POST", "/api/echo?q=1", std::string(40000, 'b'), 200},  // a body over several packets
      {"GET", "/api/file", std::nullopt, 200},                  // 6 MiB from a file, past every window
      {"GET", "/api/none", std::nullopt, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto h3 = request(c.method, c.path, HttpVersion::http3);
    auto h1 = request(c.method, c.path, HttpVersion::ordinary);
    h3.headers = h1.headers = {{"X-Probe", "p1"}};
    h3.body = h1.body = c.body;
    auto quic = exchange(h3, 64u << 20);
    ASSERT_TRUE(quic) << quic.error().message;
    auto tcp = exchange(h1, 64u << 20);
    ASSERT_TRUE(tcp) << tcp.error().message;
    EXPECT_EQ(quic->status, c.status);
    EXPECT_EQ(tcp->status, c.status);
    EXPECT_TRUE(quic->body == tcp->body) << quic->body.size() << " vs " << tcp->body.size();
    EXPECT_EQ(header(quic->headers, "content-length"), std::to_string(quic->body.size()));
    EXPECT_EQ(quic->certificate_digest, tcp->certificate_digest);
  }
  EXPECT_EQ(exchange(request("GET", "/api/file", HttpVersion::http3), 64u << 20)->body, big_);
}

// Many requests over one kept connection answer as the TCP path does, past the server's stream
// limit (100 open at once: the later streams need the credit it gives back as streams close).
TEST_F(H3Test, AKeptConnectionCarriesManyRequests) {
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
  };
  std::vector<Case> cases;
  for (int round = 0; round < 3; ++round) {
    cases.push_back({"GET", "/api/ver", std::nullopt});
    cases.push_back({"POST", "/api/echo?round=" + std::to_string(round), std::string(40000, 'a' + round)});
    cases.push_back({"GET", "/api/file", std::nullopt});
    cases.push_back({"GET", "/api/none", std::nullopt});
  }
  for (int i = 0; i < 120; ++i) cases.push_back({"POST", "/api/echo?n=" + std::to_string(i), "n"});
  H3Session session;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(i) + " " + c.path);
    auto h3 = request(c.method, c.path, HttpVersion::http3);
    auto h1 = request(c.method, c.path, HttpVersion::ordinary);
    h3.headers = h1.headers = {{"X-Probe", "p" + std::to_string(i)}};
    h3.body = h1.body = c.body;
    auto quic = session.exchange(h3, 64u << 20);
    ASSERT_TRUE(quic) << quic.error().message;
    auto tcp = exchange(h1, 64u << 20);
    ASSERT_TRUE(tcp) << tcp.error().message;
    EXPECT_EQ(quic->status, tcp->status);
    EXPECT_TRUE(quic->body == tcp->body) << quic->body.size() << " vs " << tcp->body.size();
    // Field names differ in case between the versions; the value must not.
    const auto content_type = [](const HeaderList& headers) {
      for (const auto& [n, v] : headers)
        if (::strcasecmp(n.c_str(), "content-type") == 0) return v;
      return std::string();
    };
    EXPECT_EQ(content_type(quic->headers), content_type(tcp->headers));
  }
  EXPECT_EQ(session.connections_made(), 1u);
  EXPECT_EQ(quic_->connection_count(), 1u);
  // Answered requests no longer count as in progress (only the last may still wait for the
  // acknowledgement that closes its stream), so the connection stops sending keep-alive PINGs.
  EXPECT_LE(quic_->requests_in_progress(), 1u);

  // A server that allows one stream at a time: each next request waits for the credit.
  server::Http3Options narrow_options;
  narrow_options.max_streams = 1;
  server::Http3Server narrow(root_, limits_, narrow_options, streamed_);
  auto port = narrow.listen("127.0.0.1", 0, {cert_.cert, cert_.key});
  ASSERT_TRUE(port) << port.error().message;
  narrow.start();
  H3Session one_at_a_time;
  for (int i = 0; i < 5; ++i) {
    auto r = request("POST", "/api/echo", HttpVersion::http3);
    r.url = "https://127.0.0.1:" + std::to_string(*port) + "/api/echo?i=" + std::to_string(i);
    r.body = "one";
    auto reply = one_at_a_time.exchange(r);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "POST /api/echo?i=" + std::to_string(i) + "  one");
  }
  EXPECT_EQ(one_at_a_time.connections_made(), 1u);
  narrow.stop();
}

// What a kept connection refuses without sending: another origin, and a pin other than the
// certificate it was made with. A reply over the body limit ends the connection (the rest of the
// body would still arrive on it), and the next request gets a new one.
TEST_F(H3Test, AKeptConnectionRefusesWhatItCannotCarry) {
  H3Session session;
  auto first = session.exchange(request("GET", "/api/ver", HttpVersion::http3));
  ASSERT_TRUE(first && first->certificate_digest) << (first ? "no digest" : first.error().message);

  auto elsewhere = request("GET", "/api/ver", HttpVersion::http3);
  elsewhere.url = "https://localhost:" + std::to_string(tls_port_) + "/api/ver";
  auto refused = session.exchange(elsewhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PeerError::Kind::setup);

  auto pinned = request("POST", "/api/echo", HttpVersion::http3);
  pinned.body = "x";
  pinned.pin = {"other", std::string(64, '0')};
  refused = session.exchange(pinned);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PeerError::Kind::certificate);
  EXPECT_EQ(handled.load(), 0);
  pinned.pin.expected = first->certificate_digest;
  ASSERT_TRUE(session.exchange(pinned));
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(session.connections_made(), 1u);

  refused = session.exchange(request("GET", "/api/file", HttpVersion::http3), /*max_body=*/1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PeerError::Kind::transport);
  auto after = session.exchange(request("GET", "/api/file", HttpVersion::http3), 64u << 20);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(after->body == big_);
  EXPECT_EQ(session.connections_made(), 2u);
}

// Streamed routes take bodies far over the transport's limit, pulled as they arrive, from a body in
// memory and from one the client pulls from its own source; a body the route leaves unread does not
// stall the connection.
TEST_F(H3Test, StreamedRoutesPullLargeBodies) {
  std::string body(9u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 1000) & 0xff);
  auto tcp_request = request("POST", "/api/upload", HttpVersion::ordinary);
  tcp_request.body = body;
  auto expected = exchange(tcp_request);
  ASSERT_TRUE(expected && expected->status == 200);

  auto in_memory = request("POST", "/api/upload", HttpVersion::http3);
  in_memory.body = body;
  auto pulled = request("POST", "/api/upload", HttpVersion::http3);
  std::size_t offset = 0;
  pulled.body_source = [&](char* data, std::size_t size) -> std::expected<std::size_t, http::BodyError> {
    const std::size_t n = std::min(size, body.size() - offset);
    std::memcpy(data, body.data() + offset, n);
    offset += n;
    return n;
  };
  for (auto* r : {&in_memory, &pulled}) {
    auto reply = exchange(*r);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->body, expected->body);
  }

  auto unread = request("POST", "/api/ignore", HttpVersion::http3);
  unread.body = body;
  auto reply = exchange(unread);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "no");
  EXPECT_EQ(exchange(request("GET", "/api/ver", HttpVersion::http3))->status, 200);
}

// A pulled body that runs over the streamed limit without declaring its length tells the handler it
// is too large, over TLS and over QUIC alike (the handler answers 413 for that kind, 400 for others).
TEST_F(H3Test, AStreamedBodyOverItsLimitIsTooLargeOnEitherTransport) {
  server::StreamedBodies narrow = streamed_;
  narrow.limit_bytes = 1000;
  server::HttpServer tcp(root_, limits_, server::SeparatePool{}, narrow);
  auto port = tcp.listen_tls("127.0.0.1", 0, {cert_.cert, cert_.key});
  ASSERT_TRUE(port) << port.error().message;
  server::Http3Server quic(root_, limits_, server::Http3Options{}, narrow);
  ASSERT_TRUE(quic.listen("127.0.0.1", *port, {cert_.cert, cert_.key}));
  tcp.start();
  quic.start();
  const std::string body(5000, 'b');
  for (const auto& [version, text] : {std::pair{HttpVersion::ordinary, "body too large"},
                                      std::pair{HttpVersion::http3, "the request body is over the limit"}}) {
    SCOPED_TRACE(static_cast<int>(version));
    auto r = request("POST", "/api/upload", version);
    r.url = "https://127.0.0.1:" + std::to_string(*port) + "/api/upload";
    r.body_source = http::string_body_source(body);  // pulled, with no declared length
    auto reply = exchange(r);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, text);
  }
  quic.stop();
  tcp.stop();
}

// TLS replies announce exactly what the QUIC listener serves, with its port.
TEST_F(H3Test, TlsRepliesAnnounceHttp3) {
  auto tcp = exchange(request("GET", "/api/ver", HttpVersion::ordinary));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(header(tcp->headers, "alt-svc"), "h3=\":" + std::to_string(tls_port_) + "\"; ma=2592000");
}

// The transport's limits hold on HTTP/3 streams, and the connection serves on after a refusal.
TEST_F(H3Test, LimitsAnswerLikeTheTcpTransport) {
  struct Case {
    std::string name;
    HeaderList headers;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"body over the limit", {}, std::string((64u << 10) + 1, 'x'), 413},
      {"body at the limit", {}, std::string(64u << 10, 'x'), 200},
      {"header block over the limit", {{"x-big", std::string(5000, 'h')}}, "", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request("POST", "/api/echo", HttpVersion::http3);
    r.headers = c.headers;
    r.body = c.body;
    auto reply = exchange(r);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
  }
  EXPECT_EQ(exchange(request("GET", "/api/ver", HttpVersion::http3))->status, 200);
}

// A pinned certificate that differs ends the exchange in the handshake: the route never runs.
TEST_F(H3Test, AWrongPinIsRefusedBeforeTheRequestLeaves) {
  auto first = exchange(request("GET", "/api/ver", HttpVersion::http3));
  ASSERT_TRUE(first && first->certificate_digest);
  auto right = request("POST", "/api/echo", HttpVersion::http3);
  right.pin = {"other", first->certificate_digest};
  right.body = "x";
  ASSERT_TRUE(exchange(right));
  EXPECT_EQ(handled.load(), 1);

  auto wrong = right;
  wrong.pin.expected = std::string(64, '0');
  auto refused = exchange(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PeerError::Kind::certificate);
  EXPECT_EQ(handled.load(), 1);
}

int udp_socket_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

std::optional<std::string> receive(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
  std::string buf(2048, '\0');
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Datagrams that are not QUIC are dropped, an unknown version gets a version list (only for a
// full-size datagram), a first packet is answered with a Retry and holds no connection, and the
// listener serves on.
TEST_F(H3Test, ForeignDatagramsAreDroppedOrRefused) {
  const int fd = udp_socket_to(tls_port_);
  ::send(fd, "GET / HTTP/1.1\r\n\r\n", 18, 0);
  EXPECT_FALSE(receive(fd, 200)) << "plain text gets no answer";

  // A long header with version 0x0a0a0a0a: 8-byte ids, padded to the smallest first-packet size.
  std::string unknown = {'\xc0', '\x0a', '\x0a', '\x0a', '\x0a', '\x08'};
  unknown += std::string(8, '\x11');
  unknown += '\x08';
  unknown += std::string(8, '\x22');
  const std::string small = unknown + std::string(100, '\0');
  ::send(fd, small.data(), small.size(), 0);
  EXPECT_FALSE(receive(fd, 200)) << "a short datagram is never answered (no amplification)";
  unknown.resize(1200, '\0');
  ::send(fd, unknown.data(), unknown.size(), 0);
  auto vn = receive(fd, 2000);
  ASSERT_TRUE(vn);
  ASSERT_GE(vn->size(), 7u);
  EXPECT_EQ(std::string(vn->substr(1, 4)), std::string(4, '\0')) << "a version negotiation packet";
  EXPECT_EQ(vn->find(std::string{'\0', '\0', '\0', '\1'}, 5) != std::string::npos, true) << "lists version 1";

  // A flood of first packets without a token: each gets one Retry, smaller than what came in, and
  // not one of them makes the server hold a connection.
  std::string initial = {'\xc0', '\x00', '\x00', '\x00', '\x01', '\x08'};
  initial += std::string(8, '\x33');
  initial += '\x08';
  initial += std::string(8, '\x44');
  initial += '\x00';            // no token
  initial += {'\x44', '\xd0'};  // length 1232
  initial.resize(1250, '\x55');
  int retries = 0;
  for (int i = 0; i < 300; ++i) {
    ::send(fd, initial.data(), initial.size(), 0);
    while (auto answer = receive(fd, i == 299 ? 500 : 0)) {
      ASSERT_LT(answer->size(), initial.size());
      EXPECT_EQ(static_cast<unsigned char>((*answer)[0]) & 0xf0, 0xf0) << "a Retry packet";
      ++retries;
    }
  }
  EXPECT_GT(retries, 0);
  EXPECT_LE(retries, 300);
  EXPECT_EQ(quic_->connection_count(), 0u);
  ::close(fd);
  EXPECT_EQ(exchange(request("GET", "/api/ver", HttpVersion::http3))->status, 200);
}

// One source address holds at most its cap of connections; a further one gets no answer, and once the
// held ones end the address is served again.
TEST(H3CapTest, ConnectionsPerAddressAreCapped) {
  base::testing::TempDir tmp("vandrelle-h3-cap-");
  const Pair cert = make_cert(tmp.path());
  std::atomic<bool> release{false};
  std::atomic<int> waiting{0};
  auto root = std::make_shared<http::Route>(http::Route::at(""));
  http::Route hold = http::Route::at("api/hold");
  hold.child(http::Route::method_filter(http::Method::get, [&](http::RequestContext& c) {
    waiting.fetch_add(1);
    base::testing::eventually([&] { return release.load(); }, std::chrono::seconds(10),
                              std::chrono::milliseconds(5));
    c.reply.write("held");
  }));
  root->child(std::move(hold));
  server::Http3Options options;
  options.connections_per_address = 2;
  server::Http3Server quic(root, {}, options);
  const std::uint16_t port = *quic.listen("127.0.0.1", 0, {cert.cert, cert.key});
  quic.start();
  const auto make = [port](std::chrono::milliseconds connect) {
    PeerRequest r;
    r.url = "https://127.0.0.1:" + std::to_string(port) + "/api/hold";
    r.version = HttpVersion::http3;
    r.connect_limit = connect;
    r.total_limit = std::chrono::milliseconds(20'000);
    return r;
  };
  std::vector<std::thread> held;
  std::atomic<int> served{0};
  for (int i = 0; i < 2; ++i)
    held.emplace_back([&] {
      if (auto reply = exchange(make(std::chrono::milliseconds(10'000))); reply && reply->body == "held")
        served.fetch_add(1);
    });
  base::testing::eventually([&] { return waiting.load() >= 2; }, std::chrono::seconds(10),
                            std::chrono::milliseconds(5));
  ASSERT_EQ(waiting.load(), 2);
  EXPECT_EQ(quic.connection_count(), 2u);
  auto third = exchange(make(std::chrono::milliseconds(700)));
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().message.find("timed out"), std::string::npos) << third.error().message;
  release = true;
  for (auto& t : held) t.join();
  EXPECT_EQ(served.load(), 2);
  base::testing::eventually([&] { return quic.connection_count() == 0; }, std::chrono::seconds(10),
                            std::chrono::milliseconds(5));
  EXPECT_TRUE(exchange(make(std::chrono::milliseconds(10'000))));
}

// The two socket sets of the listener: "0.0.0.0" and "::" side by side on one port when IPv6 sockets
// are IPv6-only, else "::" alone, which then takes IPv4 clients too.
TEST(H3SocketSetTest, BothSetsServeIpv4AndIpv6) {
  base::testing::TempDir tmp("vandrelle-h3-sets-");
  const Pair cert = make_cert(tmp.path());
  auto root = std::make_shared<http::Route>(http::Route::at(""));
  http::Route ver = http::Route::at("api/ver");
  ver.child(http::Route::method_filter(
      http::Method::get, [](http::RequestContext& c) { c.reply.write(c.request.remote_address); }));
  root->child(std::move(ver));
  struct Case {
    std::string name;
    std::vector<std::string> addresses;
    bool v6_only;
  };
  for (const Case& set :
       {Case{"IPv6-only sockets", {"0.0.0.0", "::"}, true}, Case{"dual-stack", {"::"}, false}}) {
    SCOPED_TRACE(set.name);
    server::Http3Server quic(root, {});
    std::uint16_t port = 0;
    for (const auto& address : set.addresses) {
      auto bound = quic.listen(address, port, {cert.cert, cert.key}, set.v6_only);
      ASSERT_TRUE(bound) << address << ": " << bound.error().message;
      port = *bound;
    }
    quic.start();
    for (const auto& [host, seen] : {std::pair{"127.0.0.1", "127.0.0.1"}, std::pair{"[::1]", "::1"}}) {
      PeerRequest r;
      r.url = std::string("https://") + host + ":" + std::to_string(port) + "/api/ver";
      r.version = HttpVersion::http3;
      auto reply = exchange(r);
      ASSERT_TRUE(reply) << host << ": " << reply.error().message;
      EXPECT_EQ(reply->body, seen);
    }
  }
}

// What listen() answers for a bad pair (the daemon's start ends on it) and for a taken UDP port (the
// daemon serves on without HTTP/3).
TEST(H3ListenTest, TlsAndBindFailuresAreTold) {
  base::testing::TempDir tmp("vandrelle-h3-listen-");
  const Pair cert = make_cert(tmp.path());
  std::ofstream(tmp.path() / "bad.pem") << "not a certificate\n";
  auto root = std::make_shared<http::Route>(http::Route::at(""));
  {
    server::Http3Server quic(root, {});
    auto bad = quic.listen("127.0.0.1", 0, {tmp.path() / "bad.pem", cert.key});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, server::kQuicTlsConfigError);
  }
  server::Http3Server first(root, {});
  const std::uint16_t port = *first.listen("127.0.0.1", 0, {cert.cert, cert.key});
  server::Http3Server second(root, {});
  auto taken = second.listen("127.0.0.1", port, {cert.cert, cert.key});
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message, server::kQuicTlsConfigError);
  EXPECT_NE(taken.error().message.find("UDP bind"), std::string::npos) << taken.error().message;
}

// The idle time-out ends a connection with nothing in progress, never one whose handler is still at
// work: a reply that takes longer than the time-out arrives.
TEST(H3IdleTest, ASlowHandlerOutlivesTheIdleTimeout) {
  base::testing::TempDir tmp("vandrelle-h3-idle-");
  const Pair cert = make_cert(tmp.path());
  auto root = std::make_shared<http::Route>(http::Route::at(""));
  http::Route slow = http::Route::at("api/slow");
  slow.child(http::Route::method_filter(http::Method::get, [](http::RequestContext& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    c.reply.write("late");
  }));
  root->child(std::move(slow));
  server::ServerLimits limits;
  limits.read_timeout = std::chrono::seconds(1);
  server::Http3Server quic(root, limits);
  const std::uint16_t port = *quic.listen("127.0.0.1", 0, {cert.cert, cert.key});
  quic.start();
  PeerRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(port) + "/api/slow";
  r.version = HttpVersion::http3;
  r.idle_limit = std::chrono::seconds(10);
  auto reply = exchange(r);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "late");
  base::testing::eventually([&] { return quic.connection_count() == 0; }, std::chrono::seconds(10),
                            std::chrono::milliseconds(10));
  EXPECT_EQ(quic.connection_count(), 0u);
}

// A kept connection left unused past the idle time-out is over (QUIC ends idle connections without a
// word): the next request goes over a new connection instead of being lost on the old one.
TEST(H3IdleTest, AKeptConnectionPastTheIdleTimeoutIsReplaced) {
  base::testing::TempDir tmp("vandrelle-h3-kept-idle-");
  const Pair cert = make_cert(tmp.path());
  auto root = std::make_shared<http::Route>(http::Route::at(""));
  http::Route ver = http::Route::at("api/ver");
  ver.child(
      http::Route::method_filter(http::Method::get, [](http::RequestContext& c) { c.reply.write("v"); }));
  root->child(std::move(ver));
  server::ServerLimits limits;
  limits.read_timeout = std::chrono::seconds(2);
  server::Http3Server quic(root, limits);
  const std::uint16_t port = *quic.listen("127.0.0.1", 0, {cert.cert, cert.key});
  quic.start();
  PeerRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(port) + "/api/ver";
  r.version = HttpVersion::http3;
  r.idle_limit = std::chrono::seconds(10);
  H3Session session;
  for (int i = 0; i < 2; ++i) {
    auto reply = session.exchange(r);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "v");
  }
  EXPECT_EQ(session.connections_made(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  auto later = session.exchange(r);
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(later->body, "v");
  EXPECT_EQ(session.connections_made(), 2u);
}

// The separate pools hold over HTTP/3 as over TCP: a costly request (told by its body) held on its
// pool leaves the one blocking worker free for a cheap request of the same path, and the route sees
// when the request arrived.
TEST(H3SeparatePoolTest, ACostlyRequestHoldsItsOwnPoolOnly) {
  base::testing::TempDir tmp("vandrelle-h3-pools-");
  const Pair cert = make_cert(tmp.path());
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> held{0};
  std::atomic<bool> stamped{true};
  auto root = std::make_shared<http::Route>(http::Route::at(""));
  http::Route work = http::Route::at("api/work");
  work.child(http::Route::method_filter(http::Method::post, [&](http::RequestContext& c) {
    if (c.request.received == std::chrono::steady_clock::time_point{}) stamped = false;
    if (c.request.body == "costly") {
      held.fetch_add(1);
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    }
    c.reply.write(c.request.body);
  }));
  root->child(std::move(work));
  server::ServerLimits limits;
  limits.blocking_threads = 1;
  server::Http3Options options;
  options.separate.push_back({[](std::string_view path) { return path == "/api/work"; }, 1,
                              [](const http::HttpRequest& request) { return request.body == "costly"; }});
  server::Http3Server quic(root, limits, options);
  const std::uint16_t port = *quic.listen("127.0.0.1", 0, {cert.cert, cert.key});
  quic.start();
  const auto post = [&](const std::string& body) {
    PeerRequest r;
    r.method = "POST";
    r.url = "https://127.0.0.1:" + std::to_string(port) + "/api/work";
    r.version = HttpVersion::http3;
    r.body = body;
    r.total_limit = std::chrono::seconds(15);
    r.fresh_client = true;
    return exchange(r);
  };
  std::thread costly([&] {
    auto reply = post("costly");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "costly");
  });
  ASSERT_TRUE(base::testing::eventually(
      "the costly request to hold its pool", [&] { return held.load() == 1; }, std::chrono::seconds(10)));
  auto cheap = post("cheap");
  ASSERT_TRUE(cheap) << cheap.error().message;
  EXPECT_EQ(cheap->body, "cheap");
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  costly.join();
  EXPECT_TRUE(stamped.load());
}

// Without an HTTP/3 listener the client fails within its connect limit.
TEST(H3ClientTest, ASilentPeerTimesOutWithinTheConnectLimit) {
  // A bound UDP socket that never answers.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  PeerRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/api/ver";
  r.version = HttpVersion::http3;
  r.connect_limit = std::chrono::milliseconds(500);
  const auto started = std::chrono::steady_clock::now();
  auto reply = exchange(r);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, PeerError::Kind::transport);
  EXPECT_NE(reply.error().message.find("timed out"), std::string::npos) << reply.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // liveness bound only
  ::close(fd);
}

}  // namespace
}  // namespace vandrelle::peer
