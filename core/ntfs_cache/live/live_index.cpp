/*
 * Feeds changes into the name index from two channels, each emptied by its own consumer thread.
 * One thread per watched drive holds a native watcher, stamps its events with the drive number and
 * passes them to the event consumer, which reads metadata, applies the events in groups under the
 * write side of the shared lock and publishes what changed. The other consumer applies batches of
 * index records under the same lock and publishes those. A watcher that ends is opened again after
 * a growing wait. Shutdown has a fixed order: set the flag, wake sleepers, close watchers, release
 * the operation sender, join.
 */
#include "core/ntfs_cache/live/live_index.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <latch>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/index_batch.hpp"
#include "core/ntfs_cache/reconcile.hpp"
#include "core/util/path/path.hpp"
#include "watcher/wtr_watcher.h"

namespace vandrelle::ntfs_cache::live {
namespace {

// Upper bound on the events or records applied under one hold of the write lock; searches can get
// in between groups.
constexpr std::size_t kChunk = 16;
constexpr std::chrono::minutes kStableWatcher{1};  // a watcher that ran this long resets the back-off

// A name that the lossy conversion would alter becomes empty, so no altered path, which could name
// another file, enters the index.
std::string utf8_or_empty(const char* text) {
  if (text == nullptr) return {};
  std::string raw(text);
  std::string checked = to_text_lossy(raw);
  return checked == raw ? raw : std::string();
}

// The cast to unsigned comes first, so negative codes also land on 5: -1 becomes 255 and then 5,
// while 3 stays 3.
std::uint8_t clamp_code(std::int8_t code) {
  const auto v = static_cast<std::uint8_t>(code);
  return v > 5 ? 5 : v;
}

// `context` is the heap-allocated sender owned by the WatcherHandle, which deletes it only after
// the native watcher is closed. The drive number is not known here; run_drive_watcher fills it in.
void on_watcher_event(wtr_watcher_event ev, void* context) {
  auto* sender = static_cast<Channel<WatcherEvent>::Sender*>(context);
  WatcherEvent out;
  out.path = utf8_or_empty(ev.path_name);
  // A null pointer leaves the optional unset, but an unconvertible name sets it to an empty
  // string. The applier's follow_deferred treats a rename with either as the entry having gone.
  if (ev.associated_path_name != nullptr) out.associated_path = utf8_or_empty(ev.associated_path_name);
  out.effect_time = ev.effect_time;
  out.effect_type = clamp_code(ev.effect_type);
  out.path_type = clamp_code(ev.path_type);
  if (!sender->send(std::move(out)))
    base::log(base::LogLevel::error, "ntfs_cache::live",
              "watcher callback channel closed; event delivery stopped");
}

// Travels in the same channel as the events, so the reconcile runs after everything its sender
// queued before it.
WatcherMessage reconcile_request(std::uint8_t drive) {
  WatcherMessage m;
  m.event.drive = drive;
  m.reconcile = true;
  return m;
}

// The type check keeps an ordinary file event whose path happens to begin with the prefix from
// passing as a status message.
bool status_starts(const WatcherEvent& e, std::string_view prefix) {
  return e.path_type == kPathTypeWatcher && std::string_view(e.path).starts_with(prefix);
}

// An entry without a path gives an empty string, which the operation consumer leaves out of its
// lists.
std::string entry_path(const CoreData& core, std::uint8_t drive, std::uint32_t slot) {
  return entry_full_path(core.slots, drive, slot).value_or(std::string());
}

}  // namespace

// The source is emptied so that its own close() does nothing; otherwise both handles would close
// the watcher and delete the sender.
WatcherHandle::WatcherHandle(WatcherHandle&& other) noexcept
    : native_(std::exchange(other.native_, nullptr)), sender_(std::exchange(other.sender_, nullptr)) {}

WatcherHandle& WatcherHandle::operator=(WatcherHandle&& other) noexcept {
  // Without this test a self-assignment would close the very watcher it is meant to keep.
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, nullptr);
    sender_ = std::exchange(other.sender_, nullptr);
  }
  return *this;
}

// The order matters: a callback may still be using the sender until the native close returns. Both
// pointers are cleared because close() can run twice on one handle, once from stop() and once from
// its drive thread.
void WatcherHandle::close() {
  if (native_ != nullptr) wtr_watcher_close(native_);  // returns after the last callback
  native_ = nullptr;
  delete sender_;  // the channel ends for its receiver
  sender_ = nullptr;
}

