/*
 * Draws a temporary frame around a screen rectangle, by a D-Bus call in a GNOME session and
 * otherwise, or when that call fails, with plain X11 windows. The X11 path starts a detached
 * thread that opens its own connection, creates one window per frame piece and reports through a
 * promise once they are up. The caller waits for that report only, while the thread keeps the
 * frame on screen. The threads share one atomic counter: starting a new frame raises it, and a
 * thread whose number is no longer current takes its frame down early.
 */
#include "desktop/shell/highlight.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>
#include <pthread.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include "desktop/core/desktop_error.hpp"
#include "desktop/shell/desktop_integration.hpp"

namespace vandrelle::desktop {

namespace {

using namespace std::chrono_literals;

// Sent to the bridge as the display time; it equals kFrameTime, so a frame lasts equally long on
// both paths.
constexpr std::uint32_t kBridgeDurationMs = 2000;
constexpr int kBridgeTimeoutMs = 500;
constexpr auto kAnswerWait = 2s;
constexpr auto kFrameTime = 2s;
// Bounds how late an outdated frame notices its successor; a full display time of 2 s takes at
// most about 100 checks.
constexpr auto kCheckInterval = 20ms;

// Number of the newest X11 frame. x11_highlight raises it and run_highlight_overlay compares it
// with the number it was started with.
std::atomic<std::uint64_t> g_highlight_generation{0};

// A frame that is on screen, with what is needed to remove it. The connection is a raw owning
// pointer and there is no destructor, so whoever receives an Overlay must disconnect it.
struct Overlay {
  xcb_connection_t* connection = nullptr;
  std::vector<xcb_window_t> windows;
  bool own_colormap = false;
  xcb_colormap_t colormap = 0;
};

// Closing the connection removes every window of it on the server.
struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

std::string xcb_error_text(xcb_connection_t* c) {
  return fmt::format("X11 connection error {}", xcb_connection_has_error(c));
}

// A request counts as sent unless the connection broke while sending it.
bool sent(xcb_connection_t* c) { return xcb_connection_has_error(c) == 0; }

// Returns only after the server has answered for the whole frame. Until the last lines the
// connection sits in a smart pointer, so an early return on any error closes it and takes down the
// pieces already mapped.
std::expected<Overlay, DesktopError> show_x11_highlight(const ScreenRect& rect) {
  int screen_number = 0;
  Connection c(xcb_connect(nullptr, &screen_number));
  // xcb_connect does not return null on failure but a connection object in an error state, which
  // must be tested here and still be disconnected.
  if (xcb_connection_has_error(c.get()))
    return desktop_failure(DesktopError::Kind::display,
                           "Could not connect to X11/XWayland: " + xcb_error_text(c.get()));
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  // Steps to the screen that the display name selects, since xcb_connect gives only its number: 0
  // keeps the first screen, 1 advances once.
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  xcb_screen_t* screen = screens.data;
  Overlay overlay;
  std::uint8_t depth = screen->root_depth;
  xcb_visualid_t visual = screen->root_visual;
  xcb_colormap_t colormap = screen->default_colormap;
  // The first allowed depth of 32, and in it the first TrueColor visual.
  for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    if (d.data->depth != 32) continue;
    for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR) continue;
      // A window whose visual differs from its parent's cannot use the parent's colormap; the
      // server would refuse it with a match error. Hence a colormap made for exactly this visual.
      colormap = xcb_generate_id(c.get());
      if (colormap == static_cast<xcb_colormap_t>(-1))
        return desktop_failure(DesktopError::Kind::display,
                               "Could not allocate an ARGB colormap: " + xcb_error_text(c.get()));
      xcb_create_colormap(c.get(), XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, v.data->visual_id);
      if (!sent(c.get()))
        return desktop_failure(DesktopError::Kind::display,
                               "Could not create an ARGB colormap: " + xcb_error_text(c.get()));
      depth = 32;
      visual = v.data->visual_id;
      overlay.own_colormap = true;
      overlay.colormap = colormap;
      break;
    }
    // Leaves after the first depth of 32 even if it had no TrueColor visual; the root window's
    // depth, visual and colormap set above then stay in use.
    break;
  }
  std::vector<HighlightMonitor> monitors;
  xcb_generic_error_t* error = nullptr;
  auto* reply =
      xcb_randr_get_monitors_reply(c.get(), xcb_randr_get_monitors(c.get(), screen->root, 1), &error);
  // The error is filled only when the server refused the request; with a broken connection it
  // stays null and the connection's own code is reported. Both error and reply are malloc memory,
  // and free accepts the null case.
  if (!reply) {
    const std::string why = error ? fmt::format("X11 error {}", error->error_code) : xcb_error_text(c.get());
    std::free(error);
    return desktop_failure(DesktopError::Kind::display, "Could not read the monitor layout: " + why);
  }
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it))
    monitors.push_back({it.data->x, it.data->y, it.data->width, it.data->height,
                        monitor_scale(it.data->width, it.data->width_in_millimeters)});
  std::free(reply);
  // Without any listed monitor the whole X screen counts as one. If even that has no size, the
  // requested rectangle itself serves as the monitor, so frame_pieces still gets an area to work
  // with. The scale is 1.0 in both cases.
  if (monitors.empty()) {
    if (screen->width_in_pixels && screen->height_in_pixels)
      monitors.push_back({0, 0, screen->width_in_pixels, screen->height_in_pixels, 1.0});
    else
      monitors.push_back({rect.x, rect.y, rect.width, rect.height, 1.0});
  }
  // At depth 32 the top byte is alpha, and 0xFF makes the frame opaque; with 0x00 a compositor
  // would show it as transparent. At other depths that byte carries no colour and stays zero.
  const std::uint32_t pixel = depth == 32 ? 0xFFFF7A00u : 0x00FF7A00u;
  for (const ScreenRect& piece : frame_pieces(rect, monitors)) {
    const xcb_window_t window = xcb_generate_id(c.get());
    if (window == static_cast<xcb_window_t>(-1))
      return desktop_failure(DesktopError::Kind::display,
                             "Could not allocate an X11 window: " + xcb_error_text(c.get()));
    // The server reads these values in ascending order of the mask bits, so they must match the
    // flags below: background, border, override-redirect, event mask, colormap. The border pixel
    // is set although the border is 0 wide, because a window of another depth than its parent may
    // not inherit the parent's border.
    const std::uint32_t values[] = {pixel, 0, 1, 0, colormap};
    // X11 carries positions as signed and sizes as unsigned 16-bit numbers, and refuses a size of
    // 0. Clamping stops the casts from wrapping: x = 40000 becomes 32767 instead of -25536, and a
    // width of 0 becomes 1.
    xcb_create_window(c.get(), depth, window, screen->root,
                      static_cast<std::int16_t>(std::clamp(piece.x, -32768, 32767)),
                      static_cast<std::int16_t>(std::clamp(piece.y, -32768, 32767)),
                      static_cast<std::uint16_t>(std::clamp(piece.width, 1, 65535)),
                      static_cast<std::uint16_t>(std::clamp(piece.height, 1, 65535)), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK |
                          XCB_CW_COLORMAP,
                      values);
    if (!sent(c.get()))
      return desktop_failure(DesktopError::Kind::display,
                             "Could not create the XWayland highlight: " + xcb_error_text(c.get()));
    // An empty input region: every click goes to the window below.
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c.get(), &xcb_shape_id);
    // Must come before the first SHAPE request: XCB puts the whole connection into an error state
    // when a request of an absent extension is sent.
    if (!shape || !shape->present)
      return desktop_failure(
          DesktopError::Kind::display,
          std::string("Could not make the highlight click-through: the SHAPE extension is missing"));
    // Done before the window is mapped, so that it never takes a click while visible.
    xcb_shape_rectangles(c.get(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window, 0,
                         0, 0, nullptr);
    if (!sent(c.get()))
      return desktop_failure(DesktopError::Kind::display,
                             "Could not make the highlight click-through: " + xcb_error_text(c.get()));
    xcb_map_window(c.get(), window);
    if (!sent(c.get()))
      return desktop_failure(DesktopError::Kind::display,
                             "Could not show the XWayland highlight: " + xcb_error_text(c.get()));
    overlay.windows.push_back(window);
  }
  if (overlay.windows.empty())
    return desktop_failure(DesktopError::Kind::arguments,
                           std::string("The requested region does not intersect an available monitor."));
  // Requests wait in a client-side buffer until here; a result of 0 or less means that writing
  // them failed.
  if (xcb_flush(c.get()) <= 0)
    return desktop_failure(DesktopError::Kind::display,
                           "Could not flush the XWayland highlight: " + xcb_error_text(c.get()));
  // The focus itself is of no interest. The server handles a connection's requests in order, so
  // this reply proves that it has worked through the window requests before it.
  auto* focus = xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr);
  if (!focus)
    return desktop_failure(DesktopError::Kind::display,
                           "Could not confirm the XWayland highlight: " + xcb_error_text(c.get()));
  std::free(focus);
  // Ownership passes to the overlay; from here the smart pointer no longer closes the connection.
  overlay.connection = c.release();
  return overlay;
}

