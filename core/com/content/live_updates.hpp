// Live content updates: the one consumer of the name index's change batches. For each batch it
// matches every changed file against the content rules, extracts the files that need it and sends
// one document operation per file to the index writer's live channel, keeping the map of indexed
// files in step. Batches are handled one after another in arrival order.
//
// A rename (in place or a move) re-matches the rules: the document is deleted and, when a rule
// still selects the file with a handler, added again; a file whose new extension has no handler
// thus leaves the index. The hand-off to visual and audio search is a seam that sends nothing
// until those features exist.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "core/com/content/content_run.hpp"
#include "core/com/content/content_state.hpp"
#include "core/ntfs_cache/live/live_index.hpp"

namespace vandrelle::com::content {

struct LiveContext {
  ContentShared* shared = nullptr;
  CoreRef core;
  settings_records::ContentRulesState* rules = nullptr;
  WriterInbox::LiveSender live;
  Extractor extract;
  // Followers of file changes (visual and audio search): each gets every batch after content
  // indexing has handled it. They must not wait: the loop calls them in turn.
  std::vector<std::function<void(const ntfs_cache::live::OpBatch&)>> followers = {};
};

// One document job of a batch.
struct ContentUpdateJob {
  std::string path;  // empty for a delete
  std::uint64_t inode = 0;
  std::uint64_t modified = 0;
  std::uint8_t drive = 0;
  std::uint8_t kind = 0;  // kOpAdd, kOpDelete or kOpUpdate
  std::string handler;
};

// The jobs of one batch (takes the locks it needs; the caller holds none).
std::vector<ContentUpdateJob> plan_live_batch(const LiveContext& context,
                                              const ntfs_cache::live::OpBatch& batch);
// Handles one batch completely: plan, extract, record, send.
void handle_live_batch(const LiveContext& context, const ntfs_cache::live::OpBatch& batch);

// Runs until every sender of `events` is gone.
std::thread spawn_content_update_loop(LiveContext context,
                                      ntfs_cache::live::Channel<ntfs_cache::live::OpBatch>::Receiver events);

}  // namespace vandrelle::com::content
