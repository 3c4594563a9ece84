#include "core/com/content/index_writer_task.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "textrix/src/index/index_writer.hpp"
#include "textrix/src/search/content_intake.hpp"

namespace vandrelle::com::content {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCommitAttempts = 3;
constexpr int kReloadAttempts = 3;

// Progress and notice lines go to standard output, failures the daemon survives to standard error.
void line_err(const std::string& text) { base::log(base::LogLevel::error, "content", text); }
void line_out(const std::string& text) { base::log(base::LogLevel::info, "content", text); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::string local_clock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

std::vector<ContentDocOp> coalesce_content_ops(std::vector<ContentDocOp>& batch) {
  std::vector<ContentDocOp> out;
  out.reserve(batch.size());
  std::unordered_map<FileKey, std::size_t, FileKeyHash> at;
  for (ContentDocOp& op : batch) {
    auto [it, fresh] = at.try_emplace(key_of(op), out.size());
    if (fresh) {
      out.push_back(std::move(op));
    } else {
      out[it->second] = std::move(op);
    }
  }
  batch.clear();
  return out;
}

std::vector<PendingDocuments> queue_documents(PendingDocuments& pending, Documents message,
                                              std::uint64_t chunk) {
  chunk = std::max<std::uint64_t>(chunk, 1);
  std::vector<PendingDocuments> chunks;
  if (message.ops.empty()) {
    pending.progress = saturating_add(pending.progress, message.progress);
    return chunks;
  }
  const bool counted = message.progress == message.ops.size();
  for (ContentDocOp& op : message.ops) {
    pending.ops.push_back(std::move(op));
    if (counted) pending.progress = saturating_add(pending.progress, 1);
    if (pending.ops.size() >= chunk) {
      chunks.push_back(std::move(pending));
      pending = PendingDocuments{};
      pending.ops.reserve(chunk);
    }
  }
  return chunks;
}

std::optional<PendingDocuments> take_pending_documents(PendingDocuments& pending) {
  if (pending.ops.empty() && pending.progress == 0) return std::nullopt;
  PendingDocuments taken = std::move(pending);
  pending = PendingDocuments{};
  return taken;
}

bool reload_due_after_commit(const ContentProgressRecord& progress, std::uint64_t n) {
  if (n == 0 || progress.finished.load()) return false;
  const std::uint64_t total = progress.total_file_count.load();
  if (total == 0) return false;
  return saturating_add(progress.current_file_count.load(), n) >= total;
}

void advance_content_progress(ContentShared& shared, std::uint64_t n, bool clear) {
  ContentProgressRecord& p = shared.progress;
  if (p.finished.load()) return;
  const std::uint64_t c = p.current_file_count.fetch_add(n) + n;
  const std::uint64_t t = p.total_file_count.load();
  if (t == 0) return;
  const double percent = std::min(static_cast<double>(c) / static_cast<double>(t) * 100.0, 100.0);
  line_out(fmt::format("Content scanning progress: {}/{} ({:.1f}%) - Last update: {}", c, t, percent,
                       local_clock()));
  if (p.is_running.load()) p.state.store(ProgressState::processing);
  if (c < t) return;
  p.finished.store(true);
  const std::uint64_t now = now_micros();
  const std::uint64_t start = p.start_time.load();
  const std::uint64_t e = now > start ? now - start : 0;
  if (e < 1'000) {
    line_out(fmt::format("Content loading time: {}µs", e));
  } else if (e < 1'000'000) {
    line_out(fmt::format("Content loading time: {:.2f}ms", static_cast<double>(e) / 1'000.0));
  } else {
    line_out(fmt::format("Content loading time: {:.3f}s", static_cast<double>(e) / 1'000'000.0));
  }
  if (p.is_running.exchange(false)) {
    p.state.store(ProgressState::completed);
    if (clear) clear_content_search_cache(shared);
  }
}

struct ContentIndexWriterTask::Rep {
  ContentShared& shared;
  ContentIndex index;
  textrix::IndexReader reader;
  std::shared_ptr<WriterInbox> inbox;
  WriterTaskOptions options;
  WriterStats& stats;
  textrix::ContentFields fields;
  std::shared_ptr<textrix::LockedIndexWriter> slot;
  PendingDocuments pending;
  std::vector<ContentDocOp> live;
  std::optional<Clock::time_point> flush_at;
  bool dirty = false;

  Rep(ContentShared& s, ContentIndex i, textrix::IndexReader r, std::shared_ptr<WriterInbox> in,
      WriterTaskOptions o, WriterStats& st)
      : shared(s), index(std::move(i)), reader(std::move(r)), inbox(std::move(in)), options(o), stats(st) {
    fields = {index.drive_idx, index.inode, index.modified_time, index.body};
  }

  void run();
  std::shared_ptr<textrix::LockedIndexWriter> create_writer();
  void apply(const std::vector<ContentDocOp>& ops);
  void commit(const std::vector<ContentDocOp>& ops, std::uint64_t n, bool live_batch);
  bool reload_reader();
  std::expected<bool, std::string> reader_is_current();
  void end_of_run_cleanup();
  void flush_live();
  void on_documents(Documents message);
  void on_finish(Finish finish);
};

std::shared_ptr<textrix::LockedIndexWriter> ContentIndexWriterTask::Rep::create_writer() {
  for (;;) {
    auto writer = textrix::IndexWriter::open(index.index, options.memory_budget);
    if (writer) {
      // A merge published between commits would otherwise wait for the next commit's reload to
      // reach the reader, and its sources' files stay on disk all that time. While a run or a
      // live batch is in progress the reader is left alone: its own commits reload it.
      (*writer)->set_committed_merge_listener([this] {
        if (shared.progress.snapshot().is_running) return;
        if (reader.reload()) clear_content_search_cache(shared);
      });
      auto locked = std::make_shared<textrix::LockedIndexWriter>();
      locked->writer = std::move(*writer);
      return locked;
    }
    line_err(fmt::format("Failed to create IndexWriter (lock busy?): {}. Retrying in 500ms...",
                         writer.error().display()));
    std::this_thread::sleep_for(options.create_retry);
  }
}

void ContentIndexWriterTask::Rep::apply(const std::vector<ContentDocOp>& ops) {
  // Adds and deletes go to the intake in parallel; updates follow, after the other kinds.
  std::vector<textrix::ExtractionEntry> others;
  std::vector<textrix::ExtractionEntry> updates;
  for (const ContentDocOp& op : ops) {
    textrix::ExtractionEntry entry{op.text, op.inode, op.modified, 0, op.drive};
    switch (op.kind) {
      case kOpAdd:
        entry.action = textrix::kIntakeIndex;
        others.push_back(std::move(entry));
        break;
      case kOpDelete:
        entry.action = textrix::kIntakeRemove;
        others.push_back(std::move(entry));
        break;
      case kOpUpdate:
        entry.action = textrix::kIntakeIndex;
        updates.push_back(std::move(entry));
        break;
      default:
        break;
    }
  }
  std::shared_ptr<textrix::LockedIndexWriter> writer = slot;
  const WorkerPool pool = current_worker_pool(shared);
  // A refused document is reported and skipped: ending the task here would close both channels and
  // stall every run and live update until the daemon restarts.
  run_in_pool(pool, [&] {
    if (!others.empty()) {
      if (auto done = textrix::add_indexed_documents(others, *writer, fields); !done) {
        line_err("add document failed");
        stats.refused_batches.fetch_add(1);
      }
    }
    for (const textrix::ExtractionEntry& update : updates) {
      if (auto done = textrix::add_indexed_documents(std::span(&update, 1), *writer, fields); !done) {
        line_err("update document failed");
        stats.refused_batches.fetch_add(1);
      }
    }
  });
}

void ContentIndexWriterTask::Rep::commit(const std::vector<ContentDocOp>& ops, std::uint64_t n,
                                         bool live_batch) {
  const bool reload = live_batch || reload_due_after_commit(shared.progress, n);
  if (!ops.empty()) apply(ops);
  int attempts = 0;
  for (;;) {
    std::expected<std::uint64_t, textrix::TextrixError> committed;
    {
      std::unique_lock lock(slot->mu);
      committed = slot->writer->commit();
    }
    if (committed) break;
    stats.commit_failures.fetch_add(1);
    line_err(fmt::format("Failed to commit content index: {}", committed.error().display()));
    if (++attempts < kCommitAttempts) {
      std::this_thread::sleep_for(options.commit_retry);
      continue;
    }
    // A failed commit leaves the engine's writer failed for good: start over with a fresh one and
    // the same operations, which the dropped writer discarded.
    attempts = 0;
    slot.reset();
    slot = create_writer();
    stats.writer_replacements.fetch_add(1);
    if (!ops.empty()) apply(ops);
  }
  stats.commits.fetch_add(1);
  bool reloaded = true;
  if (reload) reloaded = reload_reader();
  if (live_batch && reloaded) clear_content_search_cache(shared);
  if (n > 0) advance_content_progress(shared, n, !reload || reloaded);
}

bool ContentIndexWriterTask::Rep::reload_reader() {
  for (int attempt = 1; attempt <= kReloadAttempts; ++attempt) {
    auto done = reader.reload();
    if (done) return true;
    line_err(fmt::format("Failed to reload content index reader (attempt {}/{}): {}", attempt,
                         kReloadAttempts, done.error().display()));
    if (attempt < kReloadAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
  return false;
}

std::expected<bool, std::string> ContentIndexWriterTask::Rep::reader_is_current() {
  auto metas = index.index.searchable_segment_metas();
  if (!metas) return std::unexpected(metas.error().display());
  const textrix::Searcher searcher = reader.searcher();
  const auto& segments = searcher.generation().segments;
  if (segments.size() != metas->size()) return false;
  for (const textrix::SegmentMeta& meta : *metas) {
    auto it = segments.find(meta.id());
    if (it == segments.end() || it->second != meta.delete_opstamp()) return false;
  }
  return true;
}

void ContentIndexWriterTask::Rep::end_of_run_cleanup() {
  const auto started = Clock::now();
  std::shared_ptr<textrix::LockedIndexWriter> old = std::move(slot);
  if (old.use_count() == 1) {
    std::unique_ptr<textrix::IndexWriter> writer = std::move(old->writer);
    if (auto waited = textrix::IndexWriter::wait_for_merges(std::move(writer)); !waited)
      line_err(fmt::format("Failed to finish content index merges: {}", waited.error().display()));
  } else {
    line_err("Content IndexWriter still had active references during cleanup");
  }
  old.reset();
  slot = create_writer();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  line_out(fmt::format("Content index background cleanup time: {:.3f}s", seconds));
  auto current = reader_is_current();
  if (!current) line_err(fmt::format("Failed to compare content index reader snapshot: {}", current.error()));
  if (current && *current) {
    clear_content_search_cache(shared);
  } else if (reload_reader()) {
    clear_content_search_cache(shared);
  }
}

void ContentIndexWriterTask::Rep::flush_live() {
  flush_at.reset();
  // Operations that queued up while the previous commit ran go into this commit too: under a
  // burst, committing 100 at a time would fall further behind with every commit.
  inbox->take_queued_live(live);
  std::vector<ContentDocOp> ops = coalesce_content_ops(live);
  if (ops.empty()) return;
  commit(ops, 0, /*live_batch=*/true);
  stats.live_ops_committed.fetch_add(ops.size());
  stats.live_commits.fetch_add(1);
}

void ContentIndexWriterTask::Rep::on_documents(Documents message) {
  if (!message.ops.empty()) dirty = true;
  for (PendingDocuments& chunk : queue_documents(pending, std::move(message), options.chunk_size))
    commit(chunk.ops, chunk.progress, /*live_batch=*/false);
}

void ContentIndexWriterTask::Rep::on_finish(Finish finish) {
  if (auto taken = take_pending_documents(pending)) {
    const std::uint64_t n = finish.stopped ? 0 : taken->progress;
    if (!taken->ops.empty() || n > 0) commit(taken->ops, n, /*live_batch=*/false);
  }
  if (dirty) {
    end_of_run_cleanup();
    dirty = false;
  }
  release_content_worker_pool(shared);
  if (finish.reply) finish.reply->set_value();
}

void ContentIndexWriterTask::Rep::run() {
  slot = create_writer();
  pending.ops.reserve(options.chunk_size);
  live.reserve(options.live_flush_count);
  for (;;) {
    WriterInbox::Next next = inbox->wait(live.empty() ? std::nullopt : flush_at);
    if (next.timed_out) {
      flush_live();
      continue;
    }
    if (next.live) {
      if (live.empty()) flush_at = Clock::now() + options.live_flush_after;
      live.push_back(std::move(*next.live));
      if (live.size() >= options.live_flush_count) flush_live();
      continue;
    }
    if (next.live_closed) {
      if (!live.empty()) flush_live();
      continue;
    }
    if (next.message) {
      if (auto* documents = std::get_if<Documents>(&*next.message)) {
        on_documents(std::move(*documents));
      } else {
        on_finish(std::move(std::get<Finish>(*next.message)));
      }
      continue;
    }
    if (next.run_closed) break;
  }
  // Uncommitted pending and live operations are dropped with the writer, as a crash would.
  release_content_worker_pool(shared);
  inbox->close_receiver();
  slot.reset();
}

ContentIndexWriterTask::ContentIndexWriterTask(ContentShared& shared, ContentIndex index,
                                               textrix::IndexReader reader,
                                               std::shared_ptr<WriterInbox> inbox, WriterTaskOptions options)
    : rep_(std::make_unique<Rep>(shared, std::move(index), std::move(reader), std::move(inbox), options,
                                 stats_)) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "content-writer");
    rep_->run();
  });
}

ContentIndexWriterTask::~ContentIndexWriterTask() { join(); }

void ContentIndexWriterTask::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace vandrelle::com::content
