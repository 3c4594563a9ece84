#include "watcher/watcher.hpp"

#include <cerrno>

#include "watcher/wtr_watcher.h"

namespace vandrelle::watcher {

struct Watcher::Rep {
  Callback callback;
  void* handle = nullptr;
  // Set when close() ran inside the callback: the trampoline frees the Rep once the callback
  // has returned, since it cannot be freed under the running call.
  bool closed_inside = false;
};

namespace {

// The Rep whose callback runs on this thread, so close() can tell it is called from inside.
thread_local Watcher::Rep* t_running = nullptr;

void trampoline(wtr_watcher_event raw, void* context) {
  auto* rep = static_cast<Watcher::Rep*>(context);
  try {
    Event event;
    event.effect_time_ns = raw.effect_time;
    event.path = raw.path_name != nullptr ? raw.path_name : "";
    if (raw.associated_path_name != nullptr) event.associated_path = raw.associated_path_name;
    event.effect = static_cast<EffectType>(raw.effect_type);
    event.path_type = static_cast<PathType>(raw.path_type);
    t_running = rep;
    rep->callback(event);
  } catch (...) {
    // Nothing may unwind into the C caller; the event is lost, the watcher goes on.
  }
  t_running = nullptr;
  if (rep->closed_inside) delete rep;
}

}  // namespace

std::expected<Watcher, Error> Watcher::open(const std::string& root, Callback callback) {
  if (root.empty()) return std::unexpected(Error::invalid_argument("empty root path"));
  if (!callback) return std::unexpected(Error::invalid_argument("no callback"));
  auto rep = std::make_unique<Rep>();
  rep->callback = std::move(callback);
  // The context is the Rep itself: its address stays put when the Watcher moves.
  rep->handle = wtr_watcher_open(root.c_str(), &trampoline, rep.get());
  if (rep->handle == nullptr) return std::unexpected(Error::from_errno(errno, "watching " + root));
  return Watcher(std::move(rep));
}

Watcher::Watcher(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
Watcher::Watcher(Watcher&&) noexcept = default;

Watcher& Watcher::operator=(Watcher&& other) noexcept {
  if (this != &other) {
    close();
    rep_ = std::move(other.rep_);
  }
  return *this;
}

Watcher::~Watcher() { close(); }

void Watcher::close() {
  if (rep_ == nullptr) return;
  wtr_watcher_close(rep_->handle);
  if (t_running == rep_.get()) {
    rep_->closed_inside = true;
    rep_.release();  // freed by the trampoline after this callback returns
    return;
  }
  rep_.reset();
}

}  // namespace vandrelle::watcher
