/*
 * Reads an application's accessibility tree over AT-SPI to find, describe and re-check the element
 * a user pointed at. The lower functions queue D-Bus calls on a caller's `Loop`, wait, and decode
 * the replies; the ones after "Blocking steps" run them through `scope_request` against a
 * `ScopeWindowContext`. Extents arrive in the toolkit's coordinates, and `ctx.origin` is added to
 * turn them into screen coordinates, so on sessions with window coordinates
 * `calibrate_window_origin` has to succeed before a point or a bound means anything.
 * `find_pointer_element` then walks down to a node, `verify_in_window` walks up to prove that a
 * node still belongs to the window, and `refresh_saved_element` reads a saved node again. Failures
 * travel as `DesktopError` values, while an empty optional means that nothing matched.
 */
#include "desktop/window_inspection/scopes.hpp"

#include <array>
#include <unordered_set>

#include <gio/gio.h>

#include "desktop/core/desktop_error.hpp"
#include "desktop/window_inspection/nautilus_list_geometry.hpp"

namespace vandrelle::desktop::atspi {

using namespace std::chrono_literals;

namespace {

// Indexed by the AT-SPI role number, so the position of each entry is its meaning: inserting,
// dropping or reordering one shifts every later role. For example, entry 20 is "filler" and entry
// 31 is "list", which `kRoleFiller` and the cases in `scope_role` rely on.
constexpr std::array<std::string_view, 130> kRoleNames = {"invalid",
                                                          "accelerator label",
                                                          "alert",
                                                          "animation",
                                                          "arrow",
                                                          "calendar",
                                                          "canvas",
                                                          "check box",
                                                          "check menu item",
                                                          "color chooser",
                                                          "column header",
                                                          "combo box",
                                                          "date editor",
                                                          "desktop icon",
                                                          "desktop frame",
                                                          "dial",
                                                          "dialog",
                                                          "directory pane",
                                                          "drawing area",
                                                          "file chooser",
                                                          "filler",
                                                          "focus traversable",
                                                          "font chooser",
                                                          "frame",
                                                          "glass pane",
                                                          "html container",
                                                          "icon",
                                                          "image",
                                                          "internal frame",
                                                          "label",
                                                          "layered pane",
                                                          "list",
                                                          "list item",
                                                          "menu",
                                                          "menu bar",
                                                          "menu item",
                                                          "option pane",
                                                          "page tab",
                                                          "page tab list",
                                                          "panel",
                                                          "password text",
                                                          "popup menu",
                                                          "progress bar",
                                                          "button",
                                                          "radio button",
                                                          "radio menu item",
                                                          "root pane",
                                                          "row header",
                                                          "scroll bar",
                                                          "scroll pane",
                                                          "separator",
                                                          "slider",
                                                          "spin button",
                                                          "split pane",
                                                          "status bar",
                                                          "table",
                                                          "table cell",
                                                          "table column header",
                                                          "table row header",
                                                          "tearoff menu item",
                                                          "terminal",
                                                          "text",
                                                          "toggle button",
                                                          "tool bar",
                                                          "tool tip",
                                                          "tree",
                                                          "tree table",
                                                          "unknown",
                                                          "viewport",
                                                          "window",
                                                          "extended",
                                                          "header",
                                                          "footer",
                                                          "paragraph",
                                                          "ruler",
                                                          "application",
                                                          "autocomplete",
                                                          "editbar",
                                                          "embedded",
                                                          "entry",
                                                          "chart",
                                                          "caption",
                                                          "document frame",
                                                          "heading",
                                                          "page",
                                                          "section",
                                                          "redundant object",
                                                          "form",
                                                          "link",
                                                          "input method window",
                                                          "table row",
                                                          "tree item",
                                                          "document spreadsheet",
                                                          "document presentation",
                                                          "document text",
                                                          "document web",
                                                          "document email",
                                                          "comment",
                                                          "list box",
                                                          "grouping",
                                                          "image map",
                                                          "notification",
                                                          "info bar",
                                                          "level bar",
                                                          "title bar",
                                                          "block quote",
                                                          "audio",
                                                          "video",
                                                          "definition",
                                                          "article",
                                                          "landmark",
                                                          "log",
                                                          "marquee",
                                                          "math",
                                                          "rating",
                                                          "timer",
                                                          "static",
                                                          "math fraction",
                                                          "math root",
                                                          "subscript",
                                                          "superscript",
                                                          "description list",
                                                          "description term",
                                                          "description value",
                                                          "footnote",
                                                          "content deletion",
                                                          "content insertion",
                                                          "mark",
                                                          "suggestion",
                                                          "push button menu"};

// Must stay equal to the position of "filler" in `kRoleNames`.
constexpr std::uint32_t kRoleFiller = 20;

// Guards every request made here: GDBus treats a malformed bus name or object path in a call as a
// programming error and not as a failed reply, and these strings come from other processes. The
// null check comes first because a null reference is a legitimate AT-SPI value meaning "no
// object", which `null_client_error` words differently.
bool valid_ref(const AccessibleRef& r) {
  return !r.is_null() && g_dbus_is_name(r.bus_name.c_str()) && g_variant_is_object_path(r.path.c_str());
}
std::string null_client_error(const AccessibleRef& r) {
  return r.is_null() ? "The AT-SPI null object has no client" : "Invalid AT-SPI reference: " + r.bus_name;
}

// Queues the request without waiting; the result may be read after `loop.wait()`, and the same
// holds for `start_state` and `start_children`. Coordinate type 1 asks for extents relative to the
// window and 0 for screen extents, since a Wayland client doesn't know where its window is on
// screen. The reply is raw in both cases, so the caller still has to add the window origin.
std::shared_ptr<CallResult> start_extents(Loop& loop, Connection& bus, const AccessibleRef& r) {
  return loop.call(bus.get(), r.bus_name, r.path, kComponent, "GetExtents",
                   g_variant_new("(u)", wayland_session_active() ? 1u : 0u), G_VARIANT_TYPE("((iiii))"));
}
// Gives nothing both for a failed call and for a rectangle under 2 pixels in either direction, so
// a 1 x 40 node counts as having no place on screen. Callers therefore can't tell a missing
// Component interface from a collapsed node, and treat both as "not hit" or "no bounds".
std::optional<ScreenRect> extents_of(const CallResult& r) {
  if (!r) return std::nullopt;
  gint32 x = 0, y = 0, w = 0, h = 0;
  g_variant_get(r->get(), "((iiii))", &x, &y, &w, &h);
  if (w < 2 || h < 2) return std::nullopt;
  return ScreenRect{x, y, w, h};
}
// The reply is an array of 32-bit words that together form one bit set; `state_words` unpacks it
// and `has_state` tests a single state.
std::shared_ptr<CallResult> start_state(Loop& loop, Connection& bus, const AccessibleRef& r) {
  return loop.call(bus.get(), r.bus_name, r.path, kAccessible, "GetState", nullptr, G_VARIANT_TYPE("(au)"));
}
std::shared_ptr<CallResult> start_children(Loop& loop, Connection& bus, const AccessibleRef& r) {
  return loop.call(bus.get(), r.bus_name, r.path, kAccessible, "GetChildren", nullptr,
                   G_VARIANT_TYPE("(a(so))"));
}
// Widened before multiplying: 50000 x 50000 is 2,500,000,000, which would overflow a 32-bit
// product and upset the smallest-area comparisons.
std::int64_t area(const ScreenRect& r) { return std::int64_t{r.width} * r.height; }

}  // namespace

// Roles past the end of the table fall back to "unknown", so a toolkit that reports a newer role,
// say 200, still gets a printable name. The view refers to a string literal and stays valid for
// the life of the program.
std::string_view role_name(std::uint32_t role) {
  return role < kRoleNames.size() ? kRoleNames[role] : "unknown";
}

// Maps a role number to the name used for scopes. Listed roles get a fixed lower-case name, and
// related ones share it: 31 (list), 98 (list box) and 121 (description list) all become "list".
// `read_scope_node` derives `container` from the strings "list", "tree" and "table", so changing
// one of these here also changes which nodes count as containers.
std::string scope_role(std::uint32_t role) {
  switch (role) {
    case 31:
    case 98:
    case 121:
      return "list";
    case 55:
    case 66:
      return "table";
    case 65:
      return "tree";
    case 39:
      return "panel";
    case 85:
      return "section";
    case 35:
      return "menu_item";
    case 43:
      return "button";
    case 48:
      return "scroll_bar";
    case 49:
      return "scroll_area";
    case 50:
      return "separator";
    default:
      break;
  }
  // Other roles have their table name joined in capitalised words: role 7, "check box", becomes
  // "CheckBox", and an out-of-range number becomes "Unknown". The space is dropped and sets
  // `upper` for the letter after it.
  std::string out;
  bool upper = true;
  for (char c : role_name(role)) {
    if (c == ' ') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// Tests a screen point against an accessibility rectangle shifted by the origin. The left and top
// edges are inside, the right and bottom ones outside, so neighbours that share an edge never both
// match. With x = 10, dx = 100 and width = 50, the columns 110 to 159 hit and 160 misses. The sums
// are 64-bit so that a rectangle near the 32-bit limit can't wrap around.
bool rect_contains(const ScreenRect& e, WindowOrigin origin, std::int32_t px, std::int32_t py) {
  std::int64_t x = saturating_add(e.x, origin.dx);
  std::int64_t y = saturating_add(e.y, origin.dy);
  return x <= px && px < x + e.width && y <= py && py < y + e.height;
}

// Reads all properties of one node in a single round of calls: six requests are queued and one
// wait covers them, which costs far less than waiting for each in turn. `include_hidden_bounds`
// keeps the extents of nodes that aren't showing; without it such a node comes back with no
// bounds, which `refresh_saved_element` uses as its cue to scroll.
std::expected<ScopeNode, DesktopError> read_scope_node(Loop& loop, Connection& bus, WindowOrigin origin,
                                                       const AccessibleRef& node,
                                                       bool include_hidden_bounds) {
  if (!valid_ref(node)) return desktop_failure(DesktopError::Kind::display, null_client_error(node));
  auto name = loop.get_property(bus.get(), node.bus_name, node.path, kAccessible, "Name");
  auto role =
      loop.call(bus.get(), node.bus_name, node.path, kAccessible, "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
  auto state = start_state(loop, bus, node);
  auto children = start_children(loop, bus, node);
  auto description = loop.get_property(bus.get(), node.bus_name, node.path, kAccessible, "Description");
  auto extents = start_extents(loop, bus, node);
  loop.wait();
  // Role and children are essential, so their failure fails the read. Name, description, state and
  // extents are optional, because an application may not answer them for every node, and a failure
  // there leaves the node usable.
  if (!*role) return std::unexpected(role->error());
  if (!*children) return std::unexpected(children->error());
  guint32 role_number = 0;
  g_variant_get(role->value().get(), "(u)", &role_number);
  // A failed state request leaves no words, so the node isn't taken to be showing and its extents
  // are used only when hidden bounds were asked for.
  auto words = *state ? state_words(state->value().get()) : std::vector<std::uint32_t>{};

  ScopeNode n;
  n.scope_role = scope_role(role_number);
  n.container = n.scope_role == "list" || n.scope_role == "tree" || n.scope_role == "table";
  n.children = refs_of(children->value().get());
  // Caps how many children one node can hand on, since a large list may report a huge number.
  // `shrink_to_fit` asks to release the memory of the dropped ones, and `children_truncated` tells
  // the reader that the list is incomplete.
  if (n.children.size() > kMaxScopeChildren) {
    n.children.resize(kMaxScopeChildren);
    n.children.shrink_to_fit();
    n.children_truncated = true;
  }
  ContextElement& e = n.element;
  e.name = string_of(*name);
  e.role = std::string(role_name(role_number));
  e.description = string_of(*description);
  e.path = "Window / " + node.path;
  e.accessible_key = node.key();
  e.focusable = has_state(words, State::focusable);
  if (auto r = extents_of(*extents); r && (include_hidden_bounds || has_state(words, State::showing))) {
    // Bounds are stored in screen coordinates: extents at (20, 30) with the origin (100, 50) give
    // (120, 80). The addition saturates, so absurd values from an application end at the integer
    // limit and don't overflow.
    e.bounds = {saturating_add(r->x, origin.dx), saturating_add(r->y, origin.dy), r->width, r->height};
  }
  return n;
}

// Has three outcomes: a parent, an empty optional when the node reports the null object and so has
// no parent, and an error when the call fails or the reply can't be decoded. `verify_in_window`
// depends on the last two being distinct, as one means the component left the window and the other
// that nothing could be determined.
std::expected<std::optional<AccessibleRef>, DesktopError> accessible_parent(Loop& loop, Connection& bus,
                                                                            const AccessibleRef& node) {
  if (!valid_ref(node)) return desktop_failure(DesktopError::Kind::display, null_client_error(node));
  auto parent = loop.get_property(bus.get(), node.bus_name, node.path, kAccessible, "Parent");
  loop.wait();
  if (!*parent) return std::unexpected(parent->error());
  auto ref = ref_of(parent->value().get());
  if (!ref)
    return desktop_failure(DesktopError::Kind::display,
                           std::string("Unexpected reply for the AT-SPI parent"));
  if (ref->is_null()) return std::optional<AccessibleRef>{};
  return std::optional<AccessibleRef>{*ref};
}

// Looks one level down and returns the showing child with the smallest area under the point, as
// the smallest is usually the most specific where children overlap. A 50 x 20 child (1,000) beats
// a 200 x 100 one (20,000); on equal areas the earlier child stays. The point is in screen
// coordinates.
std::expected<std::optional<AccessibleRef>, DesktopError> showing_child_at_point(Loop& loop, Connection& bus,
                                                                                 WindowOrigin origin,
                                                                                 const AccessibleRef& node,
                                                                                 std::int32_t px,
                                                                                 std::int32_t py) {
  if (!valid_ref(node)) return desktop_failure(DesktopError::Kind::display, null_client_error(node));
  auto children = start_children(loop, bus, node);
  loop.wait();
  if (!*children) return std::unexpected(children->error());
  std::optional<AccessibleRef> best;
  std::int64_t best_area = 0;
  for (const auto& child : refs_of(children->value().get())) {
    // One malformed child reference fails the whole search, whereas a child that merely doesn't
    // answer is skipped below.
    if (!valid_ref(child)) return desktop_failure(DesktopError::Kind::display, null_client_error(child));
    auto state = start_state(loop, bus, child);
    auto extents = start_extents(loop, bus, child);
    // State and extents of one child share a wait, but the children are asked one after another,
    // so the time grows with their number.
    loop.wait();
    auto rect = extents_of(*extents);
    if (!rect || !*state || !rect_contains(*rect, origin, px, py)) continue;
    if (!has_state(state_words(state->value().get()), State::showing)) continue;
    if (!best || area(*rect) < best_area) {
      best = child;
      best_area = area(*rect);
    }
  }
  return best;
}

// Handles an empty filler lying over the real content: if `node` is an unnamed, childless filler,
// the search moves to its siblings and picks the smallest showing one under the point that has
// children. An empty optional means that the node isn't such a filler or that no sibling fits.
std::expected<std::optional<AccessibleRef>, DesktopError> filler_sibling_at_point(Loop& loop, Connection& bus,
                                                                                  WindowOrigin origin,
                                                                                  const AccessibleRef& node,
                                                                                  std::int32_t px,
                                                                                  std::int32_t py) {
  if (!valid_ref(node)) return desktop_failure(DesktopError::Kind::display, null_client_error(node));
  auto role =
      loop.call(bus.get(), node.bus_name, node.path, kAccessible, "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
  loop.wait();
  if (!*role) return std::unexpected(role->error());
  guint32 role_number = 0;
  g_variant_get(role->value().get(), "(u)", &role_number);
  // The checks run from cheapest to dearest, each with its own wait, so that an ordinary node
  // costs one role request and the siblings are fetched only for a real empty filler.
  if (role_number != kRoleFiller) return std::optional<AccessibleRef>{};
  auto name = loop.get_property(bus.get(), node.bus_name, node.path, kAccessible, "Name");
  loop.wait();
  if (!*name) return std::unexpected(name->error());
  if (!string_of(*name).empty()) return std::optional<AccessibleRef>{};
  auto own_children = start_children(loop, bus, node);
  loop.wait();
  if (!*own_children) return std::unexpected(own_children->error());
  if (!refs_of(own_children->value().get()).empty()) return std::optional<AccessibleRef>{};
  auto parent = accessible_parent(loop, bus, node);
  if (!parent) return std::unexpected(parent.error());
  if (!*parent) return std::optional<AccessibleRef>{};
  auto siblings = start_children(loop, bus, **parent);
  loop.wait();
  if (!*siblings) return std::unexpected(siblings->error());
  std::optional<AccessibleRef> best;
  std::int64_t best_area = 0;
  for (const auto& sibling : refs_of(siblings->value().get())) {
    if (!valid_ref(sibling)) return desktop_failure(DesktopError::Kind::display, null_client_error(sibling));
    auto state = start_state(loop, bus, sibling);
    auto extents = start_extents(loop, bus, sibling);
    auto kids = start_children(loop, bus, sibling);
    loop.wait();
    auto rect = extents_of(*extents);
    if (!rect || !*state || !*kids || !rect_contains(*rect, origin, px, py)) continue;
    if (!has_state(state_words(state->value().get()), State::showing)) continue;
    // Requiring children also rules out the filler itself, which is among its parent's children
    // and covers the point too.
    if (refs_of(kids->value().get()).empty()) continue;
    if (!best || area(*rect) < best_area) {
      best = sibling;
      best_area = area(*rect);
    }
  }
  return best;
}

// Checks that the tree agrees with the node in both directions: the node names its index and
// parent, and that parent must return the same node at that index. A node that its parent no
// longer holds can still answer requests, so a good reply from the node alone proves little. Every
// failure, including a missing parent or a negative index, counts as not live.
bool is_live_child(Loop& loop, Connection& bus, const AccessibleRef& node) {
  if (!valid_ref(node)) return false;
  auto state = start_state(loop, bus, node);
  loop.wait();
  if (!*state || !has_state(state_words(state->value().get()), State::showing)) return false;
  auto index = loop.call(bus.get(), node.bus_name, node.path, kAccessible, "GetIndexInParent", nullptr,
                         G_VARIANT_TYPE("(i)"));
  loop.wait();
  if (!*index) return false;
  gint32 i = -1;
  g_variant_get(index->value().get(), "(i)", &i);
  auto parent = accessible_parent(loop, bus, node);
  if (!parent || !*parent || i < 0) return false;
  auto child = loop.call(bus.get(), (*parent)->bus_name, (*parent)->path, kAccessible, "GetChildAtIndex",
                         g_variant_new("(i)", i), G_VARIANT_TYPE("((so))"));
  loop.wait();
  if (!*child) return false;
  auto ref = ref_of(child->value().get());
  return ref && *ref == node;
}

// Success means that the call was answered, not that the component is now visible: the reply's
// content isn't looked at, so a caller that needs bounds has to read them again afterwards.
std::expected<void, DesktopError> scroll_component_into_view(Loop& loop, Connection& bus,
                                                             const AccessibleRef& component) {
  if (!valid_ref(component)) {
    return desktop_failure(DesktopError::Kind::display,
                           "The component could not be scrolled into view: " + null_client_error(component));
  }
  auto r = loop.call(bus.get(), component.bus_name, component.path, kComponent, "ScrollTo",
                     g_variant_new("(u)", 6u), nullptr);
  loop.wait();
  if (!*r)
    return desktop_failure(DesktopError::Kind::display,
                           "The component could not be scrolled into view: " + r->error().message);
  return {};
}

// --- Blocking steps -------------------------------------------------------------------------------

std::expected<AccessibleRef, DesktopError> find_pointer_element(const ScopeWindowContext& ctx, std::int32_t x,
                                                                std::int32_t y) {
  const std::string unavailable = "pointer_element_unavailable";
  Connection& bus = *ctx.connection;
  AccessibleRef current = ctx.window;
  std::unordered_set<AccessibleRef, AccessibleRefHash> visited;
  // Once a GTK application has returned a node that fails `is_live_child`, its hit test isn't used
  // again in this walk; from there on each level is searched by child extents.
  bool children_only = false;
  // Limits the whole walk, not one step. It is tested at the top of each pass, so it doesn't
  // itself cut short a request in progress.
  auto deadline = Loop::Clock::now() + 700ms;
  using MaybeRef = std::optional<AccessibleRef>;
  auto showing_child = [&](const AccessibleRef& node) -> MaybeRef {
    auto r = scope_request<MaybeRef>(
        [&](Loop& loop) { return showing_child_at_point(loop, bus, ctx.origin, node, x, y); });
    return r ? *r : MaybeRef{};
  };
  while (true) {
    // Running out of steps or time is an error and not a partial answer, since the node reached so
    // far might be a mere outer container. At most 64 nodes are entered.
    if (visited.size() >= 64 || Loop::Clock::now() >= deadline)
      return desktop_failure(DesktopError::Kind::not_found, unavailable);
    visited.insert(current);
    MaybeRef candidate;
    if (!children_only) {
      auto at = scope_request<AccessibleRef>([&](Loop& loop) {
        return accessible_at_point(loop, bus, current, x, y, ctx.wayland, ctx.window_rect.x,
                                   ctx.window_rect.y);
      });
      if (at && !at->is_null()) {
        candidate = *at;
        if (ctx.gtk_toolkit) {
          // The hit test can name a node its parent no longer lists. The candidate is then
          // replaced by a search of the current node's children, and a failed check is treated
          // like a negative one.
          auto live = scope_request<bool>(
              [&](Loop& loop) -> std::expected<bool, DesktopError> { return is_live_child(loop, bus, *at); });
          if (!live || !*live) {
            children_only = true;
            candidate = showing_child(current);
          }
        }
      }
    } else {
      candidate = showing_child(current);
    }
    // A node often answers the hit test with itself when nothing deeper lies under the point. It
    // is already in `visited`, so this test ends the descent there and also stops two nodes that
    // name each other from looping.
    if (candidate && !visited.contains(*candidate)) {
      current = *candidate;
      continue;
    }
    auto filler = scope_request<MaybeRef>(
        [&](Loop& loop) { return filler_sibling_at_point(loop, bus, ctx.origin, current, x, y); });
    // The same guard applies to siblings, because the walk may have come from the one now
    // suggested.
    if (filler && *filler && !visited.contains(**filler)) {
      current = **filler;
      continue;
    }
    return current;
  }
}

// Keeps the order of `nodes` and stops at `limit`, so with containers A, B, C and a limit of 2 the
// result is A, B. Nodes absent from `table` are skipped, since nothing is known of their role. The
// limit is tested before adding, so a limit of 0 gives an empty list.
std::vector<AccessibleRef> first_container_nodes(
    const std::vector<AccessibleRef>& nodes,
    const std::unordered_map<AccessibleRef, ScopeNode, AccessibleRefHash>& table, std::size_t limit) {
  std::vector<AccessibleRef> out;
  for (const auto& n : nodes) {
    if (out.size() >= limit) break;
    auto it = table.find(n);
    if (it != table.end() && it->second.container) out.push_back(n);
  }
  return out;
}

// Climbs from the component through its parents until it meets the window's node; the window
// itself passes at once. Reaching a node without a parent gives `not_found`, meaning the component
// is no longer below this window. A repeated node, 64 steps or 1.5 s without an answer give
// `display`, meaning the ancestry is unknown.
std::expected<void, DesktopError> verify_in_window(const ScopeWindowContext& ctx,
                                                   const AccessibleRef& component) {
  AccessibleRef current = component;
  std::unordered_set<AccessibleRef, AccessibleRefHash> visited;
  auto deadline = Loop::Clock::now() + 1500ms;
  while (true) {
    // Comes before the limits, so that reaching the window on the last permitted step still counts
    // as success.
    if (current == ctx.window) return {};
    if (visited.size() >= 64 || Loop::Clock::now() >= deadline || visited.contains(current)) {
      return desktop_failure(DesktopError::Kind::display,
                             std::string("Component ancestry could not be verified"));
    }
    visited.insert(current);
    auto parent = scope_request<std::optional<AccessibleRef>>(
        [&](Loop& loop) { return accessible_parent(loop, *ctx.connection, current); });
    if (!parent) return std::unexpected(parent.error());
    if (!*parent)
      return desktop_failure(DesktopError::Kind::not_found,
                             std::string("Component left the original window"));
    current = **parent;
  }
}

// Works out the shift from accessibility to screen coordinates by matching the extents with one of
// the two rectangles of the window. With extents (5, 5, 800, 600) and client bounds (100, 150,
// 801, 600) the origin is (95, 145) and the resulting rectangle (100, 150, 800, 600): position
// from the geometry, size from the extents.
std::expected<std::pair<WindowOrigin, ScreenRect>, DesktopError> origin_from_geometry(
    const DesktopGeometry& geometry, const ScreenRect& extents) {
  // Sizes may differ by up to 2 pixels, which leaves room for rounding. The subtraction is 64-bit
  // because the values come from outside and their difference might not fit in 32 bits.
  auto close = [&](const ScreenRect& r) {
    return std::abs(std::int64_t{r.width} - extents.width) <= 2 &&
           std::abs(std::int64_t{r.height} - extents.height) <= 2;
  };
  // Client bounds are tried first, so they win when both rectangles fit. If neither does, the
  // window was probably resized between the two readings, and a guessed origin would put every
  // element in the wrong place.
  const ScreenRect* chosen = close(geometry.client_bounds) ? &geometry.client_bounds
                             : close(geometry.bounds)      ? &geometry.bounds
                                                           : nullptr;
  if (chosen == nullptr)
    return desktop_failure(DesktopError::Kind::not_found,
                           std::string("Window coordinates changed during location; try again"));
  WindowOrigin origin{saturating_sub(chosen->x, extents.x), saturating_sub(chosen->y, extents.y)};
  ScreenRect rect{saturating_add(extents.x, origin.dx), saturating_add(extents.y, origin.dy), extents.width,
                  extents.height};
  return std::pair{origin, rect};
}

// Sets `origin` and `window_rect` from a fresh look at the window; call it again after the window
// may have moved. Without window coordinates it does nothing and needs no locator. Both fields are
// written only after every step has succeeded, so a failure leaves the context as it was.
std::expected<void, DesktopError> calibrate_window_origin(ScopeWindowContext& ctx,
                                                          const WindowLocator& locate) {
  if (!ctx.wayland) return {};
  if (!locate)
    return desktop_failure(DesktopError::Kind::not_found,
                           std::string("The original window is no longer available"));
  auto geometry = locate(ctx.captured_window);
  if (!geometry) return std::unexpected(geometry.error());
  auto extents = scope_request<ScreenRect>(
      [&](Loop& loop) { return read_window_extents(loop, *ctx.connection, ctx.window); });
  if (!extents) return std::unexpected(extents.error());
  if (ctx.x11_window_coordinates) {
    // The X server's rectangle holds the toolkit's shadow as well: the sizes never agree exactly.
    ctx.window_rect = window_relative_placement(*extents, geometry->client_bounds);
    // The rectangle's corner serves as the origin: with a corner at (300, 200), a node at (12, 8)
    // in the window is at (312, 208) on screen.
    ctx.origin = {ctx.window_rect.x, ctx.window_rect.y};
    return {};
  }
  auto calibrated = origin_from_geometry(*geometry, *extents);
  if (!calibrated) return std::unexpected(calibrated.error());
  ctx.origin = calibrated->first;
  ctx.window_rect = calibrated->second;
  return {};
}

// Hidden bounds are left out, so an element that isn't showing comes back successfully but without
// `bounds`; test them before use.
std::expected<ContextElement, DesktopError> read_scope_element(const ScopeWindowContext& ctx,
                                                               const AccessibleRef& component) {
  auto node = scope_request<ScopeNode>(
      [&](Loop& loop) { return read_scope_node(loop, *ctx.connection, ctx.origin, component, false); });
  if (!node) return std::unexpected(node.error());
  return std::move(node->element);
}

// Reads a saved component again and returns its current state; `saved` serves just for the
// comparison. If the component has no visible bounds it is scrolled into view and read once more.
// The result can still lack bounds after that, which is a success and not an error, so the caller
// has to check.
std::expected<ContextElement, DesktopError> refresh_saved_element(const ScopeWindowContext& ctx,
                                                                  const AccessibleRef& component,
                                                                  const ContextElement& saved,
                                                                  const BoundsCorrection& correct) {
  auto node = scope_request<ScopeNode>(
      [&](Loop& loop) { return read_scope_node(loop, *ctx.connection, ctx.origin, component, false); });
  if (!node) return std::unexpected(node.error());
  ContextElement fresh = std::move(node->element);
  // An application may reuse an object path for another item, for instance when list rows are
  // recycled, so a node that answers isn't necessarily the one saved. A changed name or role ends
  // the refresh before anything is scrolled.
  if (fresh.name != saved.name || fresh.role != saved.role) {
    return desktop_failure(DesktopError::Kind::not_found,
                           std::string("The original component has changed; press Alt+Q again"));
  }
  // Needs an element that has bounds, as it dereferences them; both calls below test that first. A
  // supplied `correct` replaces the Nautilus list correction entirely, and if the correction fails
  // the whole refresh fails, so uncorrected bounds aren't returned.
  auto finish = [&](ContextElement e) -> std::expected<ContextElement, DesktopError> {
    auto b = correct ? correct(ctx, component, *e.bounds)
                     : nautilus_geometry_request(*ctx.connection, ctx.captured_window, component, *e.bounds);
    if (!b) return std::unexpected(b.error());
    e.bounds = *b;
    return e;
  };
  if (fresh.bounds) return finish(std::move(fresh));
  // The `bool` carries no information: scrolling yields no value, and `true` merely stands for
  // success.
  auto scrolled = scope_request<bool>([&](Loop& loop) -> std::expected<bool, DesktopError> {
    auto r = scroll_component_into_view(loop, *ctx.connection, component);
    if (!r) return std::unexpected(r.error());
    return true;
  });
  if (!scrolled) return std::unexpected(scrolled.error());
  // Scrolling moves the component, so its extents have to be requested anew.
  auto again = read_scope_element(ctx, component);
  if (!again) return std::unexpected(again.error());
  if (again->bounds) return finish(std::move(*again));
  return again;
}

}  // namespace vandrelle::desktop::atspi
