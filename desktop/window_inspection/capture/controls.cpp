#include "desktop/window_inspection/capture/controls.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "base/text_case.hpp"
#include "core/util/pinyin/pinyin.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/core/desktop_log.hpp"
#include "desktop/window_inspection/capture/control_cache.hpp"
#include "desktop/window_inspection/capture/control_scopes.hpp"
#include "desktop/window_inspection/capture/pointer_context.hpp"
#include "desktop/window_inspection/engine.hpp"
#include "desktop/window_inspection/locate.hpp"

namespace vandrelle::desktop::capture {

namespace {

void fill_search_pinyin(std::vector<ContextElement>& rows) {
  for (auto& row : rows) {
    const std::string text = row.name + "\n" + row.role + "\n" + row.description + "\n" + row.path;
    row.search_pinyin = pinyin::to_pinyin(text);
    row.search_pinyin_initials = pinyin::to_pinyin_initials(text);
  }
}

// The screenshot as the OCR takes it: RGB rows, placed where the image shows the desktop.
std::optional<OcrSnapshot> snapshot_of(const WindowCapture& capture) {
  if (!capture.image) return std::nullopt;
  const RgbaImage& image = *capture.image;
  OcrSnapshot snapshot;
  snapshot.width = image.width;
  snapshot.height = image.height;
  snapshot.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(image.width) * image.height;
       i < n && i * 4 + 3 < image.rgba.size(); ++i) {
    snapshot.rgb[i * 3] = image.rgba[i * 4];
    snapshot.rgb[i * 3 + 1] = image.rgba[i * 4 + 1];
    snapshot.rgb[i * 3 + 2] = image.rgba[i * 4 + 2];
  }
  snapshot.origin_x = capture.image_bounds.x;
  snapshot.origin_y = capture.image_bounds.y;
  snapshot.window_width = capture.image_bounds.width;
  snapshot.window_height = capture.image_bounds.height;
  return snapshot;
}

// The window of the recorded session, for the services below.
std::mutex g_window_lock;
std::optional<std::pair<std::string, CapturedWindow>> g_window;

std::optional<CapturedWindow> window_of(const std::string& session_id) {
  std::lock_guard hold(g_window_lock);
  if (g_window && g_window->first == session_id) return g_window->second;
  return std::nullopt;
}

void run_controls_inspection(const std::string& session_id, const CapturedWindow& window) {
  if (!wait_for_controls_request(session_id)) return;
  const auto started = std::chrono::steady_clock::now();
  auto rows = inspect_context_controls(window);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  if (!rows) {
    desktop_log(
        fmt::format("[CTX-INSPECT] controls platform=linux elapsed_ms={} error={}", elapsed, rows.error()));
    store_controls_result(session_id, InspectionStatus::failed, {}, rows.error().message);
    return;
  }
  fill_search_pinyin(*rows);
  desktop_log(
      fmt::format("[CTX-INSPECT] controls platform=linux elapsed_ms={} rows={}", elapsed, rows->size()));
  store_controls_result(session_id, InspectionStatus::ready, std::move(*rows), std::nullopt);
}

}  // namespace

std::expected<std::vector<ContextElement>, DesktopError> collect_control_rows(
    const atspi::ConnectionPtr& bus, const AccessibleRef& application, const AccessibleRef& window,
    CoordinateOffset offset) {
  if (auto groups = read_cache_snapshot(*bus, application, window)) {
    ControlWalk walk = walk_controls(*groups, window, offset, bus_reads(*bus, offset));
    desktop_log(
        fmt::format("[CTX-INSPECT] controls platform=linux source=cache candidates={} rows={} limited={}",
                    walk.visited, walk.rows.size(), walk.visited >= kControlLimit ? "true" : "false"));
    return std::move(walk.rows);
  }
  return collect_live_control_rows(bus, window, offset);
}

std::expected<std::vector<ContextElement>, DesktopError> collect_live_control_rows(
    const atspi::ConnectionPtr& bus, const AccessibleRef& window, CoordinateOffset offset) {
  // With nothing cached every object is read live, one at a time within 350 ms each.
  ControlWalk walk = walk_controls({}, window, offset, bus_reads(*bus, offset));
  desktop_log(fmt::format("[CTX-INSPECT] controls platform=linux candidates={} limited={}", walk.visited,
                          walk.visited >= kControlLimit ? "true" : "false"));
  return std::move(walk.rows);
}

