#include "name_arena/name_arena.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include <sys/mman.h>

namespace vandrelle::name_arena {
namespace {

constexpr std::uint32_t kOffsetBits = 18;
constexpr std::uint32_t kOffsetMask = (1u << kOffsetBits) - 1;

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::size_t record_size(std::size_t len) { return len + 1 + (len >= 255 ? 4 : 0); }

void write_record(std::uint8_t* at, std::string_view bytes) {
  const auto len = static_cast<std::uint32_t>(bytes.size());
  if (len < 255) {
    at[0] = static_cast<std::uint8_t>(len);
    ++at;
  } else {
    at[0] = 255;
    // Little-endian on every platform we build for; spelled out so the format does not depend
    // on it.
    for (int i = 0; i < 4; ++i) at[1 + i] = static_cast<std::uint8_t>(len >> (8 * i));
    at += 5;
  }
  if (len != 0) std::memcpy(at, bytes.data(), len);
}

// Open-addressing set of name references, bucketed by the low bits of name_hash and filtered by
// a one-byte tag made of its top 7 bits (so most probes never touch the record). `Ref` is a
// 32-bit handle for names in registered blocks, or the record address for the rest.
template <typename Ref>
struct NameSet {
  std::vector<Ref> refs;
  std::vector<std::uint8_t> tags;  // 0 = empty, else 0x80 | (hash >> 57)
  std::size_t count = 0;

  static std::uint8_t tag_of(std::uint64_t h) { return static_cast<std::uint8_t>(0x80 | (h >> 57)); }

  template <typename Decode>
  const std::uint8_t* find(std::uint64_t h, std::string_view bytes, const Decode& decode) const {
    if (tags.empty()) return nullptr;
    const std::size_t mask = tags.size() - 1;
    const std::uint8_t tag = tag_of(h);
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      if (tags[i] == 0) return nullptr;
      if (tags[i] != tag) continue;
      const std::uint8_t* rec = decode(refs[i]);
      const std::string_view name = interned_name_bytes(InternedName(rec));
      // Lengths first: most same-tag candidates differ there and cost no byte compare.
      if (name.size() == bytes.size() && std::memcmp(name.data(), bytes.data(), bytes.size()) == 0)
        return rec;
    }
  }

  template <typename Decode>
  void insert(std::uint64_t h, Ref ref, const Decode& decode) {
    if ((count + 1) * 8 > tags.size() * 7) grow(decode);
    place(h, ref);
    ++count;
  }

  void place(std::uint64_t h, Ref ref) {
    const std::size_t mask = tags.size() - 1;
    std::size_t i = h & mask;
    while (tags[i] != 0) i = (i + 1) & mask;
    tags[i] = tag_of(h);
    refs[i] = ref;
  }

  template <typename Decode>
  void grow(const Decode& decode) {
    std::vector<Ref> old_refs = std::move(refs);
    std::vector<std::uint8_t> old_tags = std::move(tags);
    const std::size_t cap = old_tags.empty() ? 64 : old_tags.size() * 2;
    refs.assign(cap, Ref{});
    tags.assign(cap, 0);
    for (std::size_t i = 0; i < old_tags.size(); ++i) {
      if (old_tags[i] == 0) continue;
      const std::string_view name = interned_name_bytes(InternedName(decode(old_refs[i])));
      place(NameArena::name_hash(name), old_refs[i]);
    }
  }

  std::size_t bytes() const { return refs.capacity() * sizeof(Ref) + tags.capacity(); }
};

}  // namespace

struct NameArena::Rep {
  struct Shard {
    mutable std::mutex mu;
    bool registered = false;  // GUARDED_BY(mu)
    std::uint32_t index = 0;  // GUARDED_BY(mu) block index when registered
    std::uint8_t* start = nullptr;
    std::uint32_t used = 0;
    std::uint32_t capacity = 0;
    NameSet<std::uint32_t> handles;
    NameSet<const std::uint8_t*> addresses;
    std::uint64_t names = 0;
    std::uint64_t name_bytes = 0;
    std::uint64_t block_bytes = 0;
    std::uint32_t unregistered_blocks = 0;
    // Blocks this shard has filled and left (giant records included), with their final sizes.
    std::vector<ArenaBlockSpan> left;  // GUARDED_BY(mu)
  };

  struct Block {
    bool registered;
    std::uint32_t index;
    std::uint8_t* start;
  };

  std::uint32_t max_blocks;
  // Slot i is written once, before any handle naming block i is put in a set; a reader finds
  // the handle only under the shard lock that published it, so it sees the slot.
  std::unique_ptr<std::uint8_t*[]> block_table;
  std::atomic<std::uint32_t> registered{0};
  std::array<Shard, kShards> shards;
  // Every block, mapped straight from the system rather than the allocator: blocks live as long
  // as the arena, and small blocks scattered over the allocator's heaps would pin the pages of
  // the memory the walk frees around them.
  struct Mapping {
    void* start;
    std::size_t bytes;
  };
  std::mutex owned_mu;
  std::vector<Mapping> owned;  // GUARDED_BY(owned_mu)

  ~Rep() {
    for (const Mapping& m : owned) ::munmap(m.start, m.bytes);
  }

  const std::uint8_t* decode(std::uint32_t handle) const {
    return block_table[handle >> kOffsetBits] + (handle & kOffsetMask);
  }

