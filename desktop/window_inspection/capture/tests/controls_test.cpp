// The controls of a captured window on the real accessibility bus: a GTK fixture window under
// openbox (inside dbus-run-session and xvfb-run) is inspected through its accessible tree, and the
// rows reach the session's inspection record once the page asks for them.
#include "desktop/window_inspection/capture/controls.hpp"

#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/window_manager.hpp"
#include "desktop/window_inspection/capture/control_scopes.hpp"
#include "desktop/window_inspection/capture/x11_window.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::capture {
namespace {

using namespace std::chrono_literals;

// A child with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
  explicit Child(std::vector<std::string> args, bool quiet = false) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(quiet ? ::open("/dev/null", O_WRONLY) : fds[1], 1);
      ::close(fds[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  bool wait_for(const std::string& word, std::chrono::milliseconds limit) {
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const auto n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
      if (seen.find(word) != std::string::npos) return true;
    }
    return false;
  }
};

class ControlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    wm_ = new base::testing::WindowManager();
    auto on = atspi::run_with_deadline<bool>(10s, "warm-up timed out",
                                             [](atspi::Loop& loop) -> std::expected<bool, DesktopError> {
                                               auto r = atspi::ensure_accessibility_enabled(loop);
                                               if (!r) return std::unexpected(r.error());
                                               auto bus = atspi::open_accessibility_bus(loop);
                                               if (!bus) return std::unexpected(bus.error());
                                               return true;
                                             });
    warm_ = wm_->up() && on.has_value();
  }
  static void TearDownTestSuite() { delete wm_; }
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("VANDRELLE_CONTROLS_FIXTURE"))
      GTEST_SKIP() << "needs the X server, a bus and the fixture";
    ASSERT_TRUE(warm_) << "the accessibility bus did not come up";
  }
  // The fixture, shown and active; its window as a capture would name it.
  CapturedWindow show(Child& fixture) {
    EXPECT_TRUE(fixture.wait_for("ready", 20s));
    for (int i = 0; i < 200; ++i) {
      auto active = query_x11_active_window();
      if (active && active->pid == static_cast<std::uint64_t>(fixture.pid))
        return CapturedWindow{
            active->title, active->window_id, active->pid,
            ScreenRect{static_cast<std::int32_t>(active->x), static_cast<std::int32_t>(active->y),
                       static_cast<std::int32_t>(active->width), static_cast<std::int32_t>(active->height)},
            true};
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the fixture never became active";
    return {};
  }
  static inline base::testing::WindowManager* wm_ = nullptr;
  static inline bool warm_ = false;
};

TEST_F(ControlsTest, RowsOfTheWindowAreNumberedAndLieInsideIt) {
  Child fixture({std::getenv("VANDRELLE_CONTROLS_FIXTURE"), "--rows", "5"});
  const CapturedWindow window = show(fixture);
  ::testing::internal::CaptureStderr();
  auto rows = inspect_context_controls(window);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_FALSE(rows->empty());
  bool save = false;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const ContextElement& row = (*rows)[i];
    EXPECT_EQ(row.id, "control-" + std::to_string(i));
    EXPECT_TRUE(row.path.starts_with("Window / ")) << row.path;
    ASSERT_TRUE(row.bounds) << row.name;
    ASSERT_TRUE(row.accessible_key) << row.name;
    // Inside the captured window (X11: screen coordinates, no offset).
    EXPECT_GE(row.bounds->x, window.bounds.x - 1) << row.name;
    EXPECT_GE(row.bounds->y, window.bounds.y - 1) << row.name;
    EXPECT_LE(row.bounds->x + row.bounds->width, window.bounds.x + window.bounds.width + 1) << row.name;
    save = save || (row.name == "Save" && row.role == "push button" && row.focusable);
  }
  EXPECT_TRUE(save) << "the Save button is a row";
  EXPECT_NE(log.find("[CTX-INSPECT] controls platform=linux reported_window="), std::string::npos) << log;
  EXPECT_NE(log.find("coordinate_offset=(0, 0)"), std::string::npos) << log;
  EXPECT_NE(log.find("[CTX-INSPECT] controls platform=linux candidates="), std::string::npos) << log;
}

