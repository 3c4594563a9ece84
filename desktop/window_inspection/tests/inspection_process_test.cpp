// Window inspection against the real accessibility bus: the test runs inside its own session bus
// and virtual X server (dbus-run-session -- xvfb-run), starts openbox and the GTK fixture window,
// and drives the engine's operations on it, including with the fixture stopped.
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/window_manager.hpp"
#include "desktop/core/window_inspection.hpp"
#include "desktop/window_inspection/deadline_ops.hpp"
#include "desktop/window_inspection/engine.hpp"
#include "desktop/window_inspection/locate.hpp"
#include "desktop/window_inspection/scopes.hpp"

namespace vandrelle::desktop::atspi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process whose standard output we read line by line.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, bool quiet = false) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      if (quiet) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return pid_; }
  // Waits for a line starting with `prefix`; false when `limit` passes or the output ends.
  bool wait_line(const std::string& prefix, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (true) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->starts_with(prefix)) {
          lines_.erase(it);
          return true;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[512];
      auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
      }
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::deque<std::string> lines_;
};

class Session : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs xvfb-run inside dbus-run-session";
    }
    wm_.emplace();
    ASSERT_TRUE(wm_->up()) << wm_->diagnosis();
    // Starts the accessibility bus (and its registry) before the first fixture comes up.
    auto on = run_with_deadline<bool>(10s, "warm-up timed out",
                                      [](Loop& loop) -> std::expected<bool, DesktopError> {
                                        auto r = ensure_accessibility_enabled(loop);
                                        if (!r) return std::unexpected(r.error());
                                        auto bus = open_accessibility_bus(loop);
                                        if (!bus) return std::unexpected(bus.error());
                                        return true;
                                      });
    ASSERT_TRUE(on) << on.error().message;
  }
  void TearDown() override { wm_.reset(); }

 private:
  std::optional<base::testing::WindowManager> wm_;
};

std::unique_ptr<Child> start_fixture(std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{FIXTURE_BINARY};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto child = std::make_unique<Child>(argv);
  EXPECT_TRUE(child->wait_line("ready", 20s)) << "fixture did not start";
  return child;
}

// The window whose accessible states and scroll answers the test chooses.
std::unique_ptr<Child> start_overrides(std::vector<std::string> extra) {
  std::vector<std::string> argv{OVERRIDES_BINARY};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto child = std::make_unique<Child>(argv);
  EXPECT_TRUE(child->wait_line("ready", 20s)) << "fixture did not start";
  return child;
}

CapturedWindow captured(pid_t pid, std::string title = "Report") {
  return CapturedWindow{
      std::move(title), std::nullopt, static_cast<std::uint64_t>(pid), {60, 40, 400, 300}, true};
}

// The first node below `root` (breadth first, at most 400 nodes) with this role and name.
std::optional<std::pair<AccessibleRef, NodeDetails>> find_node(Connection& bus, const AccessibleRef& root,
                                                               const std::string& role,
                                                               const std::string& name) {
  std::deque<AccessibleRef> todo{root};
  for (int seen = 0; !todo.empty() && seen < 400; ++seen) {
    auto ref = todo.front();
    todo.pop_front();
    auto d = run_with_deadline<std::optional<NodeDetails>>(
        kRequestLimit, kRequestTimedOut,
        [&](Loop& loop) -> std::expected<std::optional<NodeDetails>, DesktopError> {
          return read_node_details(loop, bus, ref, {});
        });
    if (!d || !*d) continue;
    if ((*d)->role_name == role && (*d)->name == name) return std::pair{ref, **d};
    todo.insert(todo.end(), (*d)->children.begin(), (*d)->children.end());
  }
  return std::nullopt;
}

