#include "core/server/connection_registry.hpp"

#include <algorithm>

namespace vandrelle::server {

ConnectionRegistry::ConnectionRegistry(std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)) {}

ConnectionRegistry::EntryPtr ConnectionRegistry::add(std::function<void()> close) {
  // A connection that is being closed still holds its descriptor until its coroutine ends, so it
  // counts against the cap; giving up one idle connection makes room only once it is gone. The new
  // connection is admitted at once all the same: the cap is a bound on what stays open, and the
  // close is already on its way.
  std::function<void()> evicted;
  auto entry = std::make_shared<Entry>();
  entry->close = std::move(close);
  {
    std::lock_guard lock(mu_);
    std::size_t open = 0;
    Entry* oldest = nullptr;
    for (const EntryPtr& e : entries_) {
      if (e->closing) continue;
      ++open;
      if (e->idle && (!oldest || e->idle_since < oldest->idle_since)) oldest = e.get();
    }
    if (open >= cap_) {
      if (!oldest) return nullptr;
      oldest->closing = true;
      evicted = oldest->close;
    }
    entries_.push_back(entry);
    entry->position = std::prev(entries_.end());
    entry->registered = true;
  }
  if (evicted) evicted();
  return entry;
}

void ConnectionRegistry::set_idle(const EntryPtr& entry, bool idle) {
  std::lock_guard lock(mu_);
  if (entry->idle == idle) return;
  entry->idle = idle;
  if (idle) entry->idle_since = std::chrono::steady_clock::now();
}

bool ConnectionRegistry::close_longest_idle() {
  std::function<void()> evicted;
  {
    std::lock_guard lock(mu_);
    Entry* oldest = nullptr;
    for (const EntryPtr& e : entries_) {
      if (!e->closing && e->idle && (!oldest || e->idle_since < oldest->idle_since)) oldest = e.get();
    }
    if (!oldest) return false;
    oldest->closing = true;
    evicted = oldest->close;
  }
  evicted();
  return true;
}

void ConnectionRegistry::remove(const EntryPtr& entry) {
  std::lock_guard lock(mu_);
  if (!entry->registered) return;
  entries_.erase(entry->position);
  entry->registered = false;
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t connection_cap_for_fd_limit(std::size_t fd_limit) {
  return std::clamp<std::size_t>(fd_limit / 2, 16, 8192);
}

}  // namespace vandrelle::server