TEST_F(ControlsTest, TheSessionGetsItsRowsOnceThePageAsks) {
  Child fixture({std::getenv("VANDRELLE_CONTROLS_FIXTURE"), "--rows", "3"});
  const CapturedWindow window = show(fixture);
  WindowCapture capture;
  capture.image = desktop_failure(DesktopError::Kind::failed, std::string("no pixels in this test"));
  capture.title = window.title;
  capture.window_id = window.window_id;
  capture.pid = window.pid;
  capture.bounds = window.bounds;
  // The pointer over a row of the list, so that its scope is looked for too.
  auto seen = inspect_context_controls(window);
  ASSERT_TRUE(seen) << seen.error().message;
  for (const auto& r : *seen)
    if (r.name == "Row 1" && r.bounds)
      capture.pointer = PointerContext{window.title,    window.window_id, r.bounds->x + 2,
                                       r.bounds->y + 2, window.pid,       std::nullopt};
  ASSERT_TRUE(capture.pointer);
  InspectionServices services;
  add_capture_inspection_services(services);
  set_inspection_services(services);
  record_capture_in_inspection_state("controls-1", capture);
  ::testing::internal::CaptureStderr();
  auto controls = wait_context_inspection("controls-1", InspectionKind::controls, 20s);
  std::this_thread::sleep_for(100ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(controls) << controls.error().message;
  ASSERT_EQ(controls->status, InspectionStatus::ready) << controls->message.value_or("");
  EXPECT_FALSE(controls->controls.empty());
  EXPECT_FALSE(controls->controls.front().search_pinyin.empty());
  EXPECT_NE(log.find("rows=" + std::to_string(controls->controls.size())), std::string::npos) << log;

  // The page's commands reach the window through the installed services.
  auto scopes = get_control_scope_rows("controls-1", std::nullopt);
  ASSERT_TRUE(scopes) << scopes.error().message;
  EXPECT_EQ((*scopes)["scope_id"], "pointer-scope-0");
  EXPECT_FALSE((*scopes)["rows"].empty());
  // The list takes the focus (the button may hold it from the start, and would send nothing).
  std::string list;
  for (const auto& c : controls->controls)
    if (c.role == "table" && c.focusable) list = c.id;
  ASSERT_FALSE(list.empty());
  auto focused = focus_inspected_element("controls-1", list);
  EXPECT_TRUE(focused) << focused.error().message;
  EXPECT_TRUE(fixture.wait_for("focus-in rows", 5s));
  set_inspection_services({});

  // No capture: nothing to inspect.
  record_capture_in_inspection_state("controls-2", std::nullopt);
  auto none = wait_context_inspection("controls-2", InspectionKind::controls, 2s);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, InspectionStatus::unavailable);
  EXPECT_EQ(none->message, "No active window was found.");
  clear_window_inspection();
}

