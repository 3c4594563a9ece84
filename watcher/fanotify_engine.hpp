// The whole-file-system backend: one fanotify mark on the file system that holds the root, so no
// folder needs a watch of its own and no per-user watch limit applies. Needs the right to mark a
// file system (CAP_SYS_ADMIN in the first user namespace); `start` reports why it cannot serve,
// and the caller then falls back to the inotify backend.
//
// The kernel names a changed entry by (folder handle, name), plus the entry's own handle. The
// engine keeps one node per folder below the root, keyed by handle, holding its parent and name,
// and moves nodes as the rename events are read: a path is then composed from the nodes as they
// stood when the event happened, never from where the folder is by the time it is read. The nodes
// of the folders that existed at start are listed once on the engine's thread before any event is
// reported; every later folder arrives with its own create or move.
//
// Private to the watcher library.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "watcher/error.hpp"
#include "watcher/inotify_engine.hpp"

namespace vandrelle::watcher {

class FanotifyLoop;  // the thread's state (fanotify_engine.cpp)

class FanotifyEngine {
 public:
  using Sink = InotifyEngine::Sink;

  // Marks the root's file system (on the calling thread), then starts the engine's thread, which
  // lists the folders, reports "s/self/live@" and follows the queue. Changes made after this
  // returns are all reported. Errors: not_found / access_denied for the root; any other error
  // means this backend cannot serve the root (its message says why: no right to mark, a file
  // system that refuses the mark or has no handles, an old kernel).
  static std::expected<std::unique_ptr<FanotifyEngine>, Error> start(std::string root, Sink sink);

  ~FanotifyEngine();
  // As InotifyEngine::stop.
  void stop();

  FanotifyEngine(const FanotifyEngine&) = delete;
  FanotifyEngine& operator=(const FanotifyEngine&) = delete;

 private:
  FanotifyEngine() = default;
  std::shared_ptr<FanotifyLoop> loop_;
  std::thread thread_;
};

}  // namespace vandrelle::watcher
