#include "core/server/http_server.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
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
