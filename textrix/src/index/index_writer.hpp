// `IndexWriter`: the only way documents enter an index and leave it again.
//
// `add_document` stamps the document (one opstamp counter orders every operation) and sends it
// over a bounded channel (10,000 batches, and documents of at most an eighth of the memory the
// segments may take, at least 4 MiB, so that the documents waiting add a bounded share to it) to a pool of
// indexing workers named "thrd-textrix-index{n}". Each worker fills one in-memory segment until its
// per-thread budget (less 1,000,000 bytes) or kMaxSegmentBufferBytes is reached or the channel closes; its
// finisher thread ("textrix-finish{n}") then writes it, applies the deletes queued meanwhile and
// hands it to the segment updater while the worker fills the next one. The segment being filled
// and the one being written share the per-thread budget: when together they reach it, the worker
// waits for the finisher. `delete_query` queues a delete of every matching
// document stamped before it. `commit` closes the channel so every worker flushes, restarts them,
// stamps a commit opstamp and publishes everything stamped before it in "meta.json".
//
// One writer per index folder across processes (".writer.lock", taken without waiting).
// `add_document` and `delete_query` may be called from many threads at once; `commit` and
// `wait_for_merges` need the writer to themselves. A worker that fails kills the writer's status
// (later adds fail); the next commit joins every worker and reports the first error. A failed
// commit leaves the writer failed: every later operation returns an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/index/index.hpp"
#include "textrix/src/index/merge_policy.hpp"
#include "textrix/src/query/query.hpp"
#include "textrix/src/schema/default_document.hpp"

namespace textrix {

inline constexpr std::uint64_t kMinPerThreadBudget = 15'000'000;
inline constexpr std::uint64_t kMaxPerThreadBudget = 4'293'967'295;  // refused from here on
inline constexpr std::size_t kOperationChannelCapacity = 10'000;
inline constexpr std::uint64_t kMinOperationChannelBytes = 4u << 20;
// The memory at which a worker's segment is written out even when its budget allows more: a
// larger segment indexes no faster (the per-segment costs are already spread thin), so a large
// budget lets a worker fill one segment while the last one is written, rather than hold one
// segment of the budget's whole size.
inline constexpr std::uint64_t kMaxSegmentBufferBytes = 10'000'000;

struct IndexWriterOptions {
  std::uint64_t per_thread_budget = kMinPerThreadBudget;
  std::uint64_t worker_count = 1;
  std::uint64_t merge_thread_count = 4;
};

// The document bytes the writer's channel holds at most: an eighth of what the workers' segments
// can hold (the overall budget, or two segments of kMaxSegmentBufferBytes per worker when that is
// less), at least kMinOperationChannelBytes.
std::uint64_t operation_channel_bytes(const IndexWriterOptions& options);

// The options `open` derives from an overall budget and the machine's parallelism (at most 8
// workers, each with at least kMinPerThreadBudget whenever the budget allows).
IndexWriterOptions options_for_budget(std::uint64_t overall_budget, std::uint64_t parallelism);

class IndexWriter {
 public:
  // Derives the options, takes ".writer.lock" and builds the writer. Errors: LockFailure when
  // another writer holds the folder; then those of `create`.
  static TextrixResult<std::unique_ptr<IndexWriter>> open(const Index& index, std::uint64_t overall_budget);
  // Errors, in order: the plugin-set check; InvalidArgument for a per-thread budget outside
  // [15,000,000, 4,293,967,295) or no worker; the meta file's; thread creation (IoError).
  static TextrixResult<std::unique_ptr<IndexWriter>> create(const Index& index, IndexWriterOptions options,
                                                            HeldLock lock);
  // Kills the segment updater (segments still in workers are discarded), closes the channel and
  // joins the workers.
  ~IndexWriter();

  // The document's opstamp. Errors: ErrorInThread "An index writer was killed. A worker thread
  // encountered an error (io::Error most likely) or panicked." when a worker failed; the same
  // kind after a failed commit.
  TextrixResult<std::uint64_t> add_document(DefaultDocument document);
  // Queues the delete; its opstamp. Errors: the query's weight; a failed writer.
  TextrixResult<std::uint64_t> delete_query(const Query& query);
  // Publishes every operation stamped before the returned opstamp. Errors: the first worker
  // error (the others are logged), the updater's commit error; either leaves the writer failed.
  TextrixResult<std::uint64_t> commit();
  // Lets the workers hand in their segments (uncommitted) and waits for running merges; then the
  // writer is gone. Errors: ErrorInThread "Worker thread failed." with the worker's error text.
  static TextrixResult<void> wait_for_merges(std::unique_ptr<IndexWriter> writer);

  // Merges the given segments into one in the background (they must all be committed, or all
  // uncommitted, and in no other merge); the answer comes once the merge has started.
  // `wait_for_merges` waits for it to finish.
  TextrixResult<void> merge(std::vector<SegmentId> segment_ids);
  // Waits until no merge is in progress; the writer stays usable.
  TextrixResult<void> wait_merges();
  // The merge policy asked after every new segment, commit and finished merge (LogMergePolicy
  // by default).
  void set_merge_policy(std::shared_ptr<const MergePolicy> policy);
  // Called on the writer's updater thread each time a merge of committed segments has been
  // published in the meta file: a reader that reloads only when asked learns of it here, and can
  // let go of the merged-away segments (whose files go once nothing holds them).
  void set_committed_merge_listener(std::function<void()> listener);

  const Index& index() const;
  // The opstamp of the last successful commit.
  std::uint64_t committed_opstamp() const;

  struct Rep;

 private:
  explicit IndexWriter(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

}  // namespace textrix
