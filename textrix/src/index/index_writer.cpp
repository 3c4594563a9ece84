#include "textrix/src/index/index_writer.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <pthread.h>

#include "textrix/common/log.hpp"
#include "textrix/src/index/bounded_channel.hpp"
#include "textrix/src/index/segment_updater.hpp"
#include "textrix/src/index/segment_writer.hpp"

namespace textrix {
namespace {

constexpr std::string_view kLogTarget = "textrix::indexer::index_writer";
constexpr std::uint64_t kFlushMarginBytes = 1'000'000;
constexpr std::string_view kLockExplanation =
    "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
    "`IndexWriter` working on this `Directory`, in this process or in a different process.";
constexpr std::string_view kNoReceiver =
    "The index writer was killed. It can happen if an indexing worker encountered an Io error for instance.";

// "{short}. A worker thread encountered an error (io::Error most likely) or panicked." The short
// texts end with their own period, so the joined text has two in a row, as callers expect.
TextrixError error_in_thread(std::string_view short_text) {
  return TextrixError::error_in_thread(fmt::format(
      "{}. A worker thread encountered an error (io::Error most likely) or panicked.", short_text));
}

using Batch = std::vector<AddOperation>;
using Channel = BoundedChannel<Batch>;

// The receiver workers are started with, and whether the writer is still alive. Killed (for
// good) by a worker that fails; a commit installs a fresh one.
struct Status {
  std::shared_mutex mu;
  std::optional<Channel::Receiver> receiver;  // GUARDED_BY(mu); absent once killed
  std::atomic<bool> alive{true};

  void kill() {
    alive.store(false);
    std::unique_lock lock(mu);
    receiver.reset();
  }
  std::optional<Channel::Receiver> clone_receiver() {
    std::shared_lock lock(mu);
    return receiver;
  }
};

// Kills the status unless defused: a worker that returns an error or throws leaves it armed.
class KillGuard {
 public:
  explicit KillGuard(std::shared_ptr<Status> status) : status_(std::move(status)) {}
  ~KillGuard() {
    if (status_) status_->kill();
  }
  KillGuard(const KillGuard&) = delete;
  KillGuard& operator=(const KillGuard&) = delete;
  void defuse() { status_.reset(); }

