// The single accessibility operations of window inspection, each run to completion for a plain
// thread under its fixed deadline: 350 ms and "AT-SPI scope request timed out" for reads, 500 ms and
// "AT-SPI scope connection timed out" for opening the scope connection, 8 s and "The AT-SPI
// component request timed out." for focusing. A quick failure keeps its own text. Never call these
// from inside another operation's loop.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "desktop/core/desktop_error.hpp"
#include "desktop/window_inspection/engine.hpp"
#include "desktop/window_inspection/locate.hpp"
#include "desktop/window_inspection/scopes.hpp"

namespace vandrelle::desktop::atspi {

// One node: name, description, role, states, extents (plus the origin), and its children when asked.
inline std::expected<ScopeNode, DesktopError> fetch_accessible_node(const ScopeWindowContext& ctx,
                                                                    const AccessibleRef& node,
                                                                    bool include_children) {
  auto read = scope_request<ScopeNode>(
      [&](Loop& loop) { return read_scope_node(loop, *ctx.connection, ctx.origin, node, false); });
  if (read && !include_children) {
    read->children.clear();
    read->children_truncated = false;
  }
  return read;
}

inline std::expected<std::optional<AccessibleRef>, DesktopError> get_accessible_parent(
    const AccessibleRef& node, Connection& bus) {
  return scope_request<std::optional<AccessibleRef>>(
      [&](Loop& loop) { return accessible_parent(loop, bus, node); });
}

inline std::expected<ScreenRect, DesktopError> read_window_extents_blocking(Connection& bus,
                                                                            const AccessibleRef& window) {
  return scope_request<ScreenRect>([&](Loop& loop) { return read_window_extents(loop, bus, window); });
}

inline std::expected<AccessibleRef, DesktopError> accessible_at_point_blocking(const ScopeWindowContext& ctx,
                                                                               const AccessibleRef& component,
                                                                               std::int32_t x,
                                                                               std::int32_t y) {
  return scope_request<AccessibleRef>([&](Loop& loop) {
    return accessible_at_point(loop, *ctx.connection, component, x, y, ctx.wayland, ctx.window_rect.x,
                               ctx.window_rect.y);
  });
}

inline std::expected<void, DesktopError> scroll_component_into_view_blocking(Connection& bus,
                                                                             const AccessibleRef& component) {
  auto r = scope_request<bool>([&](Loop& loop) -> std::expected<bool, DesktopError> {
    auto s = scroll_component_into_view(loop, bus, component);
    if (!s) return std::unexpected(s.error());
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

// The accessibility bus, the window's node, its extents and the toolkit name, within 500 ms.
inline std::expected<WindowScopeConnection, DesktopError> open_scope_connection(
    const CapturedWindow& window) {
  return run_with_deadline<WindowScopeConnection>(
      kConnectionLimit, kConnectionTimedOut, [&](Loop& loop) { return connect_window_scope(loop, window); });
}

}  // namespace vandrelle::desktop::atspi
