// The fast route to a window's controls: the application's accessibility cache answers its whole
// tree in one GetItems reply, which is grouped by parent once and walked in memory; only the
// objects that become rows cost further calls (their extents, 250 ms each, and their description,
// 200 ms each). The walk visits objects in the same depth-first document order as the live walk,
// so a control's id does not depend on which route read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/window_inspection/atspi_call.hpp"
#include "desktop/window_inspection/capture/coordinate_offset.hpp"
#include "desktop/window_inspection/engine.hpp"
#include "desktop/window_inspection/records.hpp"

namespace vandrelle::desktop::capture {

inline constexpr auto kCacheReplyLimit = std::chrono::seconds(2);
inline constexpr auto kCachedExtentsLimit = std::chrono::milliseconds(250);
inline constexpr auto kCachedDescriptionLimit = std::chrono::milliseconds(200);

// One entry of a GetItems reply, members in the reply's order.
struct CachedObject {
  AccessibleRef ref;
  AccessibleRef application;
  AccessibleRef parent;
  std::int32_t index_in_parent = 0;
  std::int32_t child_count = 0;
  std::vector<std::string> interfaces;
  std::string name;
  std::uint32_t role = 0;
  std::string description;
  std::vector<std::uint32_t> states;
};

// The entries of a reply of type (a((so)(so)(so)iiassusau)); none for any other type (an older
// registry answers a different, empty list).
std::vector<CachedObject> cached_objects_of(GVariant* reply);

// Children by parent. Each group keeps the reply's order, then is sorted by index in parent
// (stable, so equal indexes keep their order).
using CacheGroups = std::unordered_map<AccessibleRef, std::vector<CachedObject>, AccessibleRefHash>;

// The entries of `application` (its own or whose application it is), grouped; none when `window`
// is the parent of no kept entry, which sends the caller to the live walk.
std::optional<CacheGroups> group_cached_objects(std::vector<CachedObject> objects,
                                                const AccessibleRef& application,
                                                const AccessibleRef& window);

// The reads the walk still makes of the application. `extents` (250 ms) answers none when a cached
// object's rectangle cannot be read in time, and the object then gives no row; `description`
// (200 ms) answers the trimmed text, empty when it cannot be read in time. `children` and `node`
// read the objects the cache does not hold: the toolkits leave out the descendants of objects that
// manage their own (the cells of a table), which the cache marks with a child count of -1.
// `children` answers an empty list on failure; `node` (350 ms) answers none when the object cannot
// be read, and its extents already carry the offset.
struct ControlReads {
  std::function<std::optional<ScreenRect>(const AccessibleRef&)> extents;
  std::function<std::string(const AccessibleRef&)> description;
  std::function<std::vector<AccessibleRef>(const AccessibleRef&)> children;
  std::function<std::optional<atspi::NodeDetails>(const AccessibleRef&)> node;
};

struct ControlWalk {
  std::vector<ContextElement> rows;
  std::size_t visited = 0;  // objects examined; 3000 means the walk was cut short
};

// Walks the window's subtree depth first: at most 3000 objects examined, 3000 rows, objects at
// depths 1 to 64. A cached object is a row when it is showing and visible, has the Component
// interface, is focusable or labelled (name, else description) or not a container (panel, frame,
// filler, window, section), and its extents can be read. An object read live is a row when it has
// bounds, is showing and visible, and is focusable or named or described and not a container.
// Rows are numbered "control-0", "control-1", … in document order. With no cached objects at all
// this is the live walk.
ControlWalk walk_controls(const CacheGroups& groups, const AccessibleRef& window, CoordinateOffset offset,
                          const ControlReads& reads);

// GetItems of the application's cache within 2 s, grouped; none on any failure (silently: the
// caller walks the live tree instead).
std::optional<CacheGroups> read_cache_snapshot(atspi::Connection& bus, const AccessibleRef& application,
                                               const AccessibleRef& window);

// The reads above on `bus`, each under its own limit.
ControlReads bus_reads(atspi::Connection& bus, CoordinateOffset offset);

}  // namespace vandrelle::desktop::capture
