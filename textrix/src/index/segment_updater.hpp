// `SegmentUpdater`: owns the segment list of an index being written. Every change to it and to
// "meta.json" runs as a job on one thread named "segment_updater", in submission order, so
// changes never interleave: adding a finished segment (uncommitted register), committing
// (deletes caught up, uncommitted folded into committed, "meta.json" saved, dead files
// collected), and the merge bookkeeping. The merge policy (merge_policy.hpp) proposes nothing in this build,
// so no merge job ever starts and `wait_merges_done` returns at once.
//
// A job that fails answers its future with the error and the thread goes on with the next job.
// After `kill`, scheduling answers SystemError "Segment updater killed" and saving writes nothing.
// Shared by the index writer and its workers; all operations are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "textrix/src/directory/managed_directory.hpp"
#include "textrix/src/index/deletes.hpp"
#include "textrix/src/index/future_result.hpp"

namespace textrix {

inline constexpr std::string_view kUpdaterThreadName = "segment_updater";

class SegmentUpdater {
 public:
  // Loads "meta.json": its segments become the committed register (each with a copy of `cursor`).
  // Errors: the meta loading error; SystemError "Failed to spawn segment updater thread".
  static TextrixResult<std::shared_ptr<SegmentUpdater>> create(Index index,
                                                               std::shared_ptr<OpstampCounter> stamper,
                                                               DeleteCursor cursor);
  ~SegmentUpdater();
  SegmentUpdater(const SegmentUpdater&) = delete;
  SegmentUpdater& operator=(const SegmentUpdater&) = delete;

  // Registers a finished segment as uncommitted.
  FutureResult<void> submit_new_segment(SegmentEntry entry);
  // Publishes every segment and delete up to `opstamp`; answers the opstamp. On failure the
  // registers and "meta.json" stay as they were before the commit.
  FutureResult<std::uint64_t> submit_commit(std::uint64_t opstamp, std::optional<std::string> payload);
  void kill();
  bool is_alive() const;
  TextrixResult<void> wait_merges_done() const { return {}; }

  // The last meta written or loaded.
  std::shared_ptr<const IndexMeta> active_meta() const;
  // Runs garbage collection now (on the caller's thread; the updater runs it after each commit).
  TextrixResult<GarbageCollectionResult> collect_dead_files() const;

  struct Rep;

 private:
  explicit SegmentUpdater(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

}  // namespace textrix