// Every caller of the process gets the one connection while it is open; once the bus has closed it
// (the bus went away), the next caller gets a working connection, not the dead one.
TEST(AccessibilityBus, OneConnectionIsSharedUntilItCloses) {
  const auto open = [] {
    auto bus = run_with_deadline<ConnectionPtr>(5s, "timed out",
                                                [](Loop& loop) { return open_accessibility_bus(loop); });
    EXPECT_TRUE(bus) << bus.error().message;
    return bus ? *bus : nullptr;
  };
  const ConnectionPtr first = open();
  ASSERT_TRUE(first);
  ConnectionPtr beside;
  std::thread([&] { beside = open(); }).join();
  EXPECT_EQ(beside, first) << "another thread opened a connection of its own";
  ASSERT_TRUE(g_dbus_connection_close_sync(first->get(), nullptr, nullptr));
  ASSERT_TRUE(first->closed());
  const ConnectionPtr after = open();
  ASSERT_TRUE(after);
  EXPECT_NE(after, first);
  EXPECT_FALSE(after->closed());
  // And it answers.
  auto listed =
      run_with_deadline<bool>(5s, "timed out", [&](Loop& loop) -> std::expected<bool, DesktopError> {
        auto r = loop.call(after->get(), std::string(kRegistryName), std::string(kRootPath), kAccessible,
                           "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"));
        loop.wait();
        if (!*r) return std::unexpected(r->error());
        return true;
      });
  EXPECT_TRUE(listed) << listed.error().message;
}

TEST(WindowLookup, FindsALateApplicationByPidAndPicksTheTitledWindow) {
  // The fixture registers a second after it starts; the lookup keeps looking within its limit.
  auto fixture = std::make_unique<Child>(std::vector<std::string>{FIXTURE_BINARY, "--delay-ms", "1000"});
  std::expected<WindowScopeConnection, DesktopError> found =
      desktop_failure(DesktopError::Kind::failed, std::string("not run"));
  auto start = Clock::now();
  // One lookup: its passes 50 ms apart find the application once it registers, within the limit.
  // A busy machine can delay the toolkit's registration, the call that turns the accessibility
  // service on, or the window's place on the screen: a lookup then fails with one of these errors
  // and a later one finds the window.
  const auto passing_failure = [](const std::string& error) {
    return error == kConnectionTimedOut || error == "scope_coordinates_unavailable" ||
           error == std::string(kServicePrefix) + std::string(kCallLimitPassed);
  };
  found = connect_window_scope_blocking(captured(fixture->pid()));
  for (int retry = 0; retry < 3 && !found; ++retry) {
    EXPECT_TRUE(passing_failure(found.error().message)) << found.error().message;
    std::this_thread::sleep_for(200ms);
    found = connect_window_scope_blocking(captured(fixture->pid()));
  }
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_FALSE(found->window.is_null());
  EXPECT_GE(found->extents.width, 2);
  EXPECT_EQ(found->toolkit_name, "gtk");

  auto ctx = build_scope_window_context(captured(fixture->pid()));
  ASSERT_TRUE(ctx) << ctx.error().message;
  EXPECT_TRUE(ctx->gtk_toolkit);
  EXPECT_EQ(ctx->window, found->window);

  // A pid with no application: the lookup ends at its limit with its own text.
  auto missing = connect_window_scope_blocking(captured(999999));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kConnectionTimedOut);
}

