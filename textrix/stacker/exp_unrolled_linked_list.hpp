// `ExpUnrolledLinkedList`: an append-only byte stream kept in a `MemoryArena` as a chain of blocks
// whose sizes grow from 8 bytes to 32 KiB.
//
// Block n (n = 3, 4, ...) holds 2^min(n, 15) data bytes followed by 4 bytes where the u32
// little-endian `Addr` of the next block is written once that block exists. A rare term costs one
// 8-byte block; a frequent one grows to 32 KiB blocks, so the link overhead stays small.
//
// The head is a plain 16-byte record stored by value inside its owner's record (a postings
// recorder, a column writer), so it is trivially copyable and holds no pointer. The arena is
// passed to every call. Not thread-safe; one indexing thread owns the arena and the list.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "textrix/stacker/addr.hpp"
#include "textrix/stacker/memory_arena.hpp"

namespace textrix {

struct ExpUnrolledLinkedList {
  static constexpr std::uint32_t kFirstBlockNum = 3;  // the first write opens block 3 (8 bytes)
  static constexpr std::uint32_t kMaxBlockPow = 15;   // blocks stop growing at 32,768 bytes

  std::uint32_t block_num = 2;      // number of the last block; 2 for an empty list
  Addr head;                        // first block, null for an empty list
  Addr tail;                        // where the next byte goes, inside the last block
  std::uint16_t remaining_cap = 0;  // bytes still free in the last block

  // Data bytes of block `block_num`: 2^min(n, 15).
  static constexpr std::uint32_t block_size(std::uint32_t block_num) {
    return 1u << (block_num < kMaxBlockPow ? block_num : kMaxBlockPow);
  }

  // Appends `bytes`, opening new blocks in `arena` as needed.
  // Fatal: "ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks", and the
  // arena's own limits.
  void write(MemoryArena& arena, std::span<const std::uint8_t> bytes);
  // Appends one u32 in the engine's VInt form (low groups first, 0x80 on the last byte). Called
  // for every token while a segment is built: when the last block has room for the longest form
  // the bytes go straight into it.
  void write_vint_u32(MemoryArena& arena, std::uint32_t value) {
    if (remaining_cap < 5) {
      write_vint_u32_slow(arena, value);
      return;
    }
    std::uint8_t* out = arena.data(tail);
    std::uint32_t n = 0;
    while (value >= 0x80) {
      out[n++] = static_cast<std::uint8_t>(value & 0x7f);
      value >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    tail = tail.offset(n);
    remaining_cap = static_cast<std::uint16_t>(remaining_cap - n);
  }
  void write_vint_u32_slow(MemoryArena& arena, std::uint32_t value);

  // Appends every byte of the list, in order, to `out`.
  // Fatal: "ExpUnrolledLinkedList metadata corruption detected: ..." when remaining_cap exceeds
  // the last block's size (a broken invariant, never bad input).
  void read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>& out) const;

  bool is_empty() const { return head.is_null(); }
};

}  // namespace textrix