 private:
  std::shared_ptr<Status> status_;
};

struct Worker {
  std::thread thread;
  std::shared_ptr<std::optional<TextrixResult<void>>> result;
};

struct WorkerInput {
  Channel::Receiver receiver;
  std::shared_ptr<Status> status;
  std::shared_ptr<SegmentUpdater> updater;
  DeleteCursor cursor;
  std::uint64_t budget;
  Index index;
  std::string finisher_name;
};

void set_thread_name(const std::string& name) {
  // Linux keeps 15 bytes of a thread name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// A filled segment on its way to the segment updater.
struct FullSegment {
  std::unique_ptr<SegmentWriter> writer;
  Segment segment;
  DeleteCursor cursor;
  std::uint64_t bytes = 0;  // the writer's memory when it was handed over
};

// Writes out one filled segment: its files, the deletes queued meanwhile, then the hand-over to
// the updater (which it waits for, so that a worker's segments arrive in the order filled).
TextrixResult<void> finish_segment(FullSegment full, SegmentUpdater& updater) {
  if (!updater.is_alive()) return {};
  auto opstamps = SegmentWriter::finalize(std::move(full.writer));
  if (!opstamps) return fail(opstamps.error());
  const Segment counted = full.segment.with_max_doc(static_cast<std::uint32_t>(opstamps->size()));
  auto alive = apply_deletes(counted, full.cursor, *opstamps);
  if (!alive) return fail(alive.error());
  counted.meta.clear_temp_store_flag();
  return updater.submit_new_segment(SegmentEntry{counted.meta, full.cursor, std::move(*alive)}).wait();
}

// The thread that writes out a worker's filled segments while the worker fills the next one:
// writing a segment takes about a third of the time its documents took to index, time in which
// a worker would otherwise index nothing. It holds at most one segment; `hand` waits while it is
// busy, so a worker's memory is the segment it fills plus at most the one being written.
//
// Its first error kills the writer's status at once (later adds fail) and is kept: `hand` and
// `join` return it. Owned by its worker; the methods are called from the worker's thread.
class SegmentFinisher {
 public:
  SegmentFinisher(std::string name, std::shared_ptr<Status> status, std::shared_ptr<SegmentUpdater> updater)
      : name_(std::move(name)), status_(std::move(status)), updater_(std::move(updater)) {}
  ~SegmentFinisher() { (void)join(); }
  SegmentFinisher(const SegmentFinisher&) = delete;
  SegmentFinisher& operator=(const SegmentFinisher&) = delete;

  // Waits until the previous segment is written, then takes `full`. Returns the first error of
  // any segment written so far (then `full` is dropped).
  TextrixResult<void> hand(FullSegment full) {
    if (auto r = wait_idle(); !r) return r;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread to spare: write the segment here, as a worker without a finisher would.
        return finish_segment(std::move(full), *updater_);
      }
    }
    std::lock_guard lock(mu_);
    holding_bytes_ = full.bytes;
    pending_ = std::move(full);
    changed_.notify_all();
    return {};
  }
  // The memory of the segment being written (0 when idle). Read by the owner only.
  std::uint64_t holding_bytes() {
    std::lock_guard lock(mu_);
    return holding_bytes_;
  }
  // Waits until no segment is being written; the first error so far.
  TextrixResult<void> wait_idle() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !pending_ && holding_bytes_ == 0; });
    if (error_) return fail(*error_);
    return {};
  }
  // Waits for the last segment and ends the thread; the first error of all.
  TextrixResult<void> join() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    if (error_) return fail(*error_);
    return {};
  }

 private:
  void run() {
    set_thread_name(name_);
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return pending_.has_value() || stopping_; });
      if (!pending_) return;
      FullSegment full = std::move(*pending_);
      pending_.reset();
      lock.unlock();
      TextrixResult<void> r;
      try {
        r = finish_segment(std::move(full), *updater_);
      } catch (const std::exception& e) {
        r = fail(
            TextrixError::error_in_thread(std::string("An indexing worker thread panicked: ") + e.what()));
      }
      if (!r) status_->kill();
      lock.lock();
      if (!r && !error_) error_ = r.error();
      holding_bytes_ = 0;
      changed_.notify_all();
    }
  }

  std::string name_;
  std::shared_ptr<Status> status_;
  std::shared_ptr<SegmentUpdater> updater_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<FullSegment> pending_;  // GUARDED_BY(mu_): handed over, not yet taken
  std::uint64_t holding_bytes_ = 0;     // GUARDED_BY(mu_): 0 once the last one is written
  std::optional<TextrixError> error_;   // GUARDED_BY(mu_) until joined
  bool stopping_ = false;               // GUARDED_BY(mu_)
};