std::expected<std::pair<Channel<WatcherEvent>::Receiver, WatcherHandle>, WatcherOpenError> watcher_open(
    const std::string& root) {
  auto [sender, receiver] = Channel<WatcherEvent>::make();
  // On the heap because the native watcher keeps this address as its callback context, and it must
  // stay the same while the handle that owns it is moved around.
  auto* boxed = new Channel<WatcherEvent>::Sender(std::move(sender));
  // A root with a NUL byte cannot be named to the watcher; it is refused like any other root
  // the watcher cannot open.
  const bool nameable = root.find('\0') == std::string::npos;
  void* native = nameable ? wtr_watcher_open(root.c_str(), on_watcher_event, boxed) : nullptr;
  // No handle owns the sender yet, so it is deleted here.
  if (native == nullptr) {
    delete boxed;
    using Kind = WatcherOpenError::Kind;
    return std::unexpected(
        WatcherOpenError{nameable ? Kind::refused : Kind::unnamable_root, "wtr_watcher_open"});
  }
  WatcherHandle handle;
  handle.native_ = native;
  handle.sender_ = boxed;
  return std::pair{std::move(receiver), std::move(handle)};
}

// Events seen before a drive thread takes its watcher wait in the unbounded channel and are
// delivered from there.
EarlyWatchers::EarlyWatchers(const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    auto watch = watcher_open(root);
    // A root that cannot be watched now is tried again, and reported, by the index's drive task.
    if (watch) opened_.emplace_back(root, std::move(*watch));
  }
}

void EarlyWatchers::close_untaken() {
  std::lock_guard lock(mu_);
  opened_.clear();
}

std::optional<std::pair<Channel<WatcherEvent>::Receiver, WatcherHandle>> EarlyWatchers::take(
    const std::string& root) {
  // Drive threads call this concurrently. The pair leaves the list under the lock, so one opened
  // watcher is handed out once. Roots match by exact text: "/a" does not find "/a/".
  std::lock_guard lock(mu_);
  const auto it =
      std::find_if(opened_.begin(), opened_.end(), [&](const auto& o) { return o.first == root; });
  if (it == opened_.end()) return std::nullopt;
  auto out = std::move(it->second);
  opened_.erase(it);
  return out;
}

// Both consumers start before the drive threads. The roots are copied under the read lock, which
// is released before any drive thread starts or the latch is waited on.
LiveIndex::LiveIndex(std::shared_mutex& lock, CoreData& core, LiveHooks hooks, LiveOptions options,
                     EarlyWatchers* early)
    : lock_(lock), core_(core), hooks_(std::move(hooks)), options_(options) {
  auto [op_sender, op_receiver] = Channel<TypedOps>::make();
  index_ops_ = std::move(op_sender);
  threads_.emplace_back(
      [this, r = std::move(op_receiver)]() mutable { run_index_operation_consumer(std::move(r)); });

  auto [event_sender, event_receiver] = Channel<WatcherMessage>::make();
  threads_.emplace_back(
      [this, r = std::move(event_receiver)]() mutable { run_watcher_event_consumer(std::move(r)); });
  std::vector<std::pair<std::string, std::uint8_t>> roots;
  {
    std::shared_lock read(lock_);
    for (const auto& [drive, root] : core_.drive_roots) {
      // A drive whose number lies past the end of local_flags gets no watcher.
      if (drive < core_.local_flags.size() && core_.local_flags[drive] == 1) roots.emplace_back(root, drive);
    }
  }
  // Returns once every drive's first watcher has been opened (or has failed to open), so a change
  // made after construction is never one the watcher was not yet there to see.
  std::latch opened(static_cast<std::ptrdiff_t>(roots.size()));
  for (auto& [root, drive] : roots) {
    // Root, drive and sender are captured by value because the thread outlives this loop. The
    // latch is a local captured by reference, which holds only because the constructor waits for
    // it and each thread drops its pointer after counting down.
    threads_.emplace_back([this, root, drive = drive, s = event_sender, &opened, early]() {
      run_drive_watcher(root, drive, s, &opened, early);
    });
  }
  // Only the drive tasks hold senders now: the consumer ends when the last of them does.
  event_sender.reset();
  opened.wait();
}

LiveIndex::~LiveIndex() { stop(); }

