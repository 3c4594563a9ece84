#include "textrix/src/index/segment_updater.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <pthread.h>

#include "textrix/common/log.hpp"
#include "textrix/src/index/merge_policy.hpp"

namespace textrix {
namespace {

constexpr std::string_view kLogTarget = "textrix::indexer::segment_updater";

using Register = std::map<SegmentId, SegmentEntry>;

// The two registers. A segment id is in at most one of them.
struct SegmentManager {
  std::shared_mutex mu;
  Register uncommitted;  // GUARDED_BY(mu)
  Register committed;    // GUARDED_BY(mu)
};

}  // namespace

struct SegmentUpdater::Rep {
  Index index;
  std::shared_ptr<OpstampCounter> stamper;
  SegmentManager manager;
  mutable std::shared_mutex meta_mu;
  std::shared_ptr<const IndexMeta> active_meta;  // GUARDED_BY(meta_mu)
  std::atomic<bool> killed{false};
  std::shared_ptr<const MergePolicy> merge_policy = std::make_shared<NoMergePolicy>();

  std::mutex jobs_mu;
  std::condition_variable jobs_cv;
  std::deque<std::function<void()>> jobs;  // GUARDED_BY(jobs_mu)
  bool stopping = false;                   // GUARDED_BY(jobs_mu)
  std::thread thread;

  explicit Rep(Index idx) : index(std::move(idx)) {}

