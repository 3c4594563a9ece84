/*
 * Runs a desktop screenshot program, waits for its PNG and turns that into RGBA pixels with a
 * position on the desktop. capture_with_screenshot_tool drives the sequence: private folder,
 * programs tried in turn, logical origin read from the PNG, pixels loaded, image fitted to the
 * window. One deadline and one cancel flag cover the running of the programs. The conversion,
 * origin and fitting steps keep no state between calls, which lets the portal capture use them
 * too.
 */
#include "desktop/window_inspection/capture/screenshot_tool.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/text_case.hpp"
#include "core/platform/command.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/window_inspection/capture/capture_replies.hpp"
#include "desktop/window_inspection/records.hpp"

namespace vandrelle::desktop::capture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Shared by two outcomes the user can't tell apart: the private folder could not be made, or no
// program delivered a file.
constexpr const char* kDenied = "The desktop denied or could not provide the one-time window screenshot.";

// Saturates instead of wrapping: 3,000,000,000 becomes 2,147,483,647. Positions are computed in 64
// bits and narrowed here.
std::int32_t sat(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// An empty TMPDIR counts as unset. Creating the private folder and checking deletions both start
// from this folder, so they agree on where temporary files live.
fs::path temp_folder() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return fs::path(t);
  return fs::path("/tmp");
}

// A private folder made with mkdtemp, removed with its content when the holder ends.
class PrivateFolder {
 public:
  explicit PrivateFolder(const std::string& prefix) {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string. On
    // failure path_ stays empty, which is how callers recognise it.
    std::string pattern = (temp_folder() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()))
      path_ = pattern;
    else
      error_ = std::strerror(errno);
  }
  ~PrivateFolder() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  // A copy would delete the folder while the other holder still used it.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  fs::path path_;
  std::string error_;
};

// A null flag means the capture can't be cancelled.
bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

}  // namespace

// Spreads 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) channels over four bytes per pixel. Fewer
// samples than width × height × channels gives an empty 0 × 0 image, because the copying loop does
// no bounds checks.
RgbaImage to_rgba(const portal::DecodedImage& image) {
  using portal::PixelLayout;
  RgbaImage out{image.width, image.height, {}};
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  out.rgba.resize(count * 4);
  const unsigned channels = image.channels();
  // Alpha is the last channel where there is one. With 2 channels, pixel 3 starts at sample 6:
  // sample 6 fills red, green and blue, and sample 7 is alpha. Without alpha the pixel is opaque,
  // 255.
  const bool alpha = channels == 2 || channels == 4;
  auto fill = [&](auto&& sample) {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* px = out.rgba.data() + i * 4;
      const std::size_t at = i * channels;
      if (channels <= 2) {
        px[0] = px[1] = px[2] = sample(at);
      } else {
        px[0] = sample(at);
        px[1] = sample(at + 1);
        px[2] = sample(at + 2);
      }
      px[3] = alpha ? sample(at + channels - 1) : 255;
    }
  };
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&image.samples)) {
    if (bytes->size() < count * channels) return {};
    fill([&](std::size_t at) { return (*bytes)[at]; });
  } else if (const auto* wide = std::get_if<std::vector<std::uint16_t>>(&image.samples)) {
    if (wide->size() < count * channels) return {};
    // Dropping the low byte maps 0xABCD to 0xAB.
    fill([&](std::size_t at) { return static_cast<std::uint8_t>((*wide)[at] >> 8); });
  } else if (const auto* floats = std::get_if<std::vector<float>>(&image.samples)) {
    if (floats->size() < count * channels) return {};
    fill([&](std::size_t at) {
      const float v = (*floats)[at];
      // NaN is handled first because clamp would let it through to the rounding. Otherwise 0.5
      // gives 127.5 and rounds to 128, and 1.7 is held at 255.
      return static_cast<std::uint8_t>(
          std::lround(std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f) * 255.0f));
    });
  }
  return out;
}

