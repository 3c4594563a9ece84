// `ByteBuffer`: a byte vector whose large allocations are mapped on their own instead of taken
// from the heap, for buffers that are sometimes huge and short-lived (a document's values, a
// document-store block and its compressed form).
//
// Why not the heap: glibc maps a large allocation itself only below its dynamic threshold, and
// every such block freed raises that threshold to the freed size. After one 6 MiB document has
// passed through, every later allocation below 6 MiB comes from a thread heap, whose free space
// is fragmented and seldom handed back: the process keeps the resident high-water of all the
// documents that were ever in flight at once. A mapping of our own is returned to the system the
// moment it is freed and never moves the heap's threshold.
//
// Below `kMappedBufferBytes` the heap is cheaper (no system call, no page faults on reuse) and
// small blocks fragment nothing that matters. Stateless: any two allocators are interchangeable.
// Thread-safe as malloc and mmap are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace textrix {

// Allocations of at least this many bytes are mapped.
inline constexpr std::size_t kMappedBufferBytes = std::size_t{128} << 10;

// `bytes` bytes (not zeroed below kMappedBufferBytes), or null when the system has no memory.
void* allocate_buffer_bytes(std::size_t bytes);
// Releases a block from `allocate_buffer_bytes` of the same size.
void free_buffer_bytes(void* block, std::size_t bytes) noexcept;

template <class T>
struct MappedBufferAllocator {
  using value_type = T;
  MappedBufferAllocator() = default;
  template <class U>
  MappedBufferAllocator(const MappedBufferAllocator<U>&) {}  // NOLINT: rebinding is implicit
  T* allocate(std::size_t n) {
    void* p = allocate_buffer_bytes(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { free_buffer_bytes(p, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const MappedBufferAllocator&, const MappedBufferAllocator<U>&) {
    return true;
  }
};

using ByteBuffer = std::vector<std::uint8_t, MappedBufferAllocator<std::uint8_t>>;

}  // namespace textrix
