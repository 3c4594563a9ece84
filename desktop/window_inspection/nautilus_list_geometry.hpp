// The list view of the file manager on Wayland reports its rows' rectangles shifted by paddings of
// its style sheet. The correction recognises such a row from its ancestry and the list's extents,
// reads the paddings from the style sheet compiled into the running executable (extracted with
// /usr/bin/gresource and cached per executable) and shifts the rectangle. In every other case the
// rectangle comes back unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/desktop_error.hpp"
#include "desktop/window_inspection/atspi_call.hpp"
#include "desktop/window_inspection/records.hpp"

namespace vandrelle::desktop::atspi {

struct NautilusListStyle {
  std::optional<std::int32_t> cell_padding;
  std::optional<std::int32_t> compact_cell_padding_top;
  std::int32_t column_view_padding_left = 0;
  std::int32_t list_view_padding_top = 0;
  bool operator==(const NautilusListStyle&) const = default;
};

// The pixel value (0..128) of `property` in the last rule whose selector list names `selector`.
std::optional<std::int32_t> find_css_property(std::string_view css, std::string_view selector,
                                              std::string_view property);
std::optional<NautilusListStyle> parse_nautilus_list_style(std::string_view css);

inline constexpr std::string_view kGresourceProgram = "/usr/bin/gresource";
inline constexpr auto kExtractionLimit = std::chrono::seconds(2);
// The style of the executable behind `pid` when it is named "nautilus". A finished extraction (its
// style or its absence) is cached per executable; a time-out or a failed start is not.
std::optional<NautilusListStyle> extract_nautilus_style(std::uint64_t pid);
// How many times the extraction program ran (tests).
int nautilus_extractions_run();

// The correction itself (a body; bounded by 150 ms inside the caller's loop).
ScreenRect read_nautilus_list_geometry(Loop& loop, Connection& bus, const CapturedWindow& window,
                                       const AccessibleRef& component, const ScreenRect& rect);
// As a scope request of its own.
std::expected<ScreenRect, DesktopError> nautilus_geometry_request(Connection& bus,
                                                                  const CapturedWindow& window,
                                                                  const AccessibleRef& component,
                                                                  const ScreenRect& rect);

}  // namespace vandrelle::desktop::atspi
