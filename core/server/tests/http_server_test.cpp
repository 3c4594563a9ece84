#include "core/server/http_server.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "core/http/static_files.hpp"
#include "core/server/testing/http_client.hpp"

namespace vandrelle::server {
namespace {

namespace fs = std::filesystem;
using testing::fetch;
using Response = testing::HttpResponse;

class HttpServerTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"vandrelle-server-"};
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "static");
    big_.resize(200000);
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 23);
    std::ofstream(dir_ / "static" / "big.txt", std::ios::binary) << big_;
    std::ofstream(dir_ / "static" / "empty.txt", std::ios::binary);

    auto root = std::make_shared<http::Route>(http::Route::at(""));
    http::Route echo = http::Route::at("api/echo");
    echo.child(http::Route::method_filter(http::Method::post, [](http::RequestContext& c) {
      c.reply.headers.set("content-type", "text/plain");
      c.reply.write("echo:" + c.request.body);
    }));
    root->child(std::move(echo));
    root->child(http::Route::at("{**path}")
                    .child(http::Route::method_filter(http::Method::get,
                                                      http::precompressed_static_handler(dir_ / "static"))));
    ServerLimits limits;
    limits.body_limit_bytes = 1024;
    server_ = std::make_unique<HttpServer>(root, limits);
    auto port = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message;
    base_ = "http://127.0.0.1:" + std::to_string(*port);
    server_->start();
  }
  void TearDown() override { server_.reset(); }

  fs::path dir_;
  std::string big_;
  std::string base_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, StreamsFilesAndHandlesBodies) {
  Response big = fetch(base_ + "/big.txt");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, big_);
  EXPECT_EQ(big.headers["content-length"], "200000");
  EXPECT_EQ(big.headers["access-control-allow-origin"], "*");

  const Response empty = fetch(base_ + "/empty.txt");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  const Response head = fetch(base_ + "/big.txt", "HEAD");
  EXPECT_EQ(head.status, 405);

  const Response echo = fetch(base_ + "/api/echo", "POST", "hello");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "echo:hello");

  const Response too_big =
      fetch(base_ + "/api/echo", "POST", std::string(4096, 'x'), {"Accept: application/json"});
  EXPECT_EQ(too_big.status, 413);

  const Response missing = fetch(base_ + "/nothing.png", "GET", "", {"Accept: application/json"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 Not Found");

  Response not_allowed = fetch(base_ + "/no/such", "POST", "x", {"Accept: application/json"});
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(not_allowed.headers["content-type"], "application/json");
}

TEST_F(HttpServerTest, ServesTlsWithGeneratedCertificate) {
  const fs::path cert = dir_ / "crt.pem", key = dir_ / "key.pem";
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                          key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto port = server_->listen_tls("127.0.0.1", 0, {cert, key});
  ASSERT_TRUE(port) << port.error().message;
  const Response response = fetch("https://127.0.0.1:" + std::to_string(*port) + "/big.txt");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body.size(), big_.size());
}

// Requests of the separate pool's paths that hold their worker do not keep the other routes waiting:
// with one blocking worker and more slow requests than the separate pool has threads, a quick route
// still answers at once, and the slow ones all finish once released.
TEST(HttpServerSeparatePoolTest, SlowPathsLeaveTheBlockingWorkersFree) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> entered{0};
  auto root = std::make_shared<http::Route>(http::Route::at(""));
  http::Route slow = http::Route::at("api/slow");
  slow.child(http::Route::method_filter(http::Method::get, [&](http::RequestContext& c) {
    entered.fetch_add(1);
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    c.reply.write("slow");
  }));
  http::Route quick = http::Route::at("api/quick");
  quick.child(
      http::Route::method_filter(http::Method::get, [](http::RequestContext& c) { c.reply.write("quick"); }));
  root->child(std::move(slow));
  root->child(std::move(quick));
  ServerLimits limits;
  limits.blocking_threads = 1;
  SeparatePool pool{[](std::string_view path) { return path == "/api/slow"; }, 2};
  HttpServer server(root, limits, std::move(pool));
  auto port = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().message;
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);

  std::vector<std::thread> clients;
  std::vector<Response> slow_replies(4);
  for (std::size_t i = 0; i < slow_replies.size(); ++i) {
    clients.emplace_back([&, i] { slow_replies[i] = fetch(base + "/api/slow?n=" + std::to_string(i)); });
  }
  base::testing::eventually([&] { return entered.load() >= 2; }, std::chrono::seconds(2),
                            std::chrono::milliseconds(10));
  EXPECT_EQ(entered.load(), 2);  // both threads of the separate pool are held; two requests queue there
  const auto started = std::chrono::steady_clock::now();
  const Response reply = fetch(base + "/api/quick", "GET", "", {}, /*timeout_seconds=*/5);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "quick");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  for (auto& c : clients) c.join();
  for (const Response& r : slow_replies) EXPECT_EQ(r.body, "slow");
  server.stop();
}

