// The active window's pixels through the desktop's own screenshot program: the program writes a PNG
// into a private folder of ours, the PNG is loaded and fitted to the window rectangle. The fitting
// and the logical origin some desktops write into the PNG are shared with the screenshot portal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/highlight_geometry.hpp"
#include "desktop/portal/screenshot_image.hpp"

namespace vandrelle::desktop::capture {

using Deadline = std::chrono::steady_clock::time_point;

// 8-bit RGBA pixels, rows packed from the top.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct ScreenshotCapture {
  RgbaImage image;
  ScreenRect image_bounds;                     // what the image shows, in desktop coordinates
  std::optional<ScreenRect> corrected_client;  // the window as the screenshot places it
};

using ScreenshotLoader = std::function<std::expected<RgbaImage, DesktopError>(const std::filesystem::path&)>;

// A decoded screenshot in any of its layouts as 8-bit RGBA (16-bit samples keep their high byte,
// floating-point ones are clamped to 0..1).
RgbaImage to_rgba(const portal::DecodedImage& image);

// Loads a screenshot file as 8-bit RGBA; a failure is the loader's message.
std::expected<RgbaImage, DesktopError> load_screenshot_rgba(const std::filesystem::path& path);

// The programs tried, in order, with their arguments for `file`: spectacle first on KDE
// (XDG_CURRENT_DESKTOP containing "kde" in any case), then gnome-screenshot.
std::vector<std::pair<std::string, std::vector<std::string>>> screenshot_programs(const std::string& file);

// Runs one program until it ends, the deadline passes or `cancel` is set (then it is killed and
// reaped). True only for exit status 0.
bool run_screenshot_tool(const std::string& program, const std::vector<std::string>& args, Deadline deadline,
                         const std::atomic<bool>* cancel);

// The desktop position of the PNG's top-left pixel from its "logicalX"/"logicalY" text chunks.
std::optional<std::pair<std::int32_t, std::int32_t>> read_png_logical_origin(
    const std::filesystem::path& path);

// Without an origin the image stands for `window` as it is; with one, the opaque part of the image is
// cut out, its scale found (snapped to the usual desktop scales) and the window's position checked
// against where the screenshot puts it.
ScreenshotCapture fit_screenshot_to_window(RgbaImage image, const ScreenRect& window,
                                           std::optional<std::pair<std::int32_t, std::int32_t>> origin);

// Deletes `path` only when it lies inside the system temporary folder (TMPDIR, else /tmp),
// compared component by component; errors are ignored.
void remove_temporary_screenshot(const std::filesystem::path& path);

// The whole capture. The screenshot is written inside a fresh private folder (0700) in the temporary
// folder, which is removed on every path out. `loader` defaults to load_screenshot_rgba.
std::expected<ScreenshotCapture, DesktopError> capture_with_screenshot_tool(
    const ScreenRect& window, Deadline deadline, const std::atomic<bool>* cancel,
    const ScreenshotLoader& loader = {});

}  // namespace vandrelle::desktop::capture
