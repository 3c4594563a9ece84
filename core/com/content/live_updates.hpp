// Live content updates: content indexing's follower on the change bus. For each batch of the name
// index's changes it matches every changed file against the content rules, extracts the files that
// need it and sends one document operation per file to the index writer's live channel, keeping
// the map of indexed files in step. Batches are handled one after another in the order the index
// applied them.
//
// A rename (in place or a move) re-matches the rules: the document is deleted and, when a rule
// still selects the file with a handler, added again; a file whose new extension has no handler
// thus leaves the index.
#pragma once

#include <cstdint>
#include <vector>

#include "core/com/content/content_run.hpp"
#include "core/com/content/content_state.hpp"
#include "core/ntfs_cache/change_bus/change_bus.hpp"

namespace vandrelle::com::content {

struct LiveContext {
  ContentShared* shared = nullptr;
  CoreRef core;
  settings_records::ContentRulesState* rules = nullptr;
  WriterInbox::LiveSender live;
  Extractor extract;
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
std::vector<ContentUpdateJob> plan_live_batch(const LiveContext& context, const ntfs_cache::OpBatch& batch);
// Handles one batch completely: plan, extract, record, send.
void handle_live_batch(const LiveContext& context, const ntfs_cache::OpBatch& batch);

// Joins content indexing to the change bus: every batch is handled on the follower's own thread.
ntfs_cache::ChangeBus::Subscription follow_changes(ntfs_cache::ChangeBus& bus, LiveContext context);

}  // namespace vandrelle::com::content