// A pulled body: its pieces go out as chunks in order, each asked for only after the previous one
// was written; when the peer goes away the source is destroyed (an upstream it holds closes).
TEST(HttpServerStreamBodyTest, PiecesAreChunkedAndTheSourceDiesWithTheConnection) {
  struct Source final : http::BodySource {
    explicit Source(std::shared_ptr<std::atomic<int>> alive, int pieces)
        : alive_(std::move(alive)), left_(pieces) {
      alive_->fetch_add(1);
    }
    ~Source() override { alive_->fetch_sub(1); }
    std::optional<std::string> next() override {
      if (left_ == 0) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return "piece " + std::to_string(left_--) + "\n";
    }
    std::shared_ptr<std::atomic<int>> alive_;
    int left_;
  };
  auto alive = std::make_shared<std::atomic<int>>(0);
  auto root = std::make_shared<http::Route>(http::Route::at(""));
  http::Route stream = http::Route::at("api/stream");
  stream.child(http::Route::method_filter(http::Method::get, [alive](http::RequestContext& c) {
    const int pieces = c.request.query_param("n") ? std::stoi(*c.request.query_param("n")) : 3;
    c.reply.headers.set("content-type", "application/x-ndjson");
    c.reply.set_stream_body(std::make_unique<Source>(alive, pieces));
  }));
  root->child(std::move(stream));
  http::Route upload = http::Route::at("api/upload");
  upload.child(http::Route::method_filter(http::Method::post, [](http::RequestContext& c) {
    c.reply.write(std::to_string(c.request.body.size()));
  }));
  root->child(std::move(upload));
  ServerLimits limits;
  limits.body_limit_bytes = 1024;
  limits.route_body_limits.emplace_back("/api/upload", 8192);
  HttpServer server(root, limits);
  auto port = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);

  Response r = fetch(base + "/api/stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(r.body, "piece 3\npiece 2\npiece 1\n");
  EXPECT_EQ(fetch(base + "/api/stream?n=0").body, "");

  // Per-route body limits: the upload route takes 8 KiB, the rest keeps 1 KiB.
  EXPECT_EQ(fetch(base + "/api/upload", "POST", std::string(8192, 'x')).body, "8192");
  EXPECT_EQ(fetch(base + "/api/upload?x=1", "POST", std::string(8193, 'x')).status, 413);
  EXPECT_EQ(fetch(base + "/api/stream", "POST", std::string(2048, 'x')).status, 413);

  // An endless stream whose reader leaves after the first bytes.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), *port});
    const std::string request = "GET /api/stream?n=1000000 HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    char buf[256];
    socket.read_some(boost::asio::buffer(buf));
    EXPECT_EQ(alive->load(), 1);
  }
  base::testing::eventually([&] { return alive->load() == 0; }, std::chrono::seconds(10),
                            std::chrono::milliseconds(10));
  EXPECT_EQ(alive->load(), 0);
  server.stop();
}

