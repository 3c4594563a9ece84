#include "desktop/core/hotkeys/hotkey_dispatch.hpp"

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/core/flags.hpp"
#include "desktop/core/hotkeys/context_launch.hpp"
#include "desktop/core/hotkeys/hotkey_registration.hpp"

namespace vandrelle::desktop::hotkeys {
namespace {

// A facility whose refusals the test sets: `taken` ids are held by "another client".
struct TableFacility : ShortcutFacility {
  std::set<std::uint32_t> registered, taken;
  int register_calls = 0;
  bool is_registered(const ParsedHotKey& s) override { return registered.contains(s.id); }
  std::expected<void, DesktopError> register_shortcut(const ParsedHotKey& s) override {
    ++register_calls;
    if (taken.contains(s.id))
      return desktop_failure(DesktopError::Kind::failed,
                             std::string("BadAccess (attempt to access private resource denied)"));
    registered.insert(s.id);
    return {};
  }
};

TEST(HotkeyRegistration, RetriesThenRecordsTheFacilityError) {
  TableFacility facility;
  facility.taken.insert(parse_hotkey("Ctrl+Alt+K")->id);
  HotkeyRegistrationState state;
  std::vector<std::string> lines;
  std::vector<long> sleeps;
  const PassHooks hooks{[&](std::string l) { lines.push_back(std::move(l)); },
                        [&](std::chrono::milliseconds ms) { sleeps.push_back(ms.count()); }};
  const std::vector<RegisteredHotKey> list = {{"Ctrl+Alt+K", *parse_hotkey("Ctrl+Alt+K")},
                                              {"Alt+Q", *parse_hotkey("Alt+Q")}};
  register_hotkeys(facility, list, "initial", state, hooks);
  EXPECT_EQ(sleeps, (std::vector<long>{250, 750, 1500, 3000}));
  EXPECT_EQ(facility.register_calls, 6);  // Alt+Q once, Ctrl+Alt+K five times
  EXPECT_EQ(lines.back(),
            "Permanently failed to register hotkey 'Ctrl+Alt+K' during initial: BadAccess (attempt to access "
            "private resource denied)");
  EXPECT_EQ(lines[0], "Global hotkey registration initial attempt=1 pending_count=2");
  EXPECT_EQ(lines[2],
            "Successfully registered hotkey during initial: Alt+Q shortcut=alt+KeyQ id=65571 "
            "is_registered_after=true");

  // The status shows the refusal, not "pending ... restart".
  state.started = true;
  StatusInputs in;
  in.x11_registered = [&](const ParsedHotKey& k) { return facility.is_registered(k); };
  const std::vector<HotKeyItem> rows = {{"default_page", "Ctrl+Alt+K", ""}, {"context_search", "Alt+Q", ""}};
  auto status = build_hotkey_status(rows, state, in);
  EXPECT_EQ(status.items[0].status, "failed");
  EXPECT_EQ(status.items[1].status, "registered");

  // The other client lets go; the next pass takes the key and the failure is forgotten.
  facility.taken.clear();
  lines.clear();
  register_hotkeys(facility, list, "startup refresh", state, hooks);
  EXPECT_EQ(lines[2], "Hotkey already registered during startup refresh: Alt+Q");
  status = build_hotkey_status(rows, state, in);
  EXPECT_EQ(status.items[0].status, "registered");
  EXPECT_EQ(status.registered_count, 2u);
}

TEST(HotkeyDispatch, RouteFromParam) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://localhost:4000/search", "/search"},
      {"http://localhost:4000/#/search?q=a b", "/#/search?q=a b"},
      {"http://127.0.0.1:4000/search", "/"},
      {"http://localhost", "/"},
      {"", "/"},
  };
  for (const auto& [param, route] : cases) EXPECT_EQ(route_from_hotkey_param(param), route) << param;
}

