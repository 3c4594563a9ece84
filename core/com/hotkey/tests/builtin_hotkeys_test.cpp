/*
 * Checks hot-key text parsing, the start and disable state machine, and the session environment
 * setup without an X server. The registration tests feed `start_builtin_hotkeys` an environment
 * made by `Recorder`, which stands in for the grabbing facility, then read the outcome back
 * through `hotkey_status` and `builtin_target`. That registration state belongs to the process, so
 * those tests reset it before they rely on it. The last test changes real environment variables
 * and puts them back at its end.
 */
#include "core/com/hotkey/builtin_hotkeys.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::com::hotkey {
namespace {

TEST(BuiltinHotkeys, NormalizeTable) {
  // Normalizing only rewrites text and does not judge it: "f5" passes here though no chord can be
  // made of it, and two names for the same modifier stay as "super+super". Empty pieces vanish, so
  // "Meta++A" becomes "super+a" and "+ + +" becomes an empty string.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" Ctrl + Win + K ", "ctrl+super+k"},
      {"Option+Space", "alt+space"},
      {"CMD+shift+F5", "super+shift+f5"},
      {"Meta++A", "super+a"},
      {"+ + +", ""},
      {"Windows+Command+x", "super+super+x"},
  };
  for (const auto& [text, normalized] : cases) EXPECT_EQ(normalize_hotkey(text), normalized) << text;
  // 589853 is 0x9001D. The tests below look up the Ctrl+Alt+K target by this same number, so a
  // change to the id layout has to be carried through to them.
  EXPECT_EQ(parse_normalized_hotkey("ctrl+alt+k").value(), 589853u);
  // "Option+Space" normalizes without complaint; the refusal comes at this second step, and its
  // message quotes both the piece and the whole text.
  EXPECT_EQ(parse_normalized_hotkey("alt+space").error(),
            (HotkeyError{HotkeyFailure::unreadable, "Unsupported key 'space' in hotkey 'alt+space'"}));
  EXPECT_EQ(parse_normalized_hotkey("ctrl").error(),
            (HotkeyError{HotkeyFailure::unreadable, "Hotkey 'ctrl' names no key"}));
}

struct Recorder {
  // Ids granted so far. They outlast a single `env` call, so two environments from one Recorder
  // compete for the same chords.
  std::set<std::uint32_t> taken;
  std::vector<std::string> lines;
  // The rows are copied into the callback, but the other two callbacks hold `this`, so the
  // Recorder must outlive every use of the returned environment. `on_target` stays empty because
  // nothing in these tests produces a press.
  BuiltinHotkeyEnv env(std::vector<settings::HotKeyItem> rows) {
    BuiltinHotkeyEnv e;
    e.rows = [rows] { return std::optional(rows); };
    e.register_id = [this](std::uint32_t id) -> std::expected<void, HotkeyError> {
      // `insert` reports false in `second` for an id already present, which makes a repeated chord
      // fail as a held one would on a real server.
      if (!taken.insert(id).second) return hotkey_failure(HotkeyFailure::taken, "already grabbed");
      return {};
    };
    e.error_line = [this](std::string line) { lines.push_back(std::move(line)); };
    return e;
  }
};

