#include "core/com/content/content_run.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <pthread.h>

#include "base/log.hpp"
#include "core/extract/extract.hpp"
#include "core/ntfs_cache/full_path.hpp"

namespace vandrelle::com::content {

namespace {

constexpr std::uint64_t kMaxBatch = 64;
constexpr std::chrono::milliseconds kFullRetry{25};

// Progress and notice lines go to standard output, failures the daemon survives to standard error.
void line_err(const std::string& text) { base::log(base::LogLevel::error, "content", text); }
void line_out(const std::string& text) { base::log(base::LogLevel::info, "content", text); }

struct WorkItem {
  std::string path;
  std::uint64_t inode = 0;
  std::uint64_t modified = 0;
  std::uint8_t drive = 0;
  std::string handler;
};

struct Target {
  FileKey key;
  std::string handler;
};

// The FileInfo modification value of a live entry, or none.
std::optional<std::uint64_t> current_modified(const ntfs_cache::CoreData& data, FileKey key) {
  if (key.drive >= data.drive_count()) return std::nullopt;
  auto slot = data.inode_indexes[key.drive].slot_of(key.inode);
  if (!slot) return std::nullopt;
  const auto& slots = data.slots[key.drive];
  if (*slot >= slots.size() || slots[*slot].is_free()) return std::nullopt;
  return slots[*slot].modified;
}

std::size_t op_count(const ContentIndexMessage& message) {
  if (auto* documents = std::get_if<Documents>(&message)) return documents->ops.size();
  return 0;
}

}  // namespace

Extractor default_extractor() {
  return [](std::string_view path, std::string_view handler) {
    return extract::extract_office_text(path, handler);
  };
}

void create_content_worker_pool(ContentShared& shared) {
  auto pool = make_worker_pool();
  if (!pool) {
    line_err(fmt::format("Failed to create content index worker pool: {}", pool.error().message));
    return;
  }
  WorkerPool previous;
  {
    std::unique_lock lock(shared.content_worker_pool_slot.mu);
    previous = std::exchange(shared.content_worker_pool_slot.pool, std::move(*pool));
  }
  if (previous) line_err("Replacing an unfinished content index worker pool");
}

void collect_content_targets(const RunContext& context) {
  ContentShared& shared = *context.shared;
  const settings_records::RulesExtHandler rules = context.rules->snapshot();
  Selection selection;
  run_in_pool(current_worker_pool(shared), [&] { selection = content_name_prefilter(rules, context.core); });
  const std::uint64_t n = selection.size();
  {
    std::unique_lock lock(shared.targets_mu);
    shared.targets = std::move(selection);
  }
  shared.progress.targets_selected(n);
  line_out(fmt::format("#Target number of searchable files: {}", n));
}

ForcedSet collect_changed_handler_keys(const settings_records::RulesExtHandler& previous,
                                       const RunContext& context) {
  ContentShared& shared = *context.shared;
  std::vector<Target> copied;
  {
    std::shared_lock indexed(shared.indexed_mu);
    if (shared.indexed_files.empty()) return {};
    std::shared_lock targets(shared.targets_mu);
    for (const auto& [key, handler] : shared.targets)
      if (shared.indexed_files.contains(key)) copied.push_back({key, handler});
  }
  ForcedSet forced;
  if (copied.empty()) return forced;
  const Selection before = content_name_prefilter(previous, context.core);
  for (const Target& t : copied) {
    auto it = before.find(t.key);
    if (before.empty() || it == before.end() || it->second != t.handler) forced.insert(t.key);
  }
  return forced;
}

bool send_content_messages(ContentIndexMessage message, const RunContext& context, std::uint64_t generation) {
  for (;;) {
    if (!context.shared->progress.still(generation)) return false;
    const std::size_t count = op_count(message);
    switch (context.writer.try_send(message)) {
      case WriterInbox::TrySend::accepted:
        return true;
      case WriterInbox::TrySend::full:
        std::this_thread::sleep_for(kFullRetry);
        break;
      case WriterInbox::TrySend::closed:
        line_err(fmt::format(
            "Failed to send content index messages: index writer channel disconnected ({} messages)", count));
        return false;
    }
  }
}

namespace {

// The end of every run: the Finish handshake. False when the writer is gone.
bool finish_run(const RunContext& context, bool completed, std::uint64_t generation) {
  ContentShared& shared = *context.shared;
  const bool stopped = !completed || !shared.progress.still(generation);
  auto reply = std::make_shared<std::promise<void>>();
  std::future<void> answered = reply->get_future();
  if (!context.writer.send(Finish{stopped, std::move(reply)})) {
    line_err("Failed to finish content indexing: index writer channel disconnected");
    release_content_worker_pool(shared);
    return false;
  }
  try {
    answered.get();
  } catch (const std::future_error&) {
    line_err("Content index writer stopped before worker cleanup completed");
    release_content_worker_pool(shared);
    return false;
  }
  return completed;
}

// Extracts one batch inside the run's pool; an item started after a stop gives nothing.
std::vector<ContentDocOp> extract_batch(const RunContext& context, std::span<const WorkItem> items,
                                        std::uint64_t generation) {
  std::vector<std::optional<ContentDocOp>> slots(items.size());
  run_in_pool(current_worker_pool(*context.shared), [&] {
    tbb::parallel_for(std::size_t{0}, items.size(), [&](std::size_t i) {
      if (!context.shared->progress.still(generation)) return;
      const WorkItem& item = items[i];
      slots[i] = ContentDocOp{context.extract(item.path, item.handler), item.inode, item.modified, kOpAdd,
                              item.drive};
    });
  });
  std::vector<ContentDocOp> results;
  for (auto& slot : slots)
    if (slot) results.push_back(std::move(*slot));
  return results;
}

}  // namespace

bool index_content_files(const RunContext& context, const ForcedSet& forced, std::uint64_t generation) {
  ContentShared& shared = *context.shared;
  auto body = [&]() -> bool {
    if (!shared.progress.still(generation)) return false;
    std::vector<Target> pending;
    {
      std::unique_lock lock(shared.targets_mu);
      pending.reserve(shared.targets.size());
      for (auto& [key, handler] : shared.targets) pending.push_back({key, std::move(handler)});
      shared.targets.clear();
    }
    ForcedSet pending_keys;
    for (const Target& t : pending) pending_keys.insert(t.key);

    std::unordered_map<FileKey, std::uint64_t, FileKeyHash> indexed_targets;
    std::vector<ContentDocOp> deletions;
    {
      std::shared_lock lock(shared.indexed_mu);
      for (const auto& [key, modified] : shared.indexed_files) {
        if (pending_keys.contains(key)) {
          indexed_targets.emplace(key, modified);
        } else {
          deletions.push_back({std::string(), key.inode, modified, kOpDelete, key.drive});
        }
      }
    }

    // Work items for every resolvable target, and the count of targets that need no extraction.
    // Every planned target is counted done exactly once -- here when it is skipped or cannot be
    // resolved, in its batch otherwise -- so the progress always reaches its total.
    std::vector<WorkItem> items;
    std::uint64_t settled = 0;
    {
      std::shared_lock lock(*context.core.lock);
      const ntfs_cache::CoreData& data = *context.core.data;
      std::vector<std::string_view> parts;
      for (Target& t : pending) {
        const auto modified = current_modified(data, t.key);
        const auto known = indexed_targets.find(t.key);
        const bool is_forced = forced.contains(t.key);
        if (!modified) {
          ++settled;
          continue;
        }
        // Re-extract when the value differs in either direction: a restored older version must
        // not stay indexed with the newer text.
        if (known != indexed_targets.end() && !is_forced && known->second == *modified) {
          ++settled;
          continue;
        }
        WorkItem item;
        const auto slot = *data.inode_indexes[t.key.drive].slot_of(t.key.inode);
        ntfs_cache::build_full_path(data.slots, t.key.drive, slot, parts, item.path);
        item.inode = t.key.inode;
        item.modified = *modified;
        item.drive = t.key.drive;
        item.handler = std::move(t.handler);
        items.push_back(std::move(item));
      }
    }
    if (!deletions.empty() && !send_content_messages(Documents{std::move(deletions), 0}, context, generation))
      return false;
    if (settled > 0 && !send_content_messages(Documents{{}, settled}, context, generation)) return false;
    {
      std::unique_lock lock(shared.indexed_mu);
      shared.indexed_files = std::move(indexed_targets);
    }

    const std::uint64_t batch = std::clamp<std::uint64_t>(context.max_batch, 1, kMaxBatch);
    for (std::size_t at = 0; at < items.size(); at += batch) {
      if (!shared.progress.still(generation)) return false;
      const std::size_t n = std::min<std::size_t>(batch, items.size() - at);
      std::vector<ContentDocOp> results =
          extract_batch(context, std::span<const WorkItem>(items).subspan(at, n), generation);
      if (!shared.progress.still(generation)) return false;
      // Items that gave nothing were cut short by a stop, which the check above has caught; so
      // here every item of the batch has its result and counts once.
      const std::uint64_t done = results.size();
      std::vector<std::pair<FileKey, std::uint64_t>> stamps;
      stamps.reserve(results.size());
      for (const ContentDocOp& op : results) stamps.push_back({key_of(op), op.modified});
      if (!results.empty() &&
          !send_content_messages(Documents{std::move(results), done}, context, generation))
        return false;
      // Recorded only once the writer has the documents: a failed send must not mark them indexed.
      std::unique_lock lock(shared.indexed_mu);
      for (const auto& [key, modified] : stamps) shared.indexed_files[key] = modified;
    }
    return true;
  };
  const bool completed = body();
  return finish_run(context, completed, generation);
}

void run_content_indexing(const RunContext& context) {
  ContentShared& shared = *context.shared;
  std::lock_guard run(shared.run_lock);
  const std::uint64_t g = shared.progress.begin_run();
  clear_content_search_cache(shared);
  create_content_worker_pool(shared);
  settings_records::read_content_rules(*context.rules, context.root);
  collect_content_targets(context);
  const bool completed = index_content_files(context, {}, g);
  if (!completed || !shared.progress.still(g)) {
    shared.progress.mark_stopped();
    clear_content_search_cache(shared);
  }
  clear_content_search_cache(shared);
}

std::thread spawn_content_indexing(RunContext context) {
  return std::thread([context = std::move(context)] {
    ::pthread_setname_np(::pthread_self(), "content-run");
    run_content_indexing(context);
  });
}

}  // namespace vandrelle::com::content
