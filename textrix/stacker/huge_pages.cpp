#include "textrix/stacker/huge_pages.hpp"

#include <cstdlib>

#include <sys/mman.h>

namespace textrix {
namespace {

std::size_t mapped_length(std::size_t bytes) { return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

}  // namespace

void* allocate_zeroed_block(std::size_t bytes) {
  if (bytes < kHugePageBytes) return std::calloc(bytes == 0 ? 1 : bytes, 1);
  const std::size_t length = mapped_length(bytes);
  // Over-map by one huge page and trim both ends so that the block starts on a 2 MiB boundary.
  void* raw =
      ::mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~std::uintptr_t{kHugePageBytes - 1};
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + length + kHugePageBytes;
  if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  // Advice only: without huge pages the block works the same, with more TLB misses.
  (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void free_zeroed_block(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  if (bytes < kHugePageBytes) {
    std::free(block);
    return;
  }
  ::munmap(block, mapped_length(bytes));
}

}  // namespace textrix
