#include "desktop/core/hotkeys/hotkey_rows.hpp"

#include <map>

#include <gtest/gtest.h>

namespace vandrelle::desktop::hotkeys {
namespace {

TEST(HotkeyParse, TableOfTexts) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> shortcut;  // none: does not parse
  };
  const Case cases[] = {
      {"Ctrl+Shift+F", "shift+control+KeyF"},
      {"ctrl+shift+f", "shift+control+KeyF"},
      {"SHIFT+CTRL+f", "shift+control+KeyF"},
      {"Ctrl+Alt+K", "control+alt+KeyK"},
      {"Ctrl+`", "control+Backquote"},
      {"Meta+K", "super+KeyK"},
      {"Win+K", "super+KeyK"},
      {"Cmd+K", "super+KeyK"},
      {"Super+K", "super+KeyK"},
      {"Option+Control+z", "control+alt+KeyZ"},
      {"a+b", "KeyB"},    // a later key replaces an earlier one
      {"foo+x", "KeyX"},  // an unknown piece before the key is forgotten
      {"ctrl+ctrl+k", "control+KeyK"},
      {"Ctrl+\u212A", "control+KeyK"},  // the Kelvin sign lower-cases to "k"
      {"ctrl+x+foo", std::nullopt},     // an unknown piece after the key spoils it
      {"Ctrl + F", std::nullopt},       // pieces are not trimmed
      {"F5", std::nullopt},
      {"Ctrl+1", std::nullopt},
      {"Ctrl+Space", std::nullopt},
      {"Shift", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_hotkey(c.text);
    ASSERT_EQ(parsed.has_value(), c.shortcut.has_value());
    if (parsed) {
      EXPECT_EQ(shortcut_text(*parsed), *c.shortcut);
    }
  }
}

TEST(HotkeyParse, IdsAreTheWaylandIdentifiers) {
  EXPECT_EQ(parse_hotkey("Ctrl+Alt+K")->id, 589853u);
  EXPECT_EQ(wayland_shortcut_id(*parse_hotkey("Ctrl+Alt+K")), "589853");
  EXPECT_EQ(parse_hotkey("Ctrl+`")->id, 524288u);
  EXPECT_EQ(parse_hotkey("Ctrl+Shift+F"), parse_hotkey("SHIFT+CTRL+f"));
  EXPECT_EQ(normalize_hotkey_text(" Ctrl + SHIFT +f "), "ctrl+shift+f");
  EXPECT_EQ(normalize_hotkey_text("Ctrl++F"), "ctrl+f");
}

TEST(HotkeyParse, WaylandSessionTest) {
  struct Case {
    std::optional<std::string> type, display;
    bool wayland;
  };
  const Case cases[] = {
      {"wayland", std::nullopt, true},
      {"x11", "wayland-0", false},
      {"Wayland", "", false},  // compared with case; then the display decides
      {std::nullopt, "wayland-0", true},
      {std::nullopt, "", false},
      {"tty", "wayland-1", true},
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      return std::string_view(name) == "XDG_SESSION_TYPE" ? c.type : c.display;
    };
    EXPECT_EQ(is_wayland_session(env), c.wayland) << c.type.value_or("-") << " " << c.display.value_or("-");
  }
}

std::vector<HotKeyItem> rows(std::initializer_list<std::pair<std::string, std::string>> items) {
  std::vector<HotKeyItem> out;
  for (const auto& [name, key] : items) out.push_back(HotKeyItem{name, key, "http://localhost:1/search"});
  return out;
}

