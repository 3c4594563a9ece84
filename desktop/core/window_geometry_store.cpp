/*
 * Window events and layout commands pass through here to the geometry file and back to the window.
 * A move or resize marks its label dirty and schedules a save, which converts physical pixels to
 * logical offsets, writes the file and puts the written result in the cache; placements read that
 * cache and call move and resize. One non-recursive mutex guards the cache, the layout flag and
 * the per-label tables. File work and window calls other than label() run outside it, and methods
 * that lock are called only with it free. Delayed tasks carry a generation number and give up when
 * a newer one exists.
 */
#include "desktop/core/window_geometry_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/desktop_log.hpp"

namespace vandrelle::desktop {
namespace {

constexpr std::string_view kMain = "main";
constexpr std::string_view kContext = "contextsearch";
constexpr auto kAppliedSizeLifetime = std::chrono::seconds(2);
// Covers both recovery steps below, which run about 1.5 s and 6.5 s after the change, so moves
// caused by re-fitting are not saved as the user's.
constexpr auto kIgnoreMovesAfterDisplayChange = std::chrono::seconds(8);
// Each delay counts from the step before it, not from the display change.
constexpr std::chrono::milliseconds kRecoveryDelays[] = {std::chrono::milliseconds(1500),
                                                         std::chrono::milliseconds(5000)};

// Changes the counter in place and returns the new value, which the caller keeps as its ticket. At
// the maximum the counter stays put instead of wrapping to 0.
std::uint64_t saturating_increment(std::uint64_t& v) {
  if (v != std::numeric_limits<std::uint64_t>::max()) ++v;
  return v;
}

bool snapshots_equal(const std::vector<MonitorInfo>& a, const std::vector<MonitorInfo>& b) { return a == b; }

// Rounds to whole logical pixels, halves away from zero, so -10.5 becomes -11. Infinite, NaN or
// larger than a million either way gives none, and the field is left empty.
std::optional<double> to_file_coordinate(double v) {
  if (!std::isfinite(v) || std::fabs(v) > 1'000'000.0) return std::nullopt;
  return std::round(v);
}

// Like the coordinate, but zero and negative values also give none; 100000 itself still passes.
std::optional<double> to_file_extent(double v) {
  if (!std::isfinite(v) || !(v > 0) || v > 100'000.0) return std::nullopt;
  return std::round(v);
}

}  // namespace

// Snapshots are compared element by element, so without a fixed order the same monitors listed
// differently would count as a display change.
std::vector<MonitorInfo> sorted_snapshot(std::vector<MonitorInfo> monitors) {
  std::stable_sort(monitors.begin(), monitors.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
    return std::tie(a.work_x, a.work_y, a.work_width, a.work_height, a.name) <
           std::tie(b.work_x, b.work_y, b.work_width, b.work_height, b.name);
  });
  return monitors;
}

std::shared_ptr<WindowGeometryStore> WindowGeometryStore::create(std::filesystem::path path,
                                                                 GeometryStoreOptions options) {
  // The constructor is private, which rules out make_shared. The store has to live in a shared_ptr
  // because the delayed tasks get their reference from weak_from_this().
  return std::shared_ptr<WindowGeometryStore>(new WindowGeometryStore(std::move(path), std::move(options)));
}

// The lock path is derived from the member path_, not from the parameter, which has been moved
// from by then; this relies on path_ being declared before lock_path_.
WindowGeometryStore::WindowGeometryStore(std::filesystem::path path, GeometryStoreOptions options)
    : path_(std::move(path)), lock_path_(window_geometry_lock_path(path_)), options_(std::move(options)) {
  // A file that is absent or cannot be used starts the store with an empty record.
  cache_ = parse_window_geometry(path_).value_or(WindowGeometryFile{});
  context_full_ = context_full_from(cache_);
}

WindowGeometryFile WindowGeometryStore::cache() const {
  std::lock_guard lock(mutex_);
  return cache_;
}

bool WindowGeometryStore::context_full() const {
  std::lock_guard lock(mutex_);
  return context_full_;
}

// Refreshes the cache from disk. When nothing usable is read the cache keeps its old content, and
// the layout flag is not touched in either case.
void WindowGeometryStore::load() {
  auto read = parse_window_geometry(path_);
  if (!read) return;
  std::lock_guard lock(mutex_);
  cache_ = std::move(*read);
}

void WindowGeometryStore::apply_window_geometry(GeometryWindow& window) {
  // Copied out under the lock, since clamp_window_rect takes the same mutex later.
  std::optional<bool> saved_max;
  SavedRect rect;
  {
    std::lock_guard lock(mutex_);
    if (cache_.main) {
      saved_max = cache_.main->maximized;
      rect = cache_.main->normal.value_or(SavedRect{});
    }
  }
  const bool maximized = window.is_maximized().value_or(false);
  // With no saved state the window counts as maximised. One that should be maximised and already
  // is stays untouched, without a new placement.
  if (saved_max.value_or(true) && maximized) return;
  // Comparing the optional with false is true only for a stored false, not for a missing value.
  // The window leaves the maximised state before the normal rectangle is applied.
  if (saved_max == false && maximized) window.unmaximize();
  clamp_window_rect(window, rect, std::nullopt, kMainWindowSize);
  // Maximising comes last, so the window has received its normal rectangle first.
  if (saved_max.value_or(true)) window.maximize();
}

std::optional<AppliedGeometry> WindowGeometryStore::clamp_window_rect(GeometryWindow& window,
                                                                      const SavedRect& rect,
                                                                      std::optional<LogicalSize> minimum,
                                                                      LogicalSize fallback) {
  const auto monitors = window.monitors();
  if (monitors.empty()) return std::nullopt;
  auto placed = place_rect(monitors, window.current_monitor(), rect, minimum, fallback);
  if (!placed) return std::nullopt;
  window.move(placed->x, placed->y);
  {
    // Noted before resize() so that the event the resize causes finds it: record_window_geometry
    // uses it to recognise the store's own size and skip the save.
    std::lock_guard lock(mutex_);
    tables_[window.label()].applied_size =
        Applied{placed->width, placed->height, options_.now() + kAppliedSizeLifetime};
  }
  window.resize(placed->width, placed->height);
  desktop_log(fmt::format("placed {} at {},{} size {}x{}", window.label(), placed->x, placed->y,
                          placed->width, placed->height));
  return placed;
}

void WindowGeometryStore::fit_window_to_monitor(GeometryWindow& window, bool full) {
  ContextWindowGeometry c;
  {
    std::lock_guard lock(mutex_);
    c = cache_.context_search.value_or(ContextWindowGeometry{});
  }
  const ContextLayout& layout = full ? kFullLayout : kCompactLayout;
  // Each layout has its own size, while the position is shared by both. Missing parts stay empty
  // and go to place_rect together with the layout's fallback size.
  const SavedSize size = (full ? c.full : c.compact).value_or(SavedSize{});
  const SavedPosition pos = c.position.value_or(SavedPosition{});
  clamp_window_rect(window, SavedRect{pos.monitor, pos.x, pos.y, size.width, size.height}, layout.minimum,
                    layout.fallback);
}

std::optional<LogicalSize> WindowGeometryStore::saved_context_window_size() const {
  std::lock_guard lock(mutex_);
  if (!cache_.context_search) return std::nullopt;
  const auto& size = context_full_ ? cache_.context_search->full : cache_.context_search->compact;
  // A size with only one of its two sides is treated as not saved.
  if (!size || !size->width || !size->height) return std::nullopt;
  return LogicalSize{*size->width, *size->height};
}

void WindowGeometryStore::prepare_context_window(const std::shared_ptr<GeometryWindow>& window) {
  load();
  // The placement comes before tracking, so an event delivered during it is dropped by the tracked
  // check in on_moved_or_resized.
  fit_window_to_monitor(*window, context_full());
  track_window_geometry(window);
}

void WindowGeometryStore::place_context_search_window(GeometryWindow& window) {
  if (!is_tracked(std::string(kContext))) return;
  // While the monitors stay the same, a new search leaves the window where it is.
  if (!monitors_changed(window)) return;
  load();
  fit_window_to_monitor(window, context_full());
}

void WindowGeometryStore::save_context_layout_mode(GeometryWindow& window, bool full) {
  const auto position = window.outer_position();
  // Must run before the flag changes, because the record is filed under the current layout.
  // Switching from compact to full thus hands over the present size as the compact one.
  record_window_geometry_now(window);
  {
    std::lock_guard lock(mutex_);
    context_full_ = full;
  }
  // A failed write leaves the cache as it was; the new layout still applies in memory and the
  // window is still fitted.
  if (auto written = write_layout_mode(path_, lock_path_, full)) {
    std::lock_guard lock(mutex_);
    cache_ = std::move(*written);
  }
  fit_window_to_monitor(window, full);
  // Puts the window back where it stood before the switch, so only its size changes. A position of
  // 0,0 is taken as unknown, and the fitted position then stays.
  if (position && *position != std::pair<std::int32_t, std::int32_t>{0, 0})
    window.move(position->first, position->second);
}

std::expected<void, DesktopError> WindowGeometryStore::save_window_geometry(
    const std::shared_ptr<GeometryWindow>& window, bool full,
    const std::optional<LegacyContextSizes>& legacy) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as an existing file.
  const bool exists =
      std::filesystem::symlink_status(path_, ec).type() != std::filesystem::file_type::not_found;
  // An existing file wins over the legacy sizes, which serve only to create a first one.
  if (exists && !ec) {
    load();
  } else if (legacy) {
    auto compact = usable_legacy_size(legacy->compact);
    auto full_size = usable_legacy_size(legacy->full);
    if (compact || full_size) {
      auto created = create_geometry_from_legacy(path_, lock_path_, compact, full_size);
      // The only failure reported to the caller; a failed layout write below does not stop the
      // placement.
      if (!created) return std::unexpected(created.error());
      // The call succeeded but created nothing, because the file had appeared by the time the lock
      // was held. Its content is read instead.
      if (!*created) {
        load();
      } else {
        std::lock_guard lock(mutex_);
        cache_ = std::move(**created);
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    context_full_ = full;
  }
  if (auto written = write_layout_mode(path_, lock_path_, full)) {
    std::lock_guard lock(mutex_);
    cache_ = std::move(*written);
  }
  fit_window_to_monitor(*window, full);
  track_window_geometry(window);
  return {};
}

std::vector<MonitorInfo> WindowGeometryStore::snapshot(GeometryWindow& window) {
  return sorted_snapshot(window.monitors());
}

void WindowGeometryStore::track_window_geometry(const std::shared_ptr<GeometryWindow>& window) {
  auto snap = snapshot(*window);
  std::lock_guard lock(mutex_);
  Tables& t = tables_[window->label()];
  t.monitor_snapshot = std::move(snap);
  // The shell delivers every window's events to the on_* calls from the window's creation on;
  // the flag is what a context search asks.
  t.tracked = true;
}

bool WindowGeometryStore::is_tracked(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = tables_.find(label);
  // An entry alone proves nothing: clamp_window_rect also creates one when it notes an applied
  // size, so the flag decides.
  return it != tables_.end() && it->second.tracked;
}

// Asking also stores the new snapshot, so one change is reported once and the next call answers
// false. The first call for a label has nothing to compare with and answers false too.
bool WindowGeometryStore::monitors_changed(GeometryWindow& window) {
  auto snap = snapshot(window);
  std::lock_guard lock(mutex_);
  Tables& t = tables_[window.label()];
  const bool changed = t.monitor_snapshot && !snapshots_equal(*t.monitor_snapshot, snap);
  t.monitor_snapshot = std::move(snap);
  return changed;
}

void WindowGeometryStore::on_moved_or_resized(const std::shared_ptr<GeometryWindow>& window) {
  const std::string label = window->label();
  if (!is_tracked(label)) return;
  // Moves that come with a monitor change start the recovery and are not saved as the user's
  // choice.
  if (monitors_changed(*window)) return handle_display_change(window);
  {
    std::lock_guard lock(mutex_);
    const auto& until = tables_[label].ignore_moves_until;
    if (until && *until > options_.now()) return;
  }
  const bool fullscreen = window->is_fullscreen().value_or(false);
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    Tables& t = tables_[label];
    // Remembered for handle_display_change, which needs the state from before the monitors
    // changed.
    t.was_fullscreen = fullscreen;
    t.dirty = true;
    // Each event makes the earlier tickets stale. Three quick moves draw 1, 2 and 3; the first two
    // tasks find 3 in the table and return, and only the last one saves.
    generation = saturating_increment(t.save_generation);
  }
  // Weak references, so a pending save keeps neither the store nor the window alive.
  std::weak_ptr<WindowGeometryStore> self = weak_from_this();
  std::weak_ptr<GeometryWindow> weak_window = window;
  options_.schedule(options_.save_delay, [self, weak_window, label, generation] {
    auto store = self.lock();
    auto w = weak_window.lock();
    if (!store || !w) return;
    {
      std::lock_guard lock(store->mutex_);
      auto it = store->tables_.find(label);
      if (it == store->tables_.end() || it->second.save_generation != generation) return;
    }
    store->record_window_geometry(*w);
  });
}

void WindowGeometryStore::on_scale_changed(const std::shared_ptr<GeometryWindow>& window) {
  if (!is_tracked(window->label())) return;
  auto snap = snapshot(*window);
  {
    // The snapshot is renewed first, so a move event that follows with the same monitors does not
    // start a second recovery.
    std::lock_guard lock(mutex_);
    tables_[window->label()].monitor_snapshot = std::move(snap);
  }
  handle_display_change(window);
}

// Tasks still pending for this label find no entry and return.
void WindowGeometryStore::on_destroyed(const std::string& label) {
  std::lock_guard lock(mutex_);
  tables_.erase(label);
}

void WindowGeometryStore::record_window_geometry_now(GeometryWindow& window) {
  {
    std::lock_guard lock(mutex_);
    Tables& t = tables_[window.label()];
    // Retires any delayed save still waiting, as this call does its work at once. The dirty mark
    // is needed because record_window_geometry returns early without it.
    saturating_increment(t.save_generation);
    t.dirty = true;
  }
  record_window_geometry(window);
}

// Saves the current geometry if the label is dirty. A failed query, a hidden window or a failed
// write leaves the mark set, so a later call can try again; states that are deliberately not saved
// clear it.
void WindowGeometryStore::record_window_geometry(GeometryWindow& window) {
  const std::string label = window.label();
  const auto clear_dirty = [&] {
    std::lock_guard lock(mutex_);
    tables_[label].dirty = false;
  };
  {
    std::lock_guard lock(mutex_);
    if (!tables_[label].dirty) return;
  }
  if (!window.is_visible().value_or(false)) return;
  const auto position = window.outer_position();
  if (!position) return;
  // 0,0 stands for an unknown position here; the size and monitor are still saved, with x and y
  // empty.
  const bool position_known = *position != std::pair<std::int32_t, std::int32_t>{0, 0};
  const auto size = window.physical_size();
  if (!size) return;
  {
    std::lock_guard lock(mutex_);
    auto& applied = tables_[label].applied_size;
    if (applied) {
      // Subtracts the smaller from the larger, since unsigned subtraction would wrap around.
      const auto diff = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; };
      // With 1600x900 applied, a reported 1598x903 within two seconds differs by 2 and 3 and
      // counts as the store's own resize. A difference of 5 on either side, or a passed deadline,
      // forgets the note and goes on to save.
      if (applied->deadline > options_.now() && diff(size->first, applied->width) <= 4 &&
          diff(size->second, applied->height) <= 4) {
        tables_[label].dirty = false;
        return;
      }
      applied.reset();
    }
  }
  // A minimised or fullscreen window does not show its normal rectangle, so nothing is written
  // over the saved one.
  if (window.is_minimized().value_or(false)) return clear_dirty();
  if (window.is_fullscreen().value_or(false)) return clear_dirty();
  const auto monitor = window.current_monitor();
  if (!monitor) return;
  const double s = usable_scale(monitor->scale);
  std::optional<double> x, y;
  if (position_known) {
    // Physical to logical, relative to the work area: position 2120 on a monitor starting at 1920
    // with s = 2 gives 100.
    x = to_file_coordinate((position->first - static_cast<double>(monitor->work_x)) / s);
    y = to_file_coordinate((position->second - static_cast<double>(monitor->work_y)) / s);
  }
  const auto width = to_file_extent(size->first / s);
  const auto height = to_file_extent(size->second / s);
  const SavedMonitor saved = saved_monitor_of(*monitor);

