#include "textrix/src/index/segment_updater.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <pthread.h>

#include "textrix/common/log.hpp"
#include "textrix/common/panic.hpp"
#include "textrix/src/index/merge_policy.hpp"
#include "textrix/src/index/segment_merger.hpp"

namespace textrix {
namespace {

constexpr std::string_view kLogTarget = "textrix::indexer::segment_updater";
constexpr std::string_view kManagerLogTarget = "textrix::indexer::segment_manager";
constexpr std::string_view kMergeFutureFailed = "Merge operation failed.";

std::string ids_debug(const std::vector<SegmentId>& ids) {
  std::string out = "[";
  for (const SegmentId& id : ids) out += (out.size() > 1 ? ", " : "") + id.debug();
  return out + "]";
}

bool contains_all(const std::map<SegmentId, SegmentEntry>& reg, const std::vector<SegmentId>& ids) {
  return std::all_of(ids.begin(), ids.end(), [&](const SegmentId& id) { return reg.contains(id); });
}

using Register = std::map<SegmentId, SegmentEntry>;

// The two registers. A segment id is in at most one of them.
struct SegmentManager {
  std::shared_mutex mu;
  Register uncommitted;  // GUARDED_BY(mu)
  Register committed;    // GUARDED_BY(mu)
};

// One merge in progress: the segments it takes and the opstamp their deletes are brought to.
struct MergeOperation {
  std::vector<SegmentId> segment_ids;
  std::uint64_t target_opstamp = 0;
};

// The merges in progress. An operation stays listed while its merge or end-merge job holds it;
// `wait_idle` returns once none is left.
class MergeRegistry {
 public:
  std::shared_ptr<MergeOperation> track(MergeOperation op) {
    std::lock_guard lock(mu_);
    ++live_;
    auto tracked =
        std::shared_ptr<MergeOperation>(new MergeOperation(std::move(op)), [this](MergeOperation* p) {
          delete p;
          std::lock_guard inner(mu_);
          --live_;
          cv_.notify_all();
        });
    ops_.push_back(tracked);
    return tracked;
  }
  std::set<SegmentId> segments_in_merge() {
    std::set<SegmentId> out;
    // The operations are let go only after the lock: a merge thread may drop its reference
    // meanwhile, and then ours is the last one, whose deleter takes mu_ itself.
    std::vector<std::shared_ptr<MergeOperation>> held;
    {
      std::lock_guard lock(mu_);
      std::erase_if(ops_, [](const auto& w) { return w.expired(); });
      for (const auto& w : ops_) {
        if (auto op = w.lock()) {
          out.insert(op->segment_ids.begin(), op->segment_ids.end());
          held.push_back(std::move(op));
        }
      }
    }
    return out;
  }
  void wait_idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return live_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t live_ = 0;                            // GUARDED_BY(mu_)
  std::vector<std::weak_ptr<MergeOperation>> ops_;  // GUARDED_BY(mu_)
};

}  // namespace

struct SegmentUpdater::Rep {
  Index index;
  std::shared_ptr<OpstampCounter> stamper;
  SegmentManager manager;
  mutable std::shared_mutex meta_mu;
  std::shared_ptr<const IndexMeta> active_meta;  // GUARDED_BY(meta_mu)
  std::atomic<bool> killed{false};
  mutable std::shared_mutex policy_mu;
  std::shared_ptr<const MergePolicy> merge_policy =
      std::make_shared<LogMergePolicy>();          // GUARDED_BY(policy_mu)
  std::function<void()> committed_merge_listener;  // GUARDED_BY(policy_mu)
  MergeRegistry merges;

  // The updater thread's queue, shared with the release listener of the index's segment metas:
  // a meta let go of anywhere (a searcher dropped, a merge's sources released) asks for a
  // collection of dead files, run once the queue is idle.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;  // GUARDED_BY(mu)
    bool stopping = false;                   // GUARDED_BY(mu)
    bool collect_wanted = false;             // GUARDED_BY(mu)
  };
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::thread thread;

