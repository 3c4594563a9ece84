#include "textrix/stacker/memory_arena.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "textrix/common/panic.hpp"

namespace textrix {

MemoryArena::MemoryArena(ArenaLimits limits) : limits_(limits) {
  if (limits_.page_bytes == 0 || limits_.page_bytes > kPageBytes || limits_.max_pages == 0 ||
      limits_.max_pages > kMaxPages) {
    panic("assertion failed: arena limits within one 1 MiB page and 4096 pages");
  }
  add_page(0);
}

Addr MemoryArena::allocate_space(std::size_t len) {
  // The last page's leftover is abandoned rather than tracked: allocations are small against a
  // page, so the waste is bounded and allocation stays a single bump.
  if (last_len_ + len > limits_.page_bytes) return add_page(len);
  const Addr addr =
      Addr::from_page(static_cast<std::uint32_t>(pages_.size() - 1), static_cast<std::uint32_t>(last_len_));
  last_len_ += len;
  return addr;
}

Addr MemoryArena::add_page(std::size_t len) {
  if (len > limits_.page_bytes) {
    panic(fmt::format("cannot allocate {} bytes in the memory arena: larger than a page ({} bytes)", len,
                      limits_.page_bytes));
  }
  const std::size_t page_id = pages_.size();
  if (page_id >= limits_.max_pages) panic(fmt::format("assertion failed: page_id < {}", limits_.max_pages));
  // Fresh blocks are zero pages the system hands out lazily, so a page costs nothing until it is
  // touched.
  if (block_pages_left_ == 0) {
    // Block n holds 2^n pages: 1, 2, 4, ... (never past the cap).
    const std::size_t doubled = blocks_.size() < 6 ? std::size_t{1} << blocks_.size() : kMaxBlockPages;
    const std::size_t count = std::min({doubled, kMaxBlockPages, limits_.max_pages - page_id});
    const std::size_t bytes = count * limits_.page_bytes;
    // No huge pages: an arena is written front to back, so its last block is partly written most
    // of the time, and a huge page would keep up to 2 MiB of it resident for nothing. The term
    // table, probed at random over its whole length, keeps them.
    auto* block = static_cast<std::uint8_t*>(allocate_zeroed_block(bytes, /*huge_pages=*/false));
    if (block == nullptr) panic("memory arena: out of memory");
    blocks_.emplace_back(block, ZeroedBlockDeleter{bytes});
    block_pages_left_ = count;
  }
  std::uint8_t* block = blocks_.back().get();
  const std::size_t block_bytes = blocks_.back().get_deleter().bytes;
  pages_.push_back(block + block_bytes - block_pages_left_ * limits_.page_bytes);
  --block_pages_left_;
  last_len_ = len;
  return Addr::from_page(static_cast<std::uint32_t>(page_id), 0);
}

}  // namespace textrix
