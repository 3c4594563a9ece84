// Zeroed memory blocks backed by transparent huge pages where the system offers them.
//
// While a segment is built, every token touches the term table and the arenas at random places.
// With 4 KiB pages nearly each such touch also misses the TLB; 2 MiB pages cut those misses by a
// factor of 512. Blocks of at least `kHugePageBytes` are mapped on a 2 MiB boundary and marked
// for huge pages; blocks of at least `kMappedBlockBytes` are mapped too (an arena's 1 MiB first
// page); only smaller ones come from the heap. Either way the memory is zeroed, and a mapped block
// takes resident memory only where it is touched and gives it back to the system when freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace textrix {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
inline constexpr std::size_t kMappedBlockBytes = std::size_t{128} << 10;

// `bytes` zeroed bytes, aligned to 2 MiB when `bytes` is at least kHugePageBytes and to a system
// page when it is at least kMappedBlockBytes. With `huge_pages` false a large block is mapped
// without the advice: every touched 2 MiB of a huge-page block is resident whole, which costs
// up to 2 MiB per partly written block. Null when the system has no memory left.
void* allocate_zeroed_block(std::size_t bytes, bool huge_pages = true);
// Releases a block from `allocate_zeroed_block` of the same size.
void free_zeroed_block(void* block, std::size_t bytes);

// The owner of one block.
struct ZeroedBlockDeleter {
  std::size_t bytes = 0;
  void operator()(std::uint8_t* block) const { free_zeroed_block(block, bytes); }
};
using ZeroedBlock = std::unique_ptr<std::uint8_t, ZeroedBlockDeleter>;

// A standard allocator over zeroed blocks, for large tables that are probed at random.
template <class T>
struct ZeroedBlockAllocator {
  using value_type = T;
  ZeroedBlockAllocator() = default;
  template <class U>
  ZeroedBlockAllocator(const ZeroedBlockAllocator<U>&) {}  // NOLINT: rebinding is implicit
  T* allocate(std::size_t n) {
    void* p = allocate_zeroed_block(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) { free_zeroed_block(p, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const ZeroedBlockAllocator&, const ZeroedBlockAllocator<U>&) {
    return true;
  }
};

}  // namespace textrix