  // The merge threads and their queue.
  std::mutex merge_mu;
  std::condition_variable merge_cv;
  std::deque<std::function<void()>> merge_jobs;  // GUARDED_BY(merge_mu)
  bool merge_stopping = false;                   // GUARDED_BY(merge_mu)
  std::vector<std::thread> merge_threads;

  explicit Rep(Index idx) : index(std::move(idx)) {}

  void run_merges(std::size_t n) {
    pthread_setname_np(pthread_self(), fmt::format("merge_thread_{}", n).c_str());
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(merge_mu);
        merge_cv.wait(lock, [&] { return merge_stopping || !merge_jobs.empty(); });
        if (merge_stopping) return;  // queued merges are abandoned; their sources stay as they are
        job = std::move(merge_jobs.front());
        merge_jobs.pop_front();
      }
      // A merge that throws (out of memory) is abandoned like a failed one; the thread goes on.
      try {
        job();
      } catch (const std::exception&) {
        log_line(LogLevel::error, kLogTarget, "uncaught merge panic");
      }
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), std::string(kUpdaterThreadName).c_str());
    Queue& q = *queue;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(q.mu);
        q.cv.wait(lock, [&] { return q.stopping || !q.jobs.empty() || q.collect_wanted; });
        if (q.jobs.empty()) {
          if (q.stopping) return;
          q.collect_wanted = false;
          lock.unlock();
          if (!killed.load()) {
            if (auto gc = collect_dead_files(); !gc) {
              log_line(LogLevel::error, kLogTarget, "garbage collection failed: " + gc.error().display());
            }
          }
          continue;
        }
        job = std::move(q.jobs.front());
        q.jobs.pop_front();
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
      std::lock_guard lock(queue->mu);
      queue->jobs.push_back([promise, body = std::move(body)] {
        try {
          promise->set_value(body());
        } catch (const std::exception& e) {
          promise->set_value(fail(TextrixError::system_error(e.what())));
        }
      });
    }
    queue->cv.notify_one();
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
    // A segment whose documents are all deleted leaves the register, unless a merge is reading it:
    // the merge's fold-back needs every source it took, and replaces this one anyway (an empty
    // source dropped under a running merge made the whole merge go to waste).
    const std::set<SegmentId> busy = merges.segments_in_merge();
    {
      std::unique_lock lock(manager.mu);
      std::erase_if(manager.committed, [&](const auto& kv) {
        return kv.second.meta.num_docs() == 0 && !busy.contains(kv.first);
      });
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

  // Asks the policy for merges over each register's segments that no merge holds, and starts
  // them. No opstamp is used up when nothing is proposed (so the opstamps a caller sees stay
  // consecutive); merges of uncommitted segments take a fresh stamp as their target.
  void consider_merges() {
    const std::set<SegmentId> busy = merges.segments_in_merge();
    std::vector<SegmentMeta> uncommitted, committed;
    {
      std::shared_lock lock(manager.mu);
      for (const auto& [id, e] : manager.uncommitted)
        if (!busy.contains(id)) uncommitted.push_back(e.meta);
      for (const auto& [id, e] : manager.committed)
        if (!busy.contains(id)) committed.push_back(e.meta);
    }
    for (std::vector<SegmentMeta>* list : {&uncommitted, &committed}) {
      if (list->size() == 1 && list->front().num_deleted_docs() == 0) list->clear();
    }
    std::shared_ptr<const MergePolicy> policy;
    {
      std::shared_lock lock(policy_mu);
      policy = merge_policy;
    }
    std::vector<std::shared_ptr<MergeOperation>> ops;
    if (!uncommitted.empty()) {
      std::vector<MergeCandidate> candidates = policy->compute_merge_candidates(uncommitted);
      if (!candidates.empty()) {
        const std::uint64_t stamp = stamper->stamp();
        for (MergeCandidate& c : candidates) ops.push_back(merges.track({std::move(c.segment_ids), stamp}));
      }
    }
    if (!committed.empty()) {
      const std::uint64_t committed_opstamp = current_meta()->opstamp;
      for (MergeCandidate& c : policy->compute_merge_candidates(committed))
        ops.push_back(merges.track({std::move(c.segment_ids), committed_opstamp}));
    }
    for (auto& op : ops) (void)start_merge(std::move(op));
  }

  // Copies the entries of the operation's segments (all from one register) and queues the merge.
  TextrixResult<void> start_merge(std::shared_ptr<MergeOperation> op) {
    if (op->segment_ids.empty()) panic("Segment_ids cannot be empty.");
    std::vector<SegmentEntry> entries;
    {
      std::shared_lock lock(manager.mu);
      const Register* reg = contains_all(manager.uncommitted, op->segment_ids) ? &manager.uncommitted
                            : contains_all(manager.committed, op->segment_ids) ? &manager.committed
                                                                               : nullptr;
      if (reg != nullptr) {
        for (const SegmentId& id : op->segment_ids) entries.push_back(reg->at(id));
      }
    }
    if (entries.empty()) {
      TextrixError error = TextrixError::invalid_argument(
          "Merge operation sent for segments that are not all uncommitted or committed.");
      log_line(LogLevel::warning, kLogTarget,
               "Starting the merge failed for the following reason. This is not fatal. " + error.display());
      return fail(std::move(error));
    }
    log_line(LogLevel::debug, kLogTarget, "Starting merge  - " + ids_debug(op->segment_ids));
    {
      std::lock_guard lock(merge_mu);
      if (merge_stopping) return {};
      merge_jobs.push_back([this, op = std::move(op), entries = std::move(entries)]() mutable {
        run_merge_operation(std::move(op), std::move(entries));
      });
    }
    merge_cv.notify_one();
    return {};
  }

  // Builds the merged segment (on a merge thread); nothing is registered until `end_merge`.
  TextrixResult<std::optional<SegmentEntry>> merge_entries(const MergeOperation& op,
                                                           std::vector<SegmentEntry>& entries) {
    std::uint64_t alive = 0;
    for (const SegmentEntry& e : entries) alive += e.meta.num_docs();
    if (alive == 0) return std::optional<SegmentEntry>();
    Segment target = index.new_segment();
    std::vector<Segment> sources;
    for (SegmentEntry& e : entries) {
      if (auto r = catch_up_deletes(index, e, op.target_opstamp); !r) return fail(r.error());
      sources.push_back({index, e.meta});
    }
    auto merger = open_index_merger(index.schema(), index.settings(), sources);
    if (!merger) return fail(merger.error());
    auto written = merge_segments(std::move(*merger), target);
    if (!written) return fail(written.error());
    SegmentMeta merged = target.meta.derive_with_doc_count(*written);
    return std::optional<SegmentEntry>(SegmentEntry{std::move(merged), entries.front().cursor, std::nullopt});
  }

  void run_merge_operation(std::shared_ptr<MergeOperation> op, std::vector<SegmentEntry> entries) {
    if (killed.load()) return;  // its result could not be folded back
    auto merged = merge_entries(*op, entries);
    if (!merged) {
      log_line(
          LogLevel::warning, kLogTarget,
          fmt::format("Merge of {} was cancelled: {}", ids_debug(op->segment_ids), merged.error().debug()));
      // The half-written segment belongs to no meta any more: remove its files now rather than at
      // the next commit. The sources stay as they were.
      (void)schedule<void>([this]() -> TextrixResult<void> {
        if (auto gc = collect_dead_files(); !gc) return fail(gc.error());
        return {};
      });
      return;
    }
    // The sources are not needed any more: let go of them before the fold-back, whose collection
    // can then remove their files at once.
    entries.clear();
    entries.shrink_to_fit();
    if (killed.load()) return;
    auto shared = std::make_shared<std::optional<SegmentEntry>>(std::move(*merged));
    auto done = schedule<void>([this, op, shared]() { return end_merge(*op, std::move(*shared)); }).wait();
    (void)done;  // nobody waits for a merge; failures are logged where they happen
  }

  // Folds a finished merge back into the register its sources came from (updater thread).
  TextrixResult<void> end_merge(const MergeOperation& op, std::optional<SegmentEntry> merged) {
    log_line(LogLevel::debug, kLogTarget,
             fmt::format("End merge {}", merged ? "Some(" + merged->meta.inner().debug() + ")" : "None"));
    const std::shared_ptr<const IndexMeta> active = current_meta();
    if (merged) {
      const DeleteOperation* pending = merged->cursor.get();
      if (pending != nullptr && pending->opstamp < active->opstamp) {
        if (auto r = catch_up_deletes(index, *merged, active->opstamp); !r) {
          log_line(LogLevel::error, kLogTarget,
                   fmt::format("Merge of {} was cancelled (advancing deletes failed): {}",
                               ids_debug(op.segment_ids), r.error().debug()));
          return fail(r.error());
        }
      }
    }
    bool in_committed = false;
    {
      std::unique_lock lock(manager.mu);
      Register* reg = nullptr;
      if (contains_all(manager.uncommitted, op.segment_ids)) {
        reg = &manager.uncommitted;
      } else if (contains_all(manager.committed, op.segment_ids)) {
        reg = &manager.committed;
        in_committed = true;
      }
      if (reg == nullptr) {
        std::vector<SegmentId> committed_ids, uncommitted_ids;
        for (const auto& [id, e] : manager.committed) committed_ids.push_back(id);
        for (const auto& [id, e] : manager.uncommitted) uncommitted_ids.push_back(id);
        lock.unlock();
        log_line(
            LogLevel::warning, kManagerLogTarget,
            fmt::format("segment_ids: {}, committed_ids: {}, uncommitted_ids {}", ids_debug(op.segment_ids),
                        ids_debug(committed_ids), ids_debug(uncommitted_ids)));
        log_line(LogLevel::warning, kManagerLogTarget, "couldn't find segment in SegmentManager");
        return fail(TextrixError::invalid_argument(
            "The segments that were merged could not be found in the SegmentManager. This is not necessarily "
            "a bug, and can happen after a rollback for instance."));
      }
      for (const SegmentId& id : op.segment_ids) reg->erase(id);
      if (merged) reg->insert_or_assign(merged->meta.id(), std::move(*merged));
    }
    if (in_committed) {
      if (auto r = store_index_meta(active->opstamp, active->payload); !r) return fail(r.error());
      std::function<void()> listener;
      {
        std::shared_lock lock(policy_mu);
        listener = committed_merge_listener;
      }
      if (listener) listener();
    }
    consider_merges();
    if (auto gc = collect_dead_files(); !gc) {
      log_line(LogLevel::error, kLogTarget, "garbage collection failed: " + gc.error().display());
    }
    return {};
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
      log_line(LogLevel::error, kLogTarget, "garbage collection failed: " + gc.error().display());
    }
    consider_merges();
    return opstamp;
  }

  TextrixResult<GarbageCollectionResult> collect_dead_files() const {
    log_line(LogLevel::debug, kLogTarget, "Running garbage collection");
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
  // Merge threads first: a running merge may still hand its end-merge job to the updater thread.
  {
    std::lock_guard lock(rep_->merge_mu);
    rep_->merge_stopping = true;
    rep_->merge_jobs.clear();
  }
  rep_->merge_cv.notify_all();
  for (std::thread& t : rep_->merge_threads) t.join();
  {
    std::lock_guard lock(rep_->queue->mu);
    rep_->queue->stopping = true;
  }
  rep_->queue->cv.notify_all();
  if (rep_->thread.joinable()) rep_->thread.join();
}

