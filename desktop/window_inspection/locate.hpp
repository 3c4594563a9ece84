// Finding a saved component again as a screen rectangle: the same name and role, on Wayland still
// inside the captured window, scrolled into view when it is off screen. The connection is kept per
// inspection and used only while that inspection is the current one.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "desktop/core/desktop_error.hpp"
#include "desktop/window_inspection/engine.hpp"
#include "desktop/window_inspection/records.hpp"

namespace vandrelle::desktop::atspi {

// Replaces the correction of a located rectangle (by default the file manager's list rows).
using LocatedRectCorrection = std::function<ScreenRect(Loop&, Connection&, const CapturedWindow&,
                                                       const AccessibleRef&, const ScreenRect&)>;
void set_located_rect_correction(LocatedRectCorrection correction);

// The body: run it as one scope request (`locate_component_blocking`).
std::expected<ScreenRect, DesktopError> locate_component(Loop& loop, const std::string& inspection_id,
                                                         const ContextElement& saved,
                                                         const std::optional<DesktopGeometry>& geometry,
                                                         const CapturedWindow& window);
std::expected<ScreenRect, DesktopError> locate_component_blocking(
    const std::string& inspection_id, const ContextElement& saved,
    const std::optional<DesktopGeometry>& geometry, const CapturedWindow& window);

// Empties the inspection connection slot when it holds this inspection.
void forget_inspection_connection(const std::string& inspection_id);

// A D-Bus unique connection name (":1.42").
bool is_unique_bus_name(const std::string& name);

}  // namespace vandrelle::desktop::atspi
