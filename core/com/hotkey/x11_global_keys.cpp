#include "core/com/hotkey/x11_global_keys.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/socket.h>
#include <xcb/xcb.h>

namespace vandrelle::com::hotkey {

namespace {

constexpr std::uint32_t kAlt = 0x0001, kControl = 0x0008, kShift = 0x0200, kSuper = 0x2000;
constexpr std::uint32_t kNumLockKeysym = 0xff7f;

std::uint32_t keysym_of(std::uint8_t key) {
  if (key == 0) return 0x60;                             // grave
  if (key >= 19 && key <= 44) return 0x61 + (key - 19);  // a .. z
  return 0;
}

std::uint16_t x_modifiers(std::uint32_t modifiers) {
  std::uint16_t out = 0;
  if (modifiers & kShift) out |= XCB_MOD_MASK_SHIFT;
  if (modifiers & kControl) out |= XCB_MOD_MASK_CONTROL;
  if (modifiers & kAlt) out |= XCB_MOD_MASK_1;
  if (modifiers & kSuper) out |= XCB_MOD_MASK_4;
  return out;
}

std::uint32_t chord_modifiers(std::uint16_t state) {
  std::uint32_t out = 0;
  if (state & XCB_MOD_MASK_SHIFT) out |= kShift;
  if (state & XCB_MOD_MASK_CONTROL) out |= kControl;
  if (state & XCB_MOD_MASK_1) out |= kAlt;
  if (state & XCB_MOD_MASK_4) out |= kSuper;
  return out;
}

}  // namespace

struct X11GlobalKeys::Rep {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  PressHandler on_press;
  std::uint16_t num_lock = XCB_MOD_MASK_2;
  // keycode -> keysyms of its first columns
  std::uint8_t min_keycode = 0;
  std::vector<std::vector<std::uint32_t>> keysyms;
  std::mutex mu;
  std::set<std::uint32_t> held;  // GUARDED_BY(mu): chord ids
  std::thread events;
  std::atomic<bool> stopping{false};

  std::optional<std::uint8_t> keycode_of(std::uint32_t keysym) const {
    for (std::size_t i = 0; i < keysyms.size(); ++i)
      for (std::uint32_t s : keysyms[i])
        if (s == keysym) return static_cast<std::uint8_t>(min_keycode + i);
    return std::nullopt;
  }
  std::optional<std::uint8_t> key_of(std::uint8_t keycode) const {
    if (keycode < min_keycode || keycode - min_keycode >= static_cast<int>(keysyms.size()))
      return std::nullopt;
    for (std::uint32_t s : keysyms[keycode - min_keycode]) {
      if (s == 0x60) return 0;
      if (s >= 0x61 && s <= 0x7a) return static_cast<std::uint8_t>(19 + (s - 0x61));
      if (s >= 0x41 && s <= 0x5a) return static_cast<std::uint8_t>(19 + (s - 0x41));
    }
    return std::nullopt;
  }

  void run_events() {
    while (!stopping) {
      xcb_generic_event_t* event = xcb_wait_for_event(connection);
      if (event == nullptr) return;  // the connection ended
      if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
        const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
        if (const auto key = key_of(press->detail)) {
          const KeyChord chord{chord_modifiers(press->state), *key};
          bool held_chord = false;
          {
            std::lock_guard lock(mu);
            held_chord = held.contains(chord.id());
          }
          if (held_chord) on_press(chord);
        }
      }
      std::free(event);
    }
  }
};

X11GlobalKeys::X11GlobalKeys(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}

X11GlobalKeys::~X11GlobalKeys() {
  rep_->stopping = true;
  // Waking the event thread: shutting the socket down makes xcb_wait_for_event return null.
  ::shutdown(xcb_get_file_descriptor(rep_->connection), SHUT_RDWR);
  if (rep_->events.joinable()) rep_->events.join();
  xcb_disconnect(rep_->connection);
}

