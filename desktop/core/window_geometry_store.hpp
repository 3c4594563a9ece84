// The window-geometry store: the cached geometry file, the context window's layout and the
// per-window tracking tables. It places windows when they are created or a context search starts,
// carries out the two layout commands, saves a window's geometry once a burst of moves is over
// (or at once when it is hidden, at exit and before a layout switch), tells the placement's own
// resize apart from the user's, and re-fits windows after the monitors change.
//
// The windows are reached through `GeometryWindow`, so the store itself needs no toolkit; the
// shell gives it GTK windows and runs its delayed tasks on the main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/window_geometry.hpp"
#include "desktop/core/window_placement.hpp"

namespace vandrelle::desktop {

// One window as the geometry code sees it. Every query may fail (none).
class GeometryWindow {
 public:
  virtual ~GeometryWindow() = default;
  virtual std::string label() const = 0;
  virtual std::optional<bool> is_maximized() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual std::optional<bool> is_visible() = 0;
  virtual std::optional<bool> is_minimized() = 0;
  virtual std::optional<bool> is_fullscreen() = 0;
  virtual void set_fullscreen() = 0;
  // The outer position, physical pixels.
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> outer_position() = 0;
  virtual void move(std::int32_t x, std::int32_t y) = 0;
  // The size in the measure that resize takes (physical pixels).
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> physical_size() = 0;
  virtual void resize(std::uint32_t width, std::uint32_t height) = 0;
  virtual std::vector<MonitorInfo> monitors() = 0;
  virtual std::optional<MonitorInfo> current_monitor() = 0;
};

struct GeometryStoreOptions {
  // Runs `task` after `delay` (the shell: on the main loop).
  std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> schedule;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::chrono::milliseconds save_delay{200};
};

class WindowGeometryStore : public std::enable_shared_from_this<WindowGeometryStore> {
 public:
  static std::shared_ptr<WindowGeometryStore> create(std::filesystem::path path,
                                                     GeometryStoreOptions options);

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& lock_path() const { return lock_path_; }
  WindowGeometryFile cache() const;
  bool context_full() const;

  void load();
  // The main window: saved maximised state and rectangle, else 1600 x 900 centred and maximised.
  void apply_window_geometry(GeometryWindow& window);
  std::optional<AppliedGeometry> clamp_window_rect(GeometryWindow& window, const SavedRect& rect,
                                                   std::optional<LogicalSize> minimum, LogicalSize fallback);
  void fit_window_to_monitor(GeometryWindow& window, bool full);
  std::optional<LogicalSize> saved_context_window_size() const;
  void prepare_context_window(const std::shared_ptr<GeometryWindow>& window);
  void place_context_search_window(GeometryWindow& window);
  void save_context_layout_mode(GeometryWindow& window, bool full);
  std::expected<void, DesktopError> save_window_geometry(const std::shared_ptr<GeometryWindow>& window,
                                                         bool full,
                                                         const std::optional<LegacyContextSizes>& legacy);

  // Tracking. The shell forwards the window's events to the on_* calls.
  void track_window_geometry(const std::shared_ptr<GeometryWindow>& window);
  bool is_tracked(const std::string& label) const;
  void record_window_geometry_now(GeometryWindow& window);
  bool monitors_changed(GeometryWindow& window);
  void refit_window(GeometryWindow& window);
  void on_moved_or_resized(const std::shared_ptr<GeometryWindow>& window);
  void on_scale_changed(const std::shared_ptr<GeometryWindow>& window);
  void on_destroyed(const std::string& label);

 private:
  WindowGeometryStore(std::filesystem::path path, GeometryStoreOptions options);
  void record_window_geometry(GeometryWindow& window);
  void handle_display_change(const std::shared_ptr<GeometryWindow>& window);
  void recovery_step(const std::weak_ptr<GeometryWindow>& window, std::uint64_t generation, bool fullscreen,
                     int remaining);
  std::vector<MonitorInfo> snapshot(GeometryWindow& window);

  struct Applied {
    std::uint32_t width = 0, height = 0;
    std::chrono::steady_clock::time_point deadline;
  };
  struct Tables {
    bool tracked = false;
    std::uint64_t save_generation = 0;
    bool dirty = false;
    std::optional<Applied> applied_size;
    std::optional<std::vector<MonitorInfo>> monitor_snapshot;
    bool was_fullscreen = false;
    std::uint64_t display_generation = 0;
    std::optional<std::chrono::steady_clock::time_point> ignore_moves_until;
  };

  const std::filesystem::path path_;
  const std::filesystem::path lock_path_;
  GeometryStoreOptions options_;
  mutable std::mutex mutex_;
  WindowGeometryFile cache_;
  bool context_full_ = true;
  std::map<std::string, Tables, std::less<>> tables_;
};

// Sorted by work area, then name (unnamed first), as the change test compares them.
std::vector<MonitorInfo> sorted_snapshot(std::vector<MonitorInfo> monitors);

}  // namespace vandrelle::desktop
