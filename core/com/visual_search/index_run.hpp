// Writing files into the vision store and keeping it in step with the name index.
//
// prepare_visual_file handles one candidate: an image is described in memory and committed later
// in a batch of up to 64; a video is written by its own task, frame batch by frame batch, and its
// ready row appears only at the end. A commit appends the new version before it removes the other
// versions, so a failed append leaves the old version indexed; a video's new rows stay out of
// results until its final phase swaps the versions.
//
// Two passes take the one index lock: the full pass (start-up and after a rules save), and the
// change pass that consumes the pending changes its follower on the change bus hands over. The
// hand-over never blocks: changes wait in a map keyed by (drive, inode), the latest change of a
// file wins.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/com/visual_search/selection.hpp"
#include "core/com/visual_search/vision_store.hpp"
#include "core/com/visual_search/visual_error.hpp"
#include "core/ntfs_cache/change_bus/change_bus.hpp"
#include "core/ntfs_cache/index_ops.hpp"

namespace vandrelle::com::visual_search {

struct PreparedVisualFile {
  std::vector<VisionDescriptorRow> rows;
  std::uint64_t object_key = 0;
  std::uint64_t modified = 0;
  std::uint32_t descriptor_count = 0;
  std::uint8_t media_kind = kMediaImage;
  std::uint8_t drive_index = 0;
  visual_media::WholePicture whole = {};
};

struct OutcomeSuperseded {};
struct OutcomeFailure {
  std::string error;
};
struct OutcomeStored {
  std::uint64_t rows = 0;
};
using VisualFileOutcome = std::variant<OutcomeSuperseded, OutcomeFailure, OutcomeStored, PreparedVisualFile>;

VisualFileOutcome prepare_visual_file(const VisualIndexCandidate& candidate, std::uint64_t generation,
                                      bool refresh_vector_index);
std::expected<void, VisualQueryError> commit_visual_batch(std::vector<PreparedVisualFile> files,
                                                          bool refresh_vector_index);

// Prepares the candidates in parallel (at most available_parallelism_or_one at a time) and
// commits prepared images 64 at a time; the run's total row count.
std::uint64_t run_visual_preparation_tasks(std::vector<VisualIndexCandidate> candidates,
                                           std::uint64_t generation, bool refresh_vector_index,
                                           bool count_progress);

// The full pass; an error of its cycle.
std::expected<void, VisualQueryError> run_visual_startup_index(CoreRef core);
// Starts the full pass on a thread of its own; `context` begins the error line
// ("visual startup index error: " or "visual rule reindex error: ").
void spawn_visual_full_pass(CoreRef core, std::string context);

// One file change as the name index applied it.
struct VisualChange {
  std::uint64_t inode = 0;
  ntfs_cache::IndexOpKind kind{};
};

// The change pass: a pending map filled without waiting, drained by one thread.
class VisualChangeFeed {
 public:
  explicit VisualChangeFeed(CoreRef core);
  ~VisualChangeFeed();  // closes and joins
  VisualChangeFeed(const VisualChangeFeed&) = delete;
  VisualChangeFeed& operator=(const VisualChangeFeed&) = delete;

  // Never waits for indexing.
  void push(std::uint8_t drive, const std::vector<VisualChange>& changes);
  // Waits until the pass has taken and handled every change pushed so far (for tests).
  void wait_idle();

 private:
  void run();
  // Handles one drained set of changes under the index lock.
  void handle(std::map<VisualKey, ntfs_cache::IndexOpKind> changes);

  CoreRef core_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<VisualKey, ntfs_cache::IndexOpKind> pending_;  // GUARDED_BY(mu_)
  bool closed_ = false;                                   // GUARDED_BY(mu_)
  bool busy_ = false;                                     // GUARDED_BY(mu_)
  std::thread thread_;
};

// Joins the feed to the change bus: the changes with an inode go into its pending map, from the
// follower's own thread.
ntfs_cache::ChangeBus::Subscription follow_visual_changes(ntfs_cache::ChangeBus& bus, VisualChangeFeed& feed);

}  // namespace vandrelle::com::visual_search