// Body of the highlight thread. It fulfils the promise exactly once, with the error or right after
// the frame is up, and then stays to time the frame and remove it.
void run_highlight_overlay(std::shared_ptr<std::promise<std::expected<void, DesktopError>>> answer,
                           ScreenRect rect, std::uint64_t generation) {
  auto overlay = show_x11_highlight(rect);
  if (!overlay) {
    answer->set_value(std::unexpected(overlay.error()));
    return;
  }
  // Answered before the wait, so the caller is not held up for the display time.
  answer->set_value({});
  const auto deadline = std::chrono::steady_clock::now() + kFrameTime;
  // Ends at the deadline or when a newer frame exists: a thread started with 5 stops at the next
  // check once the counter reads 6. The steady clock keeps changes of the system time from
  // stretching the wait.
  while (std::chrono::steady_clock::now() < deadline && g_highlight_generation.load() == generation)
    std::this_thread::sleep_for(kCheckInterval);
  for (const xcb_window_t w : overlay->windows) xcb_destroy_window(overlay->connection, w);
  if (overlay->own_colormap) xcb_free_colormap(overlay->connection, overlay->colormap);
  xcb_flush(overlay->connection);
  xcb_disconnect(overlay->connection);
}

// Asks the Shell's bridge to draw the frame, over a private bus connection that is opened and
// closed within the call. A failed connection, a missing reply and a reply of false all come back
// as display errors.
std::expected<void, DesktopError> bridge_highlight(const ScreenRect& r) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* bus =
      address ? g_dbus_connection_new_for_address_sync(
                    address,
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error)
              : nullptr;
  g_free(address);
  // Covers a missing address too, as the connection is then not attempted and the error from the
  // address lookup is still set.
  if (!bus) {
    std::string why = error ? error->message : "no session bus";
    g_clear_error(&error);
    return desktop_failure(DesktopError::Kind::display, why);
  }
  // The arguments are a structure of four signed integers and the duration as an unsigned one. A
  // reply of another type than one boolean is turned into an error by GDBus, so the unpacking
  // below can rely on it.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.vandrelle.WindowBridge", "/org/vandrelle/WindowBridge", "org.vandrelle.WindowBridge",
      "Highlight", g_variant_new("((iiii)u)", r.x, r.y, r.width, r.height, kBridgeDurationMs),
      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBridgeTimeoutMs, nullptr, &error);
  // Errors from closing are dropped on purpose of the null argument: the error of the call itself
  // must survive for the message below.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) {
    std::string why = error ? error->message : "no reply";
    g_clear_error(&error);
    return desktop_failure(DesktopError::Kind::display, why);
  }
  // Has to be a gboolean, not a bool: GVariant writes a full int through this pointer.
  gboolean shown = FALSE;
  g_variant_get(reply, "(b)", &shown);
  g_variant_unref(reply);
  if (!shown)
    return desktop_failure(DesktopError::Kind::display, std::string("GNOME rejected the highlight region."));
  return {};
}