TEST(NodesAndPoints, DetailsOfAButtonAndTheComponentUnderItsCentre) {
  auto fixture = start_fixture();
  auto scope = connect_window_scope_blocking(captured(fixture->pid()));
  ASSERT_TRUE(scope) << scope.error().message;
  auto button = find_node(*scope->connection, scope->window, "push button", "Save");
  ASSERT_TRUE(button) << "no Save button in the tree";
  // The screen as the test saw it, kept beside the test binary.
  std::filesystem::create_directories(ARTEFACT_DIR);
  EXPECT_EQ(std::system("import -window root " ARTEFACT_DIR "/fixture-window.png"), 0);
  const NodeDetails& d = button->second;
  EXPECT_TRUE(d.focusable);
  EXPECT_TRUE(d.showing);
  ASSERT_TRUE(d.extents);
  EXPECT_GE(d.extents->width, 2);

  // The origin shifts the extents, saturating.
  auto shifted = run_with_deadline<std::optional<NodeDetails>>(
      kRequestLimit, kRequestTimedOut,
      [&](Loop& loop) -> std::expected<std::optional<NodeDetails>, DesktopError> {
        return read_node_details(loop, *scope->connection, button->first, {2147483647, 5});
      });
  ASSERT_TRUE(shifted && *shifted && (*shifted)->extents);
  EXPECT_EQ((*shifted)->extents->x, 2147483647);
  EXPECT_EQ((*shifted)->extents->y, d.extents->y + 5);

  // Descend from the window to the deepest component under the button's centre.
  std::int32_t cx = d.extents->x + d.extents->width / 2;
  std::int32_t cy = d.extents->y + d.extents->height / 2;
  AccessibleRef at = scope->window;
  for (int step = 0; step < 16; ++step) {
    auto next = run_with_deadline<AccessibleRef>(kRequestLimit, kRequestTimedOut, [&](Loop& loop) {
      return accessible_at_point(loop, *scope->connection, at, cx, cy, false, 0, 0);
    });
    ASSERT_TRUE(next) << next.error().message;
    if (next->is_null() || *next == at) break;
    at = *next;
  }
  EXPECT_EQ(at, button->first);

  // A node of an application that went away reads as gone; a null component has no bus.
  auto null_point = run_with_deadline<AccessibleRef>(kRequestLimit, kRequestTimedOut, [&](Loop& loop) {
    return accessible_at_point(loop, *scope->connection, AccessibleRef{}, 1, 1, false, 0, 0);
  });
  EXPECT_EQ(null_point.error().message, "Missing AT-SPI bus");
  auto conn = scope->connection;
  auto ref = button->first;
  fixture.reset();
  auto gone = run_with_deadline<std::optional<NodeDetails>>(
      kRequestLimit, kRequestTimedOut,
      [&](Loop& loop) -> std::expected<std::optional<NodeDetails>, DesktopError> {
        return read_node_details(loop, *conn, ref, {});
      });
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_FALSE(gone->has_value());
}

TEST(Focus, FocusesAButtonAndActivatesTheWindowForALabel) {
  auto fixture = start_fixture();
  auto scope = connect_window_scope_blocking(captured(fixture->pid()));
  ASSERT_TRUE(scope) << scope.error().message;
  auto label = find_node(*scope->connection, scope->window, "label", "Status label");
  auto button = find_node(*scope->connection, scope->window, "push button", "Save");
  ASSERT_TRUE(label && button);
  ASSERT_FALSE(label->second.focusable);

  // Move the focus away from the button first, so that its focus-in is ours.
  ContextElement saved;
  saved.accessible_key = button->first.key();
  saved.focusable = true;
  auto focused = focus_saved_control(captured(fixture->pid()), saved);
  ASSERT_TRUE(focused) << focused.error().message;
  EXPECT_TRUE(fixture->wait_line("focus-in save-button", 5s));

  ContextElement text;
  text.accessible_key = label->first.key();
  text.focusable = false;
  auto activated = focus_saved_control(captured(fixture->pid()), text);
  EXPECT_TRUE(activated) << activated.error().message;

  struct Case {
    std::optional<std::string> key;
    std::string error;
  };
  for (const auto& c : {Case{std::nullopt, "This component has no AT-SPI object path."},
                        Case{"no line feed", "The saved AT-SPI object reference is invalid."},
                        Case{"\n/org/a11y/atspi/accessible/1", "Invalid AT-SPI bus name: "},
                        Case{":1.1\nnot a path", "Invalid AT-SPI object path: "}}) {
    ContextElement e;
    e.accessible_key = c.key;
    e.focusable = true;
    auto r = focus_saved_control(captured(fixture->pid()), e);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
}

TEST(ActiveWindow, FindsTheFixtureAndNeverTheCallersOwnProcess) {
  auto fixture = start_fixture({"--title", "  Padded title  "});
  auto found = resolve_active_window_atspi(5s);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->pid, static_cast<std::uint64_t>(fixture->pid()));
  EXPECT_EQ(found->title, "Padded title");
  EXPECT_TRUE(found->client_area);
  EXPECT_EQ(found->window_id, std::nullopt);

  // Seen from the fixture's own process, there is no other window.
  auto own = run_with_deadline<CapturedWindow>(10s, "limit", [&](Loop& loop) {
    return find_active_window(loop, static_cast<std::uint64_t>(fixture->pid()));
  });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message, "No active window was exposed by AT-SPI after accessibility was enabled.");
}

