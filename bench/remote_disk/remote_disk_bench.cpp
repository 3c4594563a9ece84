// Mounts the walked tree ROOT the way one instance mounts another: the peer writes its drive index
// message, the mounting side reads and checks it, appends the drive and rebuilds the views. Prints
// one figure per line: entries, message bytes, bytes per entry, the peer's write seconds, the
// mounting side's read+append+views seconds, the whole mount's seconds, the peer's index bytes for
// the drive and the mounting side's added resident bytes.
//   remote_disk_bench ROOT
#include <chrono>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/com/remote_disk/drive_index.hpp"
#include "core/com/remote_disk/mount_drives.hpp"
#include "core/ntfs_cache/drive_walk.hpp"

namespace {

long resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
  return 0;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vandrelle;
  if (argc != 2) {
    fmt::print(stderr, "usage: remote_disk_bench ROOT\n");
    return 2;
  }
  auto scan = ntfs_cache::scan_drive(argv[1], [](std::string_view) {});
  if (!scan) {
    fmt::print(stderr, "walk failed: {}\n", scan.error().message);
    return 1;
  }
  ntfs_cache::CoreData peer;
  peer.add_drive(std::move(*scan), argv[1], "B", true);
  peer.build_views();
  std::size_t live = 0;
  for (const auto& s : peer.slots[0]) live += s.is_live() ? 1 : 0;

  const auto t0 = std::chrono::steady_clock::now();
  const std::string message = com::remote_disk::write_drive_index(peer);
  const double write_s = since(t0);
  const std::size_t peer_bytes = peer.memory_bytes();
  peer = {};  // the mounting side's memory is measured alone

  ntfs_cache::CoreData mounting;
  const long before = resident_bytes();
  const auto t1 = std::chrono::steady_clock::now();
  auto drives = com::remote_disk::read_drive_index(message);
  if (!drives) {
    fmt::print(stderr, "read failed: {}\n", drives.error().message);
    return 1;
  }
  // Filled field by field: GCC 12 at -O3 reports a braced temporary of this record as used uninitialized.
  std::vector<com::remote_disk::RemoteMountResult> results(1);
  results[0].entry.name = "B";
  results[0].drives = std::move(*drives);
  results[0].instance_id = "i";
  results[0].mount_session_id = "s";
  auto outcome = com::remote_disk::apply_mount_results(mounting, std::move(results), {});
  const double read_s = since(t1);
  const long after = resident_bytes();

  fmt::print("entries {}\n", live);
  fmt::print("message_bytes {}\n", message.size());
  fmt::print("message_bytes_per_entry {:.1f}\n",
             static_cast<double>(message.size()) / static_cast<double>(live));
  fmt::print("peer_write_s {:.3f}\n", write_s);
  fmt::print("mount_read_append_views_s {:.3f}\n", read_s);
  fmt::print("mount_total_s {:.3f}\n", write_s + read_s);
  fmt::print("peer_index_bytes {}\n", peer_bytes);
  fmt::print("mount_added_rss_bytes {}\n", after - before);
  return outcome.applied.size() == 1 ? 0 : 1;
}