// The page's row commands on the services the program installs: a scope row is checked by the scope
// worker and found where it is now before it is framed or focused, and a control row is found again
// too, so neither is framed where the window used to be.
TEST_F(ControlsTest, PickedRowsAreCheckedAndFoundAgainBeforeTheyAreUsed) {
  Child fixture({std::getenv("VANDRELLE_CONTROLS_FIXTURE"), "--rows", "8"});
  const CapturedWindow window = show(fixture);
  auto seen = inspect_context_controls(window);
  ASSERT_TRUE(seen) << seen.error().message;
  WindowCapture capture;
  capture.image = desktop_failure(DesktopError::Kind::failed, std::string("no pixels in this test"));
  capture.title = window.title;
  capture.window_id = window.window_id;
  capture.pid = window.pid;
  capture.bounds = window.bounds;
  for (const auto& r : *seen)
    if (r.name == "Row 2" && r.bounds)
      capture.pointer = PointerContext{window.title,    window.window_id, r.bounds->x + 2,
                                       r.bounds->y + 2, window.pid,       std::nullopt};
  ASSERT_TRUE(capture.pointer);
  // Left on a failed assertion too: a scope worker still serving the session would keep the test
  // binary from exiting.
  struct Forget {
    ~Forget() {
      set_inspection_services({});
      clear_window_inspection();
      clear_scope_state("rows-1");
    }
  } forget;
  std::vector<ScreenRect> drawn;
  InspectionServices services;
  add_capture_inspection_services(services);
  services.draw_highlight = [&](const ScreenRect& r) -> std::expected<void, DesktopError> {
    drawn.push_back(r);
    return {};
  };
  set_inspection_services(services);
  record_capture_in_inspection_state("rows-1", capture);
  auto controls = wait_context_inspection("rows-1", InspectionKind::controls, 20s);
  ASSERT_TRUE(controls) << controls.error().message;
  ASSERT_EQ(controls->status, InspectionStatus::ready) << controls->message.value_or("");
  auto scope = get_control_scope_rows("rows-1", std::nullopt);
  ASSERT_TRUE(scope) << scope.error().message;
  struct Picked {
    std::string id;
    ScreenRect bounds;
  };
  auto scope_row = [&](const std::string& name) -> std::optional<Picked> {
    for (const auto& r : (*scope)["rows"])
      if (r["name"] == name && r["bounds"].is_object())
        return Picked{r["id"],
                      {r["bounds"]["x"], r["bounds"]["y"], r["bounds"]["width"], r["bounds"]["height"]}};
    return std::nullopt;
  };
  auto control_row = [&](const std::string& name) -> std::optional<Picked> {
    for (const auto& c : controls->controls)
      if (c.name == name && c.bounds) return Picked{c.id, *c.bounds};
    return std::nullopt;
  };
  const auto row0 = scope_row("Row 0");
  const auto row1 = scope_row("Row 1");
  const auto save = control_row("Save");
  const auto control_row0 = control_row("Row 0");
  ASSERT_TRUE(row0 && row1 && save && control_row0) << scope->dump();
  EXPECT_TRUE(row1->id.starts_with("scope-control-")) << row1->id;

  // The window moves after the inspection: every frame is drawn where the row is now.
  const auto before = locate_x11_window(window.window_id);
  ASSERT_TRUE(before) << before.error().message;
  ASSERT_EQ(std::system(("xdotool windowmove --sync " + *window.window_id + " " +
                         std::to_string(before->x + 37) + " " + std::to_string(before->y + 23))
                            .c_str()),
            0);
  // The window manager may apply the move a little after the request on a busy machine.
  auto after = locate_x11_window(window.window_id);
  for (int i = 0; i < 40 && after && after->x == before->x && after->y == before->y; ++i) {
    std::this_thread::sleep_for(50ms);
    after = locate_x11_window(window.window_id);
  }
  ASSERT_TRUE(after) << after.error().message;
  const std::int32_t dx = after->x - before->x;
  const std::int32_t dy = after->y - before->y;
  ASSERT_TRUE(dx != 0 || dy != 0) << "the window did not move";
  auto moved = [&](ScreenRect r) {
    r.x += dx;
    r.y += dy;
    return r;
  };
  for (const Picked* picked : {&*row1, &*save}) {
    drawn.clear();
    auto framed = highlight_inspected_element("rows-1", picked->id, true);
    ASSERT_TRUE(framed) << picked->id << ": " << framed.error().message;
    EXPECT_EQ(drawn, std::vector<ScreenRect>{moved(picked->bounds)}) << picked->id;
  }
  // The scope row takes the keyboard focus in its list.
  auto focused = focus_inspected_element("rows-1", row1->id);
  EXPECT_TRUE(focused) << focused.error().message;
  EXPECT_TRUE(fixture.wait_for("focus-in rows", 5s));

  // A row renamed since the inspection is refused, whichever list it was picked from; an id the
  // session never had is unknown.
  ::kill(fixture.pid, SIGUSR1);
  ASSERT_TRUE(fixture.wait_for("renamed", 5s));
  std::this_thread::sleep_for(200ms);
  drawn.clear();
  const std::string changed = "The original component has changed; press Alt+Q again";
  EXPECT_EQ(highlight_inspected_element("rows-1", row0->id, true).error().message, changed);
  EXPECT_EQ(focus_inspected_element("rows-1", row0->id).error().message, changed);
  EXPECT_EQ(highlight_inspected_element("rows-1", control_row0->id, true).error().message, changed);
  EXPECT_EQ(highlight_inspected_element("rows-1", "scope-control-99999", true).error().message,
            "UI element is no longer available");
  EXPECT_EQ(focus_inspected_element("rows-1", "scope-control-99999").error().message,
            "UI element is no longer available");
  EXPECT_TRUE(drawn.empty());
}