TEST(BuiltinHotkeys, StartRecordsEveryRow) {
  reset_builtin_hotkeys_for_tests();
  Recorder recorder;
  // The first two rows differ in case only and normalize to the same chord, so the second meets
  // the refusal from `Recorder`. The third has an action that is not handled, and the fourth has a
  // handled action but a key, "f5", that cannot be parsed.
  const std::vector<settings::HotKeyItem> rows = {{"default_page", "Ctrl+Alt+K", "http://localhost:1/search"},
                                                  {"current_path", "ctrl+alt+k", "/home"},
                                                  {"context_search", "Alt+Q", ""},
                                                  {"default_page", "Ctrl+F5", ""}};
  start_builtin_hotkeys(recorder.env(rows));
  const HotkeyStatus status = hotkey_status(rows);
  // Stops the test here on a wrong size, since the checks below index the items.
  ASSERT_EQ(status.items.size(), 4u);
  EXPECT_EQ(status.items[0].status, "registered");
  EXPECT_EQ(status.items[1].status, "failed");
  EXPECT_EQ(status.items[1].message, "already grabbed");
  EXPECT_EQ(status.items[2].status, "unsupported");
  EXPECT_EQ(status.items[2].message, "Unsupported hotkey action 'context_search'.");
  EXPECT_EQ(status.items[3].status, "failed");
  EXPECT_EQ(status.registered_count, 1u);
  // Rows 1 and 3 count as failed. The unsupported row 2 enters neither count, so the two counts
  // add up to 3 for four rows.
  EXPECT_EQ(status.failed_count, 2u);
  EXPECT_TRUE(status.started);
  EXPECT_EQ(status.provider, "builtin");
  // The row that got the chord first keeps it: the failed duplicate must not replace the target
  // with "/home".
  EXPECT_EQ(builtin_target(589853).value(), "http://localhost:1/search");
  EXPECT_FALSE(builtin_target(1));
  EXPECT_EQ(recorder.lines[0], "Failed to register hotkey 'ctrl+alt+k': already grabbed");
}

TEST(BuiltinHotkeys, PendingDisabledAndNothingRegistered) {
  reset_builtin_hotkeys_for_tests();
  const std::vector<settings::HotKeyItem> rows = {{"context_search", "Alt+Q", ""}};
  // Asked before any start, so even a row with an unsupported action reads "pending"; its action
  // is judged only when a start runs.
  auto status = hotkey_status(rows);
  EXPECT_EQ(status.items[0].status, "pending");
  EXPECT_EQ(status.items[0].message, "Hotkeys have not been initialized yet.");
  // The 47 characters end inside the "runtime_dir" key, which pins the field order and leaves the
  // folder's value out of the comparison.
  EXPECT_EQ(write_status_json(hotkey_status({})).substr(0, 47),
            R"({"started":false,"provider":"builtin","runtime_)");

  // Only unsupported rows: nothing registered, not started; a later start tries again.
  Recorder recorder;
  start_builtin_hotkeys(recorder.env(rows));
  EXPECT_FALSE(hotkey_status(rows).started);
  start_builtin_hotkeys(recorder.env({{"default_page", "Ctrl+Alt+K", "/x"}}));
  EXPECT_TRUE(builtin_target(589853));

  // A facility that cannot be made: the line, no status change.
  reset_builtin_hotkeys_for_tests();
  auto broken = recorder.env(rows);
  // An empty function is the signal that the facility could not be made; `init_error` then
  // supplies the end of the reported line.
  broken.register_id = nullptr;
  broken.init_error = "Failed to connect to the X server";
  // The comparison below covers the whole vector, so lines from the earlier starts have to go
  // first.
  recorder.lines.clear();
  start_builtin_hotkeys(broken);
  EXPECT_EQ(recorder.lines,
            (std::vector<std::string>{"Failed to init hotkey manager: Failed to connect to the X server"}));

  // Disabling wins over a later start: the environment passed next could grant Alt+Z, yet its
  // chord gets no target and the status keeps reading "disabled" with provider "native".
  disable_builtin_hotkeys(rows);
  start_builtin_hotkeys(recorder.env({{"default_page", "Alt+Z", "/x"}}));
  status = hotkey_status(rows);
  EXPECT_EQ(status.provider, "native");
  EXPECT_EQ(status.items[0].status, "disabled");
  EXPECT_EQ(status.items[0].message, "Built-in hotkeys are disabled.");
  EXPECT_FALSE(builtin_target(parse_normalized_hotkey("alt+z").value()));
}

}  // namespace
}  // namespace vandrelle::com::hotkey

