// Hashes one file the way the sync scan does (whole-content hash, chunk hashes and the manifest in
// one pass, chunks of 4 MiB) and prints one figure per line: bytes, seconds, MiB/s.
#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "core/com/sync/scan.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sync_hash_bench FILE\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto digest = vandrelle::com::sync::digest_fd(fd, std::uint64_t{4} << 20);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  if (!digest) {
    std::fprintf(stderr, "%s\n", digest.error().message.c_str());
    return 1;
  }
  std::printf("bytes %llu\nseconds %.3f\nmib_per_s %.1f\ncontent_hash %s\n",
              static_cast<unsigned long long>(digest->size), secs, digest->size / 1048576.0 / secs,
              digest->content_hash.c_str());
  return 0;
}
