// The keeper over SERVERS registered servers of which half are down (their ports refuse), the
// live half being real HTTPS servers of this project on 127.0.0.1 that answer the login and the
// version route. Prints, one figure per line:
//  - the wall time until every live server is logged in (the first pass, one server after another);
//  - the keeper's CPU per pass in steady state, over SIMULATED seconds of passes on an injected
//    clock (liveness tests every 20 s, the down servers retried on their back-off), and the
//    slowest pass.
// Usage: peer_keeper_bench [SERVERS] [SIMULATED]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "core/peer/registry.hpp"
#include "core/peer/remote_login.hpp"
#include "core/server/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle;

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::uint16_t refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  const int servers = argc > 1 ? std::atoi(argv[1]) : 50;
  const int simulated = argc > 2 ? std::atoi(argv[2]) : 300;
  const fs::path dir = fs::temp_directory_path() / ("vandrelle-keeper-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "config");
  const std::string cert = (dir / "crt.pem").string(), key = (dir / "key.pem").string();
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                          key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return 1;

  auto root = std::make_shared<http::Route>(http::Route::at(""));
  http::Route login = http::Route::at("api/login");
  login.child(http::Route::method_filter(http::Method::post, [](http::RequestContext& c) {
    c.reply.headers.set("content-type", "application/json");
    c.reply.write(R"({"server_name":"peer","access_token":"t","platform":"linux"})");
  }));
  root->child(std::move(login));
  http::Route ver = http::Route::at("api/ver");
  ver.child(
      http::Route::method_filter(http::Method::get, [](http::RequestContext& c) { c.reply.write("{}"); }));
  root->child(std::move(ver));
  server::ServerLimits limits;
  limits.io_threads = 1;
  limits.blocking_threads = 1;
  limits.stream_threads = 1;
  std::vector<std::unique_ptr<server::HttpServer>> live;
  std::vector<settings_records::RemoteServerStruct> entries;
  for (int i = 0; i < servers; ++i) {
    std::string url;
    if (i % 2 == 0) {
      auto s = std::make_unique<server::HttpServer>(root, limits);
      auto port = s->listen_tls("127.0.0.1", 0, {cert, key});
      if (!port) return 1;
      s->start();
      live.push_back(std::move(s));
      url = "https://127.0.0.1:" + std::to_string(*port);
    } else {
      url = "https://127.0.0.1:" + std::to_string(refused_port());
    }
    entries.push_back({"server-" + std::to_string(i), url, 2, "root", "pass"});
  }

  std::atomic<std::uint64_t> now{2'000'000'000};
  auto registry = std::make_shared<peer::RemoteRegistry>(
      std::make_shared<settings_records::RemoteServersState>(),
      std::make_shared<settings_records::RemoteTokensState>(), dir, [&] { return now.load(); });
  registry->store_servers(entries);
  const peer::KeeperOps ops = peer::real_keeper_ops(*registry);
  const std::size_t want = live.size();

  const auto started = std::chrono::steady_clock::now();
  while (registry->tokens().size() < want) {
    peer::keeper_pass(*registry, ops);
    ++now;
  }
  const double connect_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("servers %d (live %zu, down %zu)\n", servers, want, entries.size() - want);
  std::printf("all live connected after %.1f ms\n", connect_ms);

  double cpu_total = 0, slowest_ms = 0;
  for (int s = 0; s < simulated; ++s, ++now) {
    const double cpu = thread_cpu_ms();
    const auto t = std::chrono::steady_clock::now();
    peer::keeper_pass(*registry, ops);
    cpu_total += thread_cpu_ms() - cpu;
    slowest_ms = std::max(
        slowest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  std::printf("steady state over %d passes: CPU %.3f ms per pass (keeper thread), slowest pass %.1f ms\n",
              simulated, cpu_total / simulated, slowest_ms);
  std::printf("still connected %zu of %zu\n", registry->tokens().size(), want);
  live.clear();
  fs::remove_all(dir);
  return 0;
}
