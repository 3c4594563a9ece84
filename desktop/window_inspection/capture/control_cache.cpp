#include "desktop/window_inspection/capture/control_cache.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gio/gio.h>

#include "base/text_case.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/window_inspection/engine.hpp"
#include "desktop/window_inspection/scopes.hpp"

namespace vandrelle::desktop::capture {

namespace {

constexpr std::size_t kObjectLimit = 3000;  // objects examined, and rows
constexpr std::size_t kDepthLimit = 64;
constexpr const char* kCachePath = "/org/a11y/atspi/cache";
constexpr const char* kCacheInterface = "org.a11y.atspi.Cache";

AccessibleRef ref_member(GVariant* item, gsize n) {
  const char* name = nullptr;
  const char* path = nullptr;
  g_variant_get_child(item, n, "(&s&o)", &name, &path);
  return {name, path};
}

// Two null references are the same object whatever their spelling; others compare exactly.
bool same_ref(const AccessibleRef& a, const AccessibleRef& b) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  return a == b;
}

bool is_container_role(std::string_view role) {
  return role == "panel" || role == "frame" || role == "filler" || role == "window" || role == "section";
}

// The name the toolkit's GetRoleName gives for a role number, so that a row reads the same from the
// cache as from the live tree. The scope vocabulary's table calls role 43 "button"; the toolkits
// answer "push button".
std::string toolkit_role_name(std::uint32_t role) {
  if (role == 43) return "push button";
  return std::string(atspi::role_name(role));
}

bool has_component(const CachedObject& object) {
  return std::ranges::find(object.interfaces, std::string(atspi::kComponent)) != object.interfaces.end();
}

std::string join_path(const std::vector<std::string>& segments) {
  std::string out = "Window";
  for (const auto& s : segments) out += " / " + s;
  return out;
}

}  // namespace

std::vector<CachedObject> cached_objects_of(GVariant* reply) {
  std::vector<CachedObject> out;
  if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a((so)(so)(so)iiassusau))")))
    return out;
  GVariant* array = g_variant_get_child_value(reply, 0);
  const gsize n = g_variant_n_children(array);
  out.reserve(n);
  for (gsize i = 0; i < n; ++i) {
    GVariant* item = g_variant_get_child_value(array, i);
    CachedObject o;
    o.ref = ref_member(item, 0);
    o.application = ref_member(item, 1);
    o.parent = ref_member(item, 2);
    g_variant_get_child(item, 3, "i", &o.index_in_parent);
    g_variant_get_child(item, 4, "i", &o.child_count);
    GVariant* ifaces = g_variant_get_child_value(item, 5);
    GVariantIter it;
    g_variant_iter_init(&it, ifaces);
    const char* iface = nullptr;
    while (g_variant_iter_next(&it, "&s", &iface)) o.interfaces.emplace_back(iface);
    g_variant_unref(ifaces);
    const char* text = nullptr;
    g_variant_get_child(item, 6, "&s", &text);
    o.name = text;
    g_variant_get_child(item, 7, "u", &o.role);
    g_variant_get_child(item, 8, "&s", &text);
    o.description = text;
    GVariant* states = g_variant_get_child_value(item, 9);
    gsize words = 0;
    const auto* bits =
        static_cast<const guint32*>(g_variant_get_fixed_array(states, &words, sizeof(guint32)));
    o.states.assign(bits, bits + words);
    g_variant_unref(states);
    g_variant_unref(item);
    out.push_back(std::move(o));
  }
  g_variant_unref(array);
  return out;
}

std::optional<CacheGroups> group_cached_objects(std::vector<CachedObject> objects,
                                                const AccessibleRef& application,
                                                const AccessibleRef& window) {
  CacheGroups groups;
  for (auto& o : objects) {
    if (!same_ref(o.application, application) && !same_ref(o.ref, application)) continue;
    AccessibleRef parent = o.parent;
    groups[parent].push_back(std::move(o));
  }
  if (!groups.contains(window)) return std::nullopt;
  for (auto& [parent, children] : groups)
    std::ranges::stable_sort(children, {}, &CachedObject::index_in_parent);
  return groups;
}

