/*
 * Hot-key text from the rows is parsed into a modifier mask, a key code and a combined id, and
 * that id ties the rest together. Registration, Wayland bindings, failure records and duplicate
 * checks all compare shortcuts or their ids rather than the typed text. HotkeyRegistrationState
 * collects what the registration side learns, with separate mutexes for the last press, the
 * failures, the message and the bound ids. build_hotkey_status joins that state with the rows, and
 * write_hotkey_status turns the result into JSON.
 */
#include "desktop/core/hotkeys/hotkey_rows.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text_case.hpp"
#include "base/utf8.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::desktop::hotkeys {

namespace {

// Empty pieces are kept: "a++b" gives "a", "" and "b", and an empty text gives one empty piece.
// The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find('+', start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Modifiers add up in any order, while the last piece that is not a modifier decides the key. An
// unknown piece clears the key and a later letter sets it again, so "a+1" gives nothing but "1+a"
// gives the key a. Pieces are not trimmed, so " a" is not a letter. A key without modifiers is
// accepted.
std::optional<ParsedHotKey> parse_hotkey(std::string_view text) {
  std::uint32_t modifiers = 0;
  std::optional<std::uint8_t> key;
  for (std::string_view raw : split_plus(text)) {
    // Full Unicode lower-casing: a piece's length is judged after it, so a sign that lower-cases
    // to an ASCII letter (the Kelvin sign to "k") counts as that letter.
    const std::string piece = base::unicode_lower(raw);
    // The size is in bytes, so a piece that is still non-ASCII after lower-casing matches none of
    // the names and clears the key.
    switch (piece.size()) {
      case 1: {
        const char c = piece[0];
        if (c == '`')
          key = kKeyBackquote;
        else if (c >= 'a' && c <= 'z')
          key = static_cast<std::uint8_t>(kKeyA + (c - 'a'));
        else
          key.reset();
        break;
      }
      case 3:
        if (piece == "alt")
          modifiers |= kModAlt;
        else if (piece == "win" || piece == "cmd")
          modifiers |= kModSuper;
        else
          key.reset();
        break;
      case 4:
        if (piece == "ctrl")
          modifiers |= kModControl;
        else if (piece == "meta")
          modifiers |= kModSuper;
        else
          key.reset();
        break;
      case 5:
        if (piece == "shift")
          modifiers |= kModShift;
        else if (piece == "super")
          modifiers |= kModSuper;
        else
          key.reset();
        break;
      case 6:
        if (piece == "option")
          modifiers |= kModAlt;
        else
          key.reset();
        break;
      case 7:
        if (piece == "control")
          modifiers |= kModControl;
        else
          key.reset();
        break;
      default:
        key.reset();
        break;
    }
  }
  // Text made of modifiers alone, such as "ctrl+shift", ends here.
  if (!key) return std::nullopt;
  // The id holds the modifiers above bit 16 and the key below: modifiers 2 with key 20 would give
  // 2 * 65536 + 20 = 131092. Modifier bits must stay within the low 16 bits, or the shift would
  // lose them and ids would collide.
  return ParsedHotKey{modifiers, *key, (modifiers << 16) | *key};
}

// parse_hotkey yields only the backquote and the 26 letters; the remaining names serve codes from
// other sources. Outside the letter range, code 7 gives "Digit2", and a code with no case of its
// own falls through to "IntlYen".
std::string key_code_name(std::uint8_t key) {
  if (key == kKeyBackquote) return "Backquote";
  if (key >= kKeyA && key < kKeyA + 26) return fmt::format("Key{}", static_cast<char>('A' + (key - kKeyA)));
  static constexpr std::string_view kOthers[] = {"Backquote", "Backslash", "BracketLeft", "BracketRight",
                                                 "Comma"};
  if (key < 5) return std::string(kOthers[key]);
  if (key <= 14) return fmt::format("Digit{}", key - 5);
  if (key == 15) return "Equal";
  if (key == 16) return "IntlBackslash";
  if (key == 17) return "IntlRo";
  return "IntlYen";
}

// The modifier order is fixed whatever the user typed, so "Alt+Shift+K" and "shift+option+k" both
// give "shift+alt+KeyK".
std::string shortcut_text(const ParsedHotKey& hotkey) {
  std::string out;
  if (hotkey.modifiers & kModShift) out += "shift+";
  if (hotkey.modifiers & kModControl) out += "control+";
  if (hotkey.modifiers & kModAlt) out += "alt+";
  if (hotkey.modifiers & kModSuper) out += "super+";
  out += key_code_name(hotkey.key);
  return out;
}

// Tidies the text without checking that it is a usable hot key: " Ctrl + + K " becomes "ctrl+k".
// The status uses it for rows that parse_hotkey rejects.
std::string normalize_hotkey_text(std::string_view text) {
  std::string out;
  for (std::string_view raw : split_plus(text)) {
    const std::string_view piece = trim(raw);
    if (piece.empty()) continue;
    if (!out.empty()) out += '+';
    out += base::ascii_lower(piece);
  }
  return out;
}

// match_wayland_activation compares against exactly this decimal text, and parse_u32_identifier
// turns it back into the id, so the three must change together.
std::string wayland_shortcut_id(const ParsedHotKey& hotkey) { return std::to_string(hotkey.id); }

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // A value that is not valid UTF-8 is treated like an unset variable.
    if (v == nullptr || !base::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
}

// An explicit "wayland" or "x11" session type outranks WAYLAND_DISPLAY. With any other type, such
// as "tty", or none, a non-empty display name decides.
bool is_wayland_session(const EnvLookup& env) {
  if (const auto type = env("XDG_SESSION_TYPE")) {
    if (*type == "wayland") return true;
    if (*type == "x11") return false;
  }
  const auto display = env("WAYLAND_DISPLAY");
  return display && !display->empty();
}

std::vector<RegisteredHotKey> build_registration_list(const std::vector<HotKeyItem>& rows,
                                                      const std::function<void(std::string)>& log) {
  std::vector<RegisteredHotKey> out;
  for (const HotKeyItem& row : rows) {
    const auto parsed = parse_hotkey(row.hot_key);
    if (!parsed) {
      log(fmt::format("Failed to parse shortcut: {}", row.hot_key));
      continue;
    }
    log(fmt::format("Parsed global hotkey name={} hot_key={} shortcut={} id={} param={}", row.name,
                    row.hot_key, shortcut_text(*parsed), parsed->id, row.param));
    // Parsed shortcuts are compared, not texts, so "win+k" after "super+k" is a duplicate and the
    // earlier row stays.
    const bool duplicate =
        std::any_of(out.begin(), out.end(), [&](const RegisteredHotKey& e) { return e.shortcut == *parsed; });
    if (duplicate) {
      log(fmt::format("Duplicate hotkey '{}', skipping duplicate registration", row.hot_key));
      continue;
    }
    out.push_back(RegisteredHotKey{row.hot_key, *parsed});
  }
  return out;
}

// forget_context_search_press relies on the row name coming first, followed by an underscore, as
// in "context_search_ctrl+k".
std::string press_key_of(const HotKeyItem& row) { return fmt::format("{}_{}", row.name, row.hot_key); }

// Returns a copy so that the caller holds no reference into the guarded value after the lock is
// released.
std::optional<std::string> HotkeyRegistrationState::last_press_copy() {
  std::lock_guard lock(press_mutex);
  return last_press;
}

void HotkeyRegistrationState::set_last_press(std::optional<std::string> key) {
  std::lock_guard lock(press_mutex);
  last_press = std::move(key);
}

// Keeps one entry per id; a newer error replaces the older text.
void HotkeyRegistrationState::set_permanent_failure(std::uint32_t id, std::string error) {
  std::lock_guard lock(failure_mutex);
  for (auto& [known, text] : permanent_failures)
    if (known == id) {
      text = std::move(error);
      return;
    }
  permanent_failures.emplace_back(id, std::move(error));
}

void HotkeyRegistrationState::clear_permanent_failure(std::uint32_t id) {
  std::lock_guard lock(failure_mutex);
  std::erase_if(permanent_failures, [id](const auto& e) { return e.first == id; });
}

std::optional<std::string> HotkeyRegistrationState::permanent_failure(std::uint32_t id) {
  std::lock_guard lock(failure_mutex);
  for (const auto& [known, text] : permanent_failures)
    if (known == id) return text;
  return std::nullopt;
}

HotkeyRegistrationState& registration_state() {
  static HotkeyRegistrationState state;
  return state;
}

void forget_context_search_press(HotkeyRegistrationState& state) {
  constexpr std::string_view kPrefix = "context_search_";
  // The test and the reset share one lock. Doing them through last_press_copy and set_last_press
  // could erase another press recorded in between.
  std::lock_guard lock(state.press_mutex);
  if (state.last_press && state.last_press->starts_with(kPrefix)) state.last_press.reset();
}

namespace {

// An unsigned 32-bit decimal with an optional leading "+"; nothing else.
std::optional<std::uint32_t> parse_u32_identifier(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The limit is checked after each digit, so v cannot overflow its 64 bits however long the
    // text is. "4294967295" is accepted and "4294967296" is refused.
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Replaces the bound ids with the latest report and sets or clears the shared message to match.
// Identifiers that are not 32-bit decimals are ignored, and repeated ones count once.
void record_wayland_bindings(HotkeyRegistrationState& state, const std::set<std::uint32_t>& expected_ids,
                             std::size_t expected_count, const std::vector<std::string>& bound_identifiers) {
  std::set<std::uint32_t> bound;
  for (const std::string& text : bound_identifiers)
    if (const auto id = parse_u32_identifier(text)) bound.insert(*id);
  // The count alone is not enough: with ids 1 and 2 expected and 1 and 3 bound, the sizes agree
  // but 2 is still missing.
  bool missing = bound.size() < expected_count;
  for (std::uint32_t id : expected_ids)
    if (!bound.contains(id)) missing = true;
  {
    std::lock_guard lock(state.message_mutex);
    if (missing)
      state.message = std::string(kNotBoundMessage);
    else
      state.message.reset();
  }
  // The message lock is already released here. build_hotkey_status takes the bound lock and then
  // the message lock, so nesting them the other way round here could deadlock.
  std::lock_guard lock(state.bound_mutex);
  state.bound_ids = std::move(bound);
}

// The comparison is textual, so "007" does not match id 7.
std::optional<RegisteredHotKey> match_wayland_activation(const std::vector<RegisteredHotKey>& entries,
                                                         std::string_view identifier) {
  for (const RegisteredHotKey& entry : entries)
    if (wayland_shortcut_id(entry.shortcut) == identifier) return entry;
  return std::nullopt;
}

// Each row passes the checks in a fixed order: parsing, known name, duplicate, then the
// registration state. The first check it fails settles its status. Unsupported rows count neither
// as failed nor as registered.
HotkeyStatus build_hotkey_status(const std::vector<HotKeyItem>& rows, HotkeyRegistrationState& state,
                                 const StatusInputs& inputs) {
  HotkeyStatus status;
  status.provider = "desktop";
  status.runtime_dir = inputs.runtime_dir;
  std::set<std::uint32_t> seen;
  for (const HotKeyItem& row : rows) {
    HotkeyStatusItem item{row.name,  row.hot_key, row.param, normalize_hotkey_text(row.hot_key),
                          "pending", ""};
    const auto parsed = parse_hotkey(row.hot_key);
    if (!parsed) {
      item.status = "failed";
      item.message = msg::kParseFailed;
      ++status.failed_count;
      status.items.push_back(std::move(item));
      continue;
    }
    // A parsed row shows its canonical shortcut instead of the tidied text.
    item.normalized = shortcut_text(*parsed);
    if (row.name != "context_search" && row.name != "default_page" && row.name != "current_path") {
      item.status = "unsupported";
      item.message = fmt::format(fmt::runtime(msg::kUnsupported), row.name);
      status.items.push_back(std::move(item));
      continue;
    }
    // Ids enter the set only after the name check, so an unsupported row never makes a later row a
    // duplicate.
    if (!seen.insert(parsed->id).second) {
      item.status = "failed";
      item.message = msg::kDuplicate;
      ++status.failed_count;
      status.items.push_back(std::move(item));
      continue;
    }
    bool registered = false;
    std::optional<std::string> failure;
    if (inputs.wayland) {
      std::optional<std::string> message;
      {
        std::lock_guard bound_lock(state.bound_mutex);
        std::lock_guard message_lock(state.message_mutex);
        registered = state.bound_ids.contains(parsed->id);
        message = state.message;
      }
      // The Wayland message is not tied to one shortcut, so each unbound row shows the same text.
      if (!registered) failure = std::move(message);
    } else {
      // Without a query function the shortcut counts as not registered.
      registered = inputs.x11_registered && inputs.x11_registered(*parsed);
      // A shortcut the facility refused in every attempt says why, instead of asking for a restart
      // that would meet the same refusal.
      if (!registered) failure = state.permanent_failure(parsed->id);
    }
    if (registered) {
      item.status = "registered";
      ++status.registered_count;
    } else if (failure) {
      item.status = "failed";
      item.message = *failure;
      // From here on the status stays "pending"; state.started only selects the message.
      ++status.failed_count;
    } else if (!state.started.load()) {
      item.message = msg::kNotInitialized;
    } else {
      item.message = inputs.wayland ? msg::kWaitingWayland : msg::kStillStarting;
    }
    status.items.push_back(std::move(item));
  }
  // True once at least one row is registered, which differs from state.started, the flag read
  // above.
  status.started = status.registered_count > 0;
  return status;
}

namespace {
std::mutex g_status_source_mutex;
std::function<std::string()> g_status_source;  // guarded by g_status_source_mutex
}  // namespace

void set_hotkey_status_source(std::function<std::string()> source) {
  std::lock_guard lock(g_status_source_mutex);
  g_status_source = std::move(source);
}

std::optional<std::string> hotkey_status_from_source() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(g_status_source_mutex);
    // The source is copied and then called outside the lock, so it may itself replace the source
    // without deadlocking, and a replacement made meanwhile cannot destroy the function being run.
    source = g_status_source;
  }
  // An empty function installed by set_hotkey_status_source counts as no source.
  if (!source) return std::nullopt;
  return source();
}

// Keys are written in this fixed order, and each item always carries all six fields; a registered
// row has an empty "message".
std::string write_hotkey_status(const HotkeyStatus& status) {
  json::Writer w;
  w.begin_object();
  w.key("started");
  w.boolean(status.started);
  w.key("provider");
  w.string(status.provider);
  w.key("runtime_dir");
  w.string(status.runtime_dir);
  w.key("registered_count");
  w.number(status.registered_count);
  w.key("failed_count");
  w.number(status.failed_count);
  w.key("items");
  w.begin_array();
  for (const HotkeyStatusItem& item : status.items) {
    w.begin_object();
    w.key("name");
    w.string(item.name);
    w.key("hot_key");
    w.string(item.hot_key);
    w.key("param");
    w.string(item.param);
    w.key("normalized");
    w.string(item.normalized);
    w.key("status");
    w.string(item.status);
    w.key("message");
    w.string(item.message);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

}  // namespace vandrelle::desktop::hotkeys
