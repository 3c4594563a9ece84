#include "core/com/content/content_state.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <pthread.h>

namespace vandrelle::com::content {

// ---- the writer's inbox ----

std::shared_ptr<WriterInbox> WriterInbox::make() { return std::make_shared<WriterInbox>(); }
WriterInbox::RunSender WriterInbox::run_sender() { return RunSender(shared_from_this()); }
WriterInbox::LiveSender WriterInbox::live_sender() { return LiveSender(shared_from_this()); }

WriterInbox::Next WriterInbox::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  Next next;
  for (;;) {
    const bool live_ended = live_.empty() && live_senders_ == 0;
    // Alternate between the two queues when both hold something, so a flood of live operations
    // never starves a run (and the reverse).
    const bool take_live = !live_.empty() && (run_.empty() || prefer_live_);
    if (take_live) {
      next.live = std::move(live_.front());
      live_.pop_front();
      prefer_live_ = false;
      return next;
    }
    if (!run_.empty()) {
      next.message = std::move(run_.front());
      run_.pop_front();
      prefer_live_ = true;
      room_.notify_all();
      return next;
    }
    if (live_ended && !live_close_reported_) {
      live_close_reported_ = true;
      next.live_closed = true;
      return next;
    }
    if (run_senders_ == 0) {
      next.run_closed = true;
      return next;
    }
    if (deadline) {
      if (ready_.wait_until(lock, *deadline) == std::cv_status::timeout && run_.empty() && live_.empty()) {
        next.timed_out = true;
        return next;
      }
    } else {
      ready_.wait(lock);
    }
  }
}

void WriterInbox::take_queued_live(std::vector<ContentDocOp>& out) {
  std::lock_guard lock(mu_);
  for (ContentDocOp& op : live_) out.push_back(std::move(op));
  live_.clear();
}

void WriterInbox::close_receiver() {
  {
    std::lock_guard lock(mu_);
    receiver_alive_ = false;
    run_.clear();
    live_.clear();
  }
  room_.notify_all();
}

WriterInbox::RunSender::RunSender(std::shared_ptr<WriterInbox> inbox) : inbox_(std::move(inbox)) {
  std::lock_guard lock(inbox_->mu_);
  ++inbox_->run_senders_;
}
WriterInbox::RunSender::RunSender(const RunSender& other) : inbox_(other.inbox_) {
  if (!inbox_) return;
  std::lock_guard lock(inbox_->mu_);
  ++inbox_->run_senders_;
}
WriterInbox::RunSender& WriterInbox::RunSender::operator=(RunSender other) noexcept {
  std::swap(inbox_, other.inbox_);
  return *this;
}
void WriterInbox::RunSender::reset() {
  if (!inbox_) return;
  {
    std::lock_guard lock(inbox_->mu_);
    --inbox_->run_senders_;
  }
  inbox_->ready_.notify_all();
  inbox_.reset();
}
WriterInbox::TrySend WriterInbox::RunSender::try_send(ContentIndexMessage& message) const {
  if (!inbox_) return TrySend::closed;
  {
    std::lock_guard lock(inbox_->mu_);
    if (!inbox_->receiver_alive_) return TrySend::closed;
    if (inbox_->run_.size() >= kRunChannelBound) return TrySend::full;
    inbox_->run_.push_back(std::move(message));
  }
  inbox_->ready_.notify_all();
  return TrySend::accepted;
}
bool WriterInbox::RunSender::send(ContentIndexMessage message) const {
  if (!inbox_) return false;
  {
    std::unique_lock lock(inbox_->mu_);
    inbox_->room_.wait(lock,
                       [&] { return !inbox_->receiver_alive_ || inbox_->run_.size() < kRunChannelBound; });
    if (!inbox_->receiver_alive_) return false;
    inbox_->run_.push_back(std::move(message));
  }
  inbox_->ready_.notify_all();
  return true;
}

WriterInbox::LiveSender::LiveSender(std::shared_ptr<WriterInbox> inbox) : inbox_(std::move(inbox)) {
  std::lock_guard lock(inbox_->mu_);
  ++inbox_->live_senders_;
}
WriterInbox::LiveSender::LiveSender(const LiveSender& other) : inbox_(other.inbox_) {
  if (!inbox_) return;
  std::lock_guard lock(inbox_->mu_);
  ++inbox_->live_senders_;
}
WriterInbox::LiveSender& WriterInbox::LiveSender::operator=(LiveSender other) noexcept {
  std::swap(inbox_, other.inbox_);
  return *this;
}
void WriterInbox::LiveSender::reset() {
  if (!inbox_) return;
  {
    std::lock_guard lock(inbox_->mu_);
    --inbox_->live_senders_;
  }
  inbox_->ready_.notify_all();
  inbox_.reset();
}
bool WriterInbox::LiveSender::send(ContentDocOp op) const {
  if (!inbox_) return false;
  {
    std::lock_guard lock(inbox_->mu_);
    if (!inbox_->receiver_alive_) return false;
    inbox_->live_.push_back(std::move(op));
  }
  inbox_->ready_.notify_all();
  return true;
}

// ---- the worker pool ----

namespace {

// Names each thread as it joins the arena. Linux keeps 15 bytes of a thread name, so the names
// come out cut; the index still tells the threads apart in a debugger's full listing.
class NamingObserver final : public tbb::task_scheduler_observer {
 public:
  explicit NamingObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  ~NamingObserver() override { observe(false); }
  void on_scheduler_entry(bool /*worker*/) override {
    thread_local bool named = false;
    if (named) return;
    named = true;
    const std::string name = fmt::format("content-index-worker-{}", next_.fetch_add(1));
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  }

 private:
  std::atomic<int> next_{0};
};

}  // namespace

class ContentWorkerPool {
 public:
  ContentWorkerPool() : arena_(tbb::task_arena::automatic), observer_(arena_) {}
  tbb::task_arena& arena() { return arena_; }

 private:
  tbb::task_arena arena_;
  NamingObserver observer_;
};

std::expected<WorkerPool, ContentError> make_worker_pool() {
  try {
    auto pool = std::make_shared<ContentWorkerPool>();
    pool->arena().initialize();
    return pool;
  } catch (const std::exception& e) {
    return content_failure(ContentFailure::worker_pool, e.what());
  }
}

void run_in_pool(const WorkerPool& pool, const std::function<void()>& work) {
  if (pool) {
    pool->arena().execute(work);
  } else {
    work();
  }
}

// ---- shared objects ----

std::size_t ContentShared::indexed_count() const {
  std::shared_lock lock(indexed_mu);
  return indexed_files.size();
}

std::optional<std::uint64_t> ContentShared::indexed_modified(FileKey key) const {
  std::shared_lock lock(indexed_mu);
  auto it = indexed_files.find(key);
  if (it == indexed_files.end()) return std::nullopt;
  return it->second;
}

void clear_content_search_cache(ContentShared& shared) {
  shared.hit_cache_generation.fetch_add(1);
  shared.row_cache_generation.fetch_add(1);
}

void release_content_worker_pool(ContentShared& shared) {
  WorkerPool taken;
  {
    std::unique_lock lock(shared.content_worker_pool_slot.mu);
    taken = std::move(shared.content_worker_pool_slot.pool);
    shared.content_worker_pool_slot.pool.reset();
  }
}

WorkerPool current_worker_pool(const ContentShared& shared) {
  std::shared_lock lock(shared.content_worker_pool_slot.mu);
  return shared.content_worker_pool_slot.pool;
}

}  // namespace vandrelle::com::content