// One segment: the pending batch first, then batches from the channel until the segment is full
// or the channel closes; then it goes to the finisher. The segment and the one the finisher
// still writes share the worker's budget: when together they reach it, the worker waits for the
// finisher before it adds more.
TextrixResult<void> index_documents(std::uint64_t budget, const Segment& segment, Batch first,
                                    Channel::Receiver& receiver, SegmentFinisher& finisher,
                                    DeleteCursor cursor) {
  // The segment writer's own budget is what one segment may hold.
  auto writer = SegmentWriter::for_segment(std::min(budget, kMaxSegmentBufferBytes), segment);
  if (!writer) return fail(writer.error());
  const std::uint64_t total = budget > kFlushMarginBytes ? budget - kFlushMarginBytes : 0;
  const std::uint64_t threshold = std::min(total, kMaxSegmentBufferBytes);
  std::optional<Batch> batch = std::move(first);
  while (batch) {
    for (const AddOperation& op : *batch) {
      if (auto r = (*writer)->add_document(op); !r) return fail(r.error());
    }
    // Indexed and stored: the documents go now, not once the next batch has arrived beside them.
    batch.reset();
    const std::uint64_t used = (*writer)->mem_usage();
    if (used >= threshold) {
      log_line(LogLevel::debug, kLogTarget,
               fmt::format("Buffer limit reached, flushing segment with maxdoc={}.", (*writer)->max_doc()));
      break;
    }
    if (used + finisher.holding_bytes() >= total) {
      if (auto r = finisher.wait_idle(); !r) return r;
    }
    do {
      batch = receiver.recv();
    } while (batch && batch->empty());
  }
  const std::uint64_t bytes = (*writer)->mem_usage();
  return finisher.hand(FullSegment{std::move(*writer), segment, std::move(cursor), bytes});
}

TextrixResult<void> worker_loop(WorkerInput& in) {
  SegmentFinisher finisher(in.finisher_name, in.status, in.updater);
  for (;;) {
    std::optional<Batch> batch;
    do {
      batch = in.receiver.recv();
    } while (batch && batch->empty());
    if (!batch) return finisher.join();
    in.cursor.skip_to(batch->front().opstamp);
    const Segment segment = in.index.new_segment();
    if (auto r = index_documents(in.budget, segment, std::move(*batch), in.receiver, finisher, in.cursor);
        !r) {
      return r;
    }
  }
}

}  // namespace

struct IndexWriter::Rep {
  Index index;
  IndexWriterOptions options;
  HeldLock lock;
  Channel::Sender sender;
  std::shared_ptr<Status> status;
  std::vector<Worker> workers;
  std::shared_ptr<SegmentUpdater> updater;
  std::shared_ptr<DeleteQueue> delete_queue = DeleteQueue::create();
  std::shared_ptr<OpstampCounter> stamper;
  std::uint64_t worker_id = 0;
  std::uint64_t committed_opstamp = 0;
  bool failed = false;  // a commit or a worker failed: every operation is refused

  explicit Rep(Index idx) : index(std::move(idx)) {}

  TextrixResult<void> add_worker() {
    std::optional<Channel::Receiver> receiver = status->clone_receiver();
    if (!receiver) return fail(TextrixError::error_in_thread(std::string(kNoReceiver)));
    auto input = std::make_shared<WorkerInput>(
        WorkerInput{std::move(*receiver), status, updater, delete_queue->cursor(), options.per_thread_budget,
                    index, fmt::format("textrix-finish{}", worker_id)});
    auto result = std::make_shared<std::optional<TextrixResult<void>>>();
    const std::string name = fmt::format("thrd-textrix-index{}", worker_id);
    try {
      std::thread t([input, result, name] {
        set_thread_name(name);
        KillGuard guard(input->status);
        try {
          *result = worker_loop(*input);
        } catch (const std::exception& e) {
          *result = fail(
              TextrixError::error_in_thread(std::string("An indexing worker thread panicked: ") + e.what()));
        }
        if (result->has_value() && result->value().has_value()) guard.defuse();
      });
      workers.push_back(Worker{std::move(t), std::move(result)});
    } catch (const std::system_error& e) {
      return fail(TextrixError::io(IoError::from_errno(e.code().value())));
    }
    ++worker_id;
    return {};
  }

  // Joins every worker in spawn order; the first error is returned, the others are logged.
  TextrixResult<void> join_workers() {
    std::optional<TextrixError> first;
    for (Worker& w : workers) {
      w.thread.join();
      if (!w.result->has_value() || w.result->value().has_value()) continue;
      const TextrixError& e = w.result->value().error();
      if (first) {
        log_line(LogLevel::error, kLogTarget, "indexing worker failed: " + e.display());
      } else {
        first = e;
      }
    }
    workers.clear();
    if (first) return fail(*first);
    return {};
  }

