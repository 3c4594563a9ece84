#include "sift_simd/pipeline/plane.hpp"

#include <cstdlib>
#include <new>
#include <vector>

#include <sys/mman.h>

namespace sift_simd::pipeline {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMaxCachedBlock = std::size_t{16} << 20;
constexpr std::size_t kMaxCachedTotal = std::size_t{96} << 20;

// Free blocks of this thread. Blocks are only ever touched by the thread that holds them.
struct BlockCache {
  struct Block {
    void* p;
    std::size_t bytes;
  };
  std::vector<Block> blocks;
  std::size_t total = 0;

  ~BlockCache() {
    for (const Block& b : blocks) std::free(b.p);
  }
  // The smallest cached block of at least `bytes`.
  void* take(std::size_t bytes, std::size_t& capacity) {
    std::size_t best = blocks.size();
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (blocks[i].bytes >= bytes && (best == blocks.size() || blocks[i].bytes < blocks[best].bytes))
        best = i;
    if (best == blocks.size()) return nullptr;
    const Block b = blocks[best];
    blocks[best] = blocks.back();
    blocks.pop_back();
    total -= b.bytes;
    capacity = b.bytes;
    return b.p;
  }
  bool keep(void* p, std::size_t bytes) {
    if (bytes == 0 || bytes > kMaxCachedBlock || total + bytes > kMaxCachedTotal) return false;
    blocks.push_back({p, bytes});
    total += bytes;
    return true;
  }
};

BlockCache& block_cache() {
  thread_local BlockCache cache;
  return cache;
}

}  // namespace

void PlaneFree::operator()(float* p) const noexcept {
  if (p == nullptr) return;
  try {
    if (block_cache().keep(p, capacity_bytes)) return;
  } catch (...) {
    // No room to remember the block: give it back instead.
  }
  std::free(p);
}

std::unique_ptr<float[], PlaneFree> allocate_samples(std::size_t n) {
  const std::size_t bytes = n * sizeof(float);
  std::size_t capacity = bytes;
  void* p = bytes <= kMaxCachedBlock ? block_cache().take(bytes, capacity) : nullptr;
  if (p == nullptr) {
    if (bytes >= kHugePage) {
      capacity = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      p = std::aligned_alloc(kHugePage, capacity);
      // A hint only: without transparent huge pages the call fails and nothing changes.
      if (p != nullptr) ::madvise(p, capacity, MADV_HUGEPAGE);
    } else {
      capacity = bytes == 0 ? 1 : bytes;
      p = std::malloc(capacity);
    }
  }
  if (p == nullptr) throw std::bad_alloc();
  return std::unique_ptr<float[], PlaneFree>(static_cast<float*>(p), PlaneFree{capacity});
}

}  // namespace sift_simd::pipeline
