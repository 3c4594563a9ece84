// The index writer task: the only user of the content index's IndexWriter. It takes document
// operations from runs (Documents and Finish messages on the bounded run channel) and from live
// updates (single operations on the live channel), applies them, commits, reloads the shared
// reader when the change must become visible, clears the content search caches and advances the
// progress. Live operations are gathered for up to 1 second or 100 operations, one per file.
//
// A commit that fails three times in a row gets a fresh IndexWriter and the same operations again;
// a document the engine refuses is reported and skipped, and the task goes on. The task ends when
// the run channel has no sender left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/com/content/content_index.hpp"
#include "core/com/content/content_state.hpp"
#include "textrix/src/search/index_reader.hpp"

namespace vandrelle::com::content {

struct WriterTaskOptions {
  std::uint64_t memory_budget = 100'000'000;
  std::uint64_t chunk_size = 1;  // max_batch of the settings, at least 1
  std::chrono::milliseconds live_flush_after{1000};
  std::size_t live_flush_count = 100;
  std::chrono::milliseconds create_retry{500};
  std::chrono::milliseconds commit_retry{200};
};

// Counters for tools and tests.
struct WriterStats {
  std::atomic<std::uint64_t> commits{0};
  std::atomic<std::uint64_t> commit_failures{0};
  std::atomic<std::uint64_t> writer_replacements{0};
  std::atomic<std::uint64_t> live_commits{0};
  std::atomic<std::uint64_t> live_ops_committed{0};
  std::atomic<std::uint64_t> refused_batches{0};
};

class ContentIndexWriterTask {
 public:
  // Starts the task on its own thread.
  ContentIndexWriterTask(ContentShared& shared, ContentIndex index, textrix::IndexReader reader,
                         std::shared_ptr<WriterInbox> inbox, WriterTaskOptions options = {});
  // Waits for the task to end (the run channel must be closed by then or soon).
  ~ContentIndexWriterTask();
  ContentIndexWriterTask(const ContentIndexWriterTask&) = delete;
  ContentIndexWriterTask& operator=(const ContentIndexWriterTask&) = delete;

  const WriterStats& stats() const { return stats_; }
  void join();

  struct Rep;

 private:
  std::unique_ptr<Rep> rep_;
  WriterStats stats_;
  std::thread thread_;
};

// The live batch with one operation per file: the last one of each, at the place of the first.
std::vector<ContentDocOp> coalesce_content_ops(std::vector<ContentDocOp>& batch);

// Run operations waiting for a commit, with the number of target files they account for.
struct PendingDocuments {
  std::vector<ContentDocOp> ops;
  std::uint64_t progress = 0;
};
// Appends a Documents message; returns the full chunks of `chunk` operations, in order.
std::vector<PendingDocuments> queue_documents(PendingDocuments& pending, Documents message,
                                              std::uint64_t chunk);
// Everything pending (leaving it empty), or none when nothing is.
std::optional<PendingDocuments> take_pending_documents(PendingDocuments& pending);
// True when a commit accounting for n files completes the run's progress.
bool reload_due_after_commit(const ContentProgressRecord& progress, std::uint64_t n);
// Adds n processed files to the progress, with its lines on standard output; at completion clears
// is_running and, when `clear`, the content search caches.
void advance_content_progress(ContentShared& shared, std::uint64_t n, bool clear);

}  // namespace vandrelle::com::content
