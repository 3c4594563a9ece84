// IndexView: one sorted view of the name index, a plain array of (drive index, slot) pairs.
//
// Two storage forms. Packed: one u32 per entry, slot | drive << slot_bits, where
// slot_bits = 32 - max(1, bit length of the largest drive index); chosen whenever every slot is
// below 2^slot_bits. Wide: 8-byte pairs, for anything else. A packed view is re-split (or turned
// wide) when an inserted entry does not fit; a wide view stays wide until rebuilt.
//
// The view only stores positions; the order (key, then drive, then slot) is kept by the callers,
// which compute positions by binary search. A position past the end is an internal fault and
// throws std::out_of_range("index view position out of bounds"). Not thread-safe for writing:
// it lives in CoreData behind the core state's lock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vandrelle::ntfs_cache {

// The five sorted views. The number is also the index of the view in CoreData::views.
enum class ViewKind : std::uint8_t { kModified = 0, kFullPath = 1, kName = 2, kSize = 3, kExt = 4 };
inline constexpr int kViewKinds = 5;

struct ViewEntry {
  std::uint8_t drive = 0;
  std::uint32_t slot = 0;
  bool operator==(const ViewEntry&) const = default;
};

struct PositionedEntry {
  std::uint64_t position;  // in the view before the batch
  ViewEntry entry;
};

// Throws std::out_of_range("index view position out of bounds").
[[noreturn]] void view_position_out_of_bounds();

class IndexView {
 public:
  IndexView() = default;

  // Builds a view from entries already in view order (in parallel for large inputs).
  static IndexView from_sorted(std::span<const ViewEntry> items);
  // The same over chunks whose concatenation, in order, is the view.
  static IndexView from_chunks(std::span<const std::vector<ViewEntry>> chunks);

  std::size_t size() const { return wide_ ? pairs_.size() : packed_.size(); }
  bool empty() const { return size() == 0; }
  bool is_wide() const { return wide_; }
  std::uint32_t slot_bits() const { return slot_bits_; }

  // Inline: a search reads every position of a view.
  ViewEntry at(std::size_t pos) const {
    if (pos >= size()) view_position_out_of_bounds();
    return wide_ ? pairs_[pos] : unpack(packed_[pos]);
  }
  // Inserts before the entry at `pos` (pos <= size()).
  void insert_at(std::size_t pos, ViewEntry e);
  // Inserts a batch in one pass. Positions refer to the view before the call, do not decrease
  // and are at most size(); equal positions land in list order.
  void store_entries(std::span<const PositionedEntry> batch);
  void remove_at(std::size_t pos);
  // Moves the entries [first, last) so that they stand where position `to` stood (to <= first
  // or to >= last), keeping their order and that of every other entry.
  void move_range(std::size_t first, std::size_t last, std::size_t to);
  // Removes the entries at strictly ascending positions in one compaction pass.
  void remove_positions(std::span<const std::uint64_t> positions);

  std::vector<ViewEntry> entries() const;
  std::size_t memory_bytes() const { return packed_.capacity() * 4 + pairs_.capacity() * sizeof(ViewEntry); }

 private:
  // Makes room in the form for entries up to (max_drive, max_slot).
  void adapt(std::uint8_t max_drive, std::uint32_t max_slot);
  std::uint32_t pack(ViewEntry e) const { return e.slot | static_cast<std::uint32_t>(e.drive) << slot_bits_; }
  ViewEntry unpack(std::uint32_t v) const {
    return {static_cast<std::uint8_t>(v >> slot_bits_),
            static_cast<std::uint32_t>(v & ((1ull << slot_bits_) - 1))};
  }

  bool wide_ = false;
  std::uint32_t slot_bits_ = 31;
  std::vector<std::uint32_t> packed_;
  std::vector<ViewEntry> pairs_;
};

// slot_bits for a largest drive index: 32 - max(1, bit length).
std::uint32_t slot_bits_for(std::uint8_t max_drive);

}  // namespace vandrelle::ntfs_cache
