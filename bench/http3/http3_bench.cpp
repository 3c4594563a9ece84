// HTTP/3 next to HTTP/2 (and HTTP/1.1) over TLS, on loopback, with one route table served by both
// listeners of this process:
//   - a request on a new connection (GET /api/ver, and a 1 MiB file): QUIC handshake with its Retry
//     round trip against TCP + TLS 1.3 + HTTP/2 (libcurl, a fresh client per request);
//   - kept connections: HTTP/3 over one H3Session (requests one after another on one QUIC
//     connection), and over 16 sessions at once on 16 threads; HTTP/2 over libcurl's shared
//     connections (run.sh adds h2load in the same two shapes, -c1 -m1 and -c16 -m1);
//   - resident memory per idle QUIC connection in the server (the clients are h3get processes).
// Usage: http3_bench [requests] [--serve SECONDS]   (--serve prints the ports and waits, for wrk/h2load)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/peer/h3_client.hpp"
#include "core/peer/peer_client.hpp"
#include "core/server/http3_server.hpp"
#include "core/server/http_server.hpp"

namespace fs = std::filesystem;
using namespace vandrelle;
using Clock = std::chrono::steady_clock;

namespace {

long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

struct Figures {
  double median_us = 0, p90_us = 0, per_second = 0;
  int failures = 0;
};

Figures measure(int n, const std::function<bool()>& one) {
  std::vector<double> us;
  int failures = 0;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    if (!one()) ++failures;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 9 / 10], n / total, failures};
}

// `threads` callers at once, each running `n` requests one after another with its own state (made
// by `make`); the latencies of all requests together, the rate over the whole run.
template <typename Make>
Figures measure_parallel(int threads, int n, Make make) {
  std::vector<std::vector<double>> us(static_cast<std::size_t>(threads));
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t)
    callers.emplace_back([&, t] {
      auto one = make();
      for (int i = 0; i < n; ++i) {
        const auto begin = Clock::now();
        if (!one()) failures.fetch_add(1);
        us[static_cast<std::size_t>(t)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      }
    });
  for (auto& c : callers) c.join();
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& v : us) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return {all[all.size() / 2], all[all.size() * 9 / 10], static_cast<double>(threads) * n / total,
          failures.load()};
}

