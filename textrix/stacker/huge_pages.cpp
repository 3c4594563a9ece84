#include "textrix/stacker/huge_pages.hpp"

#include <cstdlib>

#include <sys/mman.h>

namespace textrix {
namespace {

std::size_t mapped_length(std::size_t bytes) { return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

void* map_zeroed(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

void* allocate_zeroed_block(std::size_t bytes, bool huge_pages) {
  if (bytes < kMappedBlockBytes) return std::calloc(bytes == 0 ? 1 : bytes, 1);
  // Not from the heap: once a large block has been freed, the heap hands such sizes out of
  // recycled memory that calloc zeroes by hand, making the whole block resident at once.
  if (bytes < kHugePageBytes) return map_zeroed(bytes);
  const std::size_t length = mapped_length(bytes);
  // Over-map by one huge page and trim both ends so that the block starts on a 2 MiB boundary.
  void* raw = map_zeroed(length + kHugePageBytes);
  if (raw == nullptr) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~std::uintptr_t{kHugePageBytes - 1};
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + length + kHugePageBytes;
  if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  // Advice only: without huge pages the block works the same, with more TLB misses.
  if (huge_pages) (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void free_zeroed_block(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  if (bytes < kMappedBlockBytes) {
    std::free(block);
    return;
  }
  ::munmap(block, bytes < kHugePageBytes ? bytes : mapped_length(bytes));
}

}  // namespace textrix
