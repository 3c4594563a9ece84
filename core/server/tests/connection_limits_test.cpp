// Connections that hold descriptors without asking anything, or never read their answers, must not
// lock other clients out, spin the server or keep replies in memory.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/server/connection_registry.hpp"
#include "core/server/http_server.hpp"
#include "core/server/testing/http_client.hpp"

namespace vandrelle::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An owned client socket connected to 127.0.0.1:port; -1 when the connect failed.
struct ClientSocket {
  int fd = -1;
  explicit ClientSocket(std::uint16_t port, int receive_buffer_bytes = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (receive_buffer_bytes > 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;
  ~ClientSocket() {
    if (fd >= 0) ::close(fd);
  }

  // True once the peer has closed the connection (end of stream or reset) within `limit`; the
  // bytes read on the way are counted into *received.
  bool closed_by_peer_within(std::chrono::milliseconds limit, std::size_t* received = nullptr) {
    const auto end = Clock::now() + limit;
    char buffer[65536];
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      if (received) *received += static_cast<std::size_t>(n);
    }
    return false;
  }
};

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits) {
    auto root = std::make_shared<http::Route>(http::Route::at(""));
    http::Route ping = http::Route::at("ping");
    ping.child(http::Route::method_filter(http::Method::get,
                                          [](http::RequestContext& c) { c.reply.write("pong"); }));
    http::Route big = http::Route::at("big");
    big.child(http::Route::method_filter(http::Method::get, [](http::RequestContext& c) {
      c.reply.write(std::string(64u << 20, 'b'));  // far more than the socket buffers hold
    }));
    root->child(std::move(ping));
    root->child(std::move(big));
    server_ = std::make_unique<HttpServer>(root, limits);
    auto bound = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error().message;
    port_ = *bound;
    server_->start();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ConnectionLimitsTest, IdleFloodAboveTheCapDoesNotLockOutAFreshClient) {
  ServerLimits limits;
  limits.max_connections = 8;
  start(limits);
  std::vector<std::unique_ptr<ClientSocket>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<ClientSocket>(port_));
  std::this_thread::sleep_for(200ms);  // let the server accept the flood

  const auto response = testing::fetch(url("/ping"), "GET", "", {}, /*timeout_seconds=*/5);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "pong");
  // The oldest idle connections were let go to make room; the server never held more than the cap.
  std::size_t closed = 0;
  for (auto& socket : idle) closed += socket->closed_by_peer_within(50ms) ? 1 : 0;
  EXPECT_GE(closed, 40u - limits.max_connections);
}

