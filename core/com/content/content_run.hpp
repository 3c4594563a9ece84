// A content indexing run: selects the files the rules choose, deletes the documents of indexed
// files that are no longer targets, extracts new, changed and forced targets in batches on the
// run's worker pool, hands everything to the index writer and ends with a Finish handshake.
//
// Runs never overlap (ContentShared::run_lock); a stop request (the generation in the progress
// record) is noticed before planning, before and after each batch, for each file of a batch and
// before every send. Every planned target is counted done, resolved or not, so a run always
// completes its progress. Blocking: call from a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "core/com/content/content_state.hpp"
#include "core/com/content/rule_select.hpp"
#include "core/settings_records/content_rules.hpp"

namespace vandrelle::com::content {

// Extracts one file's text by handler name (never fails; empty when nothing could be read).
using Extractor = std::function<std::string(std::string_view path, std::string_view handler)>;
Extractor default_extractor();

using ForcedSet = std::unordered_set<FileKey, FileKeyHash>;

struct RunContext {
  ContentShared* shared = nullptr;
  CoreRef core;
  settings_records::ContentRulesState* rules = nullptr;
  std::filesystem::path root;  // where "config/rules.json" lives
  WriterInbox::RunSender writer;
  std::uint64_t max_batch = 1;  // clamped to 1..64 per run
  Extractor extract;
};

// One whole run; its progress ends Completed, NothingToDo or Stopped.
void run_content_indexing(const RunContext& context);
// Starts run_content_indexing on a thread of its own.
std::thread spawn_content_indexing(RunContext context);

// Builds a worker pool and puts it in place (replacing an unfinished one, with a line).
void create_content_worker_pool(ContentShared& shared);
// Selects the targets with the rules in force and resets the progress totals.
void collect_content_targets(const RunContext& context);
// The indexed targets whose handler under `previous` differs from the current selection's, or
// which `previous` does not select.
ForcedSet collect_changed_handler_keys(const settings_records::RulesExtHandler& previous,
                                       const RunContext& context);
// Plans, extracts and sends; true when every planned file was processed and the writer
// acknowledged the end of the run.
bool index_content_files(const RunContext& context, const ForcedSet& forced, std::uint64_t generation);
// Puts a message in the writer channel, retrying a full channel every 25 ms; false when the
// generation changed (the message is dropped) or the writer is gone.
bool send_content_messages(ContentIndexMessage message, const RunContext& context, std::uint64_t generation);

}  // namespace vandrelle::com::content