TEST(HotkeyStatus, X11RowRules) {
  HotkeyRegistrationState state;
  const auto list = rows({{"default_page", "Ctrl+Alt+K"},
                          {"open_folder", "Ctrl+Shift+F"},  // unsupported: not counted, not "seen"
                          {"current_path", "Ctrl+Shift+F"},
                          {"context_search", "ctrl+alt+k"},  // duplicate of the first
                          {"context_search", "Ctrl + Q"},
                          {"context_search", "Alt+Q"}});
  StatusInputs in;
  in.x11_registered = [](const ParsedHotKey& k) { return k.id == parse_hotkey("Ctrl+Alt+K")->id; };

  auto before = build_hotkey_status(list, state, in);
  EXPECT_EQ(before.items[2].status, "pending");
  EXPECT_EQ(before.items[2].message, msg::kNotInitialized);

  state.started = true;
  state.set_permanent_failure(parse_hotkey("Alt+Q")->id, "BadAccess: key is grabbed by another client");
  const auto status = build_hotkey_status(list, state, in);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"registered", ""},
      {"unsupported", "Unsupported hotkey action 'open_folder'."},
      {"pending", std::string(msg::kStillStarting)},
      {"failed", std::string(msg::kDuplicate)},
      {"failed", std::string(msg::kParseFailed)},
      {"failed", "BadAccess: key is grabbed by another client"},
  };
  ASSERT_EQ(status.items.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(status.items[i].status, want[i].first) << i;
    EXPECT_EQ(status.items[i].message, want[i].second) << i;
  }
  EXPECT_EQ(status.items[4].normalized, "ctrl+q");
  EXPECT_EQ(status.items[0].normalized, "control+alt+KeyK");
  EXPECT_EQ(status.registered_count, 1u);
  EXPECT_EQ(status.failed_count, 3u);
  EXPECT_TRUE(status.started);
  EXPECT_EQ(
      write_hotkey_status(build_hotkey_status({}, state, in)),
      R"({"started":false,"provider":"desktop","runtime_dir":"","registered_count":0,"failed_count":0,"items":[]})");
}

TEST(HotkeyStatus, WaylandFollowsTheBindReport) {
  HotkeyRegistrationState state;
  state.started = true;
  const auto list = rows({{"default_page", "Ctrl+Alt+K"}, {"current_path", "Ctrl+Shift+F"}});
  const std::uint32_t k = parse_hotkey("Ctrl+Alt+K")->id, f = parse_hotkey("Ctrl+Shift+F")->id;
  StatusInputs in;
  in.wayland = true;
  EXPECT_EQ(build_hotkey_status(list, state, in).items[1].message, msg::kWaitingWayland);

  // Both bound, one written with a leading "+": no message.
  record_wayland_bindings(state, {k, f}, 2, {"589853", "+" + std::to_string(f)});
  auto status = build_hotkey_status(list, state, in);
  EXPECT_EQ(status.registered_count, 2u);

  // One identifier is not a number: the other row fails with the report's message.
  record_wayland_bindings(state, {k, f}, 2, {"589853", "abc", "99999999999"});
  status = build_hotkey_status(list, state, in);
  EXPECT_EQ(status.items[0].status, "registered");
  EXPECT_EQ(status.items[1].status, "failed");
  EXPECT_EQ(status.items[1].message, kNotBoundMessage);
}

TEST(HotkeyPress, ContextSearchPressIsForgottenOnlyForItsRows) {
  HotkeyRegistrationState state;
  for (const auto& [key, cleared] : std::map<std::string, bool>{{"context_search_Alt+Q", true},
                                                                {"default_page_Ctrl+Alt+K", false},
                                                                {"context_searchAlt", false}}) {
    state.set_last_press(key);
    forget_context_search_press(state);
    EXPECT_EQ(!state.last_press_copy().has_value(), cleared) << key;
  }
}

TEST(HotkeyPress, RegistrationListAndWaylandActivation) {
  std::vector<std::string> lines;
  const auto list = build_registration_list(rows({{"default_page", "ctrl+k"},
                                                  {"current_path", "CTRL+K"},
                                                  {"context_search", "F5"},
                                                  {"context_search", "Ctrl+Alt+K"}}),
                                            [&](std::string l) { lines.push_back(std::move(l)); });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].hot_key, "ctrl+k");
  EXPECT_EQ(lines[1],
            "Parsed global hotkey name=current_path hot_key=CTRL+K shortcut=control+KeyK id=524317 "
            "param=http://localhost:1/search");
  EXPECT_EQ(lines[2], "Duplicate hotkey 'CTRL+K', skipping duplicate registration");
  EXPECT_EQ(lines[3], "Failed to parse shortcut: F5");
  EXPECT_EQ(match_wayland_activation(list, "589853")->hot_key, "Ctrl+Alt+K");
  EXPECT_FALSE(match_wayland_activation(list, "+589853"));  // compared byte for byte
  EXPECT_FALSE(match_wayland_activation(list, "1"));
  EXPECT_EQ(press_key_of(HotKeyItem{"context_search", "Ctrl+Alt+K", ""}), "context_search_Ctrl+Alt+K");
}

}  // namespace
}  // namespace vandrelle::desktop::hotkeys
