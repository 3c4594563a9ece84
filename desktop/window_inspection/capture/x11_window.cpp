#include "desktop/window_inspection/capture/x11_window.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "desktop/core/desktop_error.hpp"

namespace vandrelle::desktop::capture {

namespace {

struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  int error = 0;
  Connection() {
    int preferred = 0;
    c = xcb_connect(nullptr, &preferred);
    error = xcb_connection_has_error(c);
    if (error) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < preferred && it.rem; ++i) xcb_screen_next(&it);
    screen = it.rem ? it.data : nullptr;
  }
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return !error && screen; }
};

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* p) {
  return Reply<T>(p, &std::free);
}

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "X11 connection failed: socket, pipe or stream error";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "X11 connection failed: extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "X11 connection failed: insufficient memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "X11 connection failed: request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "X11 connection failed: could not parse the display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "X11 connection failed: no such screen";
    default:
      return "X11 connection failed";
  }
}

std::string request_error_text(std::string_view request, const xcb_generic_error_t* error) {
  if (!error) return fmt::format("X11 {} failed: no reply", request);
  return fmt::format("X11 {} failed: error code {} (major {}, minor {}, resource {})", request,
                     error->error_code, error->major_code, error->minor_code, error->resource_id);
}

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  auto reply = own(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The property's bytes when it has the type and a format of `format` bits.
std::optional<std::string> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                    xcb_atom_t type, std::uint8_t format) {
  if (name == XCB_ATOM_NONE) return std::nullopt;
  auto reply =
      own(xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, 1 << 16), nullptr));
  if (!reply || reply->type != type || reply->format != format) return std::nullopt;
  const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
  return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

std::optional<std::uint32_t> cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                      xcb_atom_t type) {
  auto bytes = property(c, window, name, type, 32);
  if (!bytes || bytes->size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  std::memcpy(&v, bytes->data(), 4);
  return v;
}

// The window's origin on its root and its size.
std::expected<ScreenRect, DesktopError> screen_rect(xcb_connection_t* c, xcb_window_t window) {
  xcb_generic_error_t* error = nullptr;
  auto geometry = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &error));
  if (!geometry) {
    auto text = request_error_text("GetGeometry", error);
    std::free(error);
    return desktop_failure(DesktopError::Kind::display, text);
  }
  auto translated = own(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, geometry->root, 0, 0), &error));
  if (!translated) {
    auto text = request_error_text("TranslateCoordinates", error);
    std::free(error);
    return desktop_failure(DesktopError::Kind::display, text);
  }
  return ScreenRect{translated->dst_x, translated->dst_y, geometry->width, geometry->height};
}

}  // namespace

std::optional<X11ActiveWindow> query_x11_active_window() {
  Connection x;
  if (!x.ok()) return std::nullopt;
  const xcb_atom_t active_atom = atom(x.c, "_NET_ACTIVE_WINDOW");
  const auto active = cardinal(x.c, x.screen->root, active_atom, XCB_ATOM_WINDOW);
  if (!active || *active == XCB_WINDOW_NONE) return std::nullopt;
  X11ActiveWindow out;
  out.window_id = std::to_string(*active);
  out.pid = cardinal(x.c, *active, atom(x.c, "_NET_WM_PID"), XCB_ATOM_CARDINAL).value_or(0);
  if (auto name = property(x.c, *active, atom(x.c, "_NET_WM_NAME"), atom(x.c, "UTF8_STRING"), 8))
    out.title = *name;
  else if (auto legacy = property(x.c, *active, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8))
    out.title = *legacy;
  if (auto extents = property(x.c, *active, atom(x.c, "_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 32);
      extents && extents->size() == 16)
    std::memcpy(out.frame.data(), extents->data(), 16);
  auto rect = screen_rect(x.c, *active);
  if (!rect) return std::nullopt;
  out.x = rect->x;
  out.y = rect->y;
  out.width = rect->width;
  out.height = rect->height;
  return out;
}

std::optional<X11Pointer> query_x11_pointer() {
  Connection x;
  if (!x.ok()) return std::nullopt;
  auto reply = own(xcb_query_pointer_reply(x.c, xcb_query_pointer(x.c, x.screen->root), nullptr));
  if (!reply || !reply->same_screen) return std::nullopt;
  return X11Pointer{reply->root_x, reply->root_y};
}

std::optional<std::uint32_t> parse_x11_window_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<ScreenRect, DesktopError> locate_x11_window(std::optional<std::string_view> window_id) {
  const auto id = window_id ? parse_x11_window_id(*window_id) : std::nullopt;
  if (!id)
    return desktop_failure(DesktopError::Kind::not_found,
                           std::string("The original X11 window id is unavailable"));
  Connection x;
  if (x.error) return desktop_failure(DesktopError::Kind::display, connection_error_text(x.error));
  if (!x.screen)
    return desktop_failure(DesktopError::Kind::display,
                           connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN));
  xcb_generic_error_t* error = nullptr;
  auto attributes = own(xcb_get_window_attributes_reply(x.c, xcb_get_window_attributes(x.c, *id), &error));
  if (!attributes) {
    auto text = request_error_text("GetWindowAttributes", error);
    std::free(error);
    return desktop_failure(DesktopError::Kind::display, text);
  }
  if (attributes->map_state != XCB_MAP_STATE_VIEWABLE)
    return desktop_failure(DesktopError::Kind::not_found,
                           std::string("The original window is not on screen"));
  return screen_rect(x.c, *id);
}

}  // namespace vandrelle::desktop::capture