// A pulled body whose producer fails after its first piece: the client gets the head and that piece,
// then the connection ends without the closing chunk (a broken transfer, not a short whole body),
// although the request asked to keep the connection.
TEST(HttpServerStreamTest, AFailedBodyEndsTheConnectionWithoutTheLastChunk) {
  class Failing : public http::BodySource {
   public:
    std::optional<std::string> next() override {
      if (sent_) {
        failed_ = true;
        return std::nullopt;
      }
      sent_ = true;
      return std::string("partial");
    }
    bool failed() const override { return failed_; }

   private:
    bool sent_ = false;
    bool failed_ = false;
  };
  auto root = std::make_shared<http::Route>(http::Route::at(""));
  http::Route stream = http::Route::at("api/stream");
  stream.child(http::Route::method_filter(http::Method::get, [](http::RequestContext& c) {
    c.reply.set_stream_body(std::make_unique<Failing>());
  }));
  root->child(std::move(stream));
  HttpServer server(root, ServerLimits{});
  auto port = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  server.start();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), *port});
  const std::string request = "GET /api/stream HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string received;
  boost::system::error_code ec;
  char buf[4096];
  while (!ec) {
    const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    received.append(buf, n);
  }
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
  EXPECT_NE(received.find("\r\n7\r\npartial\r\n"), std::string::npos) << received;
  EXPECT_FALSE(received.ends_with("0\r\n\r\n")) << received;
  server.stop();
}

// One HTTP/1.1 reply read off a raw socket: its status line, its lower-cased headers and a body of
// its Content-Length; an empty status when the connection ended first.
struct RawReply {
  std::string status;
  std::map<std::string, std::string> headers;
  std::string body;
};
RawReply read_raw_reply(boost::asio::ip::tcp::socket& socket, std::string& pending) {
  RawReply reply;
  boost::system::error_code ec;
  char buf[4096];
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    if (ec) return reply;
    pending.append(buf, n);
  }
  std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  reply.status = head.substr(9, 3);
  for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string line =
        head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = next;
  }
  const std::size_t length = std::stoul(reply.headers["content-length"]);
  while (pending.size() < length) {
    const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    if (ec) return reply;
    pending.append(buf, n);
  }
  reply.body = pending.substr(0, length);
  pending.erase(0, length);
  return reply;
}

// A streamed body its handler refuses unread: a short rest the client sends anyway is dropped and
// the connection serves the next request; a long rest, or a client still waiting for "100 Continue",
// gets the reply and then the end of the connection.
TEST(HttpServerStreamedRequestTest, AnUnreadShortBodyIsDroppedAndTheConnectionServesOn) {
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizer the rest has often not arrived when the reply is written, so the server
  // takes the safe way out and ends the connection; the drain is checked in the plain build.
  GTEST_SKIP() << "timing-dependent: the drain needs the rest to be arriving already";
#endif
  auto root = std::make_shared<http::Route>(http::Route::at(""));
  http::Route put = http::Route::at("api/put");
  put.child(http::Route::method_filter(http::Method::post, [](http::RequestContext& c) {
    if (!c.request.query_param("read")) {
      c.reply.status = 403;
      c.reply.write("refused");
      return;
    }
    std::size_t total = 0;
    char piece[4096];
    for (;;) {
      auto got = c.request.body_source(piece, sizeof piece);
      if (!got || *got == 0) break;
      total += *got;
    }
    c.reply.write(std::to_string(total));
  }));
  root->child(std::move(put));
  StreamedBodies streamed;
  streamed.takes = [](std::string_view path) { return path == "/api/put"; };
  streamed.limit_bytes = 64u << 20;
  HttpServer server(root, ServerLimits{}, SeparatePool{}, std::move(streamed));
  auto port = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  server.start();

  const auto connect = [&](boost::asio::io_context& io) {
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), *port});
    return socket;
  };
  const auto ended = [](boost::asio::ip::tcp::socket& socket, const std::string& pending) {
    if (!pending.empty()) return false;
    char byte;
    boost::system::error_code ec;
    socket.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  };
  boost::asio::io_context io;
  {
    // Refused with its short body sent whole (declared length, then chunked), then a read one.
    auto socket = connect(io);
    const std::string requests =
        "POST /api/put HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'a') +
        "POST /api/put HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
        "POST /api/put?read=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    boost::asio::write(socket, boost::asio::buffer(requests));
    std::string pending;
    for (const char* want : {"403", "403", "200"}) {
      const RawReply reply = read_raw_reply(socket, pending);
      EXPECT_EQ(reply.status, want);
      EXPECT_EQ(reply.headers.count("connection"), 0u);
      if (reply.status == "200") {
        EXPECT_EQ(reply.body, "5");
      }
    }
  }
  {
    // More than the drop limit left: the reply, then the end.
    auto socket = connect(io);
    const std::string request = "POST /api/put HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n";
    // The server may answer and close before it has taken all of this: the write then fails with a
    // broken pipe or a reset, and the reply already sent is still read.
    boost::system::error_code write_error;
    boost::asio::write(socket, boost::asio::buffer(request + std::string(65536, 'a')), write_error);
    std::string pending;
    RawReply reply = read_raw_reply(socket, pending);
    EXPECT_EQ(reply.status, "403");
    EXPECT_EQ(reply.headers["connection"], "close");
  }
  {
    // Waiting for "100 Continue", which never comes: the reply, then the end, without a wait.
    auto socket = connect(io);
    const std::string request =
        "POST /api/put HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string pending;
    RawReply reply = read_raw_reply(socket, pending);
    EXPECT_EQ(reply.status, "403");
    EXPECT_EQ(reply.headers["connection"], "close");
    EXPECT_TRUE(ended(socket, pending));
  }
  server.stop();
}

