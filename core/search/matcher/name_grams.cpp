#include "core/search/matcher/name_grams.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace vandrelle::search::matcher {
namespace {

constexpr std::uint32_t kSignatureBits = 2048;
constexpr std::uint32_t kSignatureWords = kSignatureBits / 64;

std::uint8_t fold(std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? c | 0x20 : c; }

// One multiplicative hash of the folded trigram, top 11 bits: trigrams of real names spread well
// enough that one bit per trigram keeps a chunk's signature about a quarter full.
std::uint32_t gram_bit(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const std::uint32_t g =
      static_cast<std::uint32_t>(fold(a)) << 16 | static_cast<std::uint32_t>(fold(b)) << 8 | fold(c);
  return (g * 0x9E3779B1u) >> (32 - 11);
}

struct Chunk {
  std::uint32_t begin = 0;  // offsets of its first record and past its last, within the block
  std::uint32_t end = 0;
  bool non_ascii = false;
  std::array<std::uint64_t, kSignatureWords> signature{};
};

struct BlockGrams {
  const std::uint8_t* start = nullptr;
  std::uint32_t indexed = 0;  // bytes of the block already in chunks
  std::vector<Chunk> chunks;
};

void add_name(Chunk& chunk, std::string_view name) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (p[i] >= 0x80) chunk.non_ascii = true;
    if (i + 2 < name.size()) {
      const std::uint32_t bit = gram_bit(p[i], p[i + 1], p[i + 2]);
      chunk.signature[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
  }
}

// Extends a block's chunks over its records in [indexed, used). The last chunk stays open and
// takes new records until it reaches the chunk size.
void extend(BlockGrams& block, std::uint32_t used) {
  std::uint32_t at = block.indexed;
  while (at < used) {
    if (block.chunks.empty() || block.chunks.back().end - block.chunks.back().begin >= NameGrams::kChunkBytes)
      block.chunks.push_back(Chunk{at, at, false, {}});
    Chunk& chunk = block.chunks.back();
    const std::uint8_t* record = block.start + at;
    add_name(chunk, name_arena::interned_name_bytes(name_arena::InternedName(record)));
    at += static_cast<std::uint32_t>(arena_record_bytes(record));
    chunk.end = at;
  }
  block.indexed = used;
  // Growth by doubling would leave up to half the signatures' memory unused for good.
  block.chunks.shrink_to_fit();
}

}  // namespace

struct NameGrams::Rep {
  const name_arena::NameArena& arena;
  mutable std::shared_mutex mu;
  std::vector<std::unique_ptr<BlockGrams>> blocks;                // GUARDED_BY(mu)
  std::unordered_map<const std::uint8_t*, BlockGrams*> by_start;  // GUARDED_BY(mu)
};

NameGrams::NameGrams(const name_arena::NameArena& arena) : rep_(new Rep{arena, {}, {}, {}}) {}
NameGrams::~NameGrams() = default;

NameGrams& NameGrams::global() {
  // Leaked like the arena it covers: searches may run until the process ends.
  static NameGrams* grams = new NameGrams(name_arena::NameArena::global());
  return *grams;
}

void NameGrams::catch_up() {
  const std::vector<name_arena::ArenaBlockSpan> spans = rep_->arena.block_spans();
  {
    // Most searches find nothing new: check under the reader side first so they do not queue.
    std::shared_lock lock(rep_->mu);
    bool behind = false;
    for (const auto& s : spans) {
      auto it = rep_->by_start.find(s.start);
      if (it == rep_->by_start.end() || it->second->indexed < s.used_bytes) {
        behind = true;
        break;
      }
    }
    if (!behind) return;
  }
  std::unique_lock lock(rep_->mu);
  std::vector<std::pair<BlockGrams*, std::uint32_t>> work;
  for (const auto& s : spans) {
    BlockGrams*& block = rep_->by_start[s.start];
    if (block == nullptr) {
      rep_->blocks.push_back(std::make_unique<BlockGrams>());
      block = rep_->blocks.back().get();
      block->start = s.start;
    }
    if (block->indexed < s.used_bytes) work.emplace_back(block, s.used_bytes);
  }
  // Isolated: a thread waiting here under the lock must not pick up other work, which may want
  // this lock too.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, work.size(),
                      [&](std::size_t i) { extend(*work[i].first, work[i].second); });
  });
}

bool NameGrams::visit(const GramProbe& probe, const ChunkVisitor& visit_chunk) const {
  std::array<std::uint64_t, kSignatureWords> want{};
  bool filtering = false;
  const auto* w = reinterpret_cast<const std::uint8_t*>(probe.word.data());
  for (std::size_t i = 0; i + 2 < probe.word.size(); ++i) {
    const std::uint32_t bit = gram_bit(w[i], w[i + 1], w[i + 2]);
    want[bit / 64] |= std::uint64_t{1} << (bit % 64);
    filtering = true;
  }
  auto may_hold = [&](const Chunk& c) {
    if (!filtering || (probe.keep_non_ascii && c.non_ascii)) return true;
    for (std::uint32_t k = 0; k < kSignatureWords; ++k)
      if ((c.signature[k] & want[k]) != want[k]) return false;
    return true;
  };
  std::shared_lock lock(rep_->mu);
  std::atomic<bool> stopped{false};
  tbb::this_task_arena::isolate([&] {  // as in catch_up: no other work while the lock is held
    tbb::parallel_for(std::size_t{0}, rep_->blocks.size(), [&](std::size_t b) {
      const BlockGrams& block = *rep_->blocks[b];
      for (const Chunk& c : block.chunks) {
        if (stopped.load(std::memory_order_relaxed)) return;
        if (!may_hold(c)) continue;
        if (!visit_chunk(block.start + c.begin, block.start + c.end, c.non_ascii)) stopped = true;
      }
    });
  });
  return !stopped.load();
}

NameGramStats NameGrams::stats() const {
  std::shared_lock lock(rep_->mu);
  NameGramStats s;
  for (const auto& b : rep_->blocks) {
    s.chunks += b->chunks.size();
    s.covered_bytes += b->indexed;
    s.signature_bytes += b->chunks.capacity() * sizeof(Chunk) + sizeof(BlockGrams);
  }
  s.signature_bytes += rep_->by_start.size() * 32 + rep_->blocks.capacity() * sizeof(void*);
  return s;
}

}  // namespace vandrelle::search::matcher
