#include "desktop/core/window_inspection.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pthread.h>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/snapshot_ocr.hpp"

namespace vandrelle::desktop {

using nlohmann::json;

namespace {

struct Inspection {
  std::string session_id;
  std::vector<ContextElement> controls;
  InspectionStatus controls_status = InspectionStatus::deferred;
  std::optional<std::string> controls_message;
  std::vector<ContextText> texts;
  InspectionStatus ocr_status = InspectionStatus::deferred;
  std::optional<std::string> ocr_message;
  std::optional<OcrSnapshot> snapshot;
  bool snapshot_pending = false;
  std::optional<ScreenRect> window_bounds;
  bool ocr_started = false;
};

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Inspection> inspection;
  InspectionServices services;
};

// Never destroyed: the controls task of the last session may still wait on it when the program
// ends (its controls never asked for), and destroying a condition variable that a thread waits on
// blocks the exit for good.
State& state() {
  static State& s = *new State;
  return s;
}

// Only the newest highlight request draws.
std::atomic<std::uint64_t> g_highlight_requests{0};

bool settled(InspectionStatus s) {
  return s == InspectionStatus::ready || s == InspectionStatus::unavailable || s == InspectionStatus::failed;
}

// The session's inspection under the held lock, or the session error.
std::expected<Inspection*, DesktopError> session_inspection(State& s, const std::string& session_id) {
  if (!s.inspection)
    return desktop_failure(DesktopError::Kind::not_found, std::string("No active window inspection"));
  if (s.inspection->session_id != session_id)
    return desktop_failure(DesktopError::Kind::not_found, std::string("Window inspection expired"));
  return &*s.inspection;
}

std::expected<void, DesktopError> default_start_ocr(OcrSnapshot snapshot) {
  try {
    std::thread([snapshot = std::move(snapshot)]() mutable {
      ::pthread_setname_np(::pthread_self(), "context-ocr-sna");
      ocr_context_snapshot(std::move(snapshot));
    }).detach();
  } catch (const std::system_error& e) {
    return desktop_failure(DesktopError::Kind::failed, std::string(e.what()));
  }
  return {};
}

ContextInspection part_of(const Inspection& in, InspectionKind kind) {
  ContextInspection out;
  out.kind = kind;
  if (kind == InspectionKind::ocr) {
    out.status = in.ocr_status;
    out.texts = in.texts;
    out.message = in.ocr_message;
  } else {
    out.status = in.controls_status;
    out.controls = in.controls;
    out.message = in.controls_message;
  }
  return out;
}

json rect_json(const ScreenRect& r) {
  return json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Draws unless a newer request began since `ticket`; the services' drawing, else none at all.
std::expected<void, DesktopError> draw_for(std::uint64_t ticket, const ScreenRect& rect,
                                           const InspectionServices& services) {
  if (g_highlight_requests.load() != ticket) return {};
  if (!services.draw_highlight)
    return desktop_failure(DesktopError::Kind::not_found, std::string("Window inspection unavailable"));
  return services.draw_highlight(rect);
}

// A copy of the inspected control with that id.
std::optional<ContextElement> inspected_control(const Inspection& in, const std::string& item_id) {
  for (const ContextElement& e : in.controls)
    if (e.id == item_id) return e;
  return std::nullopt;
}

InspectionServices services_copy() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.services;
}

}  // namespace

std::string_view status_name(InspectionStatus status) {
  switch (status) {
    case InspectionStatus::deferred:
      return "deferred";
    case InspectionStatus::pending:
      return "pending";
    case InspectionStatus::ready:
      return "ready";
    case InspectionStatus::unavailable:
      return "unavailable";
    case InspectionStatus::failed:
      return "failed";
  }
  return "failed";
}

std::string_view kind_name(InspectionKind kind) { return kind == InspectionKind::ocr ? "ocr" : "controls"; }

std::optional<InspectionKind> inspection_kind_from(std::string_view text) {
  if (text == "ocr") return InspectionKind::ocr;
  if (text == "controls") return InspectionKind::controls;
  return std::nullopt;
}