ControlWalk walk_controls(const CacheGroups& groups, const AccessibleRef& window, CoordinateOffset offset,
                          const ControlReads& reads) {
  struct Entry {
    AccessibleRef ref;
    const CachedObject* cached;         // null for an object read live
    std::vector<std::string> segments;  // from the window down to this object's parent
    std::size_t depth;
  };
  std::unordered_map<AccessibleRef, const CachedObject*, AccessibleRefHash> by_ref;
  for (const auto& [parent, children] : groups)
    for (const auto& child : children) by_ref.emplace(child.ref, &child);
  ControlWalk walk;
  std::vector<Entry> stack;
  // Children are pushed last first, so the first child is taken next: each object is examined
  // before its descendants and its later siblings. Examining a whole group of siblings before
  // descending would number the rows level by level instead of in reading order, and a control's
  // id would then depend on the route that read it.
  auto push_refs = [&](const std::vector<AccessibleRef>& refs, const std::vector<std::string>& segments,
                       std::size_t depth) {
    for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
      const auto known = by_ref.find(*it);
      stack.push_back({*it, known == by_ref.end() ? nullptr : known->second, segments, depth});
    }
  };
  // A cached parent's children come from its group, unless the cache says it holds fewer of them
  // than the object has (a child count of -1: the object manages its descendants itself); those,
  // like the window's when the cache lists none, are asked of the application.
  auto push_cached_children = [&](const AccessibleRef& parent, std::int32_t child_count,
                                  const std::vector<std::string>& segments, std::size_t depth) {
    const auto group = groups.find(parent);
    const std::size_t cached = group == groups.end() ? 0 : group->second.size();
    if (child_count >= 0 && cached >= static_cast<std::size_t>(child_count)) {
      if (cached == 0) return;
      for (auto it = group->second.rbegin(); it != group->second.rend(); ++it)
        stack.push_back({it->ref, &*it, segments, depth});
      return;
    }
    push_refs(reads.children(parent), segments, depth);
  };
  push_cached_children(window, groups.contains(window) ? 0 : -1, {}, 1);
  while (!stack.empty() && walk.visited < kObjectLimit && walk.rows.size() < kObjectLimit) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    if (entry.depth > kDepthLimit) continue;
    ++walk.visited;
    std::vector<std::string> segments = std::move(entry.segments);
    if (entry.cached == nullptr) {
      // Read live: a node that cannot be read is dropped with its subtree.
      auto node = reads.node(entry.ref);
      if (!node) continue;
      segments.push_back(!node->name.empty()        ? node->name
                         : !node->role_name.empty() ? node->role_name
                                                    : "Element");
      if (node->extents && node->showing &&
          (node->focusable || !node->name.empty() ||
           (!node->description.empty() && !is_container_role(base::ascii_lower(node->role_name))))) {
        ContextElement row;
        row.id = fmt::format("control-{}", walk.rows.size());
        row.name = node->name;
        row.role = node->role_name;
        row.description = node->description;
        row.path = join_path(segments);
        if (!entry.ref.is_null()) row.accessible_key = entry.ref.key();
        row.bounds = node->extents;
        row.focusable = node->focusable;
        walk.rows.push_back(std::move(row));
      }
      if (entry.depth < kDepthLimit) push_refs(node->children, segments, entry.depth + 1);
      continue;
    }
    const CachedObject& o = *entry.cached;
    std::string label = atspi::trim_text(o.name);
    if (label.empty()) label = atspi::trim_text(o.description);
    const std::string role = toolkit_role_name(o.role);
    segments.push_back(label.empty() ? role : label);
    const bool focusable = atspi::has_state(o.states, atspi::State::focusable);
    const bool shown = atspi::has_state(o.states, atspi::State::showing) &&
                       atspi::has_state(o.states, atspi::State::visible);
    if (shown && has_component(o) && (focusable || !label.empty() || !is_container_role(role))) {
      // The extents are asked only now: an object that fails them gives no row, but its subtree is
      // still walked below.
      if (auto extents = reads.extents(o.ref)) {
        ContextElement row;
        row.id = fmt::format("control-{}", walk.rows.size());
        row.name = label;
        row.role = role;
        row.description = reads.description(o.ref);
        row.path = join_path(segments);
        if (!o.ref.is_null()) row.accessible_key = o.ref.key();
        row.bounds = ScreenRect{saturating_add(extents->x, offset.dx), saturating_add(extents->y, offset.dy),
                                extents->width, extents->height};
        row.focusable = focusable;
        walk.rows.push_back(std::move(row));
      }
    }
    if (entry.depth < kDepthLimit) push_cached_children(o.ref, o.child_count, segments, entry.depth + 1);
  }
  return walk;
}

