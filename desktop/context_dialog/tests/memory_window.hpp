// What the in-memory windows of the route tests share: the real key check's rule on a window held
// as its nodes, the nodes reporting FOCUSED and whether the window is ACTIVE.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/context_dialog/linux/dialog_recognition.hpp"
#include "desktop/context_dialog/linux/keyboard_navigation.hpp"
#include "desktop/context_dialog/linux/keyboard_route.hpp"

namespace vandrelle::desktop::context_dialog::testing {

// The window ACTIVE and the focus inside its nodes, on `field` itself when one is given.
inline std::expected<void, DialogError> memory_keys_may_go(const std::vector<DialogNode>& nodes, bool active,
                                                           const std::set<std::string>& focused,
                                                           const std::optional<std::string>& field) {
  std::vector<std::string> inside;
  for (const DialogNode& n : nodes) inside.push_back(n.node);
  std::optional<std::string> focus;
  if (!focused.empty()) focus = *focused.begin();
  if (auto may = check_keys_may_go({active, focus, inside}); !may) return may;
  if (field && !focused.contains(*field))
    return dialog_failure(DialogFailure::keys_refused, kFocusNotOnField);
  return {};
}

}  // namespace vandrelle::desktop::context_dialog::testing