// A streamed body that breaks tells its handler why: a route answers a body over its limit
// differently from a client that went away or one that sent a broken chunk.
TEST(HttpServerStreamedRequestTest, AFailedBodyTellsItsKind) {
  using Kind = http::BodyError::Kind;
  std::mutex mu;
  std::vector<std::optional<http::BodyError>> seen;  // GUARDED_BY(mu); none for a body read whole
  auto root = std::make_shared<http::Route>(http::Route::at(""));
  http::Route put = http::Route::at("api/put");
  put.child(http::Route::method_filter(http::Method::post, [&](http::RequestContext& c) {
    std::optional<http::BodyError> error;
    char piece[256];
    for (;;) {
      auto got = c.request.body_source(piece, sizeof piece);
      if (!got) error = got.error();
      if (!got || *got == 0) break;
    }
    std::lock_guard lock(mu);
    seen.push_back(std::move(error));
  }));
  root->child(std::move(put));
  StreamedBodies streamed;
  streamed.takes = [](std::string_view path) { return path == "/api/put"; };
  streamed.limit_bytes = 1000;
  HttpServer server(root, ServerLimits{}, SeparatePool{}, std::move(streamed));
  auto port = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  server.start();

  struct Case {
    std::string request;  // sent, then the client stops sending
    std::optional<Kind> kind;
    std::string message;  // when the text is the server's own rather than the parser's
  };
  const std::string chunked = "POST /api/put HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {chunked + "5\r\nhello\r\n0\r\n\r\n", std::nullopt, ""},
      {chunked + "7d0\r\n" + std::string(2000, 'a') + "\r\n0\r\n\r\n", Kind::too_large, "body too large"},
      {chunked + "zz\r\nhello\r\n", Kind::malformed, ""},
      {"POST /api/put HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(10, 'a'),
       Kind::stopped, ""},
  };
  boost::asio::io_context io;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), *port});
    boost::asio::write(socket, boost::asio::buffer(c.request));
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    ASSERT_TRUE(base::testing::eventually(
        "the handler to finish its body",
        [&] {
          std::lock_guard lock(mu);
          return seen.size() > i;
        },
        std::chrono::seconds(10)));
    std::lock_guard lock(mu);
    ASSERT_EQ(seen[i].has_value(), c.kind.has_value()) << i << ": " << (seen[i] ? seen[i]->message : "");
    if (c.kind) {
      EXPECT_EQ(seen[i]->kind, *c.kind) << i << ": " << seen[i]->message;
      if (!c.message.empty()) {
        EXPECT_EQ(seen[i]->message, c.message);
      }
      EXPECT_FALSE(seen[i]->message.empty()) << i;
    }
  }
  server.stop();
}

