#include "core/daemon/audio_wiring.hpp"

#include <thread>

#include <pthread.h>

#include "core/com/audio_features/keypoints.hpp"
#include "core/com/audio_store/indexer.hpp"
#include "core/ntfs_cache/live/channel.hpp"

namespace vandrelle::daemon {

std::function<void(const ntfs_cache::live::OpBatch&)> start_audio_change_loop(
    std::shared_ptr<ntfs_cache::SharedCore> core) {
  using Queue = ntfs_cache::live::Channel<ntfs_cache::live::OpBatch>;
  auto [sender, receiver] = Queue::make();
  std::thread([core, receiver = std::move(receiver)]() mutable {
    ::pthread_setname_np(::pthread_self(), "audio-changes");
    while (auto batch = receiver.recv()) {
      try {
        com::audio_store::feed_audio_changes(batch->first, batch->second, {&core->lock, core->data.get()});
      } catch (const std::exception&) {
        // The rest of that batch is lost; the next one is handled as usual.
      }
    }
  }).detach();
  auto shared_sender = std::make_shared<Queue::Sender>(std::move(sender));
  return [shared_sender](const ntfs_cache::live::OpBatch& batch) { (void)shared_sender->send(batch); };
}

void spawn_audio_index_startup(std::shared_ptr<ntfs_cache::SharedCore> core, bool gpu_enabled) {
  com::audio_features::set_audio_sift_gpu_allowed(gpu_enabled);
  std::thread([core] {
    ::pthread_setname_np(::pthread_self(), "audio-startup");
    com::audio_store::audio_index_startup({&core->lock, core->data.get()});
  }).detach();
}

}  // namespace vandrelle::daemon