void print(const char* what, const Figures& f) {
  std::printf("%-44s median %8.0f us  p90 %8.0f us  %8.0f req/s  failures %d\n", what, f.median_us, f.p90_us,
              f.per_second, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 && argv[1][0] != '-' ? std::atoi(argv[1]) : 300;
  int serve_seconds = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--serve") serve_seconds = std::atoi(argv[i + 1]);
  const fs::path dir = fs::temp_directory_path() / ("vandrelle-h3-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
      "-days 1 -keyout " +
      (dir / "k.pem").string() + " -out " + (dir / "c.pem").string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return 1;
  {
    std::ofstream out(dir / "file.bin", std::ios::binary);
    out << std::string(1u << 20, 'f');
  }
  std::atomic<bool> release{false};
  auto root = std::make_shared<http::Route>(http::Route::at(""));
  http::Route ver = http::Route::at("api/ver");
  ver.child(http::Route::method_filter(http::Method::get, [](http::RequestContext& c) {
    c.reply.headers.set("content-type", "application/json");
    c.reply.write(R"({"version":"bench"})");
  }));
  root->child(std::move(ver));
  http::Route file = http::Route::at("file");
  file.child(http::Route::method_filter(http::Method::get, [&dir](http::RequestContext& c) {
    c.reply.set_file_body(::open((dir / "file.bin").c_str(), O_RDONLY | O_CLOEXEC), 1u << 20);
  }));
  root->child(std::move(file));
  http::Route hold = http::Route::at("hold");
  hold.child(http::Route::method_filter(http::Method::get, [&release](http::RequestContext& c) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c.reply.write("x");
  }));
  root->child(std::move(hold));

  server::ServerLimits limits;
  limits.blocking_threads = 256;
  server::HttpServer tcp(root, limits);
  const std::uint16_t port = *tcp.listen_tls("127.0.0.1", 0, {dir / "c.pem", dir / "k.pem"});
  server::Http3Options options;
  options.connections_per_address = 1000;
  server::Http3Server quic(root, limits, options);
  if (!quic.listen("127.0.0.1", port, {dir / "c.pem", dir / "k.pem"})) return 1;
  tcp.advertise_http3(server::alt_svc_value(port));
  tcp.start();
  quic.start();
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  if (serve_seconds > 0) {
    std::printf("serving %s (TCP and UDP) for %d s\n", base.c_str(), serve_seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(serve_seconds));
    release = true;
    return 0;
  }

  const auto get = [&](const std::string& path, peer::HttpVersion version, bool fresh) {
    peer::PeerRequest r;
    r.url = base + path;
    r.version = version;
    r.fresh_client = fresh;
    auto reply = peer::exchange(r, 4u << 20);
    return reply && reply->status == 200;
  };
  std::printf("%d requests each, sequential, loopback\n", n);
  print("new connection, /api/ver, HTTP/3",
        measure(n, [&] { return get("/api/ver", peer::HttpVersion::http3, true); }));
  print("new connection, /api/ver, HTTP/2 over TLS",
        measure(n, [&] { return get("/api/ver", peer::HttpVersion::ordinary, true); }));
  print("new connection, 1 MiB file, HTTP/3",
        measure(n / 3, [&] { return get("/file", peer::HttpVersion::http3, true); }));
  print("new connection, 1 MiB file, HTTP/2 over TLS",
        measure(n / 3, [&] { return get("/file", peer::HttpVersion::ordinary, true); }));
  // One kept QUIC connection per caller. Its first request makes the connection, so the handshake
  // counts in the figures as h2load counts its connects.
  const auto kept_h3 = [&](const std::string& path) {
    return [&base, path] {
      return [&base, path, session = std::make_shared<peer::H3Session>()] {
        peer::PeerRequest r;
        r.url = base + path;
        r.version = peer::HttpVersion::http3;
        auto reply = session->exchange(r, 4u << 20);
        return reply && reply->status == 200;
      };
    };
  };
  print("kept connection, /api/ver, HTTP/3", measure_parallel(1, n, kept_h3("/api/ver")));
  print("kept connection, 1 MiB file, HTTP/3", measure_parallel(1, n / 3, kept_h3("/file")));
  print("16 kept connections, /api/ver, HTTP/3", measure_parallel(16, n, kept_h3("/api/ver")));
  print("16 kept connections, 1 MiB file, HTTP/3", measure_parallel(16, n / 3, kept_h3("/file")));
  print("kept connection, /api/ver, HTTP/2 over TLS",
        measure(n, [&] { return get("/api/ver", peer::HttpVersion::ordinary, false); }));
  print("kept connection, 1 MiB file, HTTP/2 over TLS",
        measure(n / 3, [&] { return get("/file", peer::HttpVersion::ordinary, false); }));

  // Idle connections: each holds one open request, so the connection stays while nothing moves. The
  // clients are h3get processes, so the resident figure is the server's alone.
  const int idle = 200;
  const long before = resident_kib();
  std::vector<std::thread> holders;
  for (int i = 0; i < idle; ++i)
    holders.emplace_back([&base] {
      const std::string command = std::string(H3GET_BINARY) + " '" + base + "/hold' >/dev/null 2>&1";
      (void)std::system(command.c_str());
    });
  for (int i = 0; i < 3000 && quic.connection_count() < static_cast<std::size_t>(idle); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long during = resident_kib();
  const std::size_t held = quic.connection_count();
  std::printf("%zu idle QUIC connections: %+ld KiB resident in the server, %.1f KiB each\n", held,
              during - before,
              static_cast<double>(during - before) / static_cast<double>(std::max<std::size_t>(1, held)));
  release = true;
  for (auto& t : holders) t.join();
  quic.stop();
  tcp.stop();
  fs::remove_all(dir);
  return 0;
}
