// How the daemon starts audio search: its follower on the change bus with the change queue behind
// it, and the indexer's start-up task.
#pragma once

#include <memory>

#include "core/ntfs_cache/change_bus/change_bus.hpp"
#include "core/ntfs_cache/core_data.hpp"

namespace vandrelle::daemon {

// Starts the audio change loop (one thread, batches handled in arrival order) and joins it to the
// change bus: the follower files each batch in the loop's queue without waiting for the loop.
ntfs_cache::ChangeBus::Subscription start_audio_change_loop(ntfs_cache::ChangeBus& bus,
                                                            std::shared_ptr<ntfs_cache::SharedCore> core);

// Spawns the audio indexer's start-up task (store check, first scan, worker); does not wait.
void spawn_audio_index_startup(std::shared_ptr<ntfs_cache::SharedCore> core, bool gpu_enabled);

}  // namespace vandrelle::daemon