  void new_channel() {
    auto [tx, rx] = Channel::create(kOperationChannelCapacity, operation_channel_bytes(options));
    sender = std::move(tx);
    status = std::make_shared<Status>();
    status->receiver = std::move(rx);
  }
};

std::uint64_t operation_channel_bytes(const IndexWriterOptions& options) {
  // An eighth of the memory the workers' segments can take: their budget, or less when segments
  // stop at kMaxSegmentBufferBytes (two per worker: one filled, one written).
  const std::uint64_t workers = std::max<std::uint64_t>(options.worker_count, 1);
  const std::uint64_t per_worker = std::min(options.per_thread_budget, 2 * kMaxSegmentBufferBytes);
  return std::max(per_worker * workers / 8, kMinOperationChannelBytes);
}

IndexWriterOptions options_for_budget(std::uint64_t overall_budget, std::uint64_t parallelism) {
  std::uint64_t threads = std::min<std::uint64_t>(parallelism, 8);
  if (threads == 0) threads = 1;
  std::uint64_t per_thread = overall_budget / threads;
  if (per_thread < kMinPerThreadBudget) {
    threads = std::max<std::uint64_t>(overall_budget / kMinPerThreadBudget, 1);
    per_thread = overall_budget / threads;
  }
  return {per_thread, threads, 4};
}

IndexWriter::IndexWriter(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}

IndexWriter::~IndexWriter() {
  if (!rep_) return;
  if (rep_->updater) rep_->updater->kill();
  rep_->sender.reset();
  for (Worker& w : rep_->workers) w.thread.join();
  rep_->workers.clear();
}

TextrixResult<std::unique_ptr<IndexWriter>> IndexWriter::open(const Index& index,
                                                              std::uint64_t overall_budget) {
  const unsigned parallelism = std::thread::hardware_concurrency();
  if (parallelism == 0)
    return fail(TextrixError::io(IoError::custom(IoErrorKind::Other, "available parallelism unknown")));
  const IndexWriterOptions options = options_for_budget(overall_budget, parallelism);
  auto lock = index.directory().take_lock(writer_lock_spec());
  if (!lock) return fail(TextrixError::lock_failure(lock.error(), std::string(kLockExplanation)));
  return create(index, options, std::move(*lock));
}

TextrixResult<std::unique_ptr<IndexWriter>> IndexWriter::create(const Index& index,
                                                                IndexWriterOptions options, HeldLock lock) {
  if (auto r = validate_segment_plugins(index.plugins(), index.directory()); !r) return fail(r.error());
  if (options.per_thread_budget < kMinPerThreadBudget) {
    return fail(TextrixError::invalid_argument(
        fmt::format("The memory arena in bytes per thread needs to be at least {}.", kMinPerThreadBudget)));
  }
  if (options.per_thread_budget >= kMaxPerThreadBudget) {
    return fail(TextrixError::invalid_argument(
        fmt::format("The memory arena in bytes per thread cannot exceed {}", kMaxPerThreadBudget)));
  }
  if (options.worker_count == 0) {
    return fail(TextrixError::invalid_argument("At least one worker thread is required, got 0"));
  }
  auto rep = std::make_unique<Rep>(index);
  rep->options = options;
  rep->lock = std::move(lock);
  rep->new_channel();
  auto meta = index.load_metas();
  if (!meta) return fail(meta.error());
  rep->committed_opstamp = meta->opstamp;
  rep->stamper = std::make_shared<OpstampCounter>(meta->opstamp);
  auto updater = SegmentUpdater::create(index, rep->stamper, rep->delete_queue->cursor(),
                                        static_cast<std::size_t>(options.merge_thread_count));
  if (!updater) return fail(updater.error());
  rep->updater = std::move(*updater);
  std::unique_ptr<IndexWriter> writer(new IndexWriter(std::move(rep)));
  for (std::uint64_t i = 0; i < options.worker_count; ++i) {
    if (auto r = writer->rep_->add_worker(); !r) return fail(r.error());
  }
  return writer;
}