  void run() {
    pthread_setname_np(pthread_self(), std::string(kUpdaterThreadName).c_str());
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(jobs_mu);
        jobs_cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  // Runs `body` on the updater thread and answers its result. A job that throws (out of memory)
  // answers SystemError with the exception's text rather than ending the thread, so the writer's
  // later jobs still run.
  template <class T>
  FutureResult<T> schedule(std::function<TextrixResult<T>()> body) {
    if (killed.load())
      return FutureResult<T>::ready(fail(TextrixError::system_error("Segment updater killed")));
    auto promise = std::make_shared<std::promise<TextrixResult<T>>>();
    FutureResult<T> future(promise->get_future(), std::string(kUpdaterFutureFailed));
    {
      std::lock_guard lock(jobs_mu);
      jobs.push_back([promise, body = std::move(body)] {
        try {
          promise->set_value(body());
        } catch (const std::exception& e) {
          promise->set_value(fail(TextrixError::system_error(e.what())));
        }
      });
    }
    jobs_cv.notify_one();
    return future;
  }

  std::vector<SegmentEntry> all_entries() {
    std::shared_lock lock(manager.mu);
    std::vector<SegmentEntry> out;
    for (const auto& [id, e] : manager.uncommitted) out.push_back(e);
    for (const auto& [id, e] : manager.committed) out.push_back(e);
    return out;
  }

  TextrixResult<void> store_index_meta(std::uint64_t opstamp, std::optional<std::string> payload) {
    if (killed.load()) return {};
    std::vector<SegmentMeta> metas;
    {
      std::unique_lock lock(manager.mu);
      std::erase_if(manager.committed, [](const auto& kv) { return kv.second.meta.num_docs() == 0; });
      for (const auto& [id, e] : manager.committed) metas.push_back(e.meta);
    }
    std::stable_sort(metas.begin(), metas.end(),
                     [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });
    auto meta = std::make_shared<IndexMeta>();
    meta->index_settings = index.settings();
    meta->persisted_custom_extensions = current_meta()->persisted_custom_extensions;
    meta->segments = std::move(metas);
    meta->schema = index.schema();
    meta->opstamp = opstamp;
    meta->payload = std::move(payload);
    if (auto r = save_metas(index.directory(), *meta); !r) return fail(r.error());
    std::unique_lock lock(meta_mu);
    active_meta = std::move(meta);
    return {};
  }

  // Asks the policy for merges over each register. A proposal could only be started by the
  // segment merger, which this build lacks; it is logged and dropped, and no opstamp is used up
  // when nothing is proposed (so the opstamps a caller sees stay consecutive).
  void consider_merges() {
    std::vector<SegmentMeta> uncommitted, committed;
    {
      std::shared_lock lock(manager.mu);
      for (const auto& [id, e] : manager.uncommitted) uncommitted.push_back(e.meta);
      for (const auto& [id, e] : manager.committed) committed.push_back(e.meta);
    }
    for (std::vector<SegmentMeta>* list : {&uncommitted, &committed}) {
      if (list->size() == 1 && list->front().num_deleted_docs() == 0) list->clear();
      if (list->empty()) continue;
      if (!merge_policy->compute_merge_candidates(*list).empty()) {
        stamper->stamp();
        log_line(LogLevel::Warn, kLogTarget, "merge proposed but segment merges are not available; skipped");
      }
    }
  }

  std::shared_ptr<const IndexMeta> current_meta() const {
    std::shared_lock lock(meta_mu);
    return active_meta;
  }

  TextrixResult<std::uint64_t> commit(std::uint64_t opstamp, std::optional<std::string> payload) {
    // Deletes are caught up on copies: a failure leaves every register entry, cursor included,
    // as it was, so no delete is lost and the next commit applies it again.
    std::vector<SegmentEntry> entries = all_entries();
    for (SegmentEntry& e : entries) {
      if (auto r = catch_up_deletes(index, e, opstamp); !r) return fail(r.error());
    }
    Register old_uncommitted, old_committed;
    {
      std::unique_lock lock(manager.mu);
      old_uncommitted = std::move(manager.uncommitted);
      old_committed = std::move(manager.committed);
      manager.uncommitted.clear();
      manager.committed.clear();
      for (SegmentEntry& e : entries) manager.committed.insert_or_assign(e.meta.id(), std::move(e));
    }
    if (auto r = store_index_meta(opstamp, std::move(payload)); !r) {
      // A commit that did not reach disk must not leave its segments "committed": a later save
      // (a merge's) would publish them under an opstamp the caller never saw succeed.
      std::unique_lock lock(manager.mu);
      manager.uncommitted = std::move(old_uncommitted);
      manager.committed = std::move(old_committed);
      return fail(r.error());
    }
    if (auto gc = collect_dead_files(); !gc) {
      log_line(LogLevel::Error, kLogTarget, "garbage collection failed: " + gc.error().display());
    }
    consider_merges();
    return opstamp;
  }

  TextrixResult<GarbageCollectionResult> collect_dead_files() const {
    log_line(LogLevel::Debug, kLogTarget, "Running garbage collection");
    const std::shared_ptr<const IndexMeta> meta = current_meta();
    const SegmentMetaRegistry& registry = index.inventory();
    return index.directory().collect_garbage([&] {
      const std::vector<SegmentMeta> living = registry.living_metas();
      std::set<Path> files = list_segment_files(living, meta->persisted_custom_extensions);
      files.insert(Path(kMetaFileName));
      return files;
    });
  }
};

SegmentUpdater::SegmentUpdater(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}

SegmentUpdater::~SegmentUpdater() {
  {
    std::lock_guard lock(rep_->jobs_mu);
    rep_->stopping = true;
  }
  rep_->jobs_cv.notify_all();
  if (rep_->thread.joinable()) rep_->thread.join();
}

TextrixResult<std::shared_ptr<SegmentUpdater>> SegmentUpdater::create(Index index,
                                                                      std::shared_ptr<OpstampCounter> stamper,
                                                                      DeleteCursor cursor) {
  auto rep = std::make_unique<Rep>(std::move(index));
  rep->stamper = std::move(stamper);
  auto meta = rep->index.load_metas();
  if (!meta) return fail(meta.error());
  for (const SegmentMeta& m : meta->segments)
    rep->manager.committed.insert_or_assign(m.id(), SegmentEntry{m, cursor, {}});
  rep->active_meta = std::make_shared<const IndexMeta>(std::move(*meta));
  try {
    Rep* raw = rep.get();
    rep->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error&) {
    return fail(TextrixError::system_error("Failed to spawn segment updater thread"));
  }
  return std::shared_ptr<SegmentUpdater>(new SegmentUpdater(std::move(rep)));
}

FutureResult<void> SegmentUpdater::submit_new_segment(SegmentEntry entry) {
  Rep* r = rep_.get();
  auto shared_entry = std::make_shared<SegmentEntry>(std::move(entry));
  return r->schedule<void>([r, shared_entry]() -> TextrixResult<void> {
    {
      std::unique_lock lock(r->manager.mu);
      r->manager.uncommitted.insert_or_assign(shared_entry->meta.id(), std::move(*shared_entry));
    }
    r->consider_merges();
    return {};
  });
}

FutureResult<std::uint64_t> SegmentUpdater::submit_commit(std::uint64_t opstamp,
                                                          std::optional<std::string> payload) {
  Rep* r = rep_.get();
  return r->schedule<std::uint64_t>([r, opstamp, payload]() { return r->commit(opstamp, payload); });
}

void SegmentUpdater::kill() { rep_->killed.store(true); }
bool SegmentUpdater::is_alive() const { return !rep_->killed.load(); }
std::shared_ptr<const IndexMeta> SegmentUpdater::active_meta() const { return rep_->current_meta(); }
TextrixResult<GarbageCollectionResult> SegmentUpdater::collect_dead_files() const {
  return rep_->collect_dead_files();
}

}  // namespace textrix