json to_json(const ContextElement& e) {
  json out = json::object();
  out["id"] = e.id;
  out["name"] = e.name;
  out["role"] = e.role;
  out["description"] = e.description;
  out["path"] = e.path;
  out["search_pinyin"] = e.search_pinyin;
  out["search_pinyin_initials"] = e.search_pinyin_initials;
  out["bounds"] = e.bounds ? rect_json(*e.bounds) : json(nullptr);
  out["focusable"] = e.focusable;
  return out;
}

json to_json(const ContextText& t) {
  json out = json::object();
  out["id"] = t.id;
  out["text"] = t.text;
  out["search_pinyin"] = t.search_pinyin;
  out["search_pinyin_initials"] = t.search_pinyin_initials;
  out["confidence"] = t.confidence;
  json points = json::array();
  for (std::size_t i = 0; i < 8; i += 2) points.push_back(json::array({t.points[i], t.points[i + 1]}));
  out["points"] = std::move(points);
  out["bounds"] = rect_json(t.bounds);
  return out;
}

json to_json(const ContextInspection& in) {
  json out = json::object();
  out["kind"] = kind_name(in.kind);
  out["status"] = status_name(in.status);
  json rows = json::array();
  if (in.kind == InspectionKind::ocr) {
    for (const auto& t : in.texts) rows.push_back(to_json(t));
  } else {
    for (const auto& e : in.controls) rows.push_back(to_json(e));
  }
  out["rows"] = std::move(rows);
  out["message"] = optional_text(in.message);
  return out;
}

void begin_window_inspection(CapturedInspection captured) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    Inspection in;
    in.session_id = std::move(captured.session_id);
    in.controls = std::move(captured.controls);
    in.controls_status = captured.controls_status;
    in.controls_message = std::move(captured.controls_message);
    in.snapshot = std::move(captured.snapshot);
    in.snapshot_pending = captured.snapshot_pending;
    in.window_bounds = captured.window_bounds;
    s.inspection = std::move(in);
  }
  s.changed.notify_all();
}

void attach_inspection_snapshot(const std::string& session_id, std::optional<OcrSnapshot> snapshot) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.inspection && s.inspection->session_id == session_id && s.inspection->snapshot_pending) {
      s.inspection->snapshot = std::move(snapshot);
      s.inspection->snapshot_pending = false;
    }
  }
  s.changed.notify_all();
}

std::expected<void, DesktopError> with_current_inspection(const std::string& session_id,
                                                          const std::function<void()>& fn) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.inspection || s.inspection->session_id != session_id) {
    return desktop_failure(DesktopError::Kind::not_found, std::string("Window inspection expired"));
  }
  fn();
  return {};
}

std::optional<ScreenRect> captured_window_bounds(const std::string& session_id) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.inspection || s.inspection->session_id != session_id) return std::nullopt;
  return s.inspection->window_bounds;
}

void clear_window_inspection() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.inspection.reset();
  }
  s.changed.notify_all();
}

bool wait_for_controls_request(const std::string& session_id) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] {
    return !s.inspection || s.inspection->session_id != session_id ||
           s.inspection->controls_status != InspectionStatus::deferred;
  });
  return s.inspection && s.inspection->session_id == session_id &&
         s.inspection->controls_status == InspectionStatus::pending;
}

void store_ocr_result(const std::string& session_id,
                      std::expected<std::vector<ContextText>, DesktopError> result) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.inspection && s.inspection->session_id == session_id) {
      if (result) {
        s.inspection->ocr_status = InspectionStatus::ready;
        s.inspection->texts = std::move(*result);
        s.inspection->ocr_message.reset();
      } else {
        s.inspection->ocr_status = InspectionStatus::failed;
        s.inspection->ocr_message = std::move(result.error().message);
      }
    }
  }
  s.changed.notify_all();
}

void store_controls_result(const std::string& session_id, InspectionStatus status,
                           std::vector<ContextElement> controls, std::optional<std::string> message) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.inspection && s.inspection->session_id == session_id) {
      s.inspection->controls_status = status;
      s.inspection->controls = std::move(controls);
      s.inspection->controls_message = std::move(message);
    }
  }
  s.changed.notify_all();
}

