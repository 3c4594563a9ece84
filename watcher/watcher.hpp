// C++ face of the watcher: an owning handle over wtr_watcher_open / wtr_watcher_close.
//
//   auto w = Watcher::open("/data", [](const Event& e) { ... });
//   if (!w) { log(w.error().message()); }
//   ...            // events arrive on the watcher's thread
//   w->close();    // or let it go out of scope
//
// Event order, the rename/create/destroy rules for moves and the status texts are those of
// wtr_watcher.h.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "watcher/error.hpp"
#include "watcher/event.hpp"

namespace vandrelle::watcher {

class Watcher {
 public:
  // Runs on the watcher's thread, one event at a time. It may call close() on its own watcher
  // (the running call is then the last); it must not block on anything close() waits for. An
  // exception it throws is dropped with its event.
  using Callback = std::function<void(const Event&)>;

  // Watches `root` recursively. Returns when the watches are set up. Errors: invalid_argument
  // (empty root or no callback), not_found, access_denied, limit_reached, io; the message names
  // the root and the system's reason.
  static std::expected<Watcher, Error> open(const std::string& root, Callback callback);

  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  ~Watcher();  // close()

  // Stops the watcher: the last event is "s/self/die@<root>" and no callback runs after this
  // returns (see the callback's exception above). Idempotent.
  void close();
  bool is_open() const { return rep_ != nullptr; }

  struct Rep;  // opaque; public only so the C trampoline can name it

 private:
  explicit Watcher(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

}  // namespace vandrelle::watcher
