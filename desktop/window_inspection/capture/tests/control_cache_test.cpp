// The cache route to a window's controls: the GetItems reply read member by member, the grouping by
// parent, and the walk's order, rules and limits on small snapshots made here.
#include "desktop/window_inspection/capture/control_cache.hpp"

#include <limits>
#include <map>
#include <set>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace vandrelle::desktop::capture {
namespace {

constexpr std::uint32_t kShowing = 1u << 25;
constexpr std::uint32_t kVisible = 1u << 30;
constexpr std::uint32_t kFocusable = 1u << 11;
constexpr std::uint32_t kRoleLabel = 29, kRolePanel = 39, kRolePushButton = 43, kRoleFrame = 23;

const AccessibleRef kApp{":1.7", "/org/a11y/atspi/accessible/root"};
const AccessibleRef kWindow{":1.7", "/w"};

struct Item {
  std::string path;
  std::string parent;
  std::int32_t index;
  std::uint32_t role;
  std::string name;
  std::uint32_t states = kShowing | kVisible;
  std::string description = "";
  bool component = true;
};

CachedObject object_of(const Item& item, const AccessibleRef& app = kApp) {
  CachedObject o;
  o.ref = {app.bus_name, item.path};
  o.application = app;
  o.parent = {app.bus_name, item.parent};
  o.index_in_parent = item.index;
  o.role = item.role;
  o.name = item.name;
  o.description = item.description;
  o.states = {item.states, 0};
  o.interfaces = {"org.a11y.atspi.Accessible"};
  if (item.component) o.interfaces.push_back("org.a11y.atspi.Component");
  return o;
}

// Every object's extents are readable except those listed; the description read answers "desc of P".
ControlReads reads_except(std::set<std::string> unreadable = {}) {
  ControlReads reads;
  reads.extents = [unreadable](const AccessibleRef& ref) -> std::optional<ScreenRect> {
    if (unreadable.contains(ref.path)) return std::nullopt;
    return ScreenRect{100, 200, 30, 20};
  };
  reads.description = [](const AccessibleRef& ref) { return "desc of " + ref.path; };
  reads.children = [](const AccessibleRef&) { return std::vector<AccessibleRef>{}; };
  reads.node = [](const AccessibleRef&) { return std::optional<atspi::NodeDetails>{}; };
  return reads;
}

ControlWalk walk(const std::vector<CachedObject>& objects, const ControlReads& reads,
                 CoordinateOffset offset = {}) {
  auto groups = group_cached_objects(objects, kApp, kWindow);
  EXPECT_TRUE(groups) << "the window is in the snapshot";
  if (!groups) return {};
  return walk_controls(*groups, kWindow, offset, reads);
}

// Rows come in reading order (an object before its descendants, and those before its later
// siblings), whatever order the reply lists them in, with the live walk's ids and paths.
TEST(ControlCache, RowsFollowDocumentOrderWhateverTheReplyOrder) {
  const std::vector<Item> items = {
      {"/ok", "/w", 2, kRolePushButton, "OK", kShowing | kVisible | kFocusable},
      {"/save", "/bar", 0, kRolePushButton, "Save", kShowing | kVisible | kFocusable},
      {"/name", "/w", 1, kRoleLabel, "  Name  "},
      // Shown but not visible: no row, yet its label names its children's paths.
      {"/bar", "/w", 0, kRolePanel, "Toolbar", kShowing},
      {"/open", "/bar", 1, kRolePushButton, "", kShowing | kVisible | kFocusable, "Open file"},
      // An unnamed, undescribed, unfocusable container gives no row; an unnamed label does.
      {"/pane", "/w", 3, kRolePanel, ""},
      {"/hint", "/pane", 0, kRoleLabel, ""},
      // Extents that cannot be read: no row, but the subtree is still walked.
      {"/lost", "/w", 4, kRoleFrame, "Lost"},
      {"/kept", "/lost", 0, kRoleLabel, "Kept"},
      // Without the Component interface an object is no row either.
      {"/flat", "/w", 5, kRoleLabel, "Flat", kShowing | kVisible, "", false},
  };
  std::vector<CachedObject> objects;
  for (const auto& i : items) objects.push_back(object_of(i));
  // Another application's object under the same parent path is not part of this window.
  objects.push_back(
      object_of({"/foreign", "/w", 0, kRoleLabel, "Foreign"}, {":1.9", "/org/a11y/atspi/accessible/root"}));
  objects.back().parent = kWindow;
  // A table that manages its cells: the cache leaves them out (child count -1), so they are read
  // live, in their place in the reading order.
  objects.push_back(object_of({"/table", "/w", 6, 55, "Files", kShowing | kVisible | kFocusable}));
  objects.back().child_count = -1;
  ControlReads reads = reads_except({"/lost"});
  auto live = [](std::string name, std::string role, std::vector<std::string> children) {
    atspi::NodeDetails n;
    n.name = std::move(name);
    n.role_name = std::move(role);
    n.extents = ScreenRect{1, 2, 3, 4};
    n.showing = true;
    for (auto& c : children) n.children.push_back({":1.7", c});
    return n;
  };
  const std::map<std::string, atspi::NodeDetails> cells = {
      {"/c0", live("Cell 0", "table cell", {})},
      // Unnamed and without a role: "Element" in its children's paths.
      {"/c2", live("", "", {"/deep"})},
      {"/deep", live("Deep", "table cell", {})},
  };
  reads.children = [](const AccessibleRef& ref) {
    EXPECT_EQ(ref.path, "/table") << "only the object the cache left short is asked for its children";
    return std::vector<AccessibleRef>{{":1.7", "/c0"}, {":1.7", "/c1"}, {":1.7", "/c2"}};
  };
  // "/c1" cannot be read: dropped with its subtree.
  reads.node = [&cells](const AccessibleRef& ref) -> std::optional<atspi::NodeDetails> {
    const auto it = cells.find(ref.path);
    if (it == cells.end()) return std::nullopt;
    return it->second;
  };

  const ControlWalk w = walk(objects, reads, {5, -7});
  struct Row {
    std::string name, role, path, key;
    bool focusable;
  };
  const std::vector<Row> expected = {
      {"Save", "push button", "Window / Toolbar / Save", ":1.7\n/save", true},
      {"Open file", "push button", "Window / Toolbar / Open file", ":1.7\n/open", true},
      {"Name", "label", "Window / Name", ":1.7\n/name", false},
      {"OK", "push button", "Window / OK", ":1.7\n/ok", true},
      {"", "label", "Window / panel / label", ":1.7\n/hint", false},
      {"Kept", "label", "Window / Lost / Kept", ":1.7\n/kept", false},
      {"Files", "table", "Window / Files", ":1.7\n/table", true},
  };
  ASSERT_EQ(w.rows.size(), expected.size() + 2);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ContextElement& r = w.rows[i];
    EXPECT_EQ(r.id, "control-" + std::to_string(i));
    EXPECT_EQ(r.name, expected[i].name) << i;
    EXPECT_EQ(r.role, expected[i].role) << i;
    EXPECT_EQ(r.path, expected[i].path) << i;
    EXPECT_EQ(r.accessible_key, expected[i].key) << i;
    EXPECT_EQ(r.focusable, expected[i].focusable) << i;
    EXPECT_EQ(r.description, "desc of " + expected[i].key.substr(5)) << i;
    EXPECT_EQ(r.bounds, (ScreenRect{105, 193, 30, 20})) << i;
  }
  // The cells read live keep the live reading's own rectangle (offset already applied there).
  EXPECT_EQ(w.rows[7].id, "control-7");
  EXPECT_EQ(w.rows[7].path, "Window / Files / Cell 0");
  EXPECT_EQ(w.rows[7].bounds, (ScreenRect{1, 2, 3, 4}));
  EXPECT_EQ(w.rows[8].path, "Window / Files / Element / Deep");
  EXPECT_EQ(w.rows[8].accessible_key, ":1.7\n/deep");
  EXPECT_EQ(w.visited, items.size() + 1 + 4);
}