void set_inspection_services(InspectionServices services) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.services = std::move(services);
}

std::expected<ContextInspection, DesktopError> wait_context_inspection(const std::string& session_id,
                                                                       InspectionKind kind,
                                                                       std::chrono::milliseconds limit) {
  State& s = state();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(s.mutex);
  auto in = session_inspection(s, session_id);
  if (!in) return std::unexpected(in.error());
  // A snapshot still being taken is waited for; one that does not come in time is missing.
  while (kind == InspectionKind::ocr && !(*in)->ocr_started && (*in)->snapshot_pending) {
    if (s.changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
    in = session_inspection(s, session_id);
    if (!in) return std::unexpected(in.error());
  }
  if (kind == InspectionKind::ocr && !(*in)->ocr_started) {
    (*in)->ocr_started = true;
    if (!(*in)->snapshot) {
      const std::string text = "The captured OCR snapshot is unavailable.";
      (*in)->ocr_status = InspectionStatus::failed;
      (*in)->ocr_message = text;
      lock.unlock();
      s.changed.notify_all();
      return desktop_failure(DesktopError::Kind::not_found, text);
    }
    OcrSnapshot snapshot = std::move(*(*in)->snapshot);
    (*in)->snapshot.reset();
    snapshot.session_id = session_id;
    (*in)->ocr_status = InspectionStatus::pending;
    const OcrStarter start = s.services.start_ocr ? s.services.start_ocr : OcrStarter(default_start_ocr);
    // Started without the lock: the recognition stores its result under the same lock.
    lock.unlock();
    auto started = start(std::move(snapshot));
    lock.lock();
    if (!started) {
      if (s.inspection && s.inspection->session_id == session_id) {
        s.inspection->ocr_status = InspectionStatus::failed;
        s.inspection->ocr_message = fmt::format("Failed to start OCR: {}", started.error());
      }
      s.changed.notify_all();
    }
  } else if (kind == InspectionKind::controls && (*in)->controls_status == InspectionStatus::deferred) {
    (*in)->controls_status = InspectionStatus::pending;
    s.changed.notify_all();
  }
  for (;;) {
    in = session_inspection(s, session_id);
    if (!in) return std::unexpected(in.error());
    const InspectionStatus status = kind == InspectionKind::ocr ? (*in)->ocr_status : (*in)->controls_status;
    if (settled(status)) return part_of(**in, kind);
    if (s.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      in = session_inspection(s, session_id);
      if (!in) return std::unexpected(in.error());
      if (kind == InspectionKind::ocr && !settled((*in)->ocr_status)) {
        (*in)->ocr_status = InspectionStatus::failed;
        (*in)->ocr_message = "OCR timed out.";
      } else if (kind == InspectionKind::controls && !settled((*in)->controls_status)) {
        (*in)->controls_status = InspectionStatus::failed;
        (*in)->controls_message = "UI control inspection timed out.";
      }
      return part_of(**in, kind);
    }
  }
}

std::expected<void, DesktopError> focus_inspected_element(const std::string& session_id,
                                                          const std::string& item_id) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  auto in = session_inspection(s, session_id);
  if (!in) return std::unexpected(in.error());
  std::optional<ContextElement> element = inspected_control(**in, item_id);
  const InspectionServices services = s.services;
  lock.unlock();
  if (!element && services.find_scope_element) element = services.find_scope_element(session_id, item_id);
  if (!element)
    return desktop_failure(DesktopError::Kind::not_found, std::string("UI element is no longer available"));
  if (!services.focus_element)
    return desktop_failure(DesktopError::Kind::not_found, std::string("Window inspection unavailable"));
  return services.focus_element(session_id, *element);
}