TEST(ActiveWindow, AnActiveWindowBeatsAnEarlierFocusedOneAndTheOwnPidNeverCounts) {
  // The states are the fixtures' own, not the window manager's; the registry lists the
  // applications in the order they started.
  auto first_focused = start_overrides({"--window-state", "focused", "--title", "First focused"});
  auto idle = start_overrides({"--window-state", "none", "--title", "Idle"});
  auto active = start_overrides({"--window-state", "active", "--title", "  Active  "});
  auto later_focused = start_overrides({"--window-state", "focused", "--title", "Later focused"});
  struct Case {
    const char* label;
    pid_t own;
    pid_t expect;
    std::string title;
  };
  const Case cases[] = {
      {"seen from the test", ::getpid(), active->pid(), "Active"},
      {"seen from the active window's own process", active->pid(), first_focused->pid(), "First focused"},
      {"seen from the first focused window's process", first_focused->pid(), active->pid(), "Active"},
  };
  for (const auto& c : cases) {
    auto found = run_with_deadline<CapturedWindow>(10s, "limit", [&](Loop& loop) {
      return find_active_window(loop, static_cast<std::uint64_t>(c.own));
    });
    ASSERT_TRUE(found) << c.label << ": " << found.error().message;
    EXPECT_EQ(found->pid, static_cast<std::uint64_t>(c.expect)) << c.label;
    EXPECT_EQ(found->title, c.title) << c.label;
    EXPECT_GE(found->bounds.width, 2) << c.label;
  }
}

// The tree view of the fixture (its list of rows), found from the window.
std::optional<AccessibleRef> find_list(Connection& bus, const AccessibleRef& window) {
  std::deque<AccessibleRef> todo{window};
  for (int seen = 0; !todo.empty() && seen < 100; ++seen) {
    auto ref = todo.front();
    todo.pop_front();
    // The fixture's toolkit answers slowly while it lays out 5,001 rows on a loaded machine: the
    // search waits longer than one scope request would, so a slow node is not skipped with its rows.
    auto n = run_with_deadline<ScopeNode>(std::chrono::seconds(5), kRequestTimedOut, [&](Loop& loop) {
      return read_scope_node(loop, bus, {}, ref, false);
    });
    if (!n) continue;
    if (n->container) return ref;
    todo.insert(todo.end(), n->children.begin(), n->children.end());
  }
  return std::nullopt;
}

TEST(Scopes, LongListsAreCutAndThePointerFindsARow) {
  auto fixture = start_fixture({"--rows", "5001"});
  auto ctx = build_scope_window_context(captured(fixture->pid()));
  ASSERT_TRUE(ctx) << ctx.error().message;
  auto list = find_list(*ctx->connection, ctx->window);
  ASSERT_TRUE(list) << "no list in the fixture";
  // Reading the 5,001-row list is slow in the toolkit; give this one read a longer limit.
  auto node = run_with_deadline<ScopeNode>(std::chrono::seconds(20), kRequestTimedOut, [&](Loop& loop) {
    return read_scope_node(loop, *ctx->connection, ctx->origin, *list, false);
  });
  ASSERT_TRUE(node) << node.error().message;
  EXPECT_EQ(node->scope_role, "table");
  EXPECT_EQ(node->children.size(), kMaxScopeChildren);
  EXPECT_TRUE(node->children_truncated);
  EXPECT_TRUE(node->element.accessible_key.has_value());
  EXPECT_TRUE(node->element.path.starts_with("Window / /org/a11y/atspi/accessible/"));

  // A visible row: the first cell below the header that is on screen.
  std::optional<std::pair<AccessibleRef, ContextElement>> row;
  for (std::size_t i = 0; i < 10 && !row; ++i) {
    auto e = read_scope_element(*ctx, node->children[i]);
    if (e && e->bounds && e->name == "Row 2") row = std::pair{node->children[i], *e};
  }
  ASSERT_TRUE(row) << "Row 2 not found among the first cells";
  auto b = *row->second.bounds;
  auto at = find_pointer_element(*ctx, b.x + b.width / 2, b.y + b.height / 2);
  ASSERT_TRUE(at) << at.error().message;
  EXPECT_EQ(*at, row->first);

  EXPECT_TRUE(verify_in_window(*ctx, row->first));
  EXPECT_TRUE(verify_in_window(*ctx, ctx->window));
  auto refreshed = refresh_saved_element(*ctx, row->first, row->second);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(refreshed->bounds, row->second.bounds);
}

