// What the visual search benches share: the drawn pictures, shell and JSON helpers, and a real
// daemon on its own ports and folder that indexes a drive of the bench's files.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Smooth random texture under shapes and numbers: pictures whose descriptors tell them apart.
inline cv::Mat drawing(int seed, int w = 640, int h = 480) {
  cv::RNG rng(static_cast<std::uint64_t>(seed) * 104729 + 17);
  cv::Mat img(h, w, CV_8UC3, cv::Scalar(0, 0, 0));
  for (const int cell : {48, 16, 6}) {
    cv::Mat coarse(h / cell + 1, w / cell + 1, CV_8UC3);
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::resize(coarse, smooth, {w, h}, 0, 0, cv::INTER_CUBIC);
    cv::addWeighted(img, 1.0, smooth, 1.0 / 3, 0, img);
  }
  for (int i = 0; i < 30; ++i) {
    const cv::Scalar color(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
    const cv::Point a(rng.uniform(0, w), rng.uniform(0, h)), b(rng.uniform(0, w), rng.uniform(0, h));
    if (i % 3 == 0) cv::rectangle(img, a, b, color, 3);
    if (i % 3 == 1) cv::circle(img, a, rng.uniform(10, 60), color, 3);
    if (i % 3 == 2)
      cv::putText(img, std::to_string(seed * 31 + i), a, cv::FONT_HERSHEY_SIMPLEX, 1.2, color, 3);
  }
  return img;
}

// The standard output of a shell command.
inline std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

inline long json_number(const std::string& body, const std::string& key) {
  const auto at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtol(body.c_str() + at + key.size() + 3, nullptr, 10);
}

inline std::uint64_t status_kb(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  return 0;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

inline int free_port() {
  return std::atoi(run("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
                       "print(s.getsockname()[1])'")
                       .c_str());
}

// A bench's folder, removed when the run ends, whichever way main returns (none when empty).
struct RemovedAtExit {
  fs::path dir;
  ~RemovedAtExit() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// The daemon, as a user starts it, on its own ports, with its configuration and log in `dir`;
// stopped at the latest when the object goes.
class BenchDaemon {
 public:
  BenchDaemon() = default;
  BenchDaemon(const BenchDaemon&) = delete;
  BenchDaemon& operator=(const BenchDaemon&) = delete;
  ~BenchDaemon() { stop(); }

  // Starts BUILD/vandrelle with `drive` as its one drive and logs in; false when it did not come up.
  bool start(const fs::path& build, const fs::path& dir, const fs::path& drive) {
    const int http_port = free_port(), https_port = free_port();
    fs::create_directories(dir / "config");
    std::ofstream(dir / "config" / "config.json") << fmt::format(
        R"({{"server_name":"bench","username":"root","password":"bench","last_password_change":0,"port_https":{},)"
        R"("port_http":{},"drive_list":["{}"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,)"
        R"("gpu_enabled":false,"instance_policy":{{"allow_multi_vandrelle":true,"allow_multi_native":false}}}})",
        https_port, http_port, drive.string());
    std::fflush(stdout);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("VANDRELLE_LAUNCH_CWD", dir.c_str(), 1);
      const std::string log = (dir / "daemon.log").string();
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      const std::string exe = (build / "vandrelle").string();
      ::execl(exe.c_str(), exe.c_str(), "--mode", "daemon", nullptr);
      std::_Exit(127);
    }
    base_ = fmt::format("http://127.0.0.1:{}", http_port);
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
      up = !run(fmt::format("curl -sf {}/api/ver", base_)).empty();
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string login = run(fmt::format(
        R"(curl -sf -X POST -H 'Content-Type: application/json' -d '{{"username":"root","password":"bench"}}' {}/api/login)",
        base_));
    const auto at = login.find("\"access_token\":\"");
    if (!up || at == std::string::npos) {
      std::printf("daemon did not start or log in: %s\n", login.c_str());
      return false;
    }
    auth_ = "-H 'Authorization: " + login.substr(at + 16, login.find('"', at + 16) - at - 16) + "'";
    return true;
  }

  // Rules that give every file of `exts` to the visual index, then waits until `files` are ready;
  // the seconds that took, or nothing when it did not finish within `limit_s`.
  std::optional<double> index(const std::vector<std::string>& exts, long files, double limit_s = 3600) {
    std::string handlers;
    for (const std::string& ext : exts)
      handlers +=
          fmt::format(R"({}{{"ext":"{}","handler":"vision_handler"}})", handlers.empty() ? "" : ",", ext);
    run(fmt::format(
        "curl -sf -X POST {} -H 'Content-Type: application/json' -d "
        R"('{{"rules":[{{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name",)"
        R"("sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0}}],)"
        R"("ext_handler_map":[{}]}}' {}/api/visual_rules)",
        auth_, handlers, base_));
    const auto t = Clock::now();
    while (seconds_since(t) < limit_s) {
      const std::string s = run(fmt::format("curl -sf {} {}/api/visual_status", auth_, base_));
      if (s.find(R"("indexing":false)") != std::string::npos && json_number(s, "ready_files") == files)
        return seconds_since(t);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  const std::string& base() const { return base_; }
  // The curl argument that carries the login.
  const std::string& auth() const { return auth_; }

 private:
  pid_t pid_ = -1;
  std::string base_, auth_;
};

}  // namespace bench
