// `MemoryArena`: a paged byte arena with bump allocation, addressed by 32-bit `Addr` values.
//
// While a segment is written, everything gathered per term (and per fast-field column) lives here
// instead of in individual heap objects. Pages are 1 MiB of zeroed memory, at most 4096 of them
// (4 GiB). An allocation has no header and no alignment; records are read and written as unaligned
// copies (`read` / `write`) and never cross a page, because each was allocated in one piece.
// Nothing is freed individually: the arena is dropped as a whole with its segment writer.
//
// Thread rule: one arena belongs to one indexing thread; no locks inside.
// Failures are fatal (`panic`): they mean a caller exceeded a limit it is meant to check first
// (the writer's memory budget keeps an arena below the page cap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "textrix/stacker/addr.hpp"
#include "textrix/stacker/huge_pages.hpp"

namespace textrix {

// The arena's page size and page cap. Only tests lower them, to reach page boundaries and the cap
// with a few bytes; `page_bytes` must stay at most 2^20 because the offset has 20 bits.
struct ArenaLimits {
  std::size_t page_bytes = std::size_t{1} << 20;
  std::size_t max_pages = 4096;
};

class MemoryArena {
 public:
  static constexpr std::size_t kPageBytes = std::size_t{1} << 20;
  static constexpr std::size_t kMaxPages = 4096;

  // One page (id 0), nothing used.
  MemoryArena() : MemoryArena(ArenaLimits{}) {}
  explicit MemoryArena(ArenaLimits limits);
  MemoryArena(MemoryArena&&) noexcept = default;
  MemoryArena& operator=(MemoryArena&&) noexcept = default;

  // Returns the address of `len` fresh zeroed bytes on the last page, or on a new page when they
  // do not fit (the rest of the old page is never used). A page may fill to exactly its size.
  // Fatal: `len` above the page size, or a page beyond the cap (see `add_page`).
  Addr allocate_space(std::size_t len);

  // Appends a page whose first `len` bytes count as used and returns its address (offset 0).
  // Fatal: "cannot allocate {len} bytes in the memory arena: larger than a page ({page} bytes)"
  // and "assertion failed: page_id < {cap}" (4096 by default).
  Addr add_page(std::size_t len);

  // Bytes from `addr` to the end of its page. `addr` must come from this arena.
  std::uint8_t* data(Addr addr) { return pages_[addr.page_id()] + addr.page_offset(); }
  const std::uint8_t* data(Addr addr) const { return pages_[addr.page_id()] + addr.page_offset(); }

  // Unaligned copies of a plain record at `addr`.
  template <class T>
  T read(Addr addr) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, data(addr), sizeof(T));
    return value;
  }
  template <class T>
  void write(Addr addr, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(data(addr), &value, sizeof(T));
  }
  void write_bytes(Addr addr, std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(data(addr), bytes.data(), bytes.size());
  }

  // Pages x page size.
  std::size_t mem_usage() const { return pages_.size() * limits_.page_bytes; }
  // Bytes of the pages written into: every page but the last whole (an abandoned tail is at most
  // one list block), the last one up to its fill. Pages are mapped lazily, so this, and not
  // `mem_usage`, is what the arena holds of the system's memory; the segment writer counts it
  // against its budget.
  std::size_t used_bytes() const { return (pages_.size() - 1) * limits_.page_bytes + last_len_; }
  std::size_t num_pages() const { return pages_.size(); }
  // Bytes handed out from the last page.
  std::size_t last_page_len() const { return last_len_; }
  const ArenaLimits& limits() const { return limits_; }

 private:
  // Pages are carved from blocks of 1, 2, 4, ... up to kMaxBlockPages pages, so that a large arena
  // takes few mappings while a small one still costs a single page.
  static constexpr std::size_t kMaxBlockPages = 32;
  std::vector<std::uint8_t*> pages_;  // page data; a page's id is its position
  std::vector<ZeroedBlock> blocks_;
  std::size_t block_pages_left_ = 0;  // pages of the last block not yet handed out
  std::size_t last_len_ = 0;
  ArenaLimits limits_;
};

}  // namespace textrix
