#include "desktop/core/main_window_state.hpp"

#include <utility>

namespace vandrelle::desktop {

void MainWindowPageState::mark_loading() {
  std::lock_guard hold(mu_);
  ready_ = false;
}

std::optional<PendingMainWindowAction> MainWindowPageState::queue(PendingMainWindowAction action) {
  std::lock_guard hold(mu_);
  if (ready_) return action;
  pending_ = std::move(action);
  return std::nullopt;
}

std::optional<PendingMainWindowAction> MainWindowPageState::mark_ready() {
  std::lock_guard hold(mu_);
  ready_ = true;
  return std::exchange(pending_, std::nullopt);
}

void MainWindowPageState::clear_pending() {
  std::lock_guard hold(mu_);
  pending_.reset();
}

MainWindowPageState& main_window_page_state() {
  static MainWindowPageState state;
  return state;
}

}  // namespace vandrelle::desktop