// A request that finished on a busy pool is answered at once, not once the jobs queued behind it
// have run: with one thread, a held request queued while the first one runs does not hold back the
// first one's reply. The pool's request test (which sees the queued one arrive) also keeps a
// request of the same path whose body asks for nothing costly out of the pool.
TEST(HttpServerSeparatePoolTest, AFinishedJobIsAnsweredWhileLaterOnesQueue) {
  std::mutex mu;
  std::condition_variable cv;
  bool first_may_end = false, second_may_end = false;
  std::atomic<int> first_running{0}, second_arrived{0};
  const auto wait_for = [&](bool& flag) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return flag; });
  };
  const auto open = [&](bool& flag) {
    {
      std::lock_guard lock(mu);
      flag = true;
    }
    cv.notify_all();
  };
  auto root = std::make_shared<http::Route>(http::Route::at(""));
  http::Route work = http::Route::at("api/work");
  work.child(http::Route::method_filter(http::Method::post, [&](http::RequestContext& c) {
    if (c.request.body == "first") {
      first_running.fetch_add(1);
      wait_for(first_may_end);
    } else if (c.request.body == "second") {
      wait_for(second_may_end);
    }
    c.reply.write(c.request.body);
  }));
  root->child(std::move(work));
  ServerLimits limits;
  limits.blocking_threads = 1;
  SeparatePool pool{[](std::string_view path) { return path == "/api/work"; }, 1,
                    [&](const http::HttpRequest& request) {
                      if (request.body == "second") second_arrived.fetch_add(1);
                      return request.body != "cheap";
                    }};
  HttpServer server(root, limits, std::move(pool));
  auto port = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().message;
  server.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/api/work";

  Response first_reply;
  std::atomic<bool> first_answered{false};
  std::thread first([&] {
    first_reply = fetch(url, "POST", "first", {}, 30);
    first_answered = true;
  });
  ASSERT_TRUE(base::testing::eventually(
      "the first request to run", [&] { return first_running.load() == 1; }, std::chrono::seconds(10)));
  std::thread second([&] { EXPECT_EQ(fetch(url, "POST", "second", {}, 30).body, "second"); });
  ASSERT_TRUE(base::testing::eventually(
      "the second request to reach the pool", [&] { return second_arrived.load() == 1; },
      std::chrono::seconds(10)));
  // The pool's one thread is taken and the second request waits for it: a cheap body of the same
  // path goes to the blocking worker and is answered meanwhile.
  EXPECT_EQ(fetch(url, "POST", "cheap", {}, 10).body, "cheap");
  open(first_may_end);
  EXPECT_TRUE(base::testing::eventually(
      "the first reply while the second request holds the pool", [&] { return first_answered.load(); },
      std::chrono::seconds(10)));
  open(second_may_end);
  first.join();
  second.join();
  EXPECT_EQ(first_reply.body, "first");
  server.stop();
}