TEST_F(ControlsTest, TheListUnderThePointerIsAScopeWithItsRows) {
  Child fixture({std::getenv("VANDRELLE_CONTROLS_FIXTURE"), "--rows", "40"});
  const CapturedWindow window = show(fixture);
  auto rows = inspect_context_controls(window);
  ASSERT_TRUE(rows) << rows.error().message;
  std::optional<ScreenRect> row2;
  for (const auto& r : *rows)
    if (r.name == "Row 2") row2 = r.bounds;
  ASSERT_TRUE(row2) << "Row 2 is among the controls";
  const PointerContext pointer{
      window.title, window.window_id, row2->x + row2->width / 2, row2->y + row2->height / 2,
      window.pid,   std::nullopt};
  ::testing::internal::CaptureStderr();
  start_scope_lookup("scope-1", pointer, window);
  auto reply = wait_for_control_scope("scope-1", std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply) << reply.error().message << log;
  ASSERT_FALSE(reply->scopes.empty()) << reply->message.value_or("");
  EXPECT_EQ(reply->scope_id, "pointer-scope-0");
  EXPECT_EQ(reply->scopes[0].id, "pointer-scope-0");
  EXPECT_EQ(reply->scopes[0].role, "table");
  EXPECT_FALSE(reply->scopes[0].inferred);
  EXPECT_EQ(reply->status, InspectionStatus::ready);
  bool found = false;
  for (const auto& r : reply->rows) found = found || r.name == "Row 2";
  EXPECT_TRUE(found) << "the rows hold the row under the pointer";
  // The focusable table itself comes first, under its role for want of a name.
  EXPECT_EQ(reply->rows.front().id, reply->scopes[0].control_id);
  EXPECT_EQ(reply->rows.front().path, "Window / \u2026 / table");
  EXPECT_EQ(reply->rows[1].path, "Window / \u2026 / table / Name") << "then its header";
  EXPECT_NE(log.find("[CTX-SCOPE] scope=pointer-scope-0 elapsed_ms="), std::string::npos) << log;
  const auto json = control_scopes_json(*reply);
  EXPECT_EQ(json["scopes"][0]["status"], "ready");
  EXPECT_EQ(wait_for_control_scope("scope-1", "pointer-scope-9").error().message, "Unknown control scope");

  // A complete walk asked for again is served from the worker's caches: no node is read anew and
  // the rows come back the same, ids included.
  const std::size_t reads_before = scope_node_reads();
  ASSERT_TRUE(recollect_scope_rows("scope-1", "pointer-scope-0"));
  auto again = wait_for_control_scope("scope-1", "pointer-scope-0");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(scope_node_reads(), reads_before);
  ASSERT_EQ(again->rows.size(), reply->rows.size());
  for (std::size_t i = 0; i < again->rows.size(); ++i) EXPECT_EQ(again->rows[i].id, reply->rows[i].id);

  // A row is checked again before it is used: unchanged it comes back fresh with its id; renamed it
  // is refused; ids the worker never saw, and plain control ids, are told apart.
  std::optional<ContextElement> first;
  for (const auto& r : reply->rows)
    if (r.name == "Row 0") first = r;
  ASSERT_TRUE(first);
  auto same = validate_scope_control("scope-1", *first, /*for_highlight=*/true);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->id, first->id);
  EXPECT_TRUE(validate_scope_control("scope-1", *first, /*for_highlight=*/false));
  ContextElement unknown = *first;
  unknown.id = "scope-control-99999";
  EXPECT_EQ(validate_scope_control("scope-1", unknown, true).error().message, "Component snapshot expired");
  EXPECT_EQ(validate_scope_control("scope-1", unknown, false).error().message,
            "The original component is no longer available");
  ContextElement plain = *first;
  plain.id = "control-3";
  EXPECT_EQ(validate_scope_control("scope-1", plain, false).value().id, "control-3");
  ::kill(fixture.pid, SIGUSR1);
  ASSERT_TRUE(fixture.wait_for("renamed", 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(validate_scope_control("scope-1", *first, true).error().message,
            "The original component has changed; press Alt+Q again");

  // No pointer, a pointer off the window, and a cleared session.
  start_scope_lookup("scope-2", std::nullopt, window);
  auto none = wait_for_control_scope("scope-2", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, InspectionStatus::unavailable);
  EXPECT_EQ(none->message, "pointer_unavailable");
  start_scope_lookup("scope-3",
                     PointerContext{window.title, std::nullopt, 1270, 790, window.pid, std::nullopt}, window);
  auto outside = wait_for_control_scope("scope-3", std::nullopt);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->message, "pointer_outside_window");
  clear_scope_state("scope-3");
  EXPECT_EQ(wait_for_control_scope("scope-3", std::nullopt).error().message, "Window inspection expired");
  EXPECT_EQ(validate_scope_control("scope-3", *first, true).error().message, "Window inspection expired");
}

