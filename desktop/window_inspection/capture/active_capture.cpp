/*
 * Takes a picture of the active window by trying one source after another, and reports which
 * window it shows. On Wayland, `capture_active_window` asks KWin, then on GNOME the shell bridge,
 * then pairs a window from the pointer context or the installed lookup with portal or screenshot
 * tool pixels. The X11 route serves other sessions and is the last fallback. The KWin, portal and
 * lookup calls go through `run_worker`, which lets the caller stop waiting while the detached
 * thread runs on. The installed lookup is kept between calls under its own mutex.
 */
#include "desktop/window_inspection/capture/active_capture.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/desktop_log.hpp"
#include "desktop/window_inspection/capture/capture_replies.hpp"
#include "desktop/window_inspection/capture/kwin_screenshot.hpp"
#include "desktop/window_inspection/capture/pointer_context.hpp"
#include "desktop/window_inspection/capture/portal_capture.hpp"
#include "desktop/window_inspection/capture/x11_window.hpp"

namespace vandrelle::desktop::capture {

namespace {

// A null flag means that the capture cannot be cancelled.
bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }
bool past(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

}  // namespace

CapturedWindow window_identity_of(const WindowCapture& capture) {
  return CapturedWindow{capture.title, capture.window_id, capture.pid, capture.bounds, capture.client_area};
}

// Checks the flag and the deadline before asking the X server and again after the screenshot, so a
// picture that arrives late is dropped. A failed screenshot does not lose the window: the capture
// is still returned, with the error in `image`.
std::optional<WindowCapture> capture_x11_active_window(Deadline deadline, const std::atomic<bool>* cancel,
                                                       const ScreenshotLoader& loader,
                                                       const WindowFound& found) {
  if (cancelled(cancel)) return std::nullopt;
  if (past(deadline)) {
    desktop_log(
        fmt::format("[CTX-INSPECT] capture platform=linux deadline error={}", kCaptureDeadlinePassed));
    return std::nullopt;
  }
  const auto window = query_x11_active_window();
  if (!window) return std::nullopt;
  const ScreenRect bounds{round_to_i32(window->x), round_to_i32(window->y), round_to_i32(window->width),
                          round_to_i32(window->height)};
  if (window->pid == 0 || bounds.width < 2 || bounds.height < 2) {
    desktop_log(
        fmt::format("[CTX-INSPECT] capture platform=linux backend=x11 rejected pid={} title={} bounds={}",
                    window->pid, debug_title(window->title), debug_form(bounds)));
    return std::nullopt;
  }
  // The window is announced before the screenshot is taken, so a listener can hear of a window and
  // the call can still return nothing afterwards.
  if (found) found(CapturedWindow{window->title, window->window_id, window->pid, bounds, true});
  auto shot = capture_with_screenshot_tool(bounds, deadline, cancel, loader);
  if (cancelled(cancel) || past(deadline)) return std::nullopt;
  WindowCapture out;
  if (shot) {
    out.image_bounds = shot->image_bounds;
    // The tool takes the window with its decoration: a picture of exactly the framed size shows
    // the frame rectangle, not the client area the window reports.
    const auto [left, right, top, bottom] = window->frame;
    // With bounds (100, 130) 800x600 and a frame of left 1, right 1, top 30, bottom 1, this gives
    // (99, 100) 802x631. The sums are done in 64 bits and then saturated, so extreme coordinates
    // cannot overflow.
    const ScreenRect framed{saturate_i32(std::int64_t{bounds.x} - left),
                            saturate_i32(std::int64_t{bounds.y} - top),
                            saturate_i32(std::int64_t{bounds.width} + left + right),
                            saturate_i32(std::int64_t{bounds.height} + top + bottom)};
    // Only an exact size match switches to the frame rectangle; in the example an 800x600 picture
    // keeps the bounds the tool gave. A shot with a corrected client area also keeps its own
    // bounds.
    if (!shot->corrected_client && (left || right || top || bottom) &&
        shot->image.width == static_cast<std::uint32_t>(framed.width) &&
        shot->image.height == static_cast<std::uint32_t>(framed.height))
      out.image_bounds = framed;
    // Moved only now, because the size comparison above still reads the image.
    out.image = std::move(shot->image);
  } else {
    out.image = std::unexpected(shot.error());
  }
  out.title = window->title;
  out.window_id = window->window_id;
  out.pid = window->pid;
  out.bounds = bounds;
  // `bounds` stays the client area even when the picture covers the frame; `image_bounds` carries
  // the difference.
  out.client_area = true;
  out.backend = "x11";
  return out;
}

}  // namespace vandrelle::desktop::capture