// Only the first call does the work. No mutex is held during the joins, since the drive threads
// need handles_mu_ to unregister their watchers.
void LiveIndex::stop() {
  {
    std::lock_guard lock(stop_mu_);
    // Set under the mutex that pause() waits with, so the notification cannot fall between its
    // test of the flag and its going to sleep.
    if (stopping_.exchange(true)) return;
  }
  stop_cv_.notify_all();
  {
    std::lock_guard lock(handles_mu_);
    // Closing deletes the sender, so each drive thread's recv() hands out what is still queued and
    // then ends. Callbacks never take handles_mu_, so holding it while the close waits for them
    // cannot deadlock.
    for (WatcherHandle* h : open_handles_) h->close();
  }
  // Batches already queued are still applied; the operation consumer ends once the queue is empty
  // and no other sender is left.
  index_ops_.reset();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void LiveIndex::write_line(std::string_view line) const {
  if (hooks_.log) {
    hooks_.log(line);
    return;
  }
  base::log(base::LogLevel::warning, "ntfs_cache::live", line);
}

// True when the whole time has passed, false when stopping. The predicate keeps a spurious wake-up
// from ending the wait early and makes a call after stop() return at once.
bool LiveIndex::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_for(lock, d, [&] { return stopping_.load(); });
}

// Must see the event before it is moved into the outgoing channel. The prefixes tested end in '@',
// so the find() calls below always succeed: "e/sys/watch_limit@/data/x" yields "/data/x".
void LiveIndex::note_status(const std::string& root, const WatcherEvent& event) {
  if (!hooks_.watch_status || event.path_type != kPathTypeWatcher) return;
  const std::string_view text = event.path;
  if (text.starts_with("s/self/fanotify@")) {
    hooks_.watch_status->set_mode(root, "whole_file_system");
  } else if (text.starts_with("w/sys/inotify@")) {
    const std::string why = event.associated_path.value_or("");
    hooks_.watch_status->set_mode(root, "per_folder", why);
    write_line(fmt::format("watcher for drive {} watches its folders one by one: {}", root, why));
  } else if (text.starts_with("e/sys/watch_limit@")) {
    hooks_.watch_status->mark_partial(
        root, fmt::format("the inotify watch limit was reached at {}", text.substr(text.find('@') + 1)));
  } else if (text.starts_with("w/sys/not_watched@")) {
    hooks_.watch_status->mark_partial(
        root, fmt::format("{} could not be watched", text.substr(text.find('@') + 1)));
  }
}