// An assistive technology listening for events, as a screen reader would: the toolkit bridges
// serve their accessibility cache only once someone listens. Held while the object lives, on a
// connection of its own as another program's would be (the process's shared one outlives it).
struct EventListener {
  atspi::ConnectionPtr bus;
  EventListener() {
    auto opened = atspi::run_with_deadline<atspi::ConnectionPtr>(
        5s, "timed out", [](atspi::Loop& loop) -> std::expected<atspi::ConnectionPtr, DesktopError> {
          auto address = atspi::accessibility_bus_address(loop);
          if (!address) return std::unexpected(address.error());
          auto b = loop.open_bus(*address);
          loop.wait();
          if (!*b) return std::unexpected(b->error());
          auto r = loop.call((**b)->get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                             "org.a11y.atspi.Registry", "RegisterEvent",
                             g_variant_new("(s)", "object:children-changed"));
          loop.wait();
          if (!*r) return std::unexpected(r->error());
          return **b;
        });
    EXPECT_TRUE(opened) << opened.error().message;
    if (opened) bus = *opened;
  }
};

// The pointer over the middle of the named control of the window's rows.
std::optional<PointerContext> pointer_on(const CapturedWindow& window,
                                         const std::vector<ContextElement>& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r.name == name && r.bounds)
      return PointerContext{window.title,
                            window.window_id,
                            r.bounds->x + r.bounds->width / 2,
                            r.bounds->y + r.bounds->height / 2,
                            window.pid,
                            std::nullopt};
  return std::nullopt;
}

