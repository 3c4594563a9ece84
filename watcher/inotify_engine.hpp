// The inotify backend: one thread that follows a folder tree and reports events to a sink.
//
// Private to the watcher library; the C entry points (wtr_watcher.h) and the C++ wrapper
// (watcher.hpp) are the public faces.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "watcher/error.hpp"
#include "watcher/event.hpp"

namespace vandrelle::watcher {

class InotifyLoop;  // the thread's state (inotify_loop.hpp)

struct EngineOptions {
  // How long a move-from waits for its move-to before it is taken as a move out of the tree.
  // The kernel queues both halves of a rename back to back, so this only matters when the
  // reader wakes between them.
  std::chrono::milliseconds pair_window{20};
  // Why the whole-file-system backend could not serve this root; when set, the engine reports it
  // as "w/sys/inotify@<root>" right after "s/self/live@".
  std::string fallback_reason;
};

class InotifyEngine {
 public:
  // Called on the engine's thread, one event at a time; the event is valid during the call.
  using Sink = std::function<void(const Event&)>;

  // Sets up watches on `root` and every folder below it on the same device (on the calling
  // thread), then starts the engine's thread, which reports "s/self/live@" first. Errors:
  // invalid_argument (empty root), not_found (no such folder), access_denied, limit_reached
  // (inotify instances), io.
  static std::expected<std::unique_ptr<InotifyEngine>, Error> start(std::string root, Sink sink,
                                                                    EngineOptions options = {});

  // Stops and joins the thread after "s/self/die@"; no sink call happens after it returns.
  // Called from inside the sink it returns at once and the running call is the last one.
  ~InotifyEngine();
  void stop();

  // Folders watched right after set-up.
  std::size_t initial_watch_count() const { return initial_watch_count_; }

  InotifyEngine(const InotifyEngine&) = delete;
  InotifyEngine& operator=(const InotifyEngine&) = delete;

 private:
  InotifyEngine() = default;

  // Shared with the thread so that a stop from inside the sink can let the thread finish alone.
  std::shared_ptr<InotifyLoop> loop_;
  std::thread thread_;
  std::size_t initial_watch_count_ = 0;
};

}  // namespace vandrelle::watcher
