// Index batches: deferring the sorted-view changes of a group of index operations to one merge
// per view at the group's end.
//
// While a batch is open (CoreData::pending_views present), every single-entry insertion into or
// removal from a view is recorded in that view's pending table instead of being applied; records
// (FileInfo) change at once. The guard's end brings each view up to date in one pass. Batches
// live inside one hold of the core state's write lock and never nest; searches, which take the
// read side, therefore never see a pending table.
//
//   auto guard = begin_index_batch(core, events.size());  // opens only for 8 or more
//   for (...) apply_...(core, ...);
//   guard.end();                                           // or let it go out of scope
#pragma once

#include <cstdint>

#include "core/ntfs_cache/core_data.hpp"

namespace vandrelle::ntfs_cache {

class IndexBatchGuard {
 public:
  enum class Mode : std::uint8_t {
    kClose = 0,           // flush the pending tables, then no batch is open
    kCloseAndReopen = 1,  // the same, then open a fresh empty batch
    kInactive = 2,        // nothing
  };

  IndexBatchGuard(CoreData& core, Mode mode) : core_(&core), mode_(mode) {}
  IndexBatchGuard(IndexBatchGuard&& other) noexcept : core_(other.core_), mode_(other.mode_) {
    other.core_ = nullptr;
  }
  IndexBatchGuard& operator=(IndexBatchGuard&&) = delete;
  IndexBatchGuard(const IndexBatchGuard&) = delete;
  ~IndexBatchGuard() { end(); }

  Mode mode() const { return mode_; }
  // Ends the guard as its mode says; later calls do nothing.
  void end();

 private:
  CoreData* core_;
  Mode mode_;
};

// Opens a batch when n > 7 (a smaller group applies its view changes directly); mode kClose
// either way. A batch already open is a programming error: std::logic_error("nested index batch").
IndexBatchGuard begin_index_batch(CoreData& core, std::size_t n);
// With `enabled` false: an inactive guard. Otherwise flushes and closes any open batch so the
// views are exact for one folder operation; the guard reopens the batch (empty) at its end.
IndexBatchGuard suspend_index_batch(CoreData& core, bool enabled);
inline void end_index_batch(IndexBatchGuard& guard) { guard.end(); }

// While a batch is open, records that (drive, slot) enters (`insert`) or leaves a view and
// returns true; false when no batch is open (the caller then changes the view itself). The first
// change of an entry in a batch records where it stands in the (still unchanged) view; later
// ones only overwrite the last operation. Callers remove an entry before changing its key fields
// and insert it after.
bool record_batched_view_change(CoreData& core, ViewKind kind, std::uint8_t drive, std::uint32_t slot,
                                bool insert);

// Brings one view up to date from its pending table and empties the table: every entry found at
// the batch's first change leaves its recorded position, then every entry whose last change is an
// insertion and whose current key exists goes in at its sorted place (one merge pass from 8 on).
// Nothing when no batch is open.
void flush_pending_view(CoreData& core, ViewKind kind);

}  // namespace vandrelle::ntfs_cache