  Block allocate_block(std::size_t size) {
    std::uint32_t n = registered.load(std::memory_order_relaxed);
    bool got = false;
    while (n < max_blocks) {
      if (registered.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
        got = true;
        break;
      }
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();  // memory exhaustion, as any allocation
    auto* start = static_cast<std::uint8_t*>(mapped);
    {
      std::lock_guard lock(owned_mu);
      owned.push_back({mapped, size});
    }
    if (got) block_table[n] = start;
    return {got, n, start};
  }
};

NameArena::NameArena(std::uint32_t max_registered_blocks) : rep_(std::make_unique<Rep>()) {
  rep_->max_blocks = max_registered_blocks < kMaxBlocks ? max_registered_blocks : kMaxBlocks;
  rep_->block_table = std::make_unique<std::uint8_t*[]>(kMaxBlocks);
}

NameArena::~NameArena() = default;

NameArena& NameArena::global() {
  // Deliberately leaked: names are referenced from static and detached states until exit.
  static NameArena* arena = new NameArena();
  return *arena;
}

std::uint64_t NameArena::name_hash(std::string_view bytes) {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642full;
  constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbull;
  constexpr std::uint64_t k2 = 0x8ebc6af09c88c6e3ull;
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t h = k0 ^ n;
  while (n >= 16) {
    h = mix(load64(p) ^ k1, load64(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  if (n >= 8) {
    h = mix(load64(p) ^ k1, h ^ k2);
    p += 8;
    n -= 8;
  }
  std::uint64_t tail = 0;
  if (n != 0) std::memcpy(&tail, p, n);
  return mix(h ^ tail ^ k2, k1 ^ (bytes.size() << 3) ^ h);
}

std::expected<InternedName, ArenaError> NameArena::try_intern(std::string_view bytes) {
  if (bytes.size() > 0xFFFFFFFFull) return std::unexpected(ArenaError::name_too_long());
  const std::uint64_t h = name_hash(bytes);
  Rep& rep = *rep_;
  Rep::Shard& shard = rep.shards[(h >> 40) & 15];
  std::lock_guard lock(shard.mu);
  auto decode_handle = [&rep](std::uint32_t handle) { return rep.decode(handle); };
  auto decode_address = [](const std::uint8_t* a) { return a; };
  if (const std::uint8_t* hit = shard.handles.find(h, bytes, decode_handle)) return InternedName(hit);
  if (shard.addresses.count != 0) {
    if (const std::uint8_t* hit = shard.addresses.find(h, bytes, decode_address)) return InternedName(hit);
  }

  const std::size_t k = record_size(bytes.size());
  Rep::Block block{};
  std::uint32_t offset = 0;
  if (k > kMaxBlockBytes) {
    // A giant record gets a block of its own; the shard keeps filling its current block.
    block = rep.allocate_block(k);
    shard.left.push_back({block.start, static_cast<std::uint32_t>(k)});
    shard.block_bytes += k;
    if (!block.registered) ++shard.unregistered_blocks;
  } else {
    if (shard.capacity - shard.used < k) {
      std::uint64_t cap = std::max<std::uint64_t>(2ull * shard.capacity, kFirstBlockBytes);
      if (cap > kMaxBlockBytes) cap = kMaxBlockBytes;
      while (cap < k) cap *= 2;
      const Rep::Block fresh = rep.allocate_block(cap);
      if (shard.start != nullptr) shard.left.push_back({shard.start, shard.used});
      shard.registered = fresh.registered;
      shard.index = fresh.index;
      shard.start = fresh.start;
      shard.used = 0;
      shard.capacity = static_cast<std::uint32_t>(cap);
      shard.block_bytes += cap;
      if (!fresh.registered) ++shard.unregistered_blocks;
    }
    block = {shard.registered, shard.index, shard.start};
    offset = shard.used;
    shard.used += static_cast<std::uint32_t>(k);
  }
  std::uint8_t* rec = block.start + offset;
  write_record(rec, bytes);
  if (block.registered) {
    shard.handles.insert(h, (block.index << kOffsetBits) | offset, decode_handle);
  } else {
    shard.addresses.insert(h, rec, decode_address);
  }
  ++shard.names;
  shard.name_bytes += k;
  return InternedName(rec);
}

InternedName NameArena::intern(std::string_view bytes) {
  auto r = try_intern(bytes);
  if (!r) throw std::length_error(r.error().message);
  return *r;
}

NameArenaStats NameArena::stats() const {
  NameArenaStats s;
  for (const auto& shard : rep_->shards) {
    std::lock_guard lock(shard.mu);
    s.names += shard.names;
    s.name_bytes += shard.name_bytes;
    s.block_bytes += shard.block_bytes;
    s.set_bytes += shard.handles.bytes() + shard.addresses.bytes();
    s.unregistered_blocks += shard.unregistered_blocks;
  }
  s.registered_blocks = rep_->registered.load(std::memory_order_acquire);
  return s;
}

std::vector<ArenaBlockSpan> NameArena::block_spans() const {
  std::vector<ArenaBlockSpan> out;
  for (const auto& shard : rep_->shards) {
    std::lock_guard lock(shard.mu);
    out.insert(out.end(), shard.left.begin(), shard.left.end());
    if (shard.start != nullptr && shard.used != 0) out.push_back({shard.start, shard.used});
  }
  return out;
}

std::uint32_t NameArena::current_block_capacity(int shard) const {
  std::lock_guard lock(rep_->shards[shard].mu);
  return rep_->shards[shard].capacity;
}

void name_bytes_fmt(fmt::memory_buffer& out, InternedName name) {
  const std::string_view bytes = interned_name_bytes(name);
  out.append(bytes.data(), bytes.data() + bytes.size());
}

}  // namespace vandrelle::name_arena
