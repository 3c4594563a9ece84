#include "desktop/context_dialog/linux/xtest_keyboard.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "base/utf8.hpp"
#include "desktop/context_dialog/linux/keyboard_route.hpp"
#include "desktop/portal/remote_keyboard.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kKeysymShiftL = 0xffe1;
// A user's modifier may still be on its way up (the pick was made with a key); it is waited for this
// long before the keys are refused.
constexpr auto kModifierWait = 1000ms;
constexpr auto kModifierPoll = 20ms;
// A client reads the keyboard mapping again when it handles the mapping change, which may be after
// later requests: a spare key's new symbol is given this long to arrive before its press, and kept
// this long after it before the key is bound again or given back.
constexpr auto kRemapSettle = 30ms;
// The modifiers whose keys change what a key does: Shift, Control, Mod1 (Alt), Mod4 (Super) and Mod5
// (AltGr on most layouts), by their index in the modifier mapping. Lock and Mod2 (Num Lock) are
// latched states, not keys held.
constexpr int kCheckedModifiers[] = {0, 2, 3, 6, 7};

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> own(T* p) {
  return Reply<T>(p, &std::free);
}

std::unexpected<DialogError> x_failure(std::string_view request, xcb_generic_error_t* error) {
  const std::string text =
      error ? fmt::format("Keyboard type error: X11 {} failed with error code {}", request, error->error_code)
            : fmt::format("Keyboard type error: X11 {} got no reply", request);
  std::free(error);
  return dialog_failure(DialogFailure::keyboard, text);
}

// The code points of `text`, every invalid sequence as U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = base::valid_utf8_sequence_length(text, at);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      ++at;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[at]);
    char32_t c = n == 1 ? lead : lead & (0xff >> (n + 1));
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
    out.push_back(c);
    at += n;
  }
  return out;
}

}  // namespace

std::optional<KeyStroke> find_key(const KeyboardMapping& mapping, std::uint32_t keysym) {
  if (mapping.per_keycode == 0 || keysym == 0) return std::nullopt;
  const std::size_t keys = mapping.keysyms.size() / mapping.per_keycode;
  for (int level = 0; level < std::min<int>(2, mapping.per_keycode); ++level)
    for (std::size_t k = 0; k < keys; ++k)
      if (mapping.keysyms[k * mapping.per_keycode + level] == keysym && mapping.min_keycode + k <= 255)
        return KeyStroke{static_cast<std::uint8_t>(mapping.min_keycode + k), level == 1};
  return std::nullopt;
}

std::optional<std::uint8_t> spare_keycode(const KeyboardMapping& mapping) {
  if (mapping.per_keycode == 0) return std::nullopt;
  const std::size_t keys = mapping.keysyms.size() / mapping.per_keycode;
  for (std::size_t k = keys; k-- > 0;) {
    if (mapping.min_keycode + k > 255) continue;
    const auto first = mapping.keysyms.begin() + static_cast<std::ptrdiff_t>(k * mapping.per_keycode);
    if (std::all_of(first, first + mapping.per_keycode, [](std::uint32_t s) { return s == 0; }))
      return static_cast<std::uint8_t>(mapping.min_keycode + k);
  }
  return std::nullopt;
}

struct XTestKeyInput::Rep {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  std::uint32_t target_pid = 0;
  KeyboardMapping mapping;
  std::vector<std::uint8_t> modifier_keys;  // the key codes of the checked modifiers
  std::vector<std::uint8_t> down;           // pressed by us and not yet released, in order
  std::optional<std::uint8_t> spare;        // bound to another symbol now, given back at the end
  xcb_atom_t active_atom = XCB_ATOM_NONE, pid_atom = XCB_ATOM_NONE;

  ~Rep() {
    if (!c) return;
    release_all();
    if (spare) {
      std::this_thread::sleep_for(kRemapSettle);
      const std::vector<xcb_keysym_t> none(mapping.per_keycode, 0);
      xcb_change_keyboard_mapping(c, 1, *spare, mapping.per_keycode, none.data());
    }
    xcb_disconnect(c);
  }

  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