std::expected<void, DesktopError> highlight_inspected_element(const std::string& session_id,
                                                              const std::string& item_id, bool) {
  const std::uint64_t ticket = ++g_highlight_requests;
  State& s = state();
  std::unique_lock lock(s.mutex);
  auto in = session_inspection(s, session_id);
  if (!in) return std::unexpected(in.error());
  const bool whole_window = item_id == "window";
  const std::optional<ScreenRect> captured_window = (*in)->window_bounds;
  std::optional<ContextElement> element;
  if (!whole_window) element = inspected_control(**in, item_id);
  const InspectionServices services = s.services;
  lock.unlock();
  std::optional<ScreenRect> rect;
  if (whole_window) {
    rect = services.target_window_bounds ? services.target_window_bounds(session_id) : std::nullopt;
    if (!rect) rect = captured_window;
  } else {
    if (!element && services.find_scope_element) element = services.find_scope_element(session_id, item_id);
    if (!element)
      return desktop_failure(DesktopError::Kind::not_found, std::string("UI element is no longer available"));
    // Found again where possible: the window may have moved or the control changed since the
    // inspection, and a frame at the old place would point at something else.
    if (services.element_bounds) {
      auto located = services.element_bounds(session_id, *element);
      if (!located) return std::unexpected(located.error());
      rect = *located;
    } else {
      rect = element->bounds;
    }
  }
  if (!rect)
    return desktop_failure(DesktopError::Kind::not_found, std::string("UI element is no longer available"));
  if (rect->width < 2 || rect->height < 2)
    return desktop_failure(DesktopError::Kind::failed,
                           std::string("This component has no current screen position."));
  lock.lock();
  if (!s.inspection)
    return desktop_failure(DesktopError::Kind::not_found, std::string("Window inspection unavailable"));
  if (s.inspection->session_id != session_id)
    return desktop_failure(DesktopError::Kind::not_found, std::string("Window inspection expired"));
  lock.unlock();
  return draw_for(ticket, *rect, services);
}

std::expected<void, DesktopError> highlight_inspected_ocr_region(const std::string& session_id,
                                                                 const std::string& item_id, bool) {
  const std::uint64_t ticket = ++g_highlight_requests;
  State& s = state();
  std::unique_lock lock(s.mutex);
  auto in = session_inspection(s, session_id);
  if (!in) return std::unexpected(in.error());
  std::optional<ScreenRect> region;
  for (const ContextText& t : (*in)->texts)
    if (t.id == item_id) region = t.bounds;
  if (!region)
    return desktop_failure(DesktopError::Kind::not_found, std::string("OCR region is no longer available"));
  const std::optional<ScreenRect> captured = (*in)->window_bounds;
  if (!captured)
    return desktop_failure(DesktopError::Kind::failed,
                           std::string("The original OCR snapshot bounds are unavailable"));
  const InspectionServices services = s.services;
  lock.unlock();
  const std::optional<ScreenRect> now =
      services.target_window_bounds ? services.target_window_bounds(session_id) : std::nullopt;
  if (!now)
    return desktop_failure(DesktopError::Kind::not_found, std::string("Window inspection unavailable"));
  if (now->width != captured->width || now->height != captured->height)
    return desktop_failure(
        DesktopError::Kind::failed,
        std::string("The window was resized; press Alt+Q again to refresh OCR before locating text"));
  ScreenRect rect = *region;
  rect.x += now->x - captured->x;
  rect.y += now->y - captured->y;
  lock.lock();
  if (!s.inspection)
    return desktop_failure(DesktopError::Kind::not_found, std::string("Window inspection unavailable"));
  if (s.inspection->session_id != session_id)
    return desktop_failure(DesktopError::Kind::not_found, std::string("Window inspection expired"));
  lock.unlock();
  return draw_for(ticket, rect, services);
}

std::expected<json, DesktopError> get_control_scope_rows(const std::string& session_id,
                                                         const std::optional<std::string>& scope_id) {
  const InspectionServices services = services_copy();
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto in = session_inspection(s, session_id);
    if (!in) return std::unexpected(in.error());
  }
  if (!services.control_scope_rows)
    return desktop_failure(DesktopError::Kind::failed, std::string("Scope state is unavailable"));
  return services.control_scope_rows(session_id, scope_id);
}

}  // namespace vandrelle::desktop