TEST(Scopes, ARenamedRowIsReportedAsChanged) {
  auto fixture = start_fixture({"--rows", "5"});
  auto ctx = build_scope_window_context(captured(fixture->pid()));
  ASSERT_TRUE(ctx) << ctx.error().message;
  auto list = find_list(*ctx->connection, ctx->window);
  ASSERT_TRUE(list);
  auto node = scope_request<ScopeNode>(
      [&](Loop& loop) { return read_scope_node(loop, *ctx->connection, ctx->origin, *list, false); });
  ASSERT_TRUE(node) << node.error().message;
  std::optional<std::pair<AccessibleRef, ContextElement>> row;
  for (const auto& child : node->children) {
    auto e = read_scope_element(*ctx, child);
    if (e && e->name == "Row 0") row = std::pair{child, *e};
  }
  ASSERT_TRUE(row);
  ::kill(fixture->pid(), SIGUSR1);
  ASSERT_TRUE(fixture->wait_line("renamed", std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto changed = refresh_saved_element(*ctx, row->first, row->second);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "The original component has changed; press Alt+Q again");
}

TEST(Locate, ASavedRowComesBackUntilItChangesOrTheInspectionMovesOn) {
  auto fixture = start_fixture({"--rows", "400"});
  auto ctx = build_scope_window_context(captured(fixture->pid()));
  ASSERT_TRUE(ctx) << ctx.error().message;
  auto list = find_list(*ctx->connection, ctx->window);
  ASSERT_TRUE(list);
  auto node = scope_request<ScopeNode>(
      [&](Loop& loop) { return read_scope_node(loop, *ctx->connection, ctx->origin, *list, false); });
  ASSERT_TRUE(node) << node.error().message;
  std::optional<ContextElement> row0;
  std::optional<ContextElement> far_row;
  for (const auto& child : node->children) {
    auto e = read_scope_element(*ctx, child);
    if (!e) continue;
    if (e->name == "Row 0") row0 = *e;
    if (e->name == "Row 390") far_row = *e;
    if (row0 && far_row) break;
  }
  ASSERT_TRUE(row0 && far_row);
  ASSERT_TRUE(row0->bounds);

  CapturedInspection inspection;
  inspection.session_id = "locate-1";
  begin_window_inspection(inspection);
  auto win = captured(fixture->pid());
  // Twice: the second reuses the inspection's connection.
  for (int i = 0; i < 2; ++i) {
    auto rect = locate_component_blocking("locate-1", *row0, std::nullopt, win);
    ASSERT_TRUE(rect) << rect.error().message;
    EXPECT_EQ(*rect, *row0->bounds);
  }
  auto other = locate_component_blocking("another-session", *row0, std::nullopt, win);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Window inspection expired");

  // A row far down the list: the toolkit reports its cells as showing with their rectangles below the
  // view, so the locate answers that rectangle; a row it reports hidden would be scrolled once.
  auto far = locate_component_blocking("locate-1", *far_row, std::nullopt, win);
  if (far) {
    EXPECT_GE(far->width, 2);
  } else {
    EXPECT_TRUE(far.error().message == "The component is still offscreen after scrolling" ||
                far.error().message == "AT-SPI rejected the component scroll request")
        << far.error().message;
  }

  ContextElement bad = *row0;
  bad.accessible_key = "no line feed";
  EXPECT_EQ(locate_component_blocking("locate-1", bad, std::nullopt, win).error().message,
            "Invalid original component reference");
  bad.accessible_key = *row0->accessible_key + "\nmore";
  EXPECT_FALSE(locate_component_blocking("locate-1", bad, std::nullopt, win));

  // A geometry whose title is another window's: the component left the original window.
  DesktopGeometry elsewhere{{0, 0, 1, 1}, {0, 0, 1, 1}, "Another window"};
  EXPECT_EQ(locate_component_blocking("locate-1", *row0, elsewhere, win).error().message,
            "Component left the original window");

  ::kill(fixture->pid(), SIGUSR1);
  ASSERT_TRUE(fixture->wait_line("renamed", std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(locate_component_blocking("locate-1", *row0, std::nullopt, win).error().message,
            "The original component has changed; press Alt+Q again");

  // A new inspection: the old one's locate no longer reaches the bus, even with its connection kept.
  inspection.session_id = "locate-2";
  begin_window_inspection(inspection);
  EXPECT_EQ(locate_component_blocking("locate-1", *row0, std::nullopt, win).error().message,
            "Window inspection expired");
  clear_window_inspection();
}

TEST(Locate, ARowOutOfViewIsScrolledInOnceOrReportedStillOffscreen) {
  // A list box in a scrolled pane: the toolkit marks rows below the view as not showing. Its
  // "Item" rows come into view on ScrollTo; "Pinned" answers true and stays where it is.
  auto fixture = start_overrides({"--items", "200"});
  auto win = captured(fixture->pid());
  auto scope = connect_window_scope_blocking(win);
  ASSERT_TRUE(scope) << scope.error().message;
  auto in_view = find_node(*scope->connection, scope->window, "list item", "Item 0");
  auto below = find_node(*scope->connection, scope->window, "list item", "Item 150");
  auto pinned = find_node(*scope->connection, scope->window, "list item", "Pinned");
  ASSERT_TRUE(in_view && below && pinned) << "rows missing from the tree";
  ASSERT_TRUE(in_view->second.showing && in_view->second.extents);
  ASSERT_FALSE(below->second.showing);
  ASSERT_FALSE(pinned->second.showing);
  auto saved = [](const std::pair<AccessibleRef, NodeDetails>& node) {
    ContextElement e;
    e.name = node.second.name;
    e.role = node.second.role_name;
    e.accessible_key = node.first.key();
    return e;
  };
  // The ScrollTo calls the fixture saw for this row: each prints its line before it answers.
  auto scrolls_of = [&](const std::string& name) {
    int n = 0;
    while (fixture->wait_line("scroll-to " + name, n == 0 ? 500ms : 200ms)) ++n;
    return n;
  };

  CapturedInspection inspection;
  inspection.session_id = "offscreen-1";
  begin_window_inspection(inspection);
  // In view: answered as it is, never scrolled.
  auto rect = locate_component_blocking("offscreen-1", saved(*in_view), std::nullopt, win);
  ASSERT_TRUE(rect) << rect.error().message;
  EXPECT_EQ(*rect, *in_view->second.extents);
  EXPECT_EQ(scrolls_of("Item 0"), 0);

  // The scroll has no effect: one request, then the offscreen text.
  auto stuck = locate_component_blocking("offscreen-1", saved(*pinned), std::nullopt, win);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message, "The component is still offscreen after scrolling");
  EXPECT_EQ(scrolls_of("Pinned"), 1);

  // Scrolled in once; its rectangle is then inside the window, and the next locate finds it showing.
  auto moved = locate_component_blocking("offscreen-1", saved(*below), std::nullopt, win);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(scrolls_of("Item 150"), 1);
  const ScreenRect& w = scope->extents;
  EXPECT_GE(moved->y, w.y);
  EXPECT_LE(moved->y + moved->height, w.y + w.height);
  auto again = locate_component_blocking("offscreen-1", saved(*below), std::nullopt, win);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *moved);
  EXPECT_EQ(scrolls_of("Item 150"), 0);
  clear_window_inspection();
}

TEST(Deadlines, AStoppedApplicationCostsOneRequestLimit) {
  auto fixture = start_fixture();
  auto scope = connect_window_scope_blocking(captured(fixture->pid()));
  ASSERT_TRUE(scope) << scope.error().message;
  ASSERT_EQ(::kill(fixture->pid(), SIGSTOP), 0);

  auto start = Clock::now();
  auto read = run_with_deadline<std::optional<NodeDetails>>(
      kRequestLimit, kRequestTimedOut,
      [&](Loop& loop) -> std::expected<std::optional<NodeDetails>, DesktopError> {
        return read_node_details(loop, *scope->connection, scope->window, {});
      });
  auto took = Clock::now() - start;
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, kRequestTimedOut);
  EXPECT_GE(took, kRequestLimit);
  EXPECT_LT(took, 3s);  // liveness bound only

  start = Clock::now();
  auto connect = connect_window_scope_blocking(captured(fixture->pid()));
  took = Clock::now() - start;
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().message, kConnectionTimedOut);
  EXPECT_LT(took, 5s);

  // Opening the scope connection has the shorter connection limit and its own text.
  start = Clock::now();
  auto opened = open_scope_connection(captured(fixture->pid()));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, kConnectionTimedOut);
  EXPECT_LT(Clock::now() - start, 3s);
  auto parent = get_accessible_parent(scope->window, *scope->connection);
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().message, kRequestTimedOut);

  // The focus keeps its own texts: a stalled GrabFocus ends at its 750 ms limit.
  ContextElement e;
  e.accessible_key = scope->window.key();
  e.focusable = true;
  auto focus = focus_saved_control(captured(fixture->pid()), e);
  ASSERT_FALSE(focus);
  EXPECT_EQ(focus.error().message, "The component focus request timed out.");
  ::kill(fixture->pid(), SIGCONT);
}