  GeometryResult written;
  if (label == kContext) {
    written = update_context_geometry(path_, lock_path_, SavedPosition{saved, x, y}, SavedSize{width, height},
                                      context_full());
  } else if (label == kMain) {
    const bool maximized = window.is_maximized().value_or(false);
    MainGeometryUpdate update;
    update.geometry.maximized = maximized;
    // While maximised only the flag and the monitor are passed on, so the maximised size is never
    // handed over as the normal rectangle.
    if (!maximized) update.geometry.normal = SavedRect{saved, x, y, width, height};
    update.current_monitor = saved;
    written = update_main_geometry(path_, lock_path_, update);
  } else {
    return;
  }
  if (!written) return;
  std::lock_guard lock(mutex_);
  cache_ = std::move(*written);
  tables_[label].dirty = false;
}

void WindowGeometryStore::handle_display_change(const std::shared_ptr<GeometryWindow>& window) {
  const std::string label = window->label();
  std::uint64_t generation;
  bool fullscreen;
  {
    std::lock_guard lock(mutex_);
    Tables& t = tables_[label];
    // Set before the re-fit below, so the moves it causes already fall into the ignored period.
    t.ignore_moves_until = options_.now() + kIgnoreMovesAfterDisplayChange;
    // A further display change draws a new number, which ends the recovery chain of the previous
    // one.
    generation = saturating_increment(t.display_generation);
    fullscreen = t.was_fullscreen;
  }
  const bool maximized = window->is_maximized().value_or(false);
  desktop_log(fmt::format("display change for {}: fullscreen={} maximized={}", label, fullscreen, maximized));
  if (!fullscreen) refit_window(*window);
  recovery_step(window, generation, fullscreen, 0);
}

