// Contents hashed as their bytes arrive in the incoming cache, so that installing them needs no
// second read: a cache file counts as checked only when every byte of it went through one hasher
// here, in order or caught up from the file, and nothing changed it since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

namespace vandrelle::com::sync {

class ArrivalHashes {
 public:
  // The cache file `fd` is opened to be written (`created`: it is new, whatever inode it reuses):
  // a check it passed before no longer holds.
  void opening(int fd, bool created);
  // `data` (n bytes) was written into the cache file `fd` at `offset`.
  void wrote(int fd, std::string_view content_hash, std::uint64_t size, std::uint64_t offset,
             const char* data, std::size_t n);
  // True (once) when the cache file `st` is all bytes of `content_hash` as they arrived, unchanged
  // since; false sends the caller to read it through.
  bool take_checked(const struct stat& st, std::string_view content_hash);

  // The contents being hashed and the checked files waiting to be taken.
  std::size_t held() const;

 private:
  struct Arrival;
  struct Checked {
    std::string hash;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
  };
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
  void forget_checked(const Key& key);

  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<Arrival>> arriving_;
  std::map<Key, Checked> checked_;
};

// The daemon's one record of the contents arriving.
ArrivalHashes& arrival_hashes();

}  // namespace vandrelle::com::sync