// Runs until stop() or until the consumer's channel closes. Each pass opens one watcher, relays
// its events and waits before the next pass. The wait doubles up to the maximum: starting at 1 s
// with a 5 s limit it goes 1, 2, 4, 5, 5.
void LiveIndex::run_drive_watcher(std::string root, std::uint8_t drive, Channel<WatcherMessage>::Sender out,
                                  std::latch* opened, EarlyWatchers* early) {
  // Clears the pointer as it counts down, so later passes never touch the latch, which is gone
  // once the constructor returns.
  const auto first_attempt_done = [&] {
    if (opened != nullptr) std::exchange(opened, nullptr)->count_down();
  };
  std::chrono::milliseconds backoff = options_.reopen_backoff;
  bool first = true;
  std::string last_failure;
  while (!stopping_.load()) {
    // Starts as an error because a default-constructed expected would count as success; one of the
    // branches below replaces it.
    std::expected<std::pair<Channel<WatcherEvent>::Receiver, WatcherHandle>, WatcherOpenError> watch =
        std::unexpected(WatcherOpenError{});
    if (auto taken = first && early != nullptr ? early->take(root) : std::nullopt) {
      watch = std::move(*taken);
    } else {
      watch = watcher_open(root);
    }
    if (!watch) {
      if (hooks_.watch_status) hooks_.watch_status->set_unwatched(root, "the watcher could not be opened");
      // The first failure is reported; repeats of the same one are not, while the retries go on.
      if (last_failure != watch.error().message)
        write_line(fmt::format("watcher init failed for drive {}: {}", root, watch.error().message));
      last_failure = watch.error().message;
      first_attempt_done();
      if (!pause(backoff)) break;
      backoff = std::min(backoff * 2, options_.max_backoff);
      continue;
    }
    // Forgotten after a successful open, so the same failure is written again if it returns later.
    last_failure.clear();
    first_attempt_done();
    // References into `watch`, which lives for this pass only. The handle's address goes into
    // open_handles_ and has to come out again before the pass ends.
    auto& [events, handle] = *watch;
    {
      // The flag is tested under the mutex stop() closes the handles with. Either stop() finds
      // this handle in the list, or this thread sees the flag and does not register it.
      std::lock_guard lock(handles_mu_);
      if (stopping_.load()) break;
      open_handles_.push_back(&handle);
    }
    // Unregisters and closes in one locked step, because stop() may be closing the same handle
    // from another thread.
    const auto close_handle = [&] {
      std::lock_guard lock(handles_mu_);
      std::erase(open_handles_, &handle);
      handle.close();
    };
    // Anything that changed while no watcher ran was reported by nobody.
    if (!first && !out.send(reconcile_request(drive))) {
      close_handle();
      write_line(fmt::format("watcher event channel closed for drive {}", root));
      return;
    }
    first = false;
    const auto opened_at = std::chrono::steady_clock::now();
    while (auto event = events.recv()) {
      event->drive = drive;
      note_status(root, *event);
      // The three tests come before the send, which moves the event away.
      const bool overflow = status_starts(*event, "e/self/overflow@");
      const bool died = status_starts(*event, "s/self/die@");
      const bool root_gone = status_starts(*event, "w/self/root_gone@");
      // On overflow the request follows the event, so the reconcile comes after the events that
      // did arrive. A failed send means the consumer has returned, so this thread ends too.
      if (!out.send({std::move(*event), false}) || (overflow && !out.send(reconcile_request(drive)))) {
        close_handle();
        write_line(fmt::format("watcher event channel closed for drive {}", root));
        return;
      }
      // The watcher has ended by itself (a failure) or watches nothing any more (its root is
      // gone): open it again rather than leave the drive stale.
      if ((died && !stopping_.load()) || root_gone) break;
    }
    // Events still queued when the loop broke off are not relayed; the reconcile requested after
    // the next open covers them.
    close_handle();
    if (stopping_.load()) break;
    if (hooks_.watch_status) hooks_.watch_status->set_unwatched(root, "the watcher stopped and opens again");
    write_line(fmt::format("watcher stopped for drive {}", root));
    // A watcher that ran for over a minute starts again from the shortest wait; one that keeps
    // dying early waits longer each time. The doubling comes after the pause, so the line written
    // below gives the wait that really follows.
    if (std::chrono::steady_clock::now() - opened_at > kStableWatcher) backoff = options_.reopen_backoff;
    write_line(fmt::format("watcher for drive {} opens again in {} ms, then the drive is reconciled", root,
                           backoff.count()));
    if (!pause(backoff)) break;
    backoff = std::min(backoff * 2, options_.max_backoff);
  }
}

// Blocks for one message, then takes whatever else is queued as one batch. Returning destroys the
// receiver, so later sends from the drive threads fail and they close their watchers.
void LiveIndex::run_watcher_event_consumer(Channel<WatcherMessage>::Receiver in) {
  for (;;) {
    auto first = in.recv();
    if (!first) {
      write_line("watcher event channel closed; consumer stopped");
      return;
    }
    std::vector<WatcherMessage> batch;
    batch.push_back(std::move(*first));
    while (auto more = in.try_recv()) batch.push_back(std::move(*more));

    // Metadata is read before the lock, so disk access never lengthens a search's wait.
    std::vector<std::optional<PathStat>> path_meta(batch.size());
    // Both lists run parallel to the batch. Creates and modifies need the path itself, renames the
    // place they moved to; a destroy reads nothing.
    std::vector<std::optional<PathStat>> target_meta(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const WatcherEvent& e = batch[i].event;
      if (batch[i].reconcile || e.path_type == kPathTypeWatcher) continue;
      if (e.effect_type == kEffectModify || e.effect_type == kEffectCreate) {
        path_meta[i] = stat_path_entry(e.path);
      } else if (e.effect_type == kEffectRename && e.associated_path) {
        target_meta[i] = stat_path_entry(*e.associated_path);
      }
    }

    const bool yield = batch.size() > kChunk;
    std::size_t i = 0;
    while (i < batch.size()) {
      if (batch[i].reconcile) {
        if (!reconcile(batch[i].event.drive)) return;
        ++i;
        continue;
      }
      // A reconcile request splits the groups, which keeps the order of arrival. With 5 events, a
      // request and 30 more events, the steps are 5 events, the reconcile, 16 events and 14
      // events.
      std::size_t j = i;
      while (j < batch.size() && j - i < kChunk && !batch[j].reconcile) ++j;
      std::vector<WatcherMessage> chunk(
          std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(i)),
          std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(j)));
      // Copied slices, so that index k in the group matches index k in its metadata.
      std::vector<std::optional<PathStat>> pm(path_meta.begin() + static_cast<std::ptrdiff_t>(i),
                                              path_meta.begin() + static_cast<std::ptrdiff_t>(j));
      std::vector<std::optional<PathStat>> tm(target_meta.begin() + static_cast<std::ptrdiff_t>(i),
                                              target_meta.begin() + static_cast<std::ptrdiff_t>(j));
      bool content_closed = false;
      apply_chunk(chunk, pm, tm, content_closed);
      if (content_closed) {
        write_line("change bus stopped while applying watcher batch");
        return;
      }
      i = j;
      if (yield) std::this_thread::yield();
    }
  }
}

