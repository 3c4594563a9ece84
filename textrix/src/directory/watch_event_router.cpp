/*
 * Polls a meta file from one detached thread and runs the registered callbacks when its checksum
 * changes. watch() puts the callback into the registry and starts watcher_loop on first use; the
 * loop compares meta_file_checksum with the last value it saw, lets the registry broadcast on a
 * second detached thread, and waits for that to finish before it sleeps. Owner and loop share one
 * Shared block, through which the destructor signals the stop.
 */
#include "textrix/src/directory/watch_event_router.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

#include "base/unique_fd.hpp"
#include "textrix/common/debug_text.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/common/log.hpp"
#include "textrix/common/panic.hpp"

namespace textrix {
namespace {

using vandrelle::base::UniqueFd;

constexpr std::string_view kLogTarget = "textrix::directory::watch_event_router";
constexpr const char* kCallbackFailed = "One of the callback panicked.";

// Linux keeps 15 bytes of a thread name; longer names are cut on purpose.
void set_thread_name(const char* name) {
  // pthread_setname_np rejects a name that does not fit 16 bytes with its terminator.
  // "watch-callbacks" fits exactly with 15 characters; "thread-textrix-meta-file-watcher" becomes
  // "thread-textrix-".
  char buf[16];
  std::strncpy(buf, name, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

}  // namespace

// ---- BroadcastResult, CallbackRegistry ----

std::string BroadcastResult::wait() {
  try {
    // get() consumes the future's state, so wait() is good for one call per result. Dropping a
    // result unwaited does not block, as the future comes from a promise.
    done_.get();
    return {};
  } catch (...) {
    // A broken promise (the sender vanished) or a callback's exception: both mean the broadcast
    // did not complete.
    return kCallbackFailed;
  }
}

WatchRegistration CallbackRegistry::subscribe(MetaCallback callback) {
  auto strong = std::make_shared<const MetaCallback>(std::move(callback));
  std::unique_lock lock(mu_);
  callbacks_.push_back(strong);
  return WatchRegistration(std::move(strong));
}

std::size_t CallbackRegistry::num_entries() const {
  std::shared_lock lock(mu_);
  return callbacks_.size();
}

BroadcastResult CallbackRegistry::broadcast() {
  // Strong references keep each callback alive until the broadcast thread is done, even if its
  // registration is dropped meanwhile. The calls run after mu_ is released, so a callback may
  // itself subscribe.
  std::vector<std::shared_ptr<const MetaCallback>> live;
  {
    std::unique_lock lock(mu_);
    std::size_t i = 0;
    while (i < callbacks_.size()) {
      if (auto cb = callbacks_[i].lock()) {
        live.push_back(std::move(cb));
        ++i;
      } else {
        // The index stays put because the entry moved in has not been tested yet: [A, dead, C]
        // becomes [A, C], and C is looked at next.
        callbacks_[i] = std::move(callbacks_.back());
        callbacks_.pop_back();
      }
    }
  }
  std::promise<void> promise;
  BroadcastResult result(promise.get_future());
  if (live.empty()) {
    promise.set_value();
    return result;
  }
  try {
    std::thread([callbacks = std::move(live), promise = std::move(promise)]() mutable {
      set_thread_name("watch-callbacks");
      try {
        for (const auto& cb : callbacks) (*cb)();
        promise.set_value();
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it travels through
        // the promise to wait().
        promise.set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::system_error& e) {
    log_line(LogLevel::error, kLogTarget,
             fmt::format("Failed to spawn thread to call watch callbacks. Cause: {}", e.what()));
  }
  return result;
}

// ---- checksum ----

MetaChecksum meta_file_checksum(const std::string& path, std::string* open_error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (open_error != nullptr) *open_error = IoError::from_errno(errno).display();
    return {};
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  std::string line;
  char buf[8192];
  // The checksum runs on from line to line, so "a\r\nb\n" and "a\nb" both give the CRC of "ab". A
  // '\r' is dropped only before a real newline. UTF-8 is checked on the whole line, since a
  // character may be split between two reads.
  auto finish_line = [&](bool had_newline) {
    if (had_newline && !line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return false;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(line.data()), static_cast<uInt>(line.size()));
    line.clear();
    return true;
  };
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A read failure leaves open_error untouched, so the watcher logs open failures only.
      return {};
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!finish_line(true)) return {};
      } else {
        line.push_back(buf[i]);
      }
    }
  }
  if (!line.empty() && !finish_line(false)) return {};
  // An empty file is a valid result with CRC 0; callers must test ok, not the number.
  return {true, static_cast<std::uint32_t>(crc)};
}

// ---- MetaFileWatcher ----

struct MetaFileWatcher::Shared {
  std::string meta_path;
  std::uint32_t poll_interval_ms;
  std::shared_ptr<CallbackRegistry> registry = std::make_shared<CallbackRegistry>();
  std::atomic<std::uint32_t> watch_state{0};
  // Lets the owner wake the sleeping thread when it stops; the state is still tested once per
  // period.
  std::mutex sleep_mu;
  std::condition_variable sleep_cv;
};

namespace {

void watcher_loop(const std::shared_ptr<MetaFileWatcher::Shared>& s);

}  // namespace

MetaFileWatcher::MetaFileWatcher(std::string meta_path, std::uint32_t poll_interval_ms)
    : shared_(std::make_shared<Shared>()) {
  shared_->meta_path = std::move(meta_path);
  shared_->poll_interval_ms = poll_interval_ms;
}

MetaFileWatcher::~MetaFileWatcher() {
  {
    // Storing the state under sleep_mu keeps the stop from falling between the loop's predicate
    // test and its sleep, where the notification would be lost for a full period.
    std::lock_guard lock(shared_->sleep_mu);
    shared_->watch_state.store(2);
  }
  shared_->sleep_cv.notify_all();
}

std::uint32_t MetaFileWatcher::watch_state() const { return shared_->watch_state.load(); }

const std::shared_ptr<CallbackRegistry>& MetaFileWatcher::registry() const { return shared_->registry; }

WatchRegistration MetaFileWatcher::watch(MetaCallback callback) {
  // Subscribing before the thread starts lets the first broadcast reach this callback.
  WatchRegistration reg = shared_->registry->subscribe(std::move(callback));
  std::uint32_t idle = 0;
  // The exchange from 0 to 1 succeeds for one caller only, so concurrent calls start a single
  // thread.
  if (shared_->watch_state.compare_exchange_strong(idle, 1)) {
    try {
      // The thread holds its own shared_ptr, which keeps Shared alive after the watcher is
      // destroyed.
      std::thread([s = shared_] { watcher_loop(s); }).detach();
    } catch (const std::system_error&) {
      panic("Failed to spawn meta file watcher thread");
    }
  }
  return reg;
}

namespace {

void watcher_loop(const std::shared_ptr<MetaFileWatcher::Shared>& s) {
  set_thread_name("thread-textrix-meta-file-watcher");
  // Empty until the first successful read, so that a first CRC of 0 still counts as a change.
  std::optional<std::uint32_t> last;
  while (s->watch_state.load() == 1) {
    std::string open_error;
    const MetaChecksum sum = meta_file_checksum(s->meta_path, &open_error);
    if (!sum.ok && !open_error.empty()) {
      log_line(LogLevel::warning, kLogTarget,
               fmt::format("Failed to open meta file {}: {}", debug_quote(s->meta_path), open_error));
    }
    if (sum.ok && (!last || *last != sum.crc)) {
      log_line(LogLevel::debug, kLogTarget,
               fmt::format("Meta file {} was modified", debug_quote(s->meta_path)));
      // Recorded before the broadcast, so a throwing callback is not called again for the same
      // content. A failed read leaves it alone: a file that vanishes and returns unchanged causes
      // no broadcast.
      last = sum.crc;
      (void)s->registry->broadcast().wait();  // its failure is only the callbacks' business
    }
    std::unique_lock lock(s->sleep_mu);
    s->sleep_cv.wait_for(lock, std::chrono::milliseconds(s->poll_interval_ms),
                         [&] { return s->watch_state.load() != 1; });
  }
}

}  // namespace

}  // namespace textrix