std::string bridge_status_message() {
  if (!is_gnome_session())
    return "Current window coordinates unavailable; update or enable the desktop bridge";
  return "The Vandrelle GNOME Shell window bridge is not installed; restart Vandrelle, then log out and back "
         "in once.";
}

// Starts the frame thread and waits for its first report, not for the end of the frame.
std::expected<void, DesktopError> x11_highlight(const ScreenRect& rect) {
  if (!std::getenv("DISPLAY"))
    return desktop_failure(DesktopError::Kind::display,
                           std::string("当前纯 Wayland 会话未提供 XWayland 覆盖能力（缺少 DISPLAY）。"));
  // Raised before the new thread starts, so an older frame begins to go while the new one is still
  // being set up.
  const std::uint64_t generation = ++g_highlight_generation;
  // Shared, because the thread may still have to fulfil the promise after this function has given
  // up waiting. For the same reason the lambda copies the rectangle and the number.
  auto answer = std::make_shared<std::promise<std::expected<void, DesktopError>>>();
  auto result = answer->get_future();
  try {
    std::thread worker([answer, rect, generation] {
      pthread_setname_np(pthread_self(), "screen-highlig");
      run_highlight_overlay(answer, rect, generation);
    });
    worker.detach();
  } catch (const std::system_error& e) {
    return desktop_failure(DesktopError::Kind::process,
                           std::string("Failed to start the XWayland highlight: ") + e.what());
  }
  if (result.wait_for(kAnswerWait) != std::future_status::ready)
    return desktop_failure(DesktopError::Kind::timed_out,
                           std::string("Timed out while showing the XWayland highlight."));
  return result.get();
}

}  // namespace

// Tries the bridge first in a GNOME session and falls back to X11 on any bridge error. That error
// is kept, and is shown only if X11 fails as well.
std::expected<void, DesktopError> highlight_via_window_bridge(const ScreenRect& rect) {
  if (rect.width < 2 || rect.height < 2)
    return desktop_failure(DesktopError::Kind::arguments, std::string("This region has no screen position."));
  std::optional<std::string> bridge_error;
  if (is_gnome_session()) {
    auto shown = bridge_highlight(rect);
    if (shown) return {};
    bridge_error = shown.error().message;
  }
  auto drawn = x11_highlight(rect);
  if (drawn) return {};
  // Without a bridge attempt there is nothing to add, so the X11 error goes out unchanged.
  // Otherwise the error keeps the X11 kind and its text reads "X11 message (bridge status; bridge
  // error)".
  if (!bridge_error) return drawn;
  return desktop_failure(drawn.error().kind, fmt::format("{} ({}; {})", drawn.error().message,
                                                         bridge_status_message(), *bridge_error));
}

}  // namespace vandrelle::desktop