namespace vandrelle::com::hotkey {
namespace {

// The root daemon's own environment for the login user's X session, from the variables that sudo,
// pkexec or a service manager leave behind.
TEST(BuiltinHotkeys, UserSessionEnvironmentFillsOnlyWhatIsMissing) {
  namespace fs = std::filesystem;
  base::testing::TempDir dir{"vandrelle-hotkey-env-"};
  const fs::path with_cookie = dir / "home-a", without_cookie = dir / "home-b", runtime = dir / "run";
  fs::create_directories(with_cookie);
  fs::create_directories(without_cookie);
  fs::create_directories(runtime / "4242");
  std::ofstream(with_cookie / ".Xauthority") << "cookie";
  // A plain file is enough to stand for the bus, because the setup looks for its presence and does
  // not connect to it. Only uid 4242 gets a runtime folder; uid 7 below has none.
  std::ofstream(runtime / "4242" / "bus") << "";
  const char* names[] = {"USER",       "LOGNAME",         "HOME",
                         "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};
  // Copies of the values, in the order of `names`, since a pointer from `getenv` may not survive
  // the changes below. `nullopt` keeps an unset variable apart from one set to an empty string.
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names)
    saved.push_back(std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);

  using Env = std::map<std::string, std::string>;
  // One run: the variables set beforehand, the user to prepare for, and the expected result.
  struct Case {
    const char* name;
    Env before;
    std::uint32_t uid;
    fs::path home;
    Env after;  // every one of `names`; "" for unset
  };
  const std::string bus = "unix:path=" + (runtime / "4242" / "bus").string();
  // The bus address follows the runtime folder. When XDG_RUNTIME_DIR is filled in from "run/4242",
  // the bus there replaces even an address already set. When it is already given, as in the last
  // case, the bus address stays unset although "run/4242/bus" exists. With uid 7 there is no
  // folder to adopt, so the old address "unix:path=/other" survives.
  const Case cases[] = {
      {"nothing set",
       {},
       4242,
       with_cookie,
       {{"USER", "desk"},
        {"LOGNAME", "desk"},
        {"HOME", with_cookie.string()},
        {"XAUTHORITY", (with_cookie / ".Xauthority").string()},
        {"XDG_RUNTIME_DIR", (runtime / "4242").string()},
        {"DBUS_SESSION_BUS_ADDRESS", bus}}},
      {"behind sudo: root's names stay, the user's session bus replaces another",
       {{"USER", "root"},
        {"LOGNAME", "root"},
        {"HOME", "/root"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/other"}},
       4242,
       with_cookie,
       {{"USER", "root"},
        {"LOGNAME", "root"},
        {"HOME", "/root"},
        {"XAUTHORITY", (with_cookie / ".Xauthority").string()},
        {"XDG_RUNTIME_DIR", (runtime / "4242").string()},
        {"DBUS_SESSION_BUS_ADDRESS", bus}}},
      {"no cookie and no runtime folder",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/other"}},
       7,
       without_cookie,
       {{"USER", "desk"},
        {"LOGNAME", "desk"},
        {"HOME", without_cookie.string()},
        {"XAUTHORITY", ""},
        {"XDG_RUNTIME_DIR", ""},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/other"}}},
      {"a given cookie and runtime folder stay",
       {{"XAUTHORITY", "/given"}, {"XDG_RUNTIME_DIR", "/run/given"}},
       4242,
       with_cookie,
       {{"USER", "desk"},
        {"LOGNAME", "desk"},
        {"HOME", with_cookie.string()},
        {"XAUTHORITY", "/given"},
        {"XDG_RUNTIME_DIR", "/run/given"},
        {"DBUS_SESSION_BUS_ADDRESS", ""}}},
  };
  for (const Case& c : cases) {
    // Clears what the previous case and its preparation left, because a leftover value would count
    // as given and would not be filled in.
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : c.before) ::setenv(name.c_str(), value.c_str(), 1);
    platform::RealUser user;
    user.name = "desk";
    user.uid = c.uid;
    user.gid = c.uid;
    user.home = c.home.string();
    prepare_user_session_environment(user, runtime);
    for (const char* name : names) {
      const char* value = std::getenv(name);
      // An unset variable is read as an empty string to match the table. The check is an EXPECT,
      // so a mismatch still lets the loop below restore the environment.
      EXPECT_EQ(value ? std::string(value) : std::string(), c.after.at(name)) << c.name << ": " << name;
    }
  }
  // Restores by index, which relies on `saved` holding one entry per name in the same order;
  // variables that were unset at the start are removed again.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (saved[i])
      ::setenv(names[i], saved[i]->c_str(), 1);
    else
      ::unsetenv(names[i]);
  }
}

}  // namespace
}  // namespace vandrelle::com::hotkey
