// The accessible-tree walk behind control scopes: reading one node in full, its parent, the child or
// filler sibling under a point, liveness of an at-point answer; and on top of them the blocking
// steps of the scope lookup thread: the component under the pointer, the containers among read
// nodes, the ancestry check, the window origin calibration and the refresh of a saved component.
// Every request is one scope request of 350 ms, issued one after another.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/core/desktop_error.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::atspi {

inline constexpr std::size_t kMaxScopeChildren = 5000;

// The role's name ("push button menu", "list item"); "unknown" beyond the list.
std::string_view role_name(std::uint32_t role);
// The scope vocabulary: "list", "table", "tree", "panel", "section", "menu_item", "button",
// "scroll_bar", "scroll_area", "separator"; any other role in CamelCase ("ListItem").
std::string scope_role(std::uint32_t role);

struct ScopeNode {
  ContextElement element;
  std::string scope_role;
  std::vector<AccessibleRef> children;  // at most kMaxScopeChildren
  bool container = false;               // list, tree or table
  bool children_truncated = false;
};

// x <= px < x + width and y <= py < y + height, after shifting the rectangle by the origin.
bool rect_contains(const ScreenRect& extents, WindowOrigin origin, std::int32_t px, std::int32_t py);

// --- Requests (bodies; run each under `scope_request`) ------------------------------------------

std::expected<ScopeNode, DesktopError> read_scope_node(Loop& loop, Connection& bus, WindowOrigin origin,
                                                       const AccessibleRef& node, bool include_hidden_bounds);
std::expected<std::optional<AccessibleRef>, DesktopError> accessible_parent(Loop& loop, Connection& bus,
                                                                            const AccessibleRef& node);
std::expected<std::optional<AccessibleRef>, DesktopError> showing_child_at_point(Loop& loop, Connection& bus,
                                                                                 WindowOrigin origin,
                                                                                 const AccessibleRef& node,
                                                                                 std::int32_t px,
                                                                                 std::int32_t py);
std::expected<std::optional<AccessibleRef>, DesktopError> filler_sibling_at_point(Loop& loop, Connection& bus,
                                                                                  WindowOrigin origin,
                                                                                  const AccessibleRef& node,
                                                                                  std::int32_t px,
                                                                                  std::int32_t py);
bool is_live_child(Loop& loop, Connection& bus, const AccessibleRef& node);

// One request under the 350 ms limit, for a plain thread.
template <class T, class Body>
auto scope_request(const Body& body) {
  return run_with_deadline<T>(kRequestLimit, kRequestTimedOut, body);
}

// --- Blocking steps of the scope lookup ----------------------------------------------------------

std::expected<AccessibleRef, DesktopError> find_pointer_element(const ScopeWindowContext& ctx, std::int32_t x,
                                                                std::int32_t y);
std::vector<AccessibleRef> first_container_nodes(
    const std::vector<AccessibleRef>& nodes,
    const std::unordered_map<AccessibleRef, ScopeNode, AccessibleRefHash>& table, std::size_t limit);
std::expected<void, DesktopError> verify_in_window(const ScopeWindowContext& ctx,
                                                   const AccessibleRef& component);

// Where the captured window is now (on Wayland only the desktop knows); the window locate of the
// capture side fills it in.
using WindowLocator = std::function<std::expected<DesktopGeometry, DesktopError>(const CapturedWindow&)>;
std::expected<void, DesktopError> calibrate_window_origin(ScopeWindowContext& ctx,
                                                          const WindowLocator& locate);
// The pure part of the calibration: the located rectangle whose size is within 2 px of the extents
// (client rectangle first), and the origin and window rectangle it gives.
std::expected<std::pair<WindowOrigin, ScreenRect>, DesktopError> origin_from_geometry(
    const DesktopGeometry& geometry, const ScreenRect& extents);

std::expected<ContextElement, DesktopError> read_scope_element(const ScopeWindowContext& ctx,
                                                               const AccessibleRef& component);
// Corrects a row's bounds; by default the file manager's list-row correction.
using BoundsCorrection = std::function<std::expected<ScreenRect, DesktopError>(
    const ScopeWindowContext&, const AccessibleRef&, const ScreenRect&)>;
std::expected<ContextElement, DesktopError> refresh_saved_element(const ScopeWindowContext& ctx,
                                                                  const AccessibleRef& component,
                                                                  const ContextElement& saved,
                                                                  const BoundsCorrection& correct = {});
// ScrollTo (anywhere) on the component: "The component could not be scrolled into view: {}".
std::expected<void, DesktopError> scroll_component_into_view(Loop& loop, Connection& bus,
                                                             const AccessibleRef& component);

}  // namespace vandrelle::desktop::atspi
