// The one page action that waits for the main page to say it is ready (`desktop_window_ready`).
// A newer action replaces an older one; hiding the main window drops it; every (re)load of the
// main page marks it not ready again. Thread-safe: the state sits behind its own mutex and the
// caller delivers what these calls hand back after the lock is released.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vandrelle::desktop {

struct PendingMainWindowAction {
  std::optional<std::string> route;
  // The parameters as JSON text.
  std::optional<std::string> params_json;
  bool trigger_text_select = false;
};

class MainWindowPageState {
 public:
  // The page starts (re)loading: not ready; a held action stays.
  void mark_loading();
  // Answers the action when it is to be delivered now (page ready), else holds it.
  std::optional<PendingMainWindowAction> queue(PendingMainWindowAction action);
  // The page is ready: answers the held action, if any, for delivery.
  std::optional<PendingMainWindowAction> mark_ready();
  // The main window was hidden: the held action is dropped.
  void clear_pending();

 private:
  std::mutex mu_;
  bool ready_ = false;                              // GUARDED_BY(mu_)
  std::optional<PendingMainWindowAction> pending_;  // GUARDED_BY(mu_)
};

// The process's one instance.
MainWindowPageState& main_window_page_state();

}  // namespace vandrelle::desktop
