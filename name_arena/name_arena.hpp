// NameArena: the process-wide store of interned file names.
//
// Every name is stored once as a length-prefixed record and never moves or dies, so an entry
// record keeps only the 8-byte address of its name (`InternedName`) and equal names share one
// copy. Record layout (every reader decodes it):
//
//   [L]                 when L < 255
//   [255][L as u32 LE]  when L >= 255
//   [L name bytes]      unchanged, no terminator, no normalisation
//
// Thread safety: `intern` may be called from any number of threads at once; each call holds one
// of 16 shard locks and never two. Reading a name back needs no lock at all: a record is complete
// before its address is returned and never changes afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vandrelle::name_arena {

// The address of a name record's first (length) byte. Two InternedNames from the same arena
// compare equal exactly when their names are byte-equal, since equal bytes are stored once.
class InternedName {
 public:
  constexpr InternedName() = default;
  explicit constexpr InternedName(const std::uint8_t* record) : record_(record) {}

  // The record's address; null for a default-constructed name (which reads as empty).
  constexpr const std::uint8_t* record() const { return record_; }
  constexpr explicit operator bool() const { return record_ != nullptr; }
  constexpr bool operator==(const InternedName&) const = default;

 private:
  const std::uint8_t* record_ = nullptr;
};

// Decodes a record header: the name's bytes and length. A null name reads as the empty text.
// Inline: every scan over names calls it once per name.
inline std::string_view interned_name_bytes(InternedName name) {
  const std::uint8_t* p = name.record();
  if (p == nullptr) return {};
  if (p[0] != 255) return {reinterpret_cast<const char*>(p + 1), p[0]};
  std::uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(p[1 + i]) << (8 * i);
  return {reinterpret_cast<const char*>(p + 5), len};
}

// Appends the name's bytes to a formatter buffer (turning a name into an owned string).
void name_bytes_fmt(fmt::memory_buffer& out, InternedName name);

struct ArenaError {
  enum class Code { kNameTooLong };
  Code code;
  std::string message;
  static ArenaError name_too_long() { return {Code::kNameTooLong, "file name longer than 4 GiB"}; }
};

// Counters that show how the arena spends memory; read under the shard locks, so a snapshot.
struct NameArenaStats {
  std::uint64_t names = 0;        // distinct names stored
  std::uint64_t name_bytes = 0;   // bytes of all records (headers included)
  std::uint64_t block_bytes = 0;  // bytes of all blocks taken (abandoned tails included)
  std::uint64_t set_bytes = 0;    // bytes of the shards' lookup tables
  std::uint32_t registered_blocks = 0;
  std::uint32_t unregistered_blocks = 0;
};

// One block of records as a snapshot saw it: the records fill [start, start + used_bytes), back
// to back. A block never moves and its records never change, so a later snapshot of the same
// block has the same start and at least as many bytes.
struct ArenaBlockSpan {
  const std::uint8_t* start = nullptr;
  std::uint32_t used_bytes = 0;
};

class NameArena {
 public:
  static constexpr std::uint32_t kMaxBlocks = 16384;       // 14 bits of block index
  static constexpr std::uint32_t kMaxBlockBytes = 262144;  // 18 bits of offset
  static constexpr std::uint32_t kFirstBlockBytes = 4096;
  static constexpr int kShards = 16;

  // `max_registered_blocks` lowers the block-table limit so tests can reach the state where new
  // blocks are no longer registered; production uses the default.
  explicit NameArena(std::uint32_t max_registered_blocks = kMaxBlocks);
  ~NameArena();
  NameArena(const NameArena&) = delete;
  NameArena& operator=(const NameArena&) = delete;

  // The one arena of the process, never destroyed (names must outlive every index).
  static NameArena& global();

  // The record holding exactly `bytes`, stored when new. Fails only for names of 2^32 bytes or
  // more ("file name longer than 4 GiB").
  std::expected<InternedName, ArenaError> try_intern(std::string_view bytes);
  // As try_intern; a refused name throws std::length_error (unreachable for real file names).
  InternedName intern(std::string_view bytes);

  NameArenaStats stats() const;
  // Every block with the bytes its records fill so far, so a reader can visit each distinct name
  // once (decoding records back to back). Taken shard by shard under the shard locks; names
  // interned during the call may or may not be included. Thread-safe.
  std::vector<ArenaBlockSpan> block_spans() const;
  // Capacity of shard `shard`'s current block (0 before its first name); for tests.
  std::uint32_t current_block_capacity(int shard) const;

  // The fixed 64-bit hash of a name; bits 40..43 choose the shard.
  static std::uint64_t name_hash(std::string_view bytes);
  static int shard_of(std::string_view bytes) { return static_cast<int>((name_hash(bytes) >> 40) & 15); }

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// intern into NameArena::global().
inline InternedName intern_name(std::string_view bytes) { return NameArena::global().intern(bytes); }

}  // namespace vandrelle::name_arena