void WindowGeometryStore::recovery_step(const std::weak_ptr<GeometryWindow>& window, std::uint64_t generation,
                                        bool fullscreen, int index) {
  // The index counts up from 0 and ends the chain after the last delay.
  if (index >= static_cast<int>(std::size(kRecoveryDelays))) return;
  std::weak_ptr<WindowGeometryStore> self = weak_from_this();
  options_.schedule(kRecoveryDelays[index], [self, window, generation, fullscreen, index] {
    auto store = self.lock();
    auto w = window.lock();
    if (!store || !w) return;
    {
      std::lock_guard lock(store->mutex_);
      auto it = store->tables_.find(w->label());
      if (it == store->tables_.end() || it->second.display_generation != generation) return;
    }
    // A hidden window ends the chain, as the next step is scheduled only at the end of this one.
    if (!w->is_visible().value_or(false)) return;
    const bool now_fullscreen = w->is_fullscreen().value_or(false);
    // Restores the state from before the change: a window that was fullscreen is put back if it
    // dropped out, and another is re-fitted unless it has since become fullscreen.
    if (fullscreen) {
      if (!now_fullscreen) {
        desktop_log(fmt::format("re-enter fullscreen for {} after display reconfiguration", w->label()));
        w->set_fullscreen();
      }
    } else if (!now_fullscreen) {
      store->refit_window(*w);
    }
    store->recovery_step(window, generation, fullscreen, index + 1);
  });
}

void WindowGeometryStore::refit_window(GeometryWindow& window) {
  if (window.is_fullscreen().value_or(false)) return;
  const std::string label = window.label();
  if (label != kMain && label != kContext) return;
  // Read again from disk, so the re-fit uses the last saved geometry.
  load();
  if (label == kMain)
    apply_window_geometry(window);
  else
    fit_window_to_monitor(window, context_full());
}

}  // namespace vandrelle::desktop