// Records what the press handling asks of the windows; windows show once an action ran for them.
struct RecordingHost : HotkeyHost {
  std::vector<HotKeyItem> items;
  std::vector<std::string> lines, calls;
  std::map<std::string, bool> showing;
  std::set<std::string> covered;  // showing, but another window has the keyboard
  bool capture_running = false;
  const std::vector<HotKeyItem>& rows() override { return items; }
  void log(std::string line) override { lines.push_back(std::move(line)); }
  void note_activity() override {}
  bool window_exists(std::string_view label) override { return showing.contains(std::string(label)); }
  bool window_showing(std::string_view label) override { return showing[std::string(label)]; }
  bool window_in_front(std::string_view label) override { return !covered.contains(std::string(label)); }
  std::string describe_window_state(std::string_view label) override { return std::string(label); }
  void hide_window(std::string_view label, std::string_view reason) override {
    calls.push_back(fmt::format("hide {} {}", label, reason));
    showing[std::string(label)] = false;
  }
  void run_main_window_action(const std::string& route) override {
    calls.push_back("main " + route);
    showing["main"] = true;
    covered.erase("main");
  }
  void start_current_path_action(const std::string& route, const std::string& key) override {
    calls.push_back("current_path " + route);
    showing["main"] = true;
  }
  void begin_context_capture() override {
    calls.push_back("capture");
    capture_running = true;
  }
  bool context_capture_in_flight() override { return capture_running; }
  bool cancel_pending_capture() override {
    calls.push_back("cancel");
    const bool was = capture_running;
    capture_running = false;
    return was;
  }
};

TEST(HotkeyDispatch, ToggleSemantics) {
  RecordingHost host;
  host.items = {{"default_page", "Ctrl+Alt+K", "http://localhost:1/search"},
                {"current_path", "Ctrl+Shift+F", "http://localhost:1/files"},
                {"context_search", "Alt+Q", ""},
                {"open_folder", "Alt+W", ""},
                {"current_path", "ctrl+alt+k", "never reached"}};
  HotkeyRegistrationState state;
  const auto press = [&](std::string_view key) { handle_global_hotkey(host, state, *parse_hotkey(key)); };

  press("Ctrl+Alt+K");           // window missing: the action creates it
  press("Ctrl+Alt+K");           // showing and armed: hides
  press("Ctrl+Alt+K");           // shows again
  press("Ctrl+Shift+F");         // same window, other row: runs its action
  press("Ctrl+Alt+K");           // re-armed for default_page: runs, does not hide
  host.showing["main"] = false;  // minimised or hidden by other means
  press("Ctrl+Alt+K");           // not showing: runs the action
  host.covered.insert("main");   // another window came over it
  press("Ctrl+Alt+K");           // showing and armed, but covered: brought to the front
  press("Ctrl+Alt+K");           // now in front: hides
  EXPECT_EQ(host.calls,
            (std::vector<std::string>{"main /search", "hide main global hotkey hide window", "main /search",
                                      "current_path /files", "main /search", "main /search", "main /search",
                                      "hide main global hotkey hide window"}));

  // Context search: a second press while the capture runs cancels it and hides nothing; a third starts anew.
  host.calls.clear();
  press("Alt+Q");
  press("Alt+Q");
  press("Alt+Q");
  EXPECT_EQ(host.calls, (std::vector<std::string>{"capture", "cancel", "capture"}));

  host.calls.clear();
  press("Alt+W");
  press("Ctrl+Alt+J");
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(
      host.lines.back(),
      "Global hotkey had no config match: pressed=control+alt+KeyJ configured=[\"default_page=Ctrl+Alt+K\", "
      "\"current_path=Ctrl+Shift+F\", \"context_search=Alt+Q\", \"open_folder=Alt+W\", "
      "\"current_path=ctrl+alt+k\"]");
  EXPECT_NE(std::find(host.lines.begin(), host.lines.end(), "Unknown hotkey type: open_folder"),
            host.lines.end());

  // A current-path job whose row is no longer the last press is dropped.
  press("Ctrl+Shift+F");
  EXPECT_TRUE(current_path_job_is_current(state, "current_path_Ctrl+Shift+F"));
  press("Ctrl+Alt+K");
  EXPECT_FALSE(current_path_job_is_current(state, "current_path_Ctrl+Shift+F"));
}

// Runs capture threads for real; the main thread is a queue the test drains.
struct LaunchHost : ContextLaunchHost {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::function<void()>> main_jobs;
  std::vector<std::string> opened;
  std::vector<std::thread> threads;
  bool fail_spawn = false;
  int forgotten = 0;
  void log(std::string line) override {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::expected<void, DesktopError> spawn(std::string, std::function<void()> body) override {
    if (fail_spawn)
      return desktop_failure(DesktopError::Kind::process, std::string("Resource temporarily unavailable"));
    threads.emplace_back(std::move(body));
    return {};
  }
  bool post_to_main(std::function<void()> job) override {
    std::lock_guard lock(mu);
    main_jobs.push_back(std::move(job));
    return true;
  }
  void open_context_window(const ContextSession& session) override { opened.push_back(session.session_id); }
  void forget_context_search_press() override { ++forgotten; }
  void join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
  void drain_main() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu);
      jobs.swap(main_jobs);
    }
    for (auto& j : jobs) j();
  }
  bool logged(std::string_view text) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
};

