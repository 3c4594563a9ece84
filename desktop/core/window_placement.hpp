// Where a window goes: the choice of monitor for a saved rectangle, the clamping into its work
// area, the conversion between logical and physical pixels, the context window's two layouts and
// the page's older size preference. Pure functions; the windows themselves are driven by the
// geometry store.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/window_geometry.hpp"

namespace vandrelle::desktop {

struct MonitorInfo {
  std::optional<std::string> name;
  double scale = 1.0;  // finite and above 0 (anything else is taken as 1.0)
  std::int32_t work_x = 0;
  std::int32_t work_y = 0;
  std::uint32_t work_width = 0;
  std::uint32_t work_height = 0;
  bool operator==(const MonitorInfo&) const = default;
};

// The scale a monitor reports, made usable.
double usable_scale(double reported);

SavedMonitor saved_monitor_of(const MonitorInfo& m);

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct AppliedGeometry {
  std::uint32_t width = 0;  // physical pixels
  std::uint32_t height = 0;
  std::int32_t x = 0;  // outer position, physical pixels
  std::int32_t y = 0;
  bool operator==(const AppliedGeometry&) const = default;
};

// The monitor the rectangle belongs to: its saved monitor found again by name or work area, else
// the one nearest to where it was, else the window's current monitor, else the first. None for an
// empty list.
std::optional<std::size_t> choose_target_monitor(const std::vector<MonitorInfo>& monitors,
                                                 const std::optional<MonitorInfo>& current,
                                                 const std::optional<SavedMonitor>& saved);

// The physical size and position for `rect` on the chosen monitor, kept inside its work area less
// a 12-pixel margin (unless it is the very monitor it was saved on). None without monitors.
std::optional<AppliedGeometry> place_rect(const std::vector<MonitorInfo>& monitors,
                                          const std::optional<MonitorInfo>& current, const SavedRect& rect,
                                          std::optional<LogicalSize> minimum, LogicalSize fallback);

// The layouts of the context window.
struct ContextLayout {
  LogicalSize fallback;
  LogicalSize minimum;
};
inline constexpr ContextLayout kFullLayout{{1240, 820}, {1010, 650}};
inline constexpr ContextLayout kCompactLayout{{560, 720}, {300, 600}};
inline constexpr LogicalSize kMainWindowSize{1600, 900};

// True for a mode text that selects the compact layout: "compact" in any ASCII case once white
// space is trimmed at both ends.
bool mode_is_compact(std::string_view mode);
// The layout in effect for a cached file: full unless the saved mode selects compact.
bool context_full_from(const WindowGeometryFile& file);

// The page's older size preference, "legacy_sizes" of initialize_context_window_geometry.
struct LegacySize {
  double width = 0;
  double height = 0;
};
struct LegacyContextSizes {
  std::optional<LegacySize> compact;
  std::optional<LegacySize> full;
};
// Reads the argument (absent or null gives none); the error is the reason, without the key.
std::expected<std::optional<LegacyContextSizes>, DesktopError> read_legacy_sizes(const nlohmann::json& args);
// One legacy entry as it may be stored: each dimension kept when finite and in (0, 100000],
// rounded; none when neither is kept.
std::optional<SavedSize> usable_legacy_size(const std::optional<LegacySize>& size);

// Round half away from zero, saturating into the target type.
std::int32_t round_to_i32(double v);
std::uint32_t round_to_u32(double v);

}  // namespace vandrelle::desktop
