// The remembered positions and sizes of the two windows ("main" and "contextsearch") in
// "window-geometry.json" in the configuration folder: the records, a strict reader that answers
// "nothing saved" for any file it cannot use whole, an exact writer that replaces the file through
// a temporary file, and the four read-modify-write updates serialised by a lock file beside it.
//
// Positions and sizes are logical pixels; positions are offsets from the top-left corner of the
// work area of the window's monitor, which is described by name, work area (physical pixels) and
// scale factor so that the placement can find it again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/core/desktop_error.hpp"

namespace vandrelle::desktop {

inline constexpr std::string_view kWindowGeometryFileName = "window-geometry.json";

struct SavedMonitor {
  std::optional<std::string> name;
  std::optional<std::int32_t> work_area_x;
  std::optional<std::int32_t> work_area_y;
  std::optional<std::uint32_t> work_area_width;
  std::optional<std::uint32_t> work_area_height;
  std::optional<double> scale_factor;
  bool operator==(const SavedMonitor&) const = default;
};

struct SavedRect {
  std::optional<SavedMonitor> monitor;
  std::optional<double> x, y, width, height;
  bool operator==(const SavedRect&) const = default;
};

struct SavedPosition {
  std::optional<SavedMonitor> monitor;
  std::optional<double> x, y;
  bool operator==(const SavedPosition&) const = default;
};

struct SavedSize {
  std::optional<double> width, height;
  bool operator==(const SavedSize&) const = default;
};

struct MainWindowGeometry {
  std::optional<SavedRect> normal;
  std::optional<bool> maximized;
  bool operator==(const MainWindowGeometry&) const = default;
};

struct ContextWindowGeometry {
  std::optional<std::string> mode;
  std::optional<SavedPosition> position;
  std::optional<SavedSize> compact;
  std::optional<SavedSize> full;
  bool operator==(const ContextWindowGeometry&) const = default;
};

struct WindowGeometryFile {
  std::optional<std::uint64_t> version;
  std::optional<MainWindowGeometry> main;
  std::optional<ContextWindowGeometry> context_search;
  bool operator==(const WindowGeometryFile&) const = default;
};

// The file's text as stored; `parse_window_geometry_text` is the reader on text.
std::optional<WindowGeometryFile> parse_window_geometry_text(std::string_view text);
std::optional<WindowGeometryFile> parse_window_geometry(const std::filesystem::path& path);

std::string window_geometry_json(const WindowGeometryFile& file);
// Writes the whole file through ".tmp" + six random characters in the same folder (created
// exclusively, not following links, owner-only), fsync, rename. The error text names the failed
// step.
std::expected<void, DesktopError> write_window_geometry_json(const std::filesystem::path& path,
                                                             const WindowGeometryFile& file);

// The lock file beside the geometry file: the extension replaced by "lock".
std::filesystem::path window_geometry_lock_path(const std::filesystem::path& geometry_path);

struct MainGeometryUpdate {
  MainWindowGeometry geometry;
  std::optional<SavedMonitor> current_monitor;
};

using GeometryResult = std::expected<WindowGeometryFile, DesktopError>;

GeometryResult update_main_geometry(const std::filesystem::path& path, const std::filesystem::path& lock_path,
                                    const MainGeometryUpdate& update);
GeometryResult update_context_geometry(const std::filesystem::path& path,
                                       const std::filesystem::path& lock_path, const SavedPosition& position,
                                       const SavedSize& size, bool full);
GeometryResult write_layout_mode(const std::filesystem::path& path, const std::filesystem::path& lock_path,
                                 bool full);

// Answers none (and writes nothing) when the file exists by the time the lock is held.
std::expected<std::optional<WindowGeometryFile>, DesktopError> create_geometry_from_legacy(
    const std::filesystem::path& path, const std::filesystem::path& lock_path,
    const std::optional<SavedSize>& compact, const std::optional<SavedSize>& full);

}  // namespace vandrelle::desktop