// A capture that blocks until the test releases it, and tells whether it saw its flag set.
struct GatedCapture {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> saw_cancel{0};
  ContextCaptureServices services() {
    ContextCaptureServices s;
    s.capture = [this](const CancelFlag& flag, CaptureClock::time_point deadline) {
      EXPECT_GT(deadline, CaptureClock::now() + std::chrono::seconds(15));
      // The flag is set by the launcher, which does not know this gate: like a real capture, it is
      // polled in short slices, so a cancel that comes once the wait has begun still ends it.
      std::unique_lock lock(mu);
      while (!cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return released || flag->load(); })) {
      }
      if (flag->load()) ++saw_cancel;
      return std::any(42);
    };
    s.publish = [this](std::any result) {
      ContextSession session;
      session.session_id = std::to_string(std::any_cast<int>(result) + published++);
      return session;
    };
    return s;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  int published = 0;
};

TEST(ContextLaunch, GenerationsDecideBetweenPublishAndCancel) {
  LaunchHost host;
  ContextCaptureState state;
  GatedCapture gate;
  const auto services = gate.services();

  // A cancel while the capture runs: its flag is set, nothing is published or opened.
  begin_context_capture(host, state, services);
  EXPECT_TRUE(state.in_flight());
  EXPECT_TRUE(state.cancel_pending());
  host.join();
  EXPECT_EQ(gate.saw_cancel.load(), 1);
  EXPECT_TRUE(host.logged("context_search capture generation=1 cancelled before publish"));
  EXPECT_EQ(gate.published, 0);
  EXPECT_FALSE(state.cancel_pending());

  // A capture that finishes: generation 3 publishes and the main thread opens the window once.
  gate.release();
  begin_context_capture(host, state, services);
  host.join();
  EXPECT_TRUE(host.logged("context_search hotkey generation=3 session_id=42 mode=unsupported"));
  host.drain_main();
  EXPECT_EQ(host.opened, (std::vector<std::string>{"42"}));
  EXPECT_FALSE(state.in_flight());

  // Cancelled after publishing but before the main thread's turn: discarded, the session cleared.
  ContextSession stored;
  stored.session_id = "43";
  store_context_session(stored, std::string("contextsearch"));
  begin_context_capture(host, state, services);
  host.join();
  EXPECT_TRUE(state.cancel_pending());
  host.drain_main();
  EXPECT_TRUE(host.logged("context_search discarded stale capture generation=4 session_id=43"));
  EXPECT_EQ(host.opened.size(), 1u);
  EXPECT_FALSE(get_context_session("43"));

  // A newer press supersedes an older capture: the older one's flag is set.
  gate.released = false;
  begin_context_capture(host, state, services);
  begin_context_capture(host, state, services);
  gate.release();
  host.join();
  host.drain_main();
  EXPECT_EQ(host.opened.size(), 2u);
}

TEST(ContextLaunch, ACaptureThatCouldNotBeStoredOpensNoWindow) {
  LaunchHost host;
  ContextCaptureState state;
  ContextCaptureServices services;
  services.capture = [](const CancelFlag&, CaptureClock::time_point) { return std::any(); };
  services.publish = [](std::any) {
    ContextSession refused;
    refused.message = "The context session store is unavailable";
    return refused;
  };
  begin_context_capture(host, state, services);
  host.join();
  host.drain_main();
  EXPECT_TRUE(host.opened.empty());
  EXPECT_FALSE(state.in_flight());
  EXPECT_EQ(host.forgotten, 1);
  EXPECT_TRUE(
      host.logged("context_search capture generation=1 could not be published: The context session store is "
                  "unavailable"));
}

TEST(ContextLaunch, FailedThreadStartDisarmsTheRow) {
  LaunchHost host;
  host.fail_spawn = true;
  ContextCaptureState state;
  begin_context_capture(host, state, GatedCapture().services());
  EXPECT_FALSE(state.in_flight());
  EXPECT_EQ(host.forgotten, 1);
  EXPECT_TRUE(host.logged(
      "context_search failed to spawn background capture generation=1: Resource temporarily unavailable"));
  EXPECT_EQ(context_navigate_payload(), R"({"route":"/context-search","window_label":"contextsearch"})");
}

}  // namespace
}  // namespace vandrelle::desktop::hotkeys
