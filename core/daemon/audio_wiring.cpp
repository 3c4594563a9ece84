/*
 * Runs audio indexing on detached threads: one drains a queue that the bus follower fills, the
 * other performs the start-up task, and both reach the index through its shared lock.
 */
#include "core/daemon/audio_wiring.hpp"

#include <thread>

#include <pthread.h>

#include "core/com/audio_features/keypoints.hpp"
#include "core/com/audio_store/indexer.hpp"

namespace vandrelle::daemon {

ntfs_cache::ChangeBus::Subscription start_audio_change_loop(ntfs_cache::ChangeBus& bus,
                                                            std::shared_ptr<ntfs_cache::SharedCore> core) {
  // Shared by the thread and the follower, so it outlives this function.
  auto queue = std::make_shared<com::audio_store::AudioChangeQueue>();
  std::thread([core, queue] {
    ::pthread_setname_np(::pthread_self(), "audio-changes");
    while (auto batch = queue->pop()) {
      // An exception leaving a thread's function would end the whole process.
      try {
        com::audio_store::feed_audio_changes(batch->first, batch->second, {&core->lock, core->data.get()});
      } catch (const std::exception&) {
        // The rest of that batch is lost; the next one is handled as usual.
      }
    }
  }).detach();
  return bus.subscribe("audio-follow", [queue](const ntfs_cache::AppliedChanges& changes) {
    for (const auto& [ops, drive] : changes.batches) queue->push(ops, drive);
  });
}

void spawn_audio_index_startup(std::shared_ptr<ntfs_cache::SharedCore> core, bool gpu_enabled) {
  // Set before the thread starts, so the start-up task already finds the GPU choice in place.
  com::audio_features::set_audio_sift_gpu_allowed(gpu_enabled);
  // Holding `core` by value keeps the lock and data behind the raw pointers alive.
  std::thread([core] {
    ::pthread_setname_np(::pthread_self(), "audio-startup");
    com::audio_store::audio_index_startup({&core->lock, core->data.get()});
  }).detach();
}

}  // namespace vandrelle::daemon