  xcb_atom_t atom(const char* name) {
    auto reply = own(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // A 32-bit property's first value; none when absent.
  std::optional<std::uint32_t> first_value(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    if (name == XCB_ATOM_NONE) return std::nullopt;
    auto reply = own(xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, 1), nullptr));
    if (!reply || reply->type != type || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) < 4)
      return std::nullopt;
    std::uint32_t v = 0;
    std::memcpy(&v, xcb_get_property_value(reply.get()), 4);
    return v;
  }

  std::expected<void, DialogError> read_mappings() {
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_generic_error_t* error = nullptr;
    auto keys = own(xcb_get_keyboard_mapping_reply(
        c,
        xcb_get_keyboard_mapping(c, setup->min_keycode,
                                 static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        &error));
    if (!keys) return x_failure("GetKeyboardMapping", error);
    mapping.min_keycode = setup->min_keycode;
    mapping.per_keycode = keys->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(keys.get());
    mapping.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(keys.get()));
    auto mods = own(xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), &error));
    if (!mods) return x_failure("GetModifierMapping", error);
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
    for (int m : kCheckedModifiers)
      for (int i = 0; i < mods->keycodes_per_modifier; ++i)
        if (const xcb_keycode_t code = codes[m * mods->keycodes_per_modifier + i]; code != 0)
          modifier_keys.push_back(code);
    return {};
  }

  bool user_modifier_down() {
    auto keymap = own(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
    if (!keymap) return false;
    for (std::uint8_t code : modifier_keys) {
      if (std::find(down.begin(), down.end(), code) != down.end()) continue;
      if (keymap->keys[code / 8] & (1u << (code % 8))) return true;
    }
    return false;
  }

  // The window manager's active window belongs to the target process; a desktop whose window
  // manager names no active window at all leaves the accessibility checks to decide.
  std::expected<void, DialogError> check_target() {
    if (target_pid != 0) {
      const auto active = first_value(root, active_atom, XCB_ATOM_WINDOW);
      if (active) {
        const auto pid = *active ? first_value(*active, pid_atom, XCB_ATOM_CARDINAL) : std::nullopt;
        if (!pid || *pid != target_pid) return dialog_failure(DialogFailure::keys_refused, kDialogNotActive);
      }
    }
    for (const auto end = std::chrono::steady_clock::now() + kModifierWait; user_modifier_down();) {
      if (std::chrono::steady_clock::now() >= end)
        return dialog_failure(DialogFailure::keys_refused, kModifierHeld);
      std::this_thread::sleep_for(kModifierPoll);
    }
    return {};
  }

  std::expected<void, DialogError> fake(std::uint8_t type, std::uint8_t code) {
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_test_fake_input_checked(c, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
    if (error) return x_failure("FakeInput", error);
    return {};
  }
  std::expected<void, DialogError> key_down(std::uint8_t code) {
    // Recorded first: a press that fails half way is still released.
    down.push_back(code);
    return fake(XCB_KEY_PRESS, code);
  }
  std::expected<void, DialogError> key_up(std::uint8_t code) {
    auto at = std::find(down.rbegin(), down.rend(), code);
    if (at != down.rend()) down.erase(std::next(at).base());
    return fake(XCB_KEY_RELEASE, code);
  }
  void release_all() {
    while (!down.empty()) {
      const std::uint8_t code = down.back();
      down.pop_back();
      (void)fake(XCB_KEY_RELEASE, code);
    }
  }

  // The key codes that give `keysym`, Shift first when it needs it; a symbol without a key gets the
  // spare key code bound to it.
  std::expected<std::vector<std::uint8_t>, DialogError> strokes_of(std::uint32_t keysym) {
    if (auto stroke = find_key(mapping, keysym)) {
      if (!stroke->shift) return std::vector<std::uint8_t>{stroke->keycode};
      const auto shift = find_key(mapping, kKeysymShiftL);
      if (!shift)
        return dialog_failure(DialogFailure::keyboard, "Keyboard type error: no Shift key is mapped");
      return std::vector<std::uint8_t>{shift->keycode, stroke->keycode};
    }
    if (!spare) spare = spare_keycode(mapping);
    if (!spare)
      return dialog_failure(DialogFailure::keyboard,
                            fmt::format("Keyboard type error: no key gives the symbol 0x{:x}", keysym));
    const std::vector<xcb_keysym_t> syms(mapping.per_keycode, keysym);
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_change_keyboard_mapping_checked(c, 1, *spare, mapping.per_keycode, syms.data()));
    if (error) return x_failure("ChangeKeyboardMapping", error);
    std::this_thread::sleep_for(kRemapSettle);
    return std::vector<std::uint8_t>{*spare};
  }

  std::expected<void, DialogError> stroke(const std::vector<std::uint8_t>& codes) {
    if (auto may = check_target(); !may) return may;
    std::expected<void, DialogError> result;
    for (std::uint8_t code : codes)
      if (result = key_down(code); !result) break;
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
      if (auto up = key_up(*it); !up && result) result = up;
    release_all();
    sync();
    return result;
  }
};

XTestKeyInput::XTestKeyInput(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
XTestKeyInput::~XTestKeyInput() = default;

std::expected<std::unique_ptr<XTestKeyInput>, DialogError> XTestKeyInput::open(std::uint32_t target_pid) {
  auto rep = std::make_unique<Rep>();
  int screen_number = 0;
  rep->c = xcb_connect(nullptr, &screen_number);
  if (const int error = xcb_connection_has_error(rep->c); error != 0)
    return dialog_failure(
        DialogFailure::keyboard,
        fmt::format("Keyboard type error: could not connect to the X display (error {})", error));
  auto it = xcb_setup_roots_iterator(xcb_get_setup(rep->c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem)
    return dialog_failure(DialogFailure::keyboard, "Keyboard type error: the X display has no screen");
  rep->root = it.data->root;
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(rep->c, &xcb_test_id);
  if (!xtest || !xtest->present) return dialog_failure(DialogFailure::keyboard, kNoXTest);
  if (auto read = rep->read_mappings(); !read) return std::unexpected(read.error());
  rep->target_pid = target_pid;
  rep->active_atom = rep->atom("_NET_ACTIVE_WINDOW");
  rep->pid_atom = rep->atom("_NET_WM_PID");
  return std::unique_ptr<XTestKeyInput>(new XTestKeyInput(std::move(rep)));
}

std::expected<void, DialogError> XTestKeyInput::press(std::span<const std::uint32_t> chord) {
  std::vector<std::uint8_t> codes;
  for (std::uint32_t keysym : chord) {
    auto strokes = rep_->strokes_of(keysym);
    if (!strokes) return std::unexpected(strokes.error());
    for (std::uint8_t code : *strokes)
      if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  return rep_->stroke(codes);
}

std::expected<void, DialogError> XTestKeyInput::type(std::string_view text) {
  for (char32_t c : code_points(text)) {
    auto strokes = rep_->strokes_of(static_cast<std::uint32_t>(portal::keysym_of(c)));
    if (!strokes) return std::unexpected(strokes.error());
    if (auto sent = rep_->stroke(*strokes); !sent) return sent;
    // A spare key bound again for the next character must not change this one's symbol first.
    if (rep_->spare && strokes->size() == 1 && strokes->front() == *rep_->spare)
      std::this_thread::sleep_for(kRemapSettle);
  }
  return {};
}

}  // namespace vandrelle::desktop::context_dialog