// Reads or writes org.a11y.Status IsEnabled directly, as another program on the desktop would.
bool is_enabled() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* r =
      g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                  "Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  bool on = false;
  if (r) {
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    on = g_variant_get_boolean(v);
    g_variant_unref(v);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return on;
}
void set_enabled(bool on) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  g_object_unref(bus);
}

std::expected<bool, DesktopError> ensure() {
  return run_with_deadline<bool>(2s, "limit", [](Loop& loop) -> std::expected<bool, DesktopError> {
    auto r = ensure_accessibility_enabled(loop);
    if (!r) return std::unexpected(r.error());
    return true;
  });
}

TEST(Enablement, SwitchesOnOnlyWhenOffAndRestoresOnlyWhatItChanged) {
  // Found on: never touched, nothing to restore. (Forget an earlier switch of this process first.)
  restore_accessibility_setting(/*for_good=*/false);
  set_enabled(true);
  ASSERT_TRUE(ensure());
  EXPECT_FALSE(accessibility_enabled_by_us());
  restore_accessibility_setting(/*for_good=*/false);
  EXPECT_TRUE(is_enabled());

  // Found off: switched on, remembered, and switched off again at exit.
  set_enabled(false);
  ASSERT_FALSE(is_enabled());
  ASSERT_TRUE(ensure());
  EXPECT_TRUE(is_enabled());
  EXPECT_TRUE(accessibility_enabled_by_us());
  restore_accessibility_setting(/*for_good=*/false);
  EXPECT_FALSE(is_enabled());
  EXPECT_FALSE(accessibility_enabled_by_us());
  set_enabled(true);
}

// The restore at the program's end is for good: an inspection still running then (a context
// search the exit cut short) must not switch accessibility on again, since nothing would switch it
// off. The last case of the file, as the restore holds for the rest of the process.
TEST(Enablement, AfterTheLastRestoreNothingSwitchesItOnAgain) {
  if (GTEST_FLAG_GET(shuffle)) GTEST_SKIP() << "must run after every other case";
  set_enabled(false);
  ASSERT_TRUE(ensure());
  ASSERT_TRUE(is_enabled());
  restore_accessibility_setting(/*for_good=*/true);
  EXPECT_FALSE(is_enabled());
  const auto again = ensure();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, DesktopError::Kind::cancelled) << again.error().message;
  EXPECT_FALSE(is_enabled());
  EXPECT_FALSE(accessibility_enabled_by_us());
  set_enabled(true);
}

}  // namespace
}  // namespace vandrelle::desktop::atspi

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new vandrelle::desktop::atspi::Session);
  return RUN_ALL_TESTS();
}
