// The audio indexer's moving parts: the start-up pass, the full candidates scan and the
// rules-save rescan, the change feeder for live file events, and the one index worker that
// applies pending changes to the store (a new generation of rows per file version, then the
// ready row, then the older generation removed) and keeps the store in order between runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/com/audio_store/state.hpp"
#include "core/com/audio_store/store.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/index_ops.hpp"
#include "core/settings_records/rules.hpp"

namespace vandrelle::com::audio_store {

// The name index as the audio indexer reads it: the data and its process-wide lock.
struct AudioCoreRef {
  std::shared_mutex* lock = nullptr;
  const ntfs_cache::CoreData* data = nullptr;
};

struct AudioIndexCandidate {
  std::string full_path;
  std::uint64_t object_key = 0;
  std::uint64_t modified = 0;
  std::uint64_t size = 0;
  std::uint8_t drive_index = 0;
};

// The caller holds the name index's read lock.
std::optional<AudioIndexCandidate> audio_candidate_for_slot(const ntfs_cache::CoreData& core,
                                                            std::uint8_t drive, std::uint32_t slot);

struct ReadyRowsLoad {
  ReadyMap map;
  std::set<AudioKey> duplicates;
  bool outdated = false;
};
ReadyRowsLoad load_ready_rows(const std::vector<AudioReadyRow>& rows);

// Start-up: store check and load, duplicate and stale-generation removal, first scan, worker.
// Logs "audio startup index error: ..." and ends without a worker on a failure.
void audio_index_startup(AudioCoreRef core);
void collect_audio_candidates(AudioCoreRef core);
// How many files `rules` select, as the candidates scan would take them (each rule's name search,
// then its profile's extensions; a file two rules select counts once). Reads the name index only.
std::uint64_t count_audio_candidates(AudioCoreRef core, const settings_records::AudioRules& rules);
void run_audio_rule_update(AudioCoreRef core);
// One batch of live changes of one drive, as the name index applied it.
void feed_audio_changes(const std::vector<ntfs_cache::IndexOp>& batch, std::uint8_t drive, AudioCoreRef core);

// The new generation for a file whose present generation is `present` (none: not indexed):
// the larger of the clock in ns since the Unix epoch and present + 1.
AudioResult<std::uint64_t> next_audio_generation(std::optional<std::uint64_t> present);
// Tests replace the clock (ns since the epoch; an error for a clock before it).
void set_audio_clock_for_tests(std::function<AudioResult<std::uint64_t>()> clock);

AudioResult<void> apply_audio_change(const AudioChange& change);
// The first pending change (by key) not in flight; with `deletes_only`, the first pending delete.
std::optional<AudioChange> next_pending_audio_change(const std::set<AudioKey>& in_flight,
                                                     bool deletes_only = false);
AudioResult<void> cleanup_stale_audio_generations();
// Creates the vector index (IVF-PQ, L2) from 256 rows on, optimises it from 16384 rows outside it
// on; the store trains it again when the table has outgrown it.
AudioResult<void> audio_vector_index_upkeep();

// The worker loop; runs until `stop` is set (the daemon never sets it).
class AudioWorker {
 public:
  explicit AudioWorker(std::uint64_t file_limit);
  ~AudioWorker();  // stops and joins
  void stop();

 private:
  void run();
  std::uint64_t limit_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Spawns the process's one worker (at most once; it lives until the process ends).
void start_audio_worker_once();

}  // namespace vandrelle::com::audio_store

namespace vandrelle::com::audio_store {

// The audio change queue between audio's follower on the change bus and the feeder. It keeps the set
// of (drive, inode) pairs that changed and not yet fed, not the events: the feeder decides from
// the name index as it is when it runs, so one entry per file gives the same decisions, and the
// memory is bounded by the files, however many events a burst brings.
class AudioChangeQueue {
 public:
  // Adds the inode numbers of a batch (events without one are dropped here).
  void push(const std::vector<ntfs_cache::IndexOp>& batch, std::uint8_t drive);
  // Waits for changes and hands them over, one drive at a time; none once closed and empty.
  std::optional<std::pair<std::vector<ntfs_cache::IndexOp>, std::uint8_t>> pop();
  void close();
  std::size_t pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::map<std::uint8_t, std::set<std::uint64_t>> changed_;  // GUARDED_BY(mu_)
  bool closed_ = false;
};

}  // namespace vandrelle::com::audio_store
