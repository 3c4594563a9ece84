// update_bench URL CA_FILE SHA256 DIR: downloads URL into DIR/package.zip (hashing while it
//   arrives), compares the digest, unpacks into DIR/staging, and prints the wall time of the whole
//   step and the growth of the peak resident memory over the start.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/com/update/package.hpp"

namespace {

// VmHWM of this process, in KiB.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vandrelle::com::update;
  if (argc != 5) {
    std::fprintf(stderr, "usage: update_bench URL CA_FILE SHA256 DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[4];
  std::filesystem::create_directories(dir / "staging");
  UpdateService service{"", "", argv[2]};
  const long before = peak_rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  const auto digest = download_update_package(argv[1], service, dir / "package.zip");
  if (!digest || *digest != argv[3]) {
    std::fprintf(stderr, "download failed or digest differs\n");
    return 1;
  }
  if (auto unpacked = extract_update_package(dir / "package.zip", dir / "staging"); !unpacked) {
    std::fprintf(stderr, "%s\n", unpacked.error().message.c_str());
    return 1;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("stage_ms %.1f\n", ms);
  std::printf("peak_rss_growth_mib %.1f\n", (peak_rss_kib() - before) / 1024.0);
  return 0;
}
