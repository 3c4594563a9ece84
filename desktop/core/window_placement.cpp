#include "desktop/core/window_placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text_case.hpp"
#include "desktop/core/desktop_error.hpp"

namespace vandrelle::desktop {
namespace {

bool same_work_area(const MonitorInfo& m, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return m.work_x == x && m.work_y == y && m.work_width == w && m.work_height == h;
}

std::optional<std::size_t> first_where(const std::vector<MonitorInfo>& monitors, auto&& pred) {
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (pred(monitors[i])) return i;
  return std::nullopt;
}

std::optional<std::size_t> match_saved(const std::vector<MonitorInfo>& monitors, const SavedMonitor& s) {
  const auto named = [&](const MonitorInfo& m) { return m.name && s.name && *m.name == *s.name; };
  const bool full_area = s.work_area_y && s.work_area_width && s.work_area_height;
  if (s.work_area_x && s.name) {
    if (!s.work_area_y) return first_where(monitors, named);
    return first_where(monitors, [&](const MonitorInfo& m) {
      return named(m) || (full_area && same_work_area(m, *s.work_area_x, *s.work_area_y, *s.work_area_width,
                                                      *s.work_area_height));
    });
  }
  if (s.work_area_x) {
    if (!full_area) return std::nullopt;
    return first_where(monitors, [&](const MonitorInfo& m) {
      return same_work_area(m, *s.work_area_x, *s.work_area_y, *s.work_area_width, *s.work_area_height);
    });
  }
  if (s.name) return first_where(monitors, named);
  return std::nullopt;
}

double squared_distance(const MonitorInfo& m, double px, double py) {
  const double left = m.work_x, top = m.work_y;
  const double right = left + m.work_width, bottom = top + m.work_height;
  const double dx = px < left ? left - px : (px > right ? px - right : 0.0);
  const double dy = py < top ? top - py : (py > bottom ? py - bottom : 0.0);
  return dx * dx + dy * dy;
}

std::expected<std::optional<LegacySize>, DesktopError> read_legacy_size(const nlohmann::json& v,
                                                                        std::string_view what) {
  if (v.is_null()) return std::nullopt;
  const auto bad = [&] {
    return desktop_failure(
        DesktopError::Kind::arguments,
        fmt::format("{} size: expected an object {{width, height}} or an array [width, height]", what));
  };
  if (v.is_object()) {
    auto w = v.find("width");
    auto h = v.find("height");
    if (w == v.end() || h == v.end() || !w->is_number() || !h->is_number()) return bad();
    return LegacySize{w->get<double>(), h->get<double>()};
  }
  if (v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number())
    return LegacySize{v[0].get<double>(), v[1].get<double>()};
  return bad();
}

}  // namespace

std::int32_t round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (r >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

std::uint32_t round_to_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  const double r = std::round(v);
  if (r >= std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

double usable_scale(double reported) { return std::isfinite(reported) && reported > 0 ? reported : 1.0; }

SavedMonitor saved_monitor_of(const MonitorInfo& m) {
  return SavedMonitor{m.name, m.work_x, m.work_y, m.work_width, m.work_height, usable_scale(m.scale)};
}

std::optional<std::size_t> choose_target_monitor(const std::vector<MonitorInfo>& monitors,
                                                 const std::optional<MonitorInfo>& current,
                                                 const std::optional<SavedMonitor>& saved) {
  if (monitors.empty()) return std::nullopt;
  if (saved) {
    if (auto i = match_saved(monitors, *saved)) return i;
    if (saved->work_area_x && saved->work_area_y && saved->scale_factor) {
      if (monitors.size() == 1) return 0;
      const double px = *saved->work_area_x + 20.0 * *saved->scale_factor;
      const double py = *saved->work_area_y + 20.0 * *saved->scale_factor;
      std::size_t best = 0;
      for (std::size_t i = 1; i < monitors.size(); ++i)
        if (squared_distance(monitors[i], px, py) < squared_distance(monitors[best], px, py)) best = i;
      return best;
    }
  }
  if (current) {
    auto found = first_where(monitors, [&](const MonitorInfo& m) {
      return m.work_x == current->work_x && m.work_y == current->work_y &&
             (current->name ? m.name == current->name : !m.name);
    });
    if (found) return found;
  }
  return 0;
}

std::optional<AppliedGeometry> place_rect(const std::vector<MonitorInfo>& monitors,
                                          const std::optional<MonitorInfo>& current, const SavedRect& rect,
                                          std::optional<LogicalSize> minimum, LogicalSize fallback) {
  const auto index = choose_target_monitor(monitors, current, rect.monitor);
  if (!index) return std::nullopt;
  const MonitorInfo& t = monitors[*index];
  const double s = usable_scale(t.scale);
  const double m = 12.0 * s;
  const double W = t.work_width, H = t.work_height, X = t.work_x, Y = t.work_y;
  const LogicalSize min = minimum.value_or(LogicalSize{1, 1});

  const auto physical = [&](std::optional<double> saved, double fallback_v, double min_v, double extent) {
    const double room = std::max((extent - 2 * m) / s, 1.0);
    const double effective_min = std::min(min_v, room);
    const double logical = std::min(std::max(saved.value_or(fallback_v), effective_min), room);
    return std::max<std::uint32_t>(round_to_u32(logical * s), 1);
  };
  const std::uint32_t pw = physical(rect.width, fallback.width, min.width, W);
  const std::uint32_t ph = physical(rect.height, fallback.height, min.height, H);

  double x = rect.x ? X + *rect.x * s : X + (W - pw) * 0.5;
  double y = rect.y ? Y + *rect.y * s : Y + (H - ph) * 0.5;
  const auto& sm = rect.monitor;
  const bool same_place = sm && sm->work_area_x == t.work_x && sm->work_area_y == t.work_y &&
                          sm->work_area_width == t.work_width && sm->work_area_height == t.work_height &&
                          sm->scale_factor && std::fabs(*sm->scale_factor - s) < 0.01;
  if (!same_place) {
    x = std::clamp(x, X + m, std::max(X + W - m - pw, X + m));
    y = std::clamp(y, Y + m, std::max(Y + H - m - ph, Y + m));
  }
  return AppliedGeometry{pw, ph, round_to_i32(x), round_to_i32(y)};
}

bool mode_is_compact(std::string_view mode) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!mode.empty() && space(mode.front())) mode.remove_prefix(1);
  while (!mode.empty() && space(mode.back())) mode.remove_suffix(1);
  return base::ascii_iequals(mode, "compact");
}

bool context_full_from(const WindowGeometryFile& file) {
  if (!file.context_search || !file.context_search->mode) return true;
  return !mode_is_compact(*file.context_search->mode);
}

std::expected<std::optional<LegacyContextSizes>, DesktopError> read_legacy_sizes(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("legacy_sizes");
  if (it == args.end() || it->is_null()) return std::nullopt;
  LegacyContextSizes out;
  if (it->is_object()) {
    for (const char* key : {"compact", "full"}) {
      auto m = it->find(key);
      if (m == it->end()) continue;
      auto size = read_legacy_size(*m, key);
      if (!size) return std::unexpected(size.error());
      (std::string_view(key) == "compact" ? out.compact : out.full) = *size;
    }
    return out;
  }
  if (it->is_array() && it->size() == 2) {
    auto compact = read_legacy_size((*it)[0], "compact");
    if (!compact) return std::unexpected(compact.error());
    auto full = read_legacy_size((*it)[1], "full");
    if (!full) return std::unexpected(full.error());
    return LegacyContextSizes{*compact, *full};
  }
  return desktop_failure(DesktopError::Kind::arguments,
                         std::string("expected an object {compact, full} or an array of two entries"));
}

std::optional<SavedSize> usable_legacy_size(const std::optional<LegacySize>& size) {
  if (!size) return std::nullopt;
  const auto keep = [](double v) -> std::optional<double> {
    if (!std::isfinite(v) || !(v > 0) || v > 100'000) return std::nullopt;
    return std::round(v);
  };
  SavedSize out{keep(size->width), keep(size->height)};
  if (!out.width && !out.height) return std::nullopt;
  return out;
}

}  // namespace vandrelle::desktop