std::expected<std::vector<ContextElement>, DesktopError> inspect_context_controls(
    const CapturedWindow& window) {
  auto scope = atspi::connect_window_scope_blocking(window);
  if (!scope) return std::unexpected(scope.error());
  // The window's own extents, read again as the coordinate offset wants them.
  auto extents = atspi::run_with_deadline<std::optional<ScreenRect>>(
      atspi::kRequestLimit, atspi::kRequestTimedOut,
      [&](atspi::Loop& loop) -> std::expected<std::optional<ScreenRect>, DesktopError> {
        return atspi::component_extents(loop, *scope->connection, scope->window);
      });
  const std::optional<ScreenRect> reported = extents ? *extents : std::nullopt;
  const CoordinateOffset offset = resolve_coordinate_offset(window, reported, locate_window);
  auto rows = collect_control_rows(scope->connection, scope->application, scope->window, offset);
  // A name GTK 4 made up from the widget's class reads as none: such a row is counted among the
  // parts without a name instead of listed under "GtkImage".
  if (rows && base::ascii_iequals(scope->toolkit_name, "gtk")) {
    const std::string prefix = widget_class_prefix(scope->application_name);
    for (ContextElement& row : *rows)
      if (is_widget_class_name(row.name, prefix)) row.name.clear();
  }
  return rows;
}

void attach_captured_pixels(const std::string& session_id, const std::optional<WindowCapture>& capture) {
  attach_inspection_snapshot(session_id, capture ? snapshot_of(*capture) : std::nullopt);
}

void record_capture_in_inspection_state(const std::string& session_id,
                                        const std::optional<WindowCapture>& capture, bool pixels_pending) {
  CapturedInspection captured;
  captured.session_id = session_id;
  if (!capture) {
    captured.controls_status = InspectionStatus::unavailable;
    captured.controls_message = "No active window was found.";
    begin_window_inspection(std::move(captured));
    return;
  }
  captured.controls_status = InspectionStatus::deferred;
  captured.snapshot = snapshot_of(*capture);
  captured.snapshot_pending = pixels_pending;
  captured.window_bounds = capture->bounds;
  {
    std::lock_guard hold(g_window_lock);
    g_window = std::pair{session_id, window_identity_of(*capture)};
  }
  begin_window_inspection(std::move(captured));
  start_scope_lookup(session_id, capture->pointer, window_identity_of(*capture));
  std::thread([session_id, window = window_identity_of(*capture)] {
    run_controls_inspection(session_id, window);
  }).detach();
}

void add_capture_inspection_services(InspectionServices& services) {
  services.focus_element = [](const std::string& session_id,
                              const ContextElement& element) -> std::expected<void, DesktopError> {
    const auto window = window_of(session_id);
    if (!window) return desktop_failure(DesktopError::Kind::not_found, "Window inspection expired");
    // A scope row is only a node id of the scope worker: it is focused only once the worker has
    // seen that it still names the same object, and through the fresh reference it answers.
    auto checked = validate_scope_control(session_id, element, /*for_highlight=*/false);
    if (!checked) return std::unexpected(checked.error());
    auto focused = atspi::focus_saved_control(*window, *checked);
    if (!focused) return std::unexpected(focused.error());
    return {};
  };
  services.element_bounds = [](const std::string& session_id,
                               const ContextElement& element) -> std::expected<ScreenRect, DesktopError> {
    const auto window = window_of(session_id);
    if (!window) return desktop_failure(DesktopError::Kind::not_found, "Window inspection expired");
    if (element.id.starts_with("scope-control-")) {
      // The worker re-reads the row in the window as it is now (scrolled into view if needed).
      auto checked = validate_scope_control(session_id, element, /*for_highlight=*/true);
      if (!checked) return std::unexpected(checked.error());
      if (!checked->bounds)
        return desktop_failure(DesktopError::Kind::not_found,
                               "This component has no current screen position.");
      return *checked->bounds;
    }
    // A control row: the same object found again by its reference; on Wayland its extents are
    // window coordinates, placed through the window's current geometry.
    std::optional<DesktopGeometry> geometry;
    if (wayland_session_active()) {
      auto located = locate_window(*window);
      if (!located) return std::unexpected(located.error());
      geometry = *located;
    }
    auto rect = atspi::locate_component_blocking(session_id, element, geometry, *window);
    if (!rect) return std::unexpected(rect.error());
    return *rect;
  };
  services.find_scope_element = [](const std::string& session_id, const std::string& item_id) {
    return find_scope_element(session_id, item_id);
  };
  services.target_window_bounds = [](const std::string& session_id) -> std::optional<ScreenRect> {
    const auto window = window_of(session_id);
    if (!window) return std::nullopt;
    auto frame = window_frame_bounds(*window);
    if (!frame) return std::nullopt;
    return *frame;
  };
  services.control_scope_rows =
      [](const std::string& session_id,
         const std::optional<std::string>& scope_id) -> std::expected<nlohmann::json, DesktopError> {
    auto reply = wait_for_control_scope(session_id, scope_id);
    if (!reply) return std::unexpected(reply.error());
    return control_scopes_json(*reply);
  };
}

}  // namespace vandrelle::desktop::capture
