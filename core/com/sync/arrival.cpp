#include "core/com/sync/arrival.hpp"

#include <cerrno>
#include <memory>

#include <unistd.h>

#include "base/blake3.hpp"

namespace vandrelle::com::sync {

namespace {

// Contents whose bytes came but whose file never completed (a run that stopped, a file that shrank
// at the sender) are given up past this many: they are read through when installed, as without a
// record here.
constexpr std::size_t kMostHeld = 4096;
// The piece a catch-up reads back from the file at once.
constexpr std::size_t kCatchUpBytes = 256u << 10;

std::int64_t ns_of(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

// One content on its way in. Its bytes are hashed in order: a piece that starts where the hash
// stands is hashed from the request's own buffer; one that comes ahead of it waits as a range and
// is read back from the file once the hash reaches it. A piece that lands on bytes already taken
// in (a resend of changed bytes would go unseen) spoils the record for good.
struct ArrivalHashes::Arrival {
  std::mutex mu;
  std::string hash;
  std::uint64_t size = 0;
  base::Blake3 hasher;
  std::uint64_t claimed = 0;  // bytes hashed, or being hashed by the one thread that is `busy`
  bool busy = false;
  bool spoiled = false;
  std::map<std::uint64_t, std::uint64_t> ahead;  // written ranges past `claimed`: start -> end
};

ArrivalHashes& arrival_hashes() {
  static ArrivalHashes hashes;
  return hashes;
}

void ArrivalHashes::forget_checked(const Key& key) {
  std::lock_guard lock(mu_);
  checked_.erase(key);
}

void ArrivalHashes::opening(int fd, bool created) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const Key key{st.st_dev, st.st_ino};
  std::lock_guard lock(mu_);
  checked_.erase(key);
  // A new file that reuses a gone file's inode starts afresh: the bytes counted were the old file's.
  if (created) arriving_.erase(key);
}

void ArrivalHashes::wrote(int fd, std::string_view content_hash, std::uint64_t size, std::uint64_t offset,
                          const char* data, std::size_t n) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const Key key{st.st_dev, st.st_ino};
  std::shared_ptr<Arrival> a;
  {
    std::lock_guard lock(mu_);
    checked_.erase(key);
    auto& slot = arriving_[key];
    if (!slot || slot->hash != content_hash || slot->size != size) {
      if (arriving_.size() > kMostHeld) {
        arriving_.clear();
        checked_.clear();
      }
      auto fresh = std::make_shared<Arrival>();
      fresh->hash = std::string(content_hash);
      fresh->size = size;
      arriving_[key] = fresh;
      a = std::move(fresh);
    } else {
      a = slot;
    }
  }
  std::unique_lock lock(a->mu);
  const auto spoil = [&] {
    a->spoiled = true;
    a->ahead.clear();
    forget_checked(key);  // a check that just completed on another thread does not hold either
  };
  if (a->spoiled) return;
  if (offset < a->claimed || offset + n > size) return spoil();
  if (offset > a->claimed || a->busy) {
    if (n == 0) return;
    auto next = a->ahead.lower_bound(offset);
    if (next != a->ahead.end() && next->first < offset + n) return spoil();
    if (next != a->ahead.begin() && std::prev(next)->second > offset) return spoil();
    a->ahead.emplace(offset, offset + n);
    return;
  }
  // This thread takes the hash on: its own piece, then whatever waits right behind it.
  a->busy = true;
  a->claimed += n;
  lock.unlock();
  a->hasher.update(data, n);
  std::unique_ptr<char[]> buffer;
  lock.lock();
  while (!a->spoiled && !a->ahead.empty() && a->ahead.begin()->first == a->claimed) {
    const auto [from, to] = *a->ahead.begin();
    a->ahead.erase(a->ahead.begin());
    a->claimed = to;
    lock.unlock();
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kCatchUpBytes);
    bool read_all = true;
    for (std::uint64_t at = from; at < to;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kCatchUpBytes, to - at));
      const ssize_t got = ::pread(fd, buffer.get(), want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        read_all = false;
        break;
      }
      a->hasher.update(buffer.get(), static_cast<std::size_t>(got));
      at += static_cast<std::uint64_t>(got);
    }
    lock.lock();
    if (!read_all) spoil();
  }
  a->busy = false;
  if (a->spoiled || a->claimed != a->size || a->hasher.finalize_hex() != a->hash) return;
  // Every byte came through here. The file's times now mark the content that was checked: a later
  // write through this class drops the mark, any other write changes them.
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard held(mu_);
  // Given up meanwhile (too many held): a newer record of the file may have bytes this one lacks.
  if (const auto it = arriving_.find(key); it == arriving_.end() || it->second != a) return;
  arriving_.erase(key);
  checked_[key] = Checked{a->hash, a->size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

bool ArrivalHashes::take_checked(const struct stat& st, std::string_view content_hash) {
  std::lock_guard lock(mu_);
  const auto it = checked_.find(Key{st.st_dev, st.st_ino});
  if (it == checked_.end()) return false;
  const Checked c = it->second;
  checked_.erase(it);
  return S_ISREG(st.st_mode) && c.hash == content_hash && c.size == static_cast<std::uint64_t>(st.st_size) &&
         c.mtime_ns == ns_of(st.st_mtim) && c.ctime_ns == ns_of(st.st_ctim);
}

std::size_t ArrivalHashes::held() const {
  std::lock_guard lock(mu_);
  return arriving_.size() + checked_.size();
}

}  // namespace vandrelle::com::sync
