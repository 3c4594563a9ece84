// Pinned candidates first: the linear content scan reads candidate files one by one, and when a
// request asks for pinned entries first, the candidates the user pinned are moved ahead of all
// others (each group keeping its order) before the requested window is taken.
//
// A candidate is any record with `drive` (u8) and `slot` (u32) members naming its index entry;
// records are moved whole, never changed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/com/search_annotations/annotation_state.hpp"
#include "core/ntfs_cache/core_data.hpp"

namespace vandrelle::com::search_annotations {

// Whether the entry is pinned now: its drive is a scanned drive in use, its slot is live, and
// the state pins (drive, inode). Call under the read side of the index lock.
inline bool candidate_is_pinned(const ntfs_cache::CoreData& core, const AnnotationState& state,
                                std::uint8_t drive, std::uint32_t slot) {
  if (drive >= core.drive_count() || drive >= core.local_flags.size() || core.local_flags[drive] != 1)
    return false;
  const auto inode = ntfs_cache::is_live_slot(core, drive, slot);
  return inode && state.is_pinned(drive, *inode);
}

// Moves the pinned candidates ahead of the others; both groups keep their order.
template <typename Candidate>
void order_pinned_first(std::vector<Candidate>& candidates, const ntfs_cache::CoreData& core,
                        const AnnotationState& state) {
  std::stable_partition(candidates.begin(), candidates.end(), [&](const Candidate& c) {
    return candidate_is_pinned(core, state, c.drive, c.slot);
  });
}

// The blocking task of a linear scan: with `pinned_first` set, reorders the candidates under the
// read side of the index lock and one annotation snapshot, releases both, then runs `scan` over
// the list (the scan takes its window from it).
template <typename Candidate, typename Scan>
auto run_linear_scan(std::vector<Candidate> candidates, bool pinned_first, std::shared_mutex& core_lock,
                     const ntfs_cache::CoreData& core, std::shared_ptr<const AnnotationState> state,
                     Scan&& scan) {
  if (pinned_first && !candidates.empty() && state) {
    std::shared_lock read(core_lock);
    order_pinned_first(candidates, core, *state);
  }
  state.reset();
  return std::forward<Scan>(scan)(candidates);
}

}  // namespace vandrelle::com::search_annotations