TEST(ControlCache, BoundsSaturateAtTheIntegerLimits) {
  ControlReads reads = reads_except();
  reads.extents = [](const AccessibleRef&) {
    return std::optional<ScreenRect>(ScreenRect{std::numeric_limits<std::int32_t>::max() - 3,
                                                std::numeric_limits<std::int32_t>::min() + 3, 10, 10});
  };
  const ControlWalk w = walk({object_of({"/b", "/w", 0, kRolePushButton, "B"})}, reads, {10, -10});
  ASSERT_EQ(w.rows.size(), 1u);
  EXPECT_EQ(w.rows[0].bounds->x, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(w.rows[0].bounds->y, std::numeric_limits<std::int32_t>::min());
}

// The limits: 3000 objects examined (and so at most 3000 rows), and nothing below depth 64.
TEST(ControlCache, TheWalkStopsAtItsLimits) {
  std::vector<CachedObject> wide;
  for (int i = 0; i < 5000; ++i)
    wide.push_back(object_of({"/b" + std::to_string(i), "/w", i, kRolePushButton, "B" + std::to_string(i)}));
  const ControlWalk w = walk(wide, reads_except());
  EXPECT_EQ(w.visited, 3000u);
  ASSERT_EQ(w.rows.size(), 3000u);
  EXPECT_EQ(w.rows.back().name, "B2999");

  std::vector<CachedObject> deep;
  std::string parent = "/w";
  for (int depth = 1; depth <= 70; ++depth) {
    const std::string path = "/d" + std::to_string(depth);
    deep.push_back(object_of({path, parent, 0, kRoleLabel, "L" + std::to_string(depth)}));
    parent = path;
  }
  const ControlWalk d = walk(deep, reads_except());
  EXPECT_EQ(d.visited, 64u);
  ASSERT_EQ(d.rows.size(), 64u);
  EXPECT_EQ(d.rows.back().name, "L64");
}

// A snapshot without the window, or a reply of another type, sends the caller to the live walk.
TEST(ControlCache, OnlyAReplyThatHoldsTheWindowIsUsable) {
  EXPECT_FALSE(group_cached_objects({object_of({"/b", "/other", 0, kRoleLabel, "B"})}, kApp, kWindow));
  // The window's own children listed under another application do not count either.
  EXPECT_FALSE(
      group_cached_objects({object_of({"/b", "/w", 0, kRoleLabel, "B"}, {":1.9", "/root"})}, kApp, kWindow));

  GVariant* older = g_variant_ref_sink(g_variant_new_parsed("(@a((so)(so)(so)a(so)assusau) [],)"));
  EXPECT_TRUE(cached_objects_of(older).empty());
  g_variant_unref(older);

  GVariant* reply = g_variant_ref_sink(g_variant_new_parsed(
      "([((':1.7', objectpath '/b'), (':1.7', objectpath '/org/a11y/atspi/accessible/root'), "
      "(':1.7', objectpath '/w'), 3, 2, ['org.a11y.atspi.Accessible', 'org.a11y.atspi.Component'], "
      "'Bold', uint32 43, 'Makes it bold', [uint32 2048, 1])],)"));
  const auto objects = cached_objects_of(reply);
  g_variant_unref(reply);
  ASSERT_EQ(objects.size(), 1u);
  const CachedObject& o = objects[0];
  EXPECT_EQ(o.ref, (AccessibleRef{":1.7", "/b"}));
  EXPECT_EQ(o.application, kApp);
  EXPECT_EQ(o.parent, kWindow);
  EXPECT_EQ(o.index_in_parent, 3);
  EXPECT_EQ(o.child_count, 2);
  EXPECT_EQ(o.interfaces.size(), 2u);
  EXPECT_EQ(o.name, "Bold");
  EXPECT_EQ(o.role, 43u);
  EXPECT_EQ(o.description, "Makes it bold");
  EXPECT_EQ(o.states, (std::vector<std::uint32_t>{2048, 1}));
  EXPECT_TRUE(group_cached_objects(objects, kApp, kWindow));
}

}  // namespace
}  // namespace vandrelle::desktop::capture