std::expected<RgbaImage, DesktopError> load_screenshot_rgba(const fs::path& path) {
  auto loaded = portal::load_screenshot_image(path.string());
  if (!loaded) return desktop_failure(DesktopError::Kind::display, loaded.error().message);
  return to_rgba(*loaded);
}

std::vector<std::pair<std::string, std::vector<std::string>>> screenshot_programs(const std::string& file) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string lower = base::ascii_lower(desktop ? desktop : "");
  if (lower.find("kde") != std::string::npos)
    out.push_back({"spectacle", {"--background", "--nonotify", "--activewindow", "--output", file}});
  // Added on KDE too, as the fallback when spectacle is missing, fails or leaves no file.
  out.push_back({"gnome-screenshot", {"-w", "-f", file}});
  return out;
}

bool run_screenshot_tool(const std::string& program, const std::vector<std::string>& args, Deadline deadline,
                         const std::atomic<bool>* cancel) {
  // Tested before starting anything, so once the first program has used up the time the next one
  // isn't launched.
  if (std::chrono::steady_clock::now() >= deadline || cancelled(cancel)) return false;
  // The screenshot program has no use for the accessibility bus: registered there (as a GTK program
  // does by default) it starts slower, and every program on the bus hears of it while the capture
  // and the pick that follows are talking to the captured window.
  platform::Command command(program, args);
  command.set("NO_AT_BRIDGE", "1").set("GTK_A11Y", "none");
  const auto started = platform::start_command_errno(command);
  if (!started) return false;
  const pid_t child = started->pid;
  for (;;) {
    int status = 0;
    // WNOHANG makes this a poll, so the deadline and the cancel flag are looked at between checks
    // of the child.
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    // A program ended by a signal has no exit status and counts as failed, like one with a
    // non-zero status.
    if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // An interrupted call is no failure: it falls through to the deadline check and the loop polls
    // again.
    if (done < 0 && errno != EINTR) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || cancelled(cancel)) {
      ::kill(child, SIGKILL);
      // Waits for the killed child so that it does not stay behind as a zombie; an interrupted
      // wait is repeated.
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    // Never sleeps past the deadline: with 5 ms left it sleeps 5 ms, otherwise 20 ms, which is
    // also about how long a cancel can go unnoticed.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, 20ms));
  }
}

// Walks the PNG chunk by chunk and returns as soon as both coordinates are known. One coordinate
// alone, a wrong signature or a chunk running past the end of the file gives nullopt.
std::optional<std::pair<std::int32_t, std::int32_t>> read_png_logical_origin(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static constexpr std::array<unsigned char, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 20 bytes are the signature plus the smallest possible chunk: length, type and checksum, 4
  // bytes each.
  if (data.size() < 20 || std::memcmp(data.data(), kSignature.data(), 8) != 0) return std::nullopt;
  // PNG numbers are big-endian: 00 00 01 02 is 258. The cast to unsigned char keeps bytes of 0x80
  // and above from being sign-extended into the higher bits.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(data[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(data[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(data[at + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(data[at + 3])};
  };
  std::optional<std::int32_t> x, y;
  std::size_t at = 8;
  while (at + 8 <= data.size()) {
    // Held in 64 bits so that adding a huge length can't wrap below the file size. A chunk at 8
    // with length 13 has its data at 16 to 29 and its checksum up to 33, where the next one
    // starts.
    const std::uint64_t length = be32(at);
    const std::string_view type(data.data() + at + 4, 4);
    const std::uint64_t data_start = at + 8;
    const std::uint64_t data_end = data_start + length;
    if (data_end + 4 > data.size()) return std::nullopt;  // the checksum would run past the end
    if (type == "tEXt") {
      const std::string_view body(data.data() + data_start, length);
      const auto zero = body.find('\0');
      if (zero != std::string_view::npos) {
        const std::string_view keyword = body.substr(0, zero);
        const std::string text(body.substr(zero + 1));
        // The keyword ends at the first zero byte. Text with a further zero byte fails the
        // validation, so strtod below sees the whole of it.
        if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) &&
            (keyword == "logicalX" || keyword == "logicalY")) {
          // A later chunk with the same keyword replaces the earlier value, and an unreadable one
          // clears it.
          std::optional<std::int32_t>& slot = keyword == "logicalX" ? x : y;
          char* end = nullptr;
          errno = 0;
          const double value = text.empty() ? 0 : std::strtod(text.c_str(), &end);
          // The whole text must be the number: "12px" is refused by the end pointer, and " 12" by
          // the space test, since strtod itself skips leading space.
          if (text.empty() || end != text.c_str() + text.size() ||
              std::isspace(static_cast<unsigned char>(text[0])))
            slot.reset();
          else
            slot = round_to_i32(value);
          if (x && y) return std::pair{*x, *y};
        }
      }
    }
    // Go on only while a whole chunk header and checksum may still follow.
    if (data_end + 16 > data.size()) break;
    at = data_end + 4;
  }
  return std::nullopt;
}

