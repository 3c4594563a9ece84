// Where the context-search window goes when a context search opens: beside the window it works on,
// never over it, so that the user sees the dialog take the picked folder or file.
#pragma once

#include <cstdint>

#include "desktop/core/highlight_geometry.hpp"

namespace vandrelle::desktop {

struct ContextWindowSize {
  std::int32_t width = 0, height = 0;          // what the window has now
  std::int32_t min_width = 0, min_height = 0;  // what it may be narrowed to
};

// The context window's rectangle in the work area `work` beside `target` (both in the same
// coordinates): to the right of it when the room there holds its width, else to the left, else
// below or above when the room there holds its height, always `gap` apart; each time aligned with
// the target's top (or left) edge and kept inside the work area. When no side has room for the
// whole window, the widest side that holds its minimum takes it narrowed (or lowered) to that room.
// Only when not even that fits does it take its minimum against the work area's edge where it
// covers the least of the target.
ScreenRect place_beside(const ScreenRect& target, const ScreenRect& work, const ContextWindowSize& size,
                        std::int32_t gap = 12);

}  // namespace vandrelle::desktop