TextrixResult<std::shared_ptr<SegmentUpdater>> SegmentUpdater::create(Index index,
                                                                      std::shared_ptr<OpstampCounter> stamper,
                                                                      DeleteCursor cursor,
                                                                      std::size_t merge_threads) {
  auto rep = std::make_unique<Rep>(std::move(index));
  rep->stamper = std::move(stamper);
  auto meta = rep->index.load_metas();
  if (!meta) return fail(meta.error());
  for (const SegmentMeta& m : meta->segments)
    rep->manager.committed.insert_or_assign(m.id(), SegmentEntry{m, cursor, {}});
  rep->active_meta = std::make_shared<const IndexMeta>(std::move(*meta));
  // Files of segments that nothing holds any more go soon after the last holder lets go, not at
  // the next commit: after a merge the searchers that still read its sources drop them later.
  rep->index.inventory().set_release_listener([weak = std::weak_ptr<Rep::Queue>(rep->queue)] {
    if (auto q = weak.lock()) {
      {
        std::lock_guard lock(q->mu);
        q->collect_wanted = true;
      }
      q->cv.notify_one();
    }
  });
  try {
    Rep* raw = rep.get();
    rep->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error&) {
    return fail(TextrixError::system_error("Failed to spawn segment updater thread"));
  }
  try {
    Rep* raw = rep.get();
    for (std::size_t i = 0; i < std::max<std::size_t>(merge_threads, 1); ++i)
      raw->merge_threads.emplace_back([raw, i] { raw->run_merges(i); });
  } catch (const std::system_error&) {
    // The updater thread is running already: stop it before the record goes away.
    SegmentUpdater partial(std::move(rep));
    return fail(TextrixError::system_error("Failed to spawn segment merging thread"));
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
TextrixResult<void> SegmentUpdater::wait_merges_done() const {
  rep_->merges.wait_idle();
  // The last merges' sources are let go only as their threads finish: collect once more, so that
  // a caller that drops the writer next leaves no merged-away files behind.
  Rep* r = rep_.get();
  (void)
      r->schedule<void>([r]() -> TextrixResult<void> {
         if (auto gc = r->collect_dead_files(); !gc) return fail(gc.error());
         return {};
       }).wait();
  return {};
}
void SegmentUpdater::set_merge_policy(std::shared_ptr<const MergePolicy> policy) {
  std::unique_lock lock(rep_->policy_mu);
  rep_->merge_policy = std::move(policy);
}
void SegmentUpdater::set_committed_merge_listener(std::function<void()> listener) {
  std::unique_lock lock(rep_->policy_mu);
  rep_->committed_merge_listener = std::move(listener);
}
std::vector<SegmentId> SegmentUpdater::segment_ids_in_merge() const {
  const std::set<SegmentId> ids = rep_->merges.segments_in_merge();
  return {ids.begin(), ids.end()};
}
FutureResult<void> SegmentUpdater::submit_merge(std::vector<SegmentId> segment_ids) {
  Rep* r = rep_.get();
  return r->schedule<void>([r, ids = std::move(segment_ids)]() mutable -> TextrixResult<void> {
    const std::set<SegmentId> busy = r->merges.segments_in_merge();
    if (std::any_of(ids.begin(), ids.end(), [&](const SegmentId& id) { return busy.contains(id); }))
      return fail(TextrixError::invalid_argument("Segment already in merge: " + ids_debug(ids)));
    const std::uint64_t committed_opstamp = r->current_meta()->opstamp;
    return r->start_merge(r->merges.track({std::move(ids), committed_opstamp}));
  });
}
TextrixResult<GarbageCollectionResult> SegmentUpdater::collect_dead_files() const {
  return rep_->collect_dead_files();
}

}  // namespace textrix