// With two separate pools, a path held in the first leaves the second's paths and the other routes
// answering.
TEST(HttpServerSeparatePoolTest, EachPoolTakesItsOwnPaths) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> held{0};
  auto root = std::make_shared<http::Route>(http::Route::at(""));
  for (const char* name : {"api/a", "api/b", "api/c"}) {
    http::Route r = http::Route::at(name);
    const bool hold = std::string_view(name) == "api/a";
    r.child(http::Route::method_filter(http::Method::get, [&, hold, name](http::RequestContext& c) {
      if (hold) {
        held.fetch_add(1);
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
      }
      c.reply.write(name);
    }));
    root->child(std::move(r));
  }
  ServerLimits limits;
  limits.blocking_threads = 1;
  std::vector<SeparatePool> pools;
  pools.push_back({[](std::string_view path) { return path == "/api/a"; }, 1});
  pools.push_back({[](std::string_view path) { return path == "/api/b"; }, 1});
  HttpServer server(root, limits, std::move(pools));
  auto port = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  // Spelled otherwise, the held route is still that route and holds its own pool, not the workers.
  std::thread slow([&] { EXPECT_EQ(fetch(base + "/%61pi//a/").body, "api/a"); });
  base::testing::eventually([&] { return held.load() != 0; }, std::chrono::seconds(5),
                            std::chrono::milliseconds(10));
  EXPECT_EQ(fetch(base + "/api/b", "GET", "", {}, 10).body, "api/b");
  EXPECT_EQ(fetch(base + "/api/c", "GET", "", {}, 10).body, "api/c");
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  slow.join();
}

// Light paths run on the network thread that read them (and their replies, a small file included,
// are the same as from a worker); every other path still runs on a worker, so a handler that blocks
// never holds a network thread. Many requests on few keep-alive connections check that a connection
// stays ordered on its thread.
TEST(HttpServerLightRouteTest, LightPathsRunOnTheNetworkThreadsOthersOnWorkers) {
  base::testing::TempDir tmp("vandrelle-light-");
  std::ofstream(tmp.path() / "page.html", std::ios::binary) << "<p>page</p>";
  const auto thread_name = [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  auto root = std::make_shared<http::Route>(http::Route::at(""));
  for (const char* name : {"api/ver", "api/other"}) {
    http::Route r = http::Route::at(name);
    r.child(http::Route::method_filter(http::Method::get, [&thread_name](http::RequestContext& c) {
      c.reply.write(thread_name().starts_with("vandrelle-http") ? "network" : "worker");
    }));
    root->child(std::move(r));
  }
  // A light route that answers at once only when asked to ("?now"), else asks for a worker: its
  // first try leaves nothing in the reply (the header it set is gone).
  http::Route sometimes = http::Route::at("api/sometimes");
  sometimes.child(http::Route::method_filter(http::Method::get, [&thread_name](http::RequestContext& c) {
    if (http::on_network_thread() && c.request.target.find("now") == std::string::npos) {
      c.reply.headers.set("x-first-try", "1");
      c.reply.run_on_worker = true;
      return;
    }
    c.reply.write(thread_name().starts_with("vandrelle-http") ? "network" : "worker");
  }));
  root->child(std::move(sometimes));
  root->child(http::Route::at("{**path}")
                  .child(http::Route::method_filter(http::Method::get,
                                                    http::precompressed_static_handler(tmp.path()))));
  ServerLimits limits;
  limits.io_threads = 3;
  HttpServer server(root, limits);
  server.serve_light([](std::string_view path) {
    return path == "/api/ver" || path == "/page.html" || path == "/api/sometimes";
  });
  auto port = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  EXPECT_EQ(fetch(base + "/api/sometimes?now").body, "network");
  const Response moved = fetch(base + "/api/sometimes");
  EXPECT_EQ(moved.body, "worker");
  EXPECT_FALSE(moved.headers.contains("x-first-try"));
  std::vector<std::thread> clients;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (fetch(base + "/api/ver?i=" + std::to_string(i)).body != "network") wrong.fetch_add(1);
        if (fetch(base + "/api/other").body != "worker") wrong.fetch_add(1);
        const Response page = fetch(base + "/page.html");
        if (page.status != 200 || page.body != "<p>page</p>") wrong.fetch_add(1);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
  server.stop();
}

TEST(HttpServerListenTest, OccupiedPortIsAnError) {
  auto root = std::make_shared<http::Route>(http::Route::at(""));
  HttpServer first(root, {});
  auto port = first.listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  HttpServer second(root, {});
  auto again = second.listen("127.0.0.1", *port);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("could not listen on 127.0.0.1 port"), std::string::npos);
}

}  // namespace
}  // namespace vandrelle::server