TextrixResult<std::uint64_t> IndexWriter::add_document(DefaultDocument document) {
  Rep& r = *rep_;
  if (r.failed) return fail(error_in_thread("An index writer was killed."));
  const std::uint64_t opstamp = r.stamper->stamp();
  if (!r.status->alive.load()) return fail(error_in_thread("An index writer was killed."));
  const std::size_t bytes = document.node_data().size() + document.field_values().size();
  Batch batch;
  batch.push_back(AddOperation{opstamp, std::move(document)});
  if (!r.sender.send(std::move(batch), bytes)) return fail(error_in_thread("An index writer was killed."));
  return opstamp;
}

TextrixResult<std::uint64_t> IndexWriter::delete_query(const Query& query) {
  Rep& r = *rep_;
  if (r.failed) return fail(error_in_thread("An index writer was killed."));
  auto weight = query.weight(ScoringMode::disabled(r.index.schema()));
  if (!weight) return fail(weight.error());
  const std::uint64_t opstamp = r.stamper->stamp();
  r.delete_queue->push(DeleteOperation{opstamp, std::shared_ptr<const Weight>(std::move(*weight))});
  return opstamp;
}

TextrixResult<std::uint64_t> IndexWriter::commit() {
  Rep& r = *rep_;
  if (r.failed) return fail(error_in_thread("An index writer was killed."));
  log_line(LogLevel::debug, kLogTarget, "Preparing commit");
  r.new_channel();
  if (auto joined = r.join_workers(); !joined) {
    r.failed = true;
    return fail(joined.error());
  }
  for (std::uint64_t i = 0; i < r.options.worker_count; ++i) {
    if (auto added = r.add_worker(); !added) {
      r.failed = true;
      return fail(added.error());
    }
  }
  const std::uint64_t opstamp = r.stamper->stamp();
  log_line(LogLevel::debug, kLogTarget, fmt::format("Prepared commit {}", opstamp));
  log_line(LogLevel::debug, "textrix::indexer::prepared_commit", fmt::format("committing {}", opstamp));
  auto committed = r.updater->submit_commit(opstamp, std::nullopt).wait();
  if (!committed) {
    r.failed = true;
    return fail(committed.error());
  }
  r.committed_opstamp = *committed;
  return *committed;
}

TextrixResult<void> IndexWriter::wait_for_merges(std::unique_ptr<IndexWriter> writer) {
  Rep& r = *writer->rep_;
  r.sender.reset();
  if (auto joined = r.join_workers(); !joined) {
    return fail(TextrixError::error_in_thread(
        fmt::format("Worker thread failed.. A worker thread encountered an error (io::Error most likely) or "
                    "panicked. Cause: {}",
                    joined.error().display())));
  }
  if (auto merged = r.updater->wait_merges_done(); !merged) {
    log_line(LogLevel::error, kLogTarget, "Some merging thread failed " + merged.error().debug());
    return fail(error_in_thread("Failed to join merging thread."));
  }
  return {};
}

TextrixResult<void> IndexWriter::merge(std::vector<SegmentId> segment_ids) {
  if (segment_ids.empty()) return {};
  return rep_->updater->submit_merge(std::move(segment_ids)).wait();
}

TextrixResult<void> IndexWriter::wait_merges() { return rep_->updater->wait_merges_done(); }

void IndexWriter::set_merge_policy(std::shared_ptr<const MergePolicy> policy) {
  rep_->updater->set_merge_policy(std::move(policy));
}
void IndexWriter::set_committed_merge_listener(std::function<void()> listener) {
  rep_->updater->set_committed_merge_listener(std::move(listener));
}

const Index& IndexWriter::index() const { return rep_->index; }
std::uint64_t IndexWriter::committed_opstamp() const { return rep_->committed_opstamp; }

}  // namespace textrix