std::optional<CacheGroups> read_cache_snapshot(atspi::Connection& bus, const AccessibleRef& application,
                                               const AccessibleRef& window) {
  // The toolkit bridge of each application serves its own cache; the registry's object of the same
  // path answers an empty list of an older type, so the application is asked directly.
  auto reply = atspi::run_with_deadline<atspi::Variant>(
      kCacheReplyLimit, atspi::kCallLimitPassed, [&](atspi::Loop& loop) -> atspi::CallResult {
        auto r = loop.call(bus.get(), application.bus_name, kCachePath, kCacheInterface, "GetItems", nullptr,
                           G_VARIANT_TYPE("(a((so)(so)(so)iiassusau))"));
        loop.wait();
        return *r;
      });
  if (!reply) return std::nullopt;
  return group_cached_objects(cached_objects_of(reply->get()), application, window);
}

ControlReads bus_reads(atspi::Connection& bus, CoordinateOffset offset) {
  ControlReads reads;
  reads.extents = [&bus](const AccessibleRef& ref) {
    auto e = atspi::run_with_deadline<std::optional<ScreenRect>>(
        kCachedExtentsLimit, atspi::kCallLimitPassed,
        [&](atspi::Loop& loop) -> std::expected<std::optional<ScreenRect>, DesktopError> {
          return atspi::component_extents(loop, bus, ref);
        });
    return e ? *e : std::nullopt;
  };
  reads.description = [&bus](const AccessibleRef& ref) {
    auto d = atspi::run_with_deadline<std::string>(
        kCachedDescriptionLimit, atspi::kCallLimitPassed,
        [&](atspi::Loop& loop) -> std::expected<std::string, DesktopError> {
          auto r = loop.get_property(bus.get(), ref.bus_name, ref.path, atspi::kAccessible, "Description");
          loop.wait();
          return atspi::trim_text(atspi::string_of(*r));
        });
    return d ? *d : std::string();
  };
  reads.children = [&bus](const AccessibleRef& ref) {
    auto c = atspi::run_with_deadline<std::vector<AccessibleRef>>(
        atspi::kRequestLimit, atspi::kRequestTimedOut,
        [&](atspi::Loop& loop) -> std::expected<std::vector<AccessibleRef>, DesktopError> {
          auto reply = loop.call(bus.get(), ref.bus_name, ref.path, atspi::kAccessible, "GetChildren",
                                 nullptr, G_VARIANT_TYPE("(a(so))"));
          loop.wait();
          if (!*reply) return std::unexpected(reply->error());
          return atspi::refs_of(reply->value().get());
        });
    return c ? *c : std::vector<AccessibleRef>{};
  };
  reads.node = [&bus, offset](const AccessibleRef& ref) -> std::optional<atspi::NodeDetails> {
    auto node = atspi::run_with_deadline<atspi::NodeDetails>(
        atspi::kRequestLimit, atspi::kRequestTimedOut,
        [&](atspi::Loop& loop) -> std::expected<atspi::NodeDetails, DesktopError> {
          auto d = atspi::read_node_details(loop, bus, ref, WindowOrigin{offset.dx, offset.dy});
          if (!d) return desktop_failure(DesktopError::Kind::not_found, std::string("gone"));
          return *d;
        });
    if (!node) return std::nullopt;
    return *node;
  };
  return reads;
}

}  // namespace vandrelle::desktop::capture
