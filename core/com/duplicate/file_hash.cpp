#include "core/com/duplicate/file_hash.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include "base/unique_fd.hpp"
#include "core/ntfs_cache/file_info.hpp"
#include "core/platform/read_as_user.hpp"

namespace vandrelle::com::duplicate {
namespace {

constexpr std::size_t kStreamPieceBytes = 1 << 20;

struct StateDeleter {
  void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};
using Xxh3State = std::unique_ptr<XXH3_state_t, StateDeleter>;

Xxh3State new_state() {
  Xxh3State state(XXH3_createState());
  if (state) XXH3_64bits_reset(state.get());
  return state;
}

HashOutcome failed(std::uint8_t status) {
  HashOutcome out;
  out.status = status;
  return out;
}

// Reads up to `len` bytes at `offset`, going on after short reads until they are all in or the
// file ends; an interrupted read is retried. Answers the bytes read, or -1 on a read error.
std::int64_t read_full_at(int fd, char* buf, std::size_t len, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(got);
}

// A buffer per call, never kept per thread: the pool's threads outlive the job, and a megabyte
// left on each of them would stay resident for the life of the daemon.
std::vector<char> buffer_of(std::uint64_t len) { return std::vector<char>(static_cast<std::size_t>(len)); }

// The whole content in 1 MiB pieces. The file is not memory-mapped: a file that shrinks while it
// is being hashed would end a mapping reader with SIGBUS, taking the daemon down with it; a read
// just comes back short, and the length check below turns that into kChanged.
HashOutcome hash_stream(int fd, std::uint64_t size) {
  Xxh3State state = new_state();
  if (!state) return failed(kFailed);
  // One byte more than the file is asked for where the file is small, so that growth shows.
  std::vector<char> buf = buffer_of(std::min<std::uint64_t>(size + 1, kStreamPieceBytes));
  std::uint64_t offset = 0;
  for (;;) {
    const std::int64_t n = read_full_at(fd, buf.data(), buf.size(), offset);
    if (n < 0) return failed(kFailed);
    if (n == 0) break;
    XXH3_64bits_update(state.get(), buf.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
    if (offset > size) return failed(kChanged);
  }
  if (offset != size) return failed(kChanged);
  HashOutcome out;
  out.status = kHashed;
  out.digest = XXH3_64bits_digest(state.get());
  return out;
}

HashOutcome hash_samples(int fd, std::uint64_t size, const DuplicateJobParams& params) {
  const std::uint64_t block_len = std::min(std::max<std::uint64_t>(params.head_bytes, 1), size);
  const std::uint64_t blocks = effective_sample_blocks(params);
  std::uint64_t offsets[64 + 2];
  sample_offsets(size, block_len, blocks, offsets);
  Xxh3State state = new_state();
  if (!state) return failed(kFailed);
  std::vector<char> buf = buffer_of(block_len);
  for (std::uint64_t k = 0; k < blocks; ++k) {
    const std::int64_t n = read_full_at(fd, buf.data(), static_cast<std::size_t>(block_len), offsets[k]);
    if (n < 0) return failed(kFailed);
    if (static_cast<std::uint64_t>(n) != block_len) return failed(kChanged);
    XXH3_64bits_update(state.get(), buf.data(), static_cast<std::size_t>(n));
  }
  HashOutcome out;
  out.status = kHashed;
  out.digest = XXH3_64bits_digest(state.get());
  return out;
}

std::uint8_t open_status(int err) {
  if (err == ENOENT || err == ENOTDIR) return kNotFound;
  if (err == EACCES || err == EPERM) return kPermissionDenied;
  return kFailed;
}

}  // namespace

std::uint64_t effective_sample_blocks(const DuplicateJobParams& params) {
  return std::clamp<std::uint64_t>(params.sample_blocks, 2, 64);
}

std::uint64_t phase_units(std::uint64_t size, bool full, const DuplicateJobParams& params) {
  const std::uint64_t head = std::min(size, params.head_bytes);
  if (!full) return head;
  if (size == 0) return 0;
  if (!is_sampled(size, params)) return size;
  const std::uint64_t blocks = effective_sample_blocks(params);
  const std::uint64_t product = head > std::numeric_limits<std::uint64_t>::max() / blocks
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : head * blocks;
  return std::min(product, size);
}

void sample_offsets(std::uint64_t size, std::uint64_t block_len, std::uint64_t blocks, std::uint64_t* out) {
  const std::uint64_t span = size - std::min(block_len, size);
  if (blocks <= 1) {
    out[0] = 0;
    return;
  }
  // 128-bit products: k × span overflows 64 bits for files past 2^58 bytes.
  for (std::uint64_t k = 0; k < blocks; ++k)
    out[k] = static_cast<std::uint64_t>(static_cast<unsigned __int128>(k) * span / (blocks - 1));
}

HashOutcome hash_file_content(std::string_view path, std::uint64_t size, std::uint64_t modified, bool full,
                              const DuplicateJobParams& params, bool as_real_user) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return failed(kFailed);
  const std::string c_path(path);
  base::UniqueFd fd;
  int open_errno = 0;
  {
    // Only the open runs under the user's identity: the kernel checks access there, and a thread
    // started while the guard is up (the data-parallel pool grows lazily) would inherit it.
    std::optional<platform::ReadAsUser> as_user;
    if (as_real_user) as_user.emplace();
    // Links are not followed (a link's content is not the file the index lists); O_NONBLOCK keeps
    // a FIFO that took a file's place from blocking the open.
    fd = base::UniqueFd(::open(c_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    open_errno = errno;
  }
  if (!fd) return failed(open_status(open_errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(kFailed);
  if (!S_ISREG(st.st_mode)) return failed(kNotFound);
  if (static_cast<std::uint64_t>(st.st_size) != size) return failed(kChanged);
  if (ntfs_cache::ticks_from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)) !=
      modified)
    return failed(kChanged);

  HashOutcome out;
  if (!full) {
    const std::size_t len = static_cast<std::size_t>(std::min(params.head_bytes, size));
    std::vector<char> buf = buffer_of(len);
    const std::int64_t n = read_full_at(fd.get(), buf.data(), len, 0);
    if (n < 0) return failed(kFailed);
    // A head shorter than asked means the file shrank after the size check.
    if (static_cast<std::size_t>(n) != len) return failed(kChanged);
    out.digest = XXH3_64bits(buf.data(), len);
    out.status = kHashed;
  } else if (size == 0) {
    out.digest = kEmptyDigest;
    out.status = kHashed;
  } else {
    if (!is_sampled(size, params)) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    out = is_sampled(size, params) ? hash_samples(fd.get(), size, params) : hash_stream(fd.get(), size);
  }
  if (out.status == kHashed) {
    out.has_identity = true;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
  }
  return out;
}

}  // namespace vandrelle::com::duplicate
