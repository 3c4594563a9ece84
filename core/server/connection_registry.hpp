// The live connections of one server, so that their number stays under a cap and a flood of idle
// connections cannot lock out a client that has something to ask.
//
// Each connection registers when it is accepted and keeps its `Entry` until it ends. While it waits
// for a request (nothing of the next request read yet) it is idle; the longest-idle connection is
// the one given up when room is needed. Thread-safe: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace vandrelle::server {

class ConnectionRegistry {
 public:
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;

  // `cap` is the most connections held at once (at least 1).
  explicit ConnectionRegistry(std::size_t cap);

  // Registers a new connection. `close` ends it from any thread (it must post onto the connection's
  // own executor and be harmless once the connection has ended). Returns null when the cap is
  // reached and no idle connection could be given up; the caller then closes the new connection.
  EntryPtr add(std::function<void()> close);

  // The connection waits for its next request (idle) or is reading, handling or answering one.
  void set_idle(const EntryPtr& entry, bool idle);

  // Ends the connection that has been idle longest, if any; true when one was ended. Used when a
  // new connection needs room and when accept runs out of file descriptors.
  bool close_longest_idle();

  // Unregisters an ended connection. Idempotent.
  void remove(const EntryPtr& entry);

  std::size_t size() const;
  std::size_t cap() const { return cap_; }

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::list<EntryPtr> entries_;  // GUARDED_BY(mu_)
};

struct ConnectionRegistry::Entry {
  std::function<void()> close;
  bool idle = true;      // GUARDED_BY(registry mu_)
  bool closing = false;  // GUARDED_BY(registry mu_): close() was called; not counted as room again
  std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
  std::list<EntryPtr>::iterator position;  // GUARDED_BY(registry mu_): valid while registered
  bool registered = false;                 // GUARDED_BY(registry mu_)
};

// The connection cap for a process whose open-file limit is `fd_limit`: half of the descriptors,
// the other half left for the name index's walks, the watchers, the content index and the files that
// downloads stream; never below 16 nor above 8192.
std::size_t connection_cap_for_fd_limit(std::size_t fd_limit);

}  // namespace vandrelle::server