ScreenshotCapture fit_screenshot_to_window(RgbaImage image, const ScreenRect& window,
                                           std::optional<std::pair<std::int32_t, std::int32_t>> origin) {
  // corrected_client stays empty here and in the fallbacks below; it is filled only when the
  // opaque part and a usable scale were found.
  if (!origin) return {std::move(image), window, std::nullopt};
  const auto [ox, oy] = *origin;
  // Fallback bounds: the screenshot's position with the window's known size, used when the pixels
  // don't yield a scale.
  const ScreenRect at_origin{ox, oy, window.width, window.height};
  // The box of nearly opaque pixels, edges inclusive, with -1 for none found. The threshold of 250
  // leaves translucent margins, such as a soft shadow, outside it.
  std::int64_t left = -1, right = -1, top = -1, bottom = -1;
  for (std::uint32_t r = 0; r < image.height; ++r)
    for (std::uint32_t c = 0; c < image.width; ++c)
      if (image.rgba[(static_cast<std::size_t>(r) * image.width + c) * 4 + 3] >= 250) {
        if (left < 0 || c < left) left = c;
        if (c > right) right = c;
        if (top < 0) top = r;
        bottom = r;
      }
  if (left < 0) return {std::move(image), at_origin, std::nullopt};
  const std::int64_t ow = right - left + 1;
  const std::int64_t oh = bottom - top + 1;
  // Image pixels per window unit, from the widths alone. Widths below 2 divide by 1, which also
  // keeps zero and negative widths out of the division.
  const double m = static_cast<double>(ow) / (window.width < 2 ? 1 : window.width);
  double s = m;
  double nearest = 1;
  for (const double snap : {1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0})
    if (std::abs(m - snap) < std::abs(m - nearest)) nearest = snap;
  // Takes up small differences from borders or rounding: 1.27 becomes 1.25, while 1.35 is 0.10
  // from its nearest step and stays as measured.
  if (std::abs(m - nearest) <= 0.03) s = nearest;
  if (!std::isfinite(s) || s < 0.5 || s > 4.0) return {std::move(image), at_origin, std::nullopt};

  RgbaImage cropped;
  cropped.width = static_cast<std::uint32_t>(ow);
  cropped.height = static_cast<std::uint32_t>(oh);
  cropped.rgba.resize(static_cast<std::size_t>(ow * oh * 4));
  // Rows are copied one at a time because the source rows are wider than the cropped ones whenever
  // there are side margins.
  for (std::int64_t r = 0; r < oh; ++r)
    std::memcpy(cropped.rgba.data() + r * ow * 4,
                image.rgba.data() + ((top + r) * static_cast<std::int64_t>(image.width) + left) * 4,
                static_cast<std::size_t>(ow * 4));
  // Back from pixels to desktop units, at least 1: an opaque part 1000 pixels wide at scale 1.25
  // is 800 wide.
  const std::int32_t lw = std::max(1, round_to_i32(static_cast<double>(ow) / s));
  const std::int32_t lh = std::max(1, round_to_i32(static_cast<double>(oh) / s));
  // Places the client inside the opaque part: centred across and aligned with the bottom, so extra
  // height counts as lying above it. With origin (100, 100), an 800 × 640 image and an 800 × 600
  // window, the client lands at (100, 140).
  const std::int32_t cx = sat(std::int64_t{ox} + (std::int64_t{lw} - window.width) / 2);
  const std::int32_t cy = sat(std::int64_t{oy} + (std::int64_t{lh} - window.height));

  // Shared length of two spans of equal length: starts 0 and 100 with length 800 share 700. Spans
  // that don't meet give 0.
  auto overlap_1d = [](std::int64_t a, std::int64_t b, std::int64_t len) {
    return std::max<std::int64_t>(0, std::min(a, b) + len - std::max(a, b));
  };
  const std::int64_t w = std::max(0, window.width);
  const std::int64_t h = std::max(0, window.height);
  const std::int64_t overlap = overlap_1d(window.x, cx, w) * overlap_1d(window.y, cy, h);
  const std::int64_t united = 2 * w * h - overlap;
  ScreenRect corrected = window;
  // Keeps the given rectangle while overlap divided by union is at least 0.8. For the 800 × 600
  // client at (100, 140), a window reported at (0, 0) shares 700 × 460 = 322,000 of 638,000, about
  // 0.5, so the screenshot's position wins. An empty window has no union and takes it too, before
  // any division.
  if (united <= 0 || static_cast<double>(overlap) / static_cast<double>(united) < 0.8)
    corrected = ScreenRect{cx, cy, window.width, window.height};
  return {std::move(cropped), ScreenRect{ox, oy, lw, lh}, corrected};
}