// The cache route and the live route read the same window: every control both give comes out in the
// same order with the same name, role, path and rectangle, so a control's id does not depend on the
// route. Without a listener the bridge serves no cache and the live walk answers alone.
TEST_F(ControlsTest, TheCacheRouteListsControlsInTheLiveWalksOrder) {
  EventListener listener;
  ASSERT_TRUE(listener.bus);
  Child fixture({std::getenv("VANDRELLE_CONTROLS_FIXTURE"), "--rows", "6", "--panels", "1"});
  const CapturedWindow window = show(fixture);
  auto scope = atspi::connect_window_scope_blocking(window);
  ASSERT_TRUE(scope) << scope.error().message;
  ::testing::internal::CaptureStderr();
  auto cached = collect_control_rows(scope->connection, scope->application, scope->window, {});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_NE(log.find("[CTX-INSPECT] controls platform=linux source=cache candidates="), std::string::npos)
      << log;
  EXPECT_EQ(log.find("platform=linux candidates="), std::string::npos) << "only the cache route ran: " << log;
  auto live = collect_live_control_rows(scope->connection, scope->window, {});
  ASSERT_TRUE(live) << live.error().message;

  std::map<std::string, const ContextElement*> live_by_key;
  for (const auto& r : *live) live_by_key[*r.accessible_key] = &r;
  std::vector<std::string> cached_order, live_order;
  for (std::size_t i = 0; i < cached->size(); ++i) {
    const ContextElement& r = (*cached)[i];
    EXPECT_EQ(r.id, "control-" + std::to_string(i));
    ASSERT_TRUE(r.accessible_key && r.bounds) << r.path;
    const auto twin = live_by_key.find(*r.accessible_key);
    if (twin == live_by_key.end()) continue;  // the routes' row rules differ for unnamed objects
    cached_order.push_back(*r.accessible_key);
    EXPECT_EQ(r.name, twin->second->name) << r.path;
    EXPECT_EQ(r.role, twin->second->role) << r.path;
    EXPECT_EQ(r.path, twin->second->path);
    EXPECT_EQ(r.bounds, twin->second->bounds) << r.path;
    EXPECT_EQ(r.focusable, twin->second->focusable) << r.path;
  }
  std::set<std::string> in_cache(cached_order.begin(), cached_order.end());
  for (const auto& r : *live)
    if (in_cache.contains(*r.accessible_key)) live_order.push_back(*r.accessible_key);
  EXPECT_EQ(cached_order, live_order);
  // The named controls are all among those both give.
  for (const char* name : {"Save", "Status label", "Row 0", "Row 5", "Inbox", "Drafts messages", "Sent"}) {
    bool found = false;
    for (const auto& key : cached_order) found = found || live_by_key[key]->name == name;
    EXPECT_TRUE(found) << name;
  }
  EXPECT_GE(cached_order.size(), 12u);

  // Nobody listening, a fresh application: no cache, the live route.
  listener.bus.reset();
  Child plain({std::getenv("VANDRELLE_CONTROLS_FIXTURE"), "--rows", "2", "--title", "Plain"});
  const CapturedWindow plain_window = show(plain);
  ::testing::internal::CaptureStderr();
  auto rows = inspect_context_controls(plain_window);
  const std::string plain_log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_FALSE(rows->empty());
  EXPECT_NE(plain_log.find("[CTX-INSPECT] controls platform=linux candidates="), std::string::npos)
      << plain_log;
  EXPECT_EQ(plain_log.find("source=cache"), std::string::npos) << plain_log;
}

// A list of 4000 labelled items under the pointer: the list is the first scope, and its row walk
// stops at one of its limits (3000 rows, or its 1.5 s budget on a slow machine) with the scope
// marked partial and the rows it did read in list order. A second walk of the same scope is served
// from the worker's node cache when the first stopped at the row limit.
TEST_F(ControlsTest, ALongListGivesAPartialScopeCutAtItsLimits) {
  Child fixture({std::getenv("VANDRELLE_CONTROLS_FIXTURE"), "--rows", "2", "--list-items", "4000"});
  const CapturedWindow window = show(fixture);
  // The toolkit makes the list's 4000 accessible objects on the first request for its children,
  // which can outlast the 350 ms of one read on a busy machine; a later walk finds them made.
  std::optional<PointerContext> pointer;
  for (int attempt = 0; attempt < 6 && !pointer; ++attempt) {
    auto rows = inspect_context_controls(window);
    ASSERT_TRUE(rows) << rows.error().message;
    pointer = pointer_on(window, *rows, "Item 1");
  }
  ASSERT_TRUE(pointer) << "Item 1 is among the controls";
  ::testing::internal::CaptureStderr();
  start_scope_lookup("long-1", pointer, window);
  auto reply = wait_for_control_scope("long-1", std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_FALSE(reply->scopes.empty()) << reply->message.value_or("");
  EXPECT_EQ(reply->scope_id, "pointer-scope-0");
  EXPECT_EQ(reply->scopes[0].id, "pointer-scope-0");
  EXPECT_EQ(reply->scopes[0].role, "list");
  EXPECT_FALSE(reply->scopes[0].inferred);
  EXPECT_TRUE(reply->scopes[0].partial);
  EXPECT_EQ(reply->scopes[0].status, InspectionStatus::ready);
  EXPECT_EQ(reply->status, InspectionStatus::ready);
  const auto at = log.find("[CTX-SCOPE] scope=pointer-scope-0 elapsed_ms=");
  ASSERT_NE(at, std::string::npos) << log;
  const long elapsed_ms =
      std::stol(log.substr(at + std::string_view("[CTX-SCOPE] scope=pointer-scope-0 elapsed_ms=").size()));
  EXPECT_NE(log.find("rows=" + std::to_string(reply->rows.size()) + " partial=true"), std::string::npos)
      << log;
  // Cut by the row limit, or by the budget; never by anything else, and never past 3000.
  const bool by_rows = reply->rows.size() == 3000;
  EXPECT_TRUE(by_rows || (elapsed_ms >= 1500 && reply->rows.size() < 3000))
      << reply->rows.size() << " rows in " << elapsed_ms << " ms";
  std::vector<int> numbers;
  std::set<std::string> ids;
  for (const auto& r : reply->rows) {
    EXPECT_TRUE(ids.insert(r.id).second) << r.id;
    EXPECT_TRUE(r.path.starts_with("Window / \u2026 / ")) << r.path;
    if (r.name.starts_with("Item ")) numbers.push_back(std::stoi(r.name.substr(5)));
  }
  ASSERT_GE(numbers.size(), 40u) << "the walk read well into the list";
  for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<int>(i));

  const std::size_t reads_before = scope_node_reads();
  ASSERT_TRUE(recollect_scope_rows("long-1", "pointer-scope-0"));
  auto again = wait_for_control_scope("long-1", "pointer-scope-0");
  ASSERT_TRUE(again) << again.error().message;
  if (by_rows) {
    EXPECT_EQ(scope_node_reads(), reads_before) << "the second walk read nothing new";
    ASSERT_EQ(again->rows.size(), reply->rows.size());
    for (std::size_t i = 0; i < again->rows.size(); ++i) {
      ASSERT_EQ(again->rows[i].id, reply->rows[i].id) << "a node keeps its id";
      ASSERT_EQ(again->rows[i].name, reply->rows[i].name);
    }
  } else {
    EXPECT_GE(again->rows.size(), reply->rows.size()) << "the cached part is walked again at no cost";
  }
  EXPECT_FALSE(recollect_scope_rows("long-1", "pointer-scope-9"));
  EXPECT_FALSE(recollect_scope_rows("other", "pointer-scope-0"));
  clear_scope_state("long-1");
}

