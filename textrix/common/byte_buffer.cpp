/*
 * Hands out and takes back raw blocks, choosing heap or mapping by size alone.
 */
#include "textrix/common/byte_buffer.hpp"

#include <cstdlib>

#include <sys/mman.h>

namespace textrix {

void* allocate_buffer_bytes(std::size_t bytes) {
  // malloc(0) may return null, which callers would read as out of memory, so zero bytes asks for
  // one.
  if (bytes < kMappedBufferBytes) return std::malloc(bytes == 0 ? 1 : bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void free_buffer_bytes(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kMappedBufferBytes) {
    std::free(block);
    return;
  }
  ::munmap(block, bytes);
}

}  // namespace textrix