// If an event throws, the rest of the group is skipped, but what was collected up to then is still
// published and the whole group is counted as applied. `content_closed` reports that the change
// bus takes no more.
void LiveIndex::apply_chunk(std::vector<WatcherMessage>& chunk,
                            std::vector<std::optional<PathStat>>& path_meta,
                            std::vector<std::optional<PathStat>>& target_meta, bool& content_closed) {
  WatcherBatchOutput out;
  const StatusLineSink status = [this](std::string_view line) { write_line(line); };
  {
    std::unique_lock write(lock_);
    try {
      IndexBatchGuard guard = begin_index_batch(core_, chunk.size());
      for (std::size_t k = 0; k < chunk.size(); ++k) {
        const WatcherEvent& event = chunk[k].event;
        applier_.apply(event, path_meta[k], target_meta[k], out, status);
      }
      guard.end();
    } catch (const std::exception& e) {
      // An internal fault of one group must not end live updates for good; the lock and the
      // batch are released on the way out.
      write_line(fmt::format("watcher batch failed: {}", e.what()));
    }
  }
  applied_.fetch_add(chunk.size(), std::memory_order_acq_rel);
  // Published after the write lock is released, so followers do not lengthen a search's wait.
  content_closed = !forward({std::move(out.op_batches), std::move(out.deleted_paths), std::move(out.renames),
                             std::move(out.changed_paths)});
}

// Having no change bus counts as success; false comes only from a bus that refused the changes.
bool LiveIndex::forward(AppliedChanges changes) {
  return hooks_.changes == nullptr || hooks_.changes->publish(std::move(changes));
}

// False only when the change bus has stopped, which ends the event consumer. A drive that has
// left, an unreadable root or an exception gives true, so live updates go on.
bool LiveIndex::reconcile(std::uint8_t drive) {
  std::string root;
  {
    std::shared_lock read(lock_);
    const auto it = core_.drive_roots.find(drive);
    if (it == core_.drive_roots.end()) return true;
    root = it->second;
  }
  // The disk walk runs without the lock. Events that arrive meanwhile wait in the channel and are
  // applied on top of the result.
  const auto snapshot = read_drive_snapshot(root);
  if (!snapshot) {
    write_line(fmt::format("reconcile of drive {} skipped: the root cannot be read", root));
    return true;
  }
  // No lock is needed, as the applier's waiting list is used only on this consumer thread.
  applier_.forget_drive(drive);  // the walk saw them all
  // The first group is for the reconcile's own records. If it throws, that group stays empty and
  // is removed below; groups added by the recheck may belong to other drives.
  std::vector<OpBatch> groups(1);
  groups[0].second = drive;
  {
    std::unique_lock write(lock_);
    try {
      groups[0].first = reconcile_drive(core_, drive, *snapshot);
      WatcherBatchOutput more;
      applier_.recheck_entries(more, [this](std::string_view line) { write_line(line); });
      for (auto& g : more.op_batches) groups.push_back(std::move(g));
    } catch (const std::exception& e) {
      write_line(fmt::format("reconcile of drive {} failed: {}", root, e.what()));
    }
  }
  reconciles_.fetch_add(1, std::memory_order_acq_rel);
  applied_.fetch_add(1, std::memory_order_acq_rel);
  std::erase_if(groups, [](const OpBatch& g) { return g.first.empty(); });
  if (groups.empty()) return true;
  if (!forward({std::move(groups), {}, {}, {}})) {
    write_line("change bus stopped while applying watcher batch");
    return false;
  }
  return true;
}

