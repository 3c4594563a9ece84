// `SegmentUpdater`: owns the segment list of an index being written. Every change to it and to
// "meta.json" runs as a job on one thread named "segment_updater", in submission order, so
// changes never interleave: adding a finished segment (uncommitted register), committing
// (deletes caught up, uncommitted folded into committed, "meta.json" saved, dead files
// collected), and folding finished merges back. After each of these jobs the merge policy
// (merge_policy.hpp, `LogMergePolicy` by default) is asked for merges over each register's
// segments that no merge holds; each proposal runs on one of the merge threads
// ("merge_thread_{n}") and its end-merge job puts the merged segment in the place of its sources
// in the register they came from (a committed merge also saves "meta.json"). A merge that fails
// is logged and dropped; its sources stay as they were and its partial files belong to no meta.
//
// A job that fails answers its future with the error and the thread goes on with the next job.
// After `kill`, scheduling answers SystemError "Segment updater killed" and saving writes nothing.
// Shared by the index writer and its workers; all operations are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "textrix/src/directory/managed_directory.hpp"
#include "textrix/src/index/deletes.hpp"
#include "textrix/src/index/future_result.hpp"
#include "textrix/src/index/merge_policy.hpp"

namespace textrix {

inline constexpr std::string_view kUpdaterThreadName = "segment_updater";

class SegmentUpdater {
 public:
  // Loads "meta.json": its segments become the committed register (each with a copy of `cursor`).
  // Errors: the meta loading error; SystemError "Failed to spawn segment updater thread".
  static TextrixResult<std::shared_ptr<SegmentUpdater>> create(Index index,
                                                               std::shared_ptr<OpstampCounter> stamper,
                                                               DeleteCursor cursor,
                                                               std::size_t merge_threads = 4);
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
  // Returns once no merge is in progress (merges that a finishing merge starts included).
  TextrixResult<void> wait_merges_done() const;
  // Replaces the merge policy for the next considerations.
  void set_merge_policy(std::shared_ptr<const MergePolicy> policy);
  // Called on the updater thread after a merge of committed segments was folded back and the meta
  // file now names the merged segment (the moment a reader that reloads on its own would see it).
  void set_committed_merge_listener(std::function<void()> listener);
  // Queues a merge of the given committed (or uncommitted) segments, whatever the policy says;
  // answers once the merge is started (InvalidArgument when the segments are not all in one
  // register or already in a merge). The merge itself runs in the background.
  FutureResult<void> submit_merge(std::vector<SegmentId> segment_ids);
  // The segments some merge holds now.
  std::vector<SegmentId> segment_ids_in_merge() const;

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
