// Time from a request to files readable on the X clipboard: POST /api/clipboard's handler (the
// toolkit thread takes the selection) against a plain selection owner started as a process (our
// probe's "serve"), both read back by the probe. Run: xvfb-run -a build/bench/clipboard/clipboard_bench
// [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include "core/com/clipboard/clipboard_routes.hpp"
#include "core/com/icon/toolkit_worker.hpp"
#include "core/platform/daemon_environment.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  vandrelle::platform::keep_toolkit_off_accessibility_bus();  // as the daemon does at its start
  vandrelle::com::icon::start_gtk_background_dispatcher();
  for (int i = 0; i < 100 && !vandrelle::com::icon::main_thread_dispatcher_installed(); ++i) ::usleep(50'000);
  const std::string probe = CLIPBOARD_PROBE;
  const std::string expected = "copy\nfile:///tmp/a.txt\nfile:///tmp/b%20c.txt\n";
  const auto handler = vandrelle::com::clipboard::clipboard_handler();

  std::vector<double> route, peer;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    vandrelle::http::HttpRequest request;
    request.body = R"({"files":["/tmp/a.txt","/tmp/b c.txt"],"operation":1})";
    request.headers.set("content-type", "application/json");
    vandrelle::http::HttpReply reply;
    vandrelle::http::RequestContext context{request, reply, {}, {}};
    handler(context);
    while (run(probe + " get x-special/gnome-copied-files") != expected) {
    }
    route.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

    // The peer: a selection owner process of its own serving the same bytes.
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "clipboard-bench-peer.txt";
    std::ofstream(file) << expected;
    const auto peer_start = Clock::now();
    FILE* owner =
        ::popen((probe + " serve x-special/gnome-copied-files " + file.string() + " & echo $!").c_str(), "r");
    char line[32] = {};
    std::fgets(line, sizeof line, owner);
    ::pclose(owner);
    while (run(probe + " get x-special/gnome-copied-files") != expected) {
    }
    peer.push_back(std::chrono::duration<double, std::milli>(Clock::now() - peer_start).count());
    ::kill(std::atoi(line), SIGTERM);
    std::filesystem::remove(file);
  }
  std::printf("clipboard_route_to_readable_ms_median %.2f\n", median_ms(route));
  std::printf("plain_owner_process_to_readable_ms_median %.2f\n", median_ms(peer));
  std::printf("ratio %.2f\n", median_ms(route) / std::max(0.001, median_ms(peer)));
  return 0;
}