std::expected<std::unique_ptr<X11GlobalKeys>, HotkeyError> X11GlobalKeys::open(PressHandler on_press,
                                                                               const char* display) {
  auto rep = std::make_unique<Rep>();
  int screen_number = 0;
  rep->connection = xcb_connect(display, &screen_number);
  if (xcb_connection_has_error(rep->connection)) {
    xcb_disconnect(rep->connection);
    return hotkey_failure(HotkeyFailure::no_display, "Failed to connect to the X server");
  }
  const xcb_setup_t* setup = xcb_get_setup(rep->connection);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  rep->root = it.data->root;
  rep->on_press = std::move(on_press);

  rep->min_keycode = setup->min_keycode;
  const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
      rep->connection, xcb_get_keyboard_mapping(rep->connection, setup->min_keycode, count), nullptr);
  if (mapping != nullptr) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
    const int per = mapping->keysyms_per_keycode;
    for (int k = 0; k < count; ++k) {
      // The first two columns: the unshifted and shifted symbols of the main group.
      std::vector<std::uint32_t> row;
      for (int c = 0; c < std::min(per, 2); ++c) row.push_back(syms[k * per + c]);
      rep->keysyms.push_back(std::move(row));
    }
    std::free(mapping);
  }
  // Which modifier Num Lock is, so that its state can be grabbed with every chord.
  if (const auto num_code = rep->keycode_of(kNumLockKeysym)) {
    xcb_get_modifier_mapping_reply_t* mods =
        xcb_get_modifier_mapping_reply(rep->connection, xcb_get_modifier_mapping(rep->connection), nullptr);
    if (mods != nullptr) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
      for (int m = 0; m < 8; ++m)
        for (int j = 0; j < mods->keycodes_per_modifier; ++j)
          if (codes[m * mods->keycodes_per_modifier + j] == *num_code)
            rep->num_lock = static_cast<std::uint16_t>(1u << m);
      std::free(mods);
    }
  }
  Rep* raw = rep.get();
  rep->events = std::thread([raw] { raw->run_events(); });
  return std::unique_ptr<X11GlobalKeys>(new X11GlobalKeys(std::move(rep)));
}

bool X11GlobalKeys::is_registered(const KeyChord& chord) {
  std::lock_guard lock(rep_->mu);
  return rep_->held.contains(chord.id());
}

std::expected<void, HotkeyError> X11GlobalKeys::register_chord(const KeyChord& chord) {
  if (is_registered(chord))
    return hotkey_failure(HotkeyFailure::taken, "The key combination is already registered");
  const auto keycode = rep_->keycode_of(keysym_of(chord.key));
  if (!keycode)
    return hotkey_failure(HotkeyFailure::unreadable,
                          fmt::format("No key of this keyboard produces key number {}", chord.key));
  const std::uint16_t base = x_modifiers(chord.modifiers);
  const std::uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, rep_->num_lock,
                                 static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | rep_->num_lock)};
  std::vector<std::uint16_t> grabbed;
  for (const std::uint16_t lock_bits : locks) {
    const std::uint16_t mods = base | lock_bits;
    xcb_generic_error_t* error = xcb_request_check(
        rep_->connection, xcb_grab_key_checked(rep_->connection, 1, rep_->root, mods, *keycode,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    if (error != nullptr) {
      const int code = error->error_code;
      std::free(error);
      // Half a grab would leave the chord working only with some lock states: let all of it go.
      for (const std::uint16_t done : grabbed) xcb_ungrab_key(rep_->connection, *keycode, rep_->root, done);
      xcb_flush(rep_->connection);
      return hotkey_failure(
          HotkeyFailure::taken,
          code == XCB_ACCESS
              ? std::string("The key combination is already grabbed by another X11 client (BadAccess)")
              : fmt::format("The X server refused the key grab (X error {})", code));
    }
    grabbed.push_back(mods);
  }
  std::lock_guard lock(rep_->mu);
  rep_->held.insert(chord.id());
  return {};
}

}  // namespace vandrelle::com::hotkey
