#include "core/com/content/live_updates.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include "base/log.hpp"
#include "core/com/content/index_writer_task.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/index_ops.hpp"

namespace vandrelle::com::content {

namespace {

using ntfs_cache::IndexOpKind;

struct Staged {
  const ntfs_cache::IndexOp* op;
  std::optional<std::uint32_t> slot;
  std::string path;
  std::string ext;
};

}  // namespace

std::vector<ContentUpdateJob> plan_live_batch(const LiveContext& context, const ntfs_cache::OpBatch& batch) {
  const auto& [ops, drive] = batch;
  const RulesSnapshot rules = snapshot_rules(context.rules->snapshot());
  std::vector<Staged> staged;
  {
    std::shared_lock lock(*context.core.lock);
    const ntfs_cache::CoreData& data = *context.core.data;
    if (drive >= data.drive_count() || data.local_flags[drive] != 1) return {};
    std::vector<std::string_view> parts;
    parts.reserve(16);
    for (const ntfs_cache::IndexOp& op : ops) {
      if (!op.inode) continue;
      const IndexOpKind kind = op.kind;
      // The record before a rename says nothing the record after it does not.
      if (kind == IndexOpKind::kRenameOld) continue;
      Staged s{&op, data.inode_indexes[drive].slot_of(*op.inode), {}, {}};
      if (s.slot &&
          (kind == IndexOpKind::kCreate || kind == IndexOpKind::kModify || kind == IndexOpKind::kRenameNew))
        ntfs_cache::build_full_path(data.slots, drive, *s.slot, parts, s.path);
      s.ext = s.path.empty() ? std::string() : file_ext_lower(s.path);
      staged.push_back(std::move(s));
    }
  }
  // Which files the rules select, decided for the whole batch at once: one name search per rule.
  std::vector<LiveCandidate> candidates;
  std::vector<std::size_t> candidate_of(staged.size(), SIZE_MAX);
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const Staged& s = staged[i];
    if (!s.slot || s.op->is_dir || s.path.empty()) continue;
    candidate_of[i] = candidates.size();
    candidates.push_back({*s.slot, s.ext});
  }
  const std::vector<std::optional<std::string>> matched =
      match_content_rules(rules, candidates, context.core, drive);

  std::vector<ContentUpdateJob> jobs;
  std::unordered_set<FileKey, FileKeyHash> queued;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const Staged& s = staged[i];
    const ntfs_cache::IndexOp& op = *s.op;
    const FileKey key{drive, *op.inode};
    auto matches = [&]() -> std::optional<std::string> {
      return candidate_of[i] == SIZE_MAX ? std::nullopt : matched[candidate_of[i]];
    };
    auto job = [&](std::uint8_t kind, std::string handler) {
      jobs.push_back({kind == kOpDelete ? std::string() : s.path, *op.inode, op.modified, drive, kind,
                      kind == kOpDelete ? std::string() : std::move(handler)});
    };
    const bool indexed = context.shared->indexed_modified(key).has_value();
    switch (op.kind) {
      case IndexOpKind::kCreate:
        if (auto handler = matches()) {
          job(kOpAdd, std::move(*handler));
          queued.insert(key);
        }
        break;
      case IndexOpKind::kDelete:
        if (indexed && !op.is_dir) job(kOpDelete, {});
        break;
      case IndexOpKind::kModify: {
        auto handler = matches();
        if (indexed || queued.contains(key)) {
          if (handler) {
            job(kOpUpdate, std::move(*handler));
          } else {
            job(kOpDelete, {});
          }
        } else if (handler) {
          job(kOpAdd, std::move(*handler));
          queued.insert(key);
        }
        break;
      }
      case IndexOpKind::kRenameNew: {
        // Renames in place and moves alike: the new name or place may change what the rules say.
        auto handler = matches();
        if (indexed) job(kOpDelete, {});
        if (handler) {
          job(kOpAdd, std::move(*handler));
          queued.insert(key);
        }
        break;
      }
      default:
        break;
    }
  }
  return jobs;
}

void handle_live_batch(const LiveContext& context, const ntfs_cache::OpBatch& batch) {
  std::vector<ContentUpdateJob> jobs = plan_live_batch(context, batch);
  if (jobs.empty()) return;
  ContentShared& shared = *context.shared;
  const bool started = shared.progress.begin_live_update(jobs.size());
  std::vector<ContentDocOp> results(jobs.size());
  tbb::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t i) {
    const ContentUpdateJob& job = jobs[i];
    std::string text;
    if (job.kind != kOpDelete && !job.path.empty()) text = context.extract(job.path, job.handler);
    if (started) advance_content_progress(shared, 1, false);
    results[i] = ContentDocOp{std::move(text), job.inode, job.modified, job.kind, job.drive};
  });
  std::unique_lock lock(shared.indexed_mu);
  for (ContentDocOp& op : results) {
    const FileKey key = key_of(op);
    // Recorded only after a successful send: a file the writer never received must not count as
    // indexed (the next run then picks it up).
    const std::uint8_t kind = op.kind;
    const std::uint64_t modified = op.modified;
    if (!context.live.send(std::move(op))) {
      base::log(base::LogLevel::error, "content",
                "Failed to send to USN index channel: sending on a closed channel");
      continue;
    }
    if (kind == kOpDelete) {
      shared.indexed_files.erase(key);
    } else {
      shared.indexed_files[key] = modified;
    }
  }
}

ntfs_cache::ChangeBus::Subscription follow_changes(ntfs_cache::ChangeBus& bus, LiveContext context) {
  return bus.subscribe("content-live",
                       [context = std::move(context)](const ntfs_cache::AppliedChanges& changes) {
                         for (const ntfs_cache::OpBatch& batch : changes.batches)
                           handle_live_batch(context, batch);
                       });
}

}  // namespace vandrelle::com::content