TEST_F(ConnectionLimitsTest, SilentConnectionsAreClosedAfterTheFirstRequestTime) {
  ServerLimits limits;
  limits.first_request_timeout = 1s;
  limits.read_timeout = 30s;
  start(limits);
  ClientSocket silent(port_);
  ASSERT_GE(silent.fd, 0);
  EXPECT_TRUE(silent.closed_by_peer_within(5s));

  // A client that has been served keeps its connection for the longer keep-alive time.
  ClientSocket served(port_);
  const std::string request = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(served.fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::size_t received = 0;
  EXPECT_FALSE(served.closed_by_peer_within(2500ms, &received));
  EXPECT_GT(received, 0u);
}

TEST_F(ConnectionLimitsTest, AClientThatStopsReadingIsDropped) {
  ServerLimits limits;
  limits.write_stall_timeout = 1s;
  start(limits);
  ClientSocket reader(port_, /*receive_buffer_bytes=*/4096);
  const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(reader.fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(4s);  // reads nothing while the stall limit passes
  std::size_t received = 0;
  EXPECT_TRUE(reader.closed_by_peer_within(10s, &received));
  EXPECT_LT(received, 64u << 20) << "the whole reply arrived: the stalled write was not given up";

  // A slow but steady reader is served in full: progress restarts the clock.
  const auto whole = testing::fetch(url("/big"), "GET", "", {}, /*timeout_seconds=*/60);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 64u << 20);
}

// Out of descriptors, accept must neither spin nor wait for idle connections to time out: it lets the
// longest-idle connection go and tries again after a pause.
TEST_F(ConnectionLimitsTest, AcceptOutOfDescriptorsBacksOffAndMakesRoom) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtimes open descriptors for their own checks (a pipe to test whether memory is
  // readable); with the table full on purpose they report valid objects as broken.
  GTEST_SKIP() << "exhausts the descriptors the sanitizer runtime needs; runs in the plain build";
#endif
  // The flood and the fresh client run in a child process, so their sockets do not count against
  // this process's lowered limit (the server's accepted sockets do). It is forked before the server
  // starts any thread, and learns the port through the pipe.
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the parent's ends stay open here, so a parent that dies ends the child's reads too.
    ::close(to_child[1]);
    ::close(from_child[0]);
    std::uint16_t port = 0;
    if (::read(to_child[0], &port, sizeof port) != sizeof port) ::_exit(2);
    char go = 0;
    std::vector<std::unique_ptr<ClientSocket>> flood;
    for (int i = 0; i < 200; ++i) flood.push_back(std::make_unique<ClientSocket>(port));
    if (::write(from_child[1], "f", 1) != 1) ::_exit(2);
    if (::read(to_child[0], &go, 1) != 1) ::_exit(2);
    ClientSocket fresh(port);
    const std::string request = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fresh.fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer(4096, '\0');
    std::size_t got = 0;
    pollfd p{fresh.fd, POLLIN, 0};
    // It waits behind the rest of the flood in the listen queue, each let in as an idle one goes:
    // seconds on a busy machine, never the 120 s the idle ones would take to time out.
    if (::poll(&p, 1, 60000) > 0) {
      const ssize_t n = ::recv(fresh.fd, answer.data(), answer.size(), 0);
      got = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    const char verdict = answer.compare(0, 12, "HTTP/1.1 200") == 0 && got > 0 ? 'y' : 'n';
    ::write(from_child[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  ServerLimits limits;
  limits.max_connections = 10000;  // far above what the descriptor limit below allows
  limits.first_request_timeout = 120s;
  start(limits);

  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  int open_now = 0;
  for (int fd = 0; fd < 4096; ++fd) open_now += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(open_now + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  ASSERT_EQ(::write(to_child[1], &port_, sizeof port_), static_cast<ssize_t>(sizeof port_));
  char step = 'g';
  ASSERT_EQ(::read(from_child[0], &step, 1), 1);
  std::this_thread::sleep_for(300ms);  // the server fills its descriptors and meets the limit

  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(2s);
  ::getrusage(RUSAGE_SELF, &after);
  const auto cpu_us = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
  };
  // A spinning accept loop burns a whole core; with the back-off the server sleeps.
  EXPECT_LT(cpu_us(after) - cpu_us(before), 500000L) << "microseconds of CPU in 2 s";

  ASSERT_EQ(::write(to_child[1], &step, 1), 1);
  char verdict = 'n';
  EXPECT_EQ(::read(from_child[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'y') << "the fresh client got no answer while the server was out of descriptors";
  int status = 0;
  ::waitpid(child, &status, 0);
  ::setrlimit(RLIMIT_NOFILE, &original);
  ::close(to_child[1]);
  ::close(from_child[0]);
}

TEST(ConnectionRegistryTest, GivesUpTheLongestIdleAndRefusesWhenAllAreBusy) {
  ConnectionRegistry registry(/*cap=*/2);
  std::vector<int> closed;
  auto first = registry.add([&] { closed.push_back(1); });
  std::this_thread::sleep_for(2ms);
  auto second = registry.add([&] { closed.push_back(2); });
  ASSERT_TRUE(first && second);

  auto third = registry.add([&] { closed.push_back(3); });  // the first has waited longest
  ASSERT_TRUE(third);
  EXPECT_EQ(closed, std::vector<int>{1});
  registry.remove(first);

  registry.set_idle(second, false);
  registry.set_idle(third, false);
  EXPECT_FALSE(registry.add([&] { closed.push_back(4); })) << "all busy: no room";
  EXPECT_FALSE(registry.close_longest_idle());
  registry.set_idle(second, true);
  EXPECT_TRUE(registry.close_longest_idle());
  EXPECT_EQ(closed, (std::vector<int>{1, 2}));
  registry.remove(second);
  registry.remove(second);  // idempotent
  EXPECT_EQ(registry.size(), 1u);
}

TEST(ConnectionRegistryTest, CapFollowsTheOpenFileLimit) {
  const struct {
    std::size_t fd_limit, cap;
  } cases[] = {{0, 16}, {20, 16}, {1024, 512}, {65536, 8192}, {1u << 20, 8192}};
  for (const auto& c : cases) EXPECT_EQ(connection_cap_for_fd_limit(c.fd_limit), c.cap) << c.fd_limit;
}

}  // namespace
}  // namespace vandrelle::server
