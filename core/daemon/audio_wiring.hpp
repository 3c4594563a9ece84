// How the daemon starts audio search: the change queue that follows the name index's batches,
// and the indexer's start-up task.
#pragma once

#include <functional>
#include <memory>

#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/live/live_index.hpp"

namespace vandrelle::daemon {

// Starts the audio change loop (one thread, batches handled in arrival order) and answers the
// sender that content indexing's live loop hands every batch to.
std::function<void(const ntfs_cache::live::OpBatch&)> start_audio_change_loop(
    std::shared_ptr<ntfs_cache::SharedCore> core);

// Spawns the audio indexer's start-up task (store check, first scan, worker); does not wait.
void spawn_audio_index_startup(std::shared_ptr<ntfs_cache::SharedCore> core, bool gpu_enabled);

}  // namespace vandrelle::daemon