namespace vandrelle::desktop::capture {

namespace {

using namespace std::chrono_literals;

// One answer handed from a worker to the waiting capture; a late answer goes nowhere.
template <class T>
struct Channel {
  // Guards `answer` and `gone`, and is the mutex the waiter sleeps on with `changed`.
  std::mutex lock;
  std::condition_variable changed;
  std::optional<T> answer;
  bool gone = false;
};

// The error texts for the three ways a wait can end without an answer. The pointers are not owned;
// the callers here pass string literals.
struct WaitTexts {
  const char* cancelled;
  const char* gone;
  const char* timed_out;
};

// Runs `work` on a detached thread and waits for its answer until the step's limit (the time left,
// at most `cap`), in slices of at most 50 ms with the flag checked before each.
template <class T, class Work>
std::expected<T, DesktopError> run_worker(Work work, const std::atomic<bool>* cancel,
                                          CaptureDeadline deadline, std::chrono::steady_clock::duration cap,
                                          const WaitTexts& texts) {
  const auto now = std::chrono::steady_clock::now();
  // With 3 s left and a cap of 8 s the limit is 3 s from now; with 20 s left it is 8 s. A deadline
  // already past gives a limit of now, not a negative wait.
  const auto limit =
      now + std::min<std::chrono::steady_clock::duration>(deadline > now ? deadline - now : 0s, cap);
  // Shared ownership keeps the channel alive for whichever side finishes last: after a timeout or
  // cancellation the waiter returns while the worker may still be running.
  auto channel = std::make_shared<Channel<std::expected<T, DesktopError>>>();
  // Nothing stops or joins the thread, so `work` must own all it uses. The callers capture by
  // value for this reason; a reference to a caller's local could dangle once the wait is given up.
  std::thread([channel, work = std::move(work)]() mutable {
    // Marks the channel gone when the worker ends without an answer.
    struct Gone {
      std::shared_ptr<Channel<std::expected<T, DesktopError>>> c;
      ~Gone() {
        {
          std::lock_guard hold(c->lock);
          c->gone = true;
        }
        c->changed.notify_all();
      }
    } gone{channel};
    // Runs without the lock, so the waiter can wake, check the flag and time out meanwhile.
    auto result = work();
    // `hold` is declared after `gone` and so is released first; the destructor of `gone` can then
    // take the same mutex without deadlock. That destructor also sends the notification for a
    // stored answer.
    std::lock_guard hold(channel->lock);
    channel->answer = std::move(result);
  }).detach();
  std::unique_lock hold(channel->lock);
  for (;;) {
    // Cancellation is tested first, so it wins even over an answer that is already there.
    if (cancel && cancel->load())
      return desktop_failure(DesktopError::Kind::cancelled, std::string(texts.cancelled));
    // Must come before the `gone` test, because `gone` is also set after a successful answer.
    if (channel->answer) return std::move(*channel->answer);
    if (channel->gone) return desktop_failure(DesktopError::Kind::not_found, std::string(texts.gone));
    const auto at = std::chrono::steady_clock::now();
    if (at >= limit) return desktop_failure(DesktopError::Kind::timed_out, std::string(texts.timed_out));
    // Waiting releases the mutex so the worker can deliver. The 50 ms slice is needed because
    // setting the cancel flag does not notify this condition; early wake-ups just repeat the
    // checks.
    channel->changed.wait_for(hold, std::min<std::chrono::steady_clock::duration>(limit - at, 50ms));
  }
}

// Guards `g_lookup`, which may be installed on one thread while a capture copies it on another.
std::mutex g_lookup_lock;
ActiveWindowLookup g_lookup;

bool cancelled_now(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }
bool no_time(CaptureDeadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

void log_unavailable(std::string_view backend, std::string_view error) {
  desktop_log(
      fmt::format("[CTX-INSPECT] capture platform=linux backend={} unavailable error={}", backend, error));
}

void log_captured(std::string_view backend, const WindowCapture& c) {
  desktop_log(fmt::format("[CTX-INSPECT] capture platform=linux backend={} pid={} title={} bounds={}",
                          backend, c.pid, debug_title(c.title), debug_form(c.bounds)));
}

// The GNOME Shell bridge writes the focused window into a private folder of ours.
std::expected<WindowCapture, DesktopError> capture_gnome_bridge() {
  // An empty TMPDIR counts as unset and falls back to /tmp.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      (std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "vandrelle-gnome-capture-XXXXXX").string();
  // `mkdtemp` replaces the X characters in place, so from here on `pattern` holds the real folder
  // name.
  if (!::mkdtemp(pattern.data()))
    return desktop_failure(DesktopError::Kind::file_system, std::string(std::strerror(errno)));
  // Removes the folder and the picture on every return path below, so the image has to be loaded
  // before this function ends. The error code overload keeps a failed removal from throwing out of
  // the destructor.
  struct RemoveFolder {
    std::filesystem::path p;
    ~RemoveFolder() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } folder{pattern};
  const std::filesystem::path file = folder.p / "window.png";
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* connection = nullptr;
  if (address) {
    // Opens a private connection instead of the shared session bus object, so closing it below
    // does not affect other users of the bus in this process.
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  // Covers both failures: without an address the connection was never tried, and `error` still
  // holds the reason from the address lookup.
  if (!connection) {
    std::string text = error ? error->message : "unknown D-Bus error";
    if (error) g_error_free(error);
    return desktop_failure(DesktopError::Kind::display, text);
  }
  // Declared after the folder guard, so the connection is closed before the folder is removed.
  struct Close {
    GDBusConnection* c;
    ~Close() {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
  } close{connection};
  // D-Bus strings must be UTF-8, which a raw file name need not be.
  gchar* path_text = g_filename_display_name(file.c_str());
  // Waits at most 3000 ms. Demanding the reply type "(s)" turns any other reply into an error, so
  // the unpacking below can rely on one string.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.vandrelle.WindowBridge", "/org/vandrelle/WindowBridge", "org.vandrelle.WindowBridge",
      "CaptureActiveWindow", g_variant_new("(s)", path_text), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
      3000, nullptr, &error);
  g_free(path_text);
  if (!reply) {
    std::string text = error ? error->message : "unknown D-Bus error";
    if (error) g_error_free(error);
    return desktop_failure(DesktopError::Kind::not_found,
                           fmt::format("{}; {}", text, window_bridge_unavailable_message()));
  }
  const gchar* answer = nullptr;
  // "&s" borrows the text from `reply` without copying it, so it must be parsed before the reply
  // is released.
  g_variant_get(reply, "(&s)", &answer);
  const auto record = parse_gnome_window_capture(answer);
  g_variant_unref(reply);
  if (!record)
    return desktop_failure(DesktopError::Kind::not_found, std::string("GNOME reported no focused window"));
  if (record->version != 1 || record->pid == 0)
    return desktop_failure(DesktopError::Kind::display,
                           std::string("GNOME reported an invalid focused window"));
  auto image = load_screenshot_rgba(file);
  if (!image)
    return desktop_failure(DesktopError::Kind::display,
                           fmt::format("Invalid GNOME window capture: {}", image.error()));
  // The reply lists several rectangles; the size of the picture decides which one it shows. That
  // rectangle becomes both `bounds` and `image_bounds`, and `client_area` records whether it was
  // the client area or the frame.
  const auto match = match_capture_rect(image->width, image->height, *record);
  if (match.kind == CaptureRectMatch::Kind::none)
    return desktop_failure(DesktopError::Kind::display,
                           std::string("The GNOME window capture does not match its window geometry"));
  WindowCapture capture;
  capture.image = std::move(*image);
  capture.image_bounds = capture.bounds = ScreenRect{match.x, match.y, match.width, match.height};
  capture.title = record->title;
  capture.pid = record->pid;
  capture.window_id = record->window_id;
  capture.client_area = match.kind == CaptureRectMatch::Kind::client_area;
  capture.backend = "gnome-bridge";
  return capture;
}

// The window of a Wayland capture without its own pixels.
std::expected<CapturedWindow, DesktopError> lookup_window(const std::atomic<bool>* cancel,
                                                          CaptureDeadline deadline,
                                                          const std::optional<PointerContext>& pointer) {
  if (cancelled_now(cancel))
    return desktop_failure(DesktopError::Kind::cancelled,
                           std::string("The Wayland window lookup was cancelled."));
  if (no_time(deadline))
    return desktop_failure(DesktopError::Kind::timed_out, std::string(kCaptureDeadlinePassed));
  // A pointer context settles the result alone: if it lacks usable bounds or a pid the lookup
  // fails here, without asking the accessibility bus.
  if (pointer) {
    if (!pointer->bounds)
      return desktop_failure(DesktopError::Kind::not_found,
                             std::string("Desktop window coordinates unavailable"));
    if (pointer->pid == 0 || pointer->bounds->width < 2 || pointer->bounds->height < 2)
      return desktop_failure(DesktopError::Kind::not_found,
                             std::string("The desktop did not expose a valid active window."));
    return CapturedWindow{pointer->title, pointer->window_id, pointer->pid, *pointer->bounds, true};
  }
  // Copied under the lock and called outside it, so a slow lookup does not block
  // `set_active_window_lookup`, and replacing the function does not disturb a running call.
  ActiveWindowLookup lookup;
  {
    std::lock_guard hold(g_lookup_lock);
    lookup = g_lookup;
  }
  return run_worker<CapturedWindow>(
      [lookup]() -> std::expected<CapturedWindow, DesktopError> {
        if (!lookup)
          return desktop_failure(DesktopError::Kind::not_found,
                                 std::string("The AT-SPI window lookup is not available."));
        return lookup();
      },
      cancel, deadline, 4s,
      {"The AT-SPI window lookup was cancelled.", "The AT-SPI lookup worker stopped unexpectedly.",
       "Timed out while resolving the active Wayland window through AT-SPI."});
}

}  // namespace

// Affects captures that copy the lookup afterwards; an empty function makes the lookup fail with a
// text.
void set_active_window_lookup(ActiveWindowLookup lookup) {
  std::lock_guard hold(g_lookup_lock);
  g_lookup = std::move(lookup);
}

// A failed Wayland source is logged and the next one tried, while a cancellation seen between
// sources ends the capture. `found` is called at most once because each branch that calls it also
// returns.
std::optional<WindowCapture> capture_active_window(const std::atomic<bool>* cancel, CaptureDeadline deadline,
                                                   const std::optional<PointerContext>& pointer,
                                                   const WindowFound& found) {
  const auto tell = [&](const WindowCapture& capture) {
    if (found) found(window_identity_of(capture));
  };
  if (is_wayland_environment()) {
    // Starts as a timeout error, so that skipping the worker for lack of time still leaves a
    // message to log.
    std::expected<WindowCapture, DesktopError> kwin =
        desktop_failure(DesktopError::Kind::timed_out, std::string(kCaptureDeadlinePassed));
    if (!no_time(deadline))
      kwin = run_worker<WindowCapture>(
          [deadline] { return capture_kwin_active_window(deadline); }, cancel, deadline, 8s,
          {"The KWin capture was cancelled.", "The KWin screenshot worker stopped unexpectedly.",
           "The KWin active-window screenshot timed out."});
    if (kwin) {
      // A finished picture is still discarded when it comes too late, before anyone is told of it.
      if (cancelled_now(cancel) || no_time(deadline)) return std::nullopt;
      log_captured("kwin-wayland", *kwin);
      tell(*kwin);
      return std::move(*kwin);
    }
    log_unavailable("kwin-wayland", kwin.error().message);
    if (cancelled_now(cancel)) return std::nullopt;
    if (is_gnome_session()) {
      auto bridge = capture_gnome_bridge();
      if (bridge) {
        log_captured("gnome-bridge", *bridge);
        tell(*bridge);
        return std::move(*bridge);
      }
      log_unavailable("gnome-bridge", bridge.error().message);
    }
    if (cancelled_now(cancel)) return std::nullopt;
    auto window = lookup_window(cancel, deadline, pointer);
    if (window) {
      // From here the branch always returns, so the X11 fallback cannot announce a second window.
      if (found) found(*window);
      std::expected<ScreenshotCapture, DesktopError> shot =
          desktop_failure(DesktopError::Kind::timed_out, std::string(kCaptureDeadlinePassed));
      if (!no_time(deadline)) {
        const ScreenRect rect = window->bounds;
        // The portal call takes a duration, not a deadline. With 5 s left it gets 5 s, with 30 s
        // left it gets 12 s.
        const auto budget =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        shot = run_worker<ScreenshotCapture>(
            [rect, budget] {
              return capture_via_screenshot_portal(rect, std::min<std::chrono::nanoseconds>(budget, 12s));
            },
            cancel, deadline, 12s,
            {"The active-window screenshot portal was cancelled.",
             "The screenshot portal worker stopped unexpectedly.",
             "The active-window screenshot portal timed out."});
      }
      if (!shot) {
        log_unavailable("portal-v3", shot.error().message);
        // Any portal failure leads here; the tool gets the same flag and deadline.
        shot = capture_with_screenshot_tool(window->bounds, deadline, cancel);
      }
      WindowCapture capture;
      capture.title = window->title;
      capture.window_id = window->window_id;
      capture.pid = window->pid;
      capture.bounds = window->bounds;
      capture.client_area = window->client_area;
      capture.backend = "atspi-screenshot";
      if (shot) {
        if (shot->corrected_client) {
          desktop_log(fmt::format(
              "[CTX-INSPECT] capture platform=linux wayland-position raw_atspi={} corrected_client={} "
              "screenshot_origin=({}, {}) screenshot_size={}x{}",
              debug_form(window->bounds), debug_form(*shot->corrected_client), shot->image_bounds.x,
              shot->image_bounds.y, shot->image_bounds.width, shot->image_bounds.height));
          // The finished capture can therefore have other bounds than the window `found` was told
          // about.
          capture.bounds = *shot->corrected_client;
        }
        capture.image = std::move(shot->image);
        capture.image_bounds = shot->image_bounds;
      } else {
        capture.image = std::unexpected(shot.error());
      }
      if (cancelled_now(cancel) || no_time(deadline)) return std::nullopt;
      log_captured("atspi-screenshot", capture);
      return capture;
    }
    log_unavailable("atspi-screenshot", window.error().message);
  }
  // Reached directly outside Wayland, and on Wayland only when no source above supplied a window.
  return capture_x11_active_window(deadline, cancel, {}, found);
}

}  // namespace vandrelle::desktop::capture