// Without a list, table or tree above the pointer, a panel of three alike labelled panels is
// offered as an inferred scope; over a window with nothing in it there is no scope at all.
TEST_F(ControlsTest, ScopesAreInferredFromAlikeChildrenOrRefused) {
  {
    Child fixture({std::getenv("VANDRELLE_CONTROLS_FIXTURE"), "--rows", "2", "--panels", "1"});
    const CapturedWindow window = show(fixture);
    auto rows = inspect_context_controls(window);
    ASSERT_TRUE(rows) << rows.error().message;
    const auto pointer = pointer_on(window, *rows, "Drafts messages");
    ASSERT_TRUE(pointer) << "the label inside the Drafts panel is among the controls";
    start_scope_lookup("panels-1", pointer, window);
    auto reply = wait_for_control_scope("panels-1", std::nullopt);
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_FALSE(reply->scopes.empty()) << reply->message.value_or("");
    EXPECT_TRUE(reply->scopes[0].inferred);
    EXPECT_EQ(reply->scopes[0].role, "panel");
    EXPECT_EQ(reply->status, InspectionStatus::ready);
    std::vector<std::string> names;
    for (const auto& r : reply->rows) names.push_back(r.name);
    // Each panel, its content, then its title label, in the window's order.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Inbox", "Inbox messages", "Inbox", "Drafts", "Drafts messages",
                                        "Drafts", "Sent", "Sent messages", "Sent"}));
    clear_scope_state("panels-1");
  }
  Child bare({std::getenv("VANDRELLE_CONTROLS_FIXTURE"), "--bare", "1", "--title", "Bare"});
  const CapturedWindow window = show(bare);
  const PointerContext pointer{window.title,
                               window.window_id,
                               window.bounds.x + window.bounds.width / 2,
                               window.bounds.y + window.bounds.height / 2,
                               window.pid,
                               std::nullopt};
  start_scope_lookup("bare-1", pointer, window);
  auto reply = wait_for_control_scope("bare-1", std::nullopt);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, InspectionStatus::unavailable);
  EXPECT_EQ(reply->message, "no_suitable_container");
  EXPECT_TRUE(reply->scopes.empty());
  clear_scope_state("bare-1");
}

}  // namespace
}  // namespace vandrelle::desktop::capture
