/*
 * Appends bytes to a chain of arena blocks and copies the chain back out. A write fills the last
 * block, then opens the next and stores its address in the four bytes behind the data just filled.
 * Reading starts at `head` and recomputes each block's size from its number, since no size is
 * stored, so both directions rely on the same `block_size` sequence and the same arena.
 */
#include "textrix/stacker/exp_unrolled_linked_list.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "textrix/common/panic.hpp"
#include "textrix/common/vint.hpp"
#include "textrix/stacker/memory_arena.hpp"

namespace textrix {

namespace {

constexpr std::uint32_t kLinkBytes = 4;

std::uint32_t read_link(const MemoryArena& arena, Addr at) {
  const std::uint8_t* p = arena.data(at);
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void write_link(MemoryArena& arena, Addr at, Addr next) {
  std::uint8_t* p = arena.data(at);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(next.value >> (8 * i));
}

}  // namespace

void ExpUnrolledLinkedList::write(MemoryArena& arena, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (remaining_cap == 0) {
      if (block_num == 0xFFFFFFFFu)
        panic("ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks");
      ++block_num;
      const std::uint32_t size = block_size(block_num);
      // The link to the next block sits right after the data, allocated with it so that a block
      // and its link never straddle two pages.
      const Addr addr = arena.allocate_space(size + kLinkBytes);
      if (head.is_null()) {
        head = addr;
      } else {
        // With no room left, `tail` has moved just past the last data byte, which is where the
        // link belongs: a block 3 at offset 100 holds data in 100..107 and its link in 108..111.
        write_link(arena, tail, addr);
      }
      tail = addr;
      remaining_cap = static_cast<std::uint16_t>(size);  // at most 32,768, fits u16
    }
    const std::size_t n = std::min<std::size_t>(bytes.size(), remaining_cap);
    std::memcpy(arena.data(tail), bytes.data(), n);
    tail = tail.offset(static_cast<std::uint32_t>(n));
    remaining_cap = static_cast<std::uint16_t>(remaining_cap - n);
    bytes = bytes.subspan(n);
  }
}

// Encodes into a buffer first so that `write` can split the bytes over two blocks: with 3 bytes
// free, a 5-byte value leaves 2 for the next block.
void ExpUnrolledLinkedList::write_vint_u32_slow(MemoryArena& arena, std::uint32_t value) {
  VIntBuffer buf;
  const std::size_t n = write_vint(value, buf);
  write(arena, std::span<const std::uint8_t>(buf.data(), n));
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>& out) const {
  if (head.is_null()) return;
  const std::uint32_t last_size = block_size(block_num);
  // Checked first because the unsigned subtraction further down would wrap.
  if (remaining_cap > last_size) {
    panic(fmt::format(
        "ExpUnrolledLinkedList metadata corruption detected: remaining_cap ({}) > block_size ({}). This "
        "indicates a serious bug, please report! (block_num={}, head={}, tail={})",
        remaining_cap, last_size, block_num, addr_debug(head), addr_debug(tail)));
  }
  Addr addr = head;
  // A new block opens only once the previous one is full, so blocks before the last are copied
  // whole. For 20 bytes, block 3 gives 8 and block 4 gives 16 - 4 = 12.
  for (std::uint32_t i = kFirstBlockNum; i < block_num; ++i) {
    const std::uint32_t size = block_size(i);
    const std::uint8_t* p = arena.data(addr);
    out.insert(out.end(), p, p + size);
    addr = Addr{read_link(arena, addr.offset(size))};
  }
  const std::uint32_t used = last_size - remaining_cap;
  if (used > 0) {
    const std::uint8_t* p = arena.data(addr);
    out.insert(out.end(), p, p + used);
  }
}

}  // namespace textrix