void remove_temporary_screenshot(const fs::path& path) {
  std::error_code ec;
  // Both paths are made absolute and normalised, so ".." steps are resolved before the comparison:
  // with /tmp as the folder, /tmp/../etc/x becomes /etc/x and is left alone.
  const fs::path base = fs::absolute(temp_folder(), ec).lexically_normal();
  if (ec) return;
  const fs::path target = fs::absolute(path, ec).lexically_normal();
  if (ec) return;
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (b->empty()) continue;  // a trailing separator of the folder
    // Comparing whole components keeps /tmpfile from passing as something inside /tmp.
    if (t == target.end() || *t != *b) return;
  }
  if (t == target.end()) return;  // the folder itself
  fs::remove(target, ec);
}

std::expected<ScreenshotCapture, DesktopError> capture_with_screenshot_tool(const ScreenRect& window,
                                                                            Deadline deadline,
                                                                            const std::atomic<bool>* cancel,
                                                                            const ScreenshotLoader& loader) {
  // A private folder: a guessable name in the shared temporary folder could be planted by another
  // user as a link, and the screenshot program would write through it.
  PrivateFolder folder("vandrelle-context-");
  if (folder.path().empty()) return desktop_failure(DesktopError::Kind::display, std::string(kDenied));
  const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The clock value is held at 0 or above, so a clock set before 1970 puts no minus sign into the
  // name.
  const fs::path file =
      folder.path() / fmt::format("vandrelle-context-{}-{}.png", ::getpid(), std::max<long long>(0, stamp));
  bool taken = false;
  for (const auto& [program, args] : screenshot_programs(file.string())) {
    std::error_code ec;
    // Exit status 0 isn't enough: a program that ends well without writing the file makes the loop
    // go on to the next. All of them share the one deadline.
    if (run_screenshot_tool(program, args, deadline, cancel) && fs::exists(file, ec)) {
      taken = true;
      break;
    }
  }
  if (!taken) return desktop_failure(DesktopError::Kind::display, std::string(kDenied));
  std::optional<std::pair<std::int32_t, std::int32_t>> origin;
  if (is_wayland_environment()) origin = read_png_logical_origin(file);
  // Pixels are in memory when this returns, so the folder and its PNG can go when `folder` is
  // destroyed at the end of the function.
  auto image = loader ? loader(file) : load_screenshot_rgba(file);
  if (!image)
    return desktop_failure(DesktopError::Kind::display,
                           fmt::format("Invalid window screenshot: {}", image.error()));
  return fit_screenshot_to_window(std::move(*image), window, origin);
}

}  // namespace vandrelle::desktop::capture
