#include "core/ntfs_cache/index_view.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

namespace vandrelle::ntfs_cache {
namespace {

[[noreturn]] void out_of_bounds() { throw std::out_of_range("index view position out of bounds"); }

struct Max {
  std::uint8_t drive = 0;
  std::uint32_t slot = 0;
  Max join(Max o) const { return {std::max(drive, o.drive), std::max(slot, o.slot)}; }
};

Max max_of(std::span<const ViewEntry> items) {
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, items.size(), 1 << 16), Max{},
      [&](const tbb::blocked_range<std::size_t>& r, Max m) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) m = m.join({items[i].drive, items[i].slot});
        return m;
      },
      [](Max a, Max b) { return a.join(b); });
}

bool fits(std::uint32_t slot_bits, Max m) { return slot_bits == 32 || m.slot < (1ull << slot_bits); }

}  // namespace

std::uint32_t slot_bits_for(std::uint8_t max_drive) {
  const int bits = std::max(1, static_cast<int>(std::bit_width(static_cast<unsigned>(max_drive))));
  return 32 - static_cast<std::uint32_t>(bits);
}

IndexView IndexView::from_sorted(std::span<const ViewEntry> items) {
  const std::vector<ViewEntry> one(items.begin(), items.end());
  return from_chunks(std::span<const std::vector<ViewEntry>>(&one, 1));
}

IndexView IndexView::from_chunks(std::span<const std::vector<ViewEntry>> chunks) {
  Max m;
  std::size_t total = 0;
  std::vector<std::size_t> offsets;
  for (const auto& c : chunks) {
    offsets.push_back(total);
    total += c.size();
    m = m.join(max_of(c));
  }
  IndexView v;
  v.slot_bits_ = slot_bits_for(m.drive);
  v.wide_ = !fits(v.slot_bits_, m);
  if (v.wide_) {
    v.pairs_.reserve(total);
    for (const auto& c : chunks) v.pairs_.insert(v.pairs_.end(), c.begin(), c.end());
    return v;
  }
  v.packed_.resize(total);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const auto& c = chunks[k];
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, c.size(), 1 << 15),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i)
                          v.packed_[offsets[k] + i] = v.pack(c[i]);
                      });
  }
  return v;
}

void view_position_out_of_bounds() { out_of_bounds(); }

void IndexView::adapt(std::uint8_t max_drive, std::uint32_t max_slot) {
  if (wide_) return;
  if (static_cast<std::uint32_t>(max_drive) < (1u << (32 - slot_bits_)) && fits(slot_bits_, {0, max_slot}))
    return;
  Max m{max_drive, max_slot};
  for (std::uint32_t v : packed_) {
    const ViewEntry e = unpack(v);
    m = m.join({e.drive, e.slot});
  }
  const std::uint32_t bits = slot_bits_for(m.drive);
  if (!fits(bits, m)) {
    pairs_.reserve(packed_.size() + 1);
    for (std::uint32_t v : packed_) pairs_.push_back(unpack(v));
    packed_ = {};
    wide_ = true;
    return;
  }
  std::vector<std::uint32_t> repacked(packed_.size());
  const std::uint32_t old_bits = slot_bits_;
  for (std::size_t i = 0; i < packed_.size(); ++i) {
    slot_bits_ = old_bits;
    const ViewEntry e = unpack(packed_[i]);
    slot_bits_ = bits;
    if (!fits(bits, {e.drive, e.slot})) throw std::logic_error("fits by construction");
    repacked[i] = pack(e);
  }
  slot_bits_ = bits;
  packed_ = std::move(repacked);
}

void IndexView::insert_at(std::size_t pos, ViewEntry e) {
  if (pos > size()) out_of_bounds();
  adapt(e.drive, e.slot);
  if (wide_) {
    pairs_.insert(pairs_.begin() + static_cast<std::ptrdiff_t>(pos), e);
  } else {
    packed_.insert(packed_.begin() + static_cast<std::ptrdiff_t>(pos), pack(e));
  }
}

void IndexView::store_entries(std::span<const PositionedEntry> batch) {
  if (batch.empty()) return;
  Max m;
  std::uint64_t prev = 0;
  for (const auto& b : batch) {
    if (b.position > size() || b.position < prev) out_of_bounds();
    prev = b.position;
    m = m.join({b.entry.drive, b.entry.slot});
  }
  adapt(m.drive, m.slot);
  auto merge = [&](auto& array, auto encode) {
    using T = typename std::remove_reference_t<decltype(array)>::value_type;
    std::vector<T> out;
    out.reserve(array.size() + batch.size());
    std::size_t from = 0;
    for (const auto& b : batch) {
      out.insert(out.end(), array.begin() + static_cast<std::ptrdiff_t>(from),
                 array.begin() + static_cast<std::ptrdiff_t>(b.position));
      from = b.position;
      out.push_back(encode(b.entry));
    }
    out.insert(out.end(), array.begin() + static_cast<std::ptrdiff_t>(from), array.end());
    array = std::move(out);
  };
  if (wide_) {
    merge(pairs_, [](ViewEntry e) { return e; });
  } else {
    merge(packed_, [this](ViewEntry e) { return pack(e); });
  }
}

void IndexView::move_range(std::size_t first, std::size_t last, std::size_t to) {
  if (first > last || last > size() || to > size() || (to > first && to < last)) out_of_bounds();
  auto rotate = [&](auto& array) {
    const auto at = [&](std::size_t p) { return array.begin() + static_cast<std::ptrdiff_t>(p); };
    if (to <= first) {
      std::rotate(at(to), at(first), at(last));
    } else {
      std::rotate(at(first), at(last), at(to));
    }
  };
  if (wide_) {
    rotate(pairs_);
  } else {
    rotate(packed_);
  }
}

void IndexView::remove_at(std::size_t pos) {
  if (pos >= size()) out_of_bounds();
  if (wide_) {
    pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(pos));
  } else {
    packed_.erase(packed_.begin() + static_cast<std::ptrdiff_t>(pos));
  }
}

void IndexView::remove_positions(std::span<const std::uint64_t> positions) {
  if (positions.empty()) return;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] >= size() || (i > 0 && positions[i] <= positions[i - 1])) out_of_bounds();
  }
  auto compact = [&](auto& array) {
    std::size_t write = positions[0];
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const std::size_t from = positions[i] + 1;
      const std::size_t to = i + 1 < positions.size() ? positions[i + 1] : array.size();
      for (std::size_t r = from; r < to; ++r) array[write++] = array[r];
    }
    array.resize(write);
  };
  if (wide_) {
    compact(pairs_);
  } else {
    compact(packed_);
  }
}

std::vector<ViewEntry> IndexView::entries() const {
  std::vector<ViewEntry> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(at(i));
  return out;
}

}  // namespace vandrelle::ntfs_cache