void LiveIndex::run_index_operation_consumer(Channel<TypedOps>::Receiver in) {
  while (auto message = in.recv()) {
    // References into the message: a drive number updated or a record list shortened below is also
    // what gets published at the end.
    auto& [ops, drive] = message->batch;
    std::size_t done = 0;  // records applied (or skipped for a drive beyond the index) so far
    std::vector<std::string> changed;
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, std::string>> renames;
    // Kept across groups, because the two halves of a rename may fall on either side of a
    // boundary, such as records 15 and 16.
    std::unordered_map<std::uint32_t, std::string> renamed_from;
    const auto keep = [](std::vector<std::string>& list, std::string p) {
      if (!p.empty()) list.push_back(std::move(p));
    };
    for (std::size_t i = 0; i < ops.size(); i += kChunk) {
      const std::size_t end = std::min(ops.size(), i + kChunk);
      {
        std::unique_lock write(lock_);
        // Asked again for every group: the lock is let go between groups, and drives may come
        // and go in between. A drive that has gone (its server unmounted, or mounted afresh with
        // its whole index fetched again) takes none of the remaining records.
        if (message->locate) {
          // Called with the write lock held, so it must not take that lock itself;
          // std::shared_mutex is not recursive.
          const std::optional<std::uint8_t> now = message->locate(core_);
          if (!now) break;
          drive = *now;
        }
        try {
          IndexBatchGuard guard = begin_index_batch(core_, end - i);
          if (drive < core_.drive_count()) {
            for (std::size_t k = i; k < end; ++k) {
              const IndexOp& op = ops[k];
              switch (static_cast<IndexOpKind>(op.kind)) {
                case IndexOpKind::kDelete: {
                  // The path is read before the record is applied, since a deleted entry can no
                  // longer be asked for it.
                  std::string p = entry_path(core_, drive, op.slot);
                  keep(changed, p);
                  keep(removed, std::move(p));
                  break;
                }
                case IndexOpKind::kRenameOld: {
                  std::string p = entry_path(core_, drive, op.slot);
                  if (!p.empty()) renamed_from[op.slot] = p;
                  keep(changed, std::move(p));
                  break;
                }
                default:
                  break;
              }
              apply_index_op(core_, drive, op);
              switch (static_cast<IndexOpKind>(op.kind)) {
                case IndexOpKind::kCreate:
                case IndexOpKind::kModify:
                  // Read after the record is applied, when the entry stands at its new place.
                  keep(changed, entry_path(core_, drive, op.slot));
                  break;
                case IndexOpKind::kRenameNew: {
                  std::string p = entry_path(core_, drive, op.slot);
                  if (p.empty()) break;
                  // Without a remembered old path the entry is reported as changed but not as a
                  // rename.
                  if (const auto it = renamed_from.find(op.slot); it != renamed_from.end()) {
                    renames.emplace_back(std::move(it->second), p);
                    renamed_from.erase(it);
                  }
                  changed.push_back(std::move(p));
                  break;
                }
                default:
                  break;
              }
            }
          }
          guard.end();
        } catch (const std::exception& e) {
          write_line(fmt::format("index operation batch failed: {}", e.what()));
        }
      }
      // Reached even when the group threw; only a drive that has gone leaves the loop earlier.
      // With 40 records and the drive gone before the third group, this stays at 32.
      done = end;
      if (ops.size() > kChunk) std::this_thread::yield();
    }
    if (done < ops.size()) {
      write_line(
          fmt::format("index operation batch dropped: its drive left the index ({} of {} records applied)",
                      done, ops.size()));
      if (done == 0) continue;
      // The followers (mounting instances, content, folder sync) hear only of what was applied.
      ops.resize(done);
    }
    applied_.fetch_add(1, std::memory_order_acq_rel);
    // The result is not used: unlike the event consumer, this one goes on applying batches to the
    // index after the change bus has stopped.
    forward({{std::move(message->batch)}, std::move(removed), std::move(renames), std::move(changed)});
  }
}

}  // namespace vandrelle::ntfs_cache::live
