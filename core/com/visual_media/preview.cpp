/*
 * Makes the small JPEG shown for a hit. A picture is decoded, scaled and compressed in memory,
 * while a video goes through an ffmpeg run that writes one frame into a temporary folder, which is
 * read back and then removed. make_visual_preview turns the failures it detects into an empty
 * result, so the error text from encode_jpeg does not reach its caller.
 */
#include "core/com/visual_media/preview.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <turbojpeg.h>
#include <unistd.h>

#include "core/com/visual_media/image_decode.hpp"
#include "core/com/visual_media/video_frames.hpp"

namespace vandrelle::com::visual_media {

// The smaller ratio decides, which keeps the shape: 4000 × 3000 gives min(0.09, 0.08) = 0.08 and
// so 320 × 240. Nothing caps the scale at 1, so 100 × 50 grows to 360 × 180.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t w, std::uint32_t h) {
  const double scale = std::min(360.0 / std::max<std::uint32_t>(w, 1), 240.0 / std::max<std::uint32_t>(h, 1));
  auto side = [scale](std::uint32_t v) {
    // A long strip could round to nothing: 10000 × 10 scales by 0.036 to 360 × 0.36, and the short
    // side is lifted to 1.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(v * scale)));
  };
  return {side(w), side(h)};
}

MediaResult<VisualPreview> encode_jpeg(const std::string& path) {
  auto decoded = decode_image_file(path);
  if (!decoded) return std::unexpected(decoded.error());
  const auto [w, h] = thumbnail_size(decoded->width, decoded->height);
  if (w > 65535 || h > 65535) return media_failure(MediaFailure::invalid_data, "image too large for JPEG");
  const DecodedImage small = resize_triangle(*decoded, w, h);
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return media_failure(MediaFailure::other, "cannot start the JPEG encoder");
  // Given a null buffer, TurboJPEG allocates the output itself, so tjFree releases it on both the
  // failure path and after the copy.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool grey = small.channels == 1;
  if (tjCompress2(tj.get(), small.pixels.data(), static_cast<int>(w), 0, static_cast<int>(h),
                  grey ? TJPF_GRAY : TJPF_RGB, &out, &size, grey ? TJSAMP_GRAY : TJSAMP_444, 76,
                  TJFLAG_ACCURATEDCT) != 0) {
    std::string message = tjGetErrorStr2(tj.get());
    tjFree(out);
    return media_failure(MediaFailure::other, std::move(message));
  }
  VisualPreview preview{"image/jpeg", std::string(reinterpret_cast<const char*>(out), size)};
  tjFree(out);
  return preview;
}

std::optional<VisualPreview> make_visual_preview(const std::string& path, bool is_video,
                                                 std::uint64_t time_ms, const VisualQueryLimits& limits) {
  if (limits.cancel->load() || std::chrono::steady_clock::now() >= limits.deadline) return std::nullopt;
  if (!is_video) {
    auto jpeg = encode_jpeg(path);
    return jpeg ? std::optional<VisualPreview>(std::move(*jpeg)) : std::nullopt;
  }
  if (!ffmpeg_path()) return std::nullopt;
  auto dir = make_visual_temp_dir();
  if (!dir) return std::nullopt;
  // Declared before the later steps that can fail, so every return below removes the folder with
  // whatever ffmpeg left in it.
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove{*dir};
  // When ffmpeg is to run under another identity, that user must own the folder to write the frame
  // there.
  if (const auto id = child_identity()) {
    if (::chown(dir->c_str(), id->uid, id->gid) != 0) return std::nullopt;
  }
  const std::string out = *dir + "/preview.jpg";
  platform::Command command = ffmpeg_program();
  command.args = {
      "-hide_banner", "-nostdin", "-loglevel", "error", "-ss", ms_to_seconds_text(time_ms), "-i", path,
      "-vframes",     "1",        "-q:v",      "3",     out};
  VisualQueryLimits bounded = limits;
  // Whichever comes first ends the run: the query's own deadline or 30 seconds from now.
  bounded.deadline = std::min(limits.deadline, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  auto run = run_ffmpeg_for_search(std::move(command), bounded);
  if (!run || run->status != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return VisualPreview{"image/jpeg", std::move(bytes)};
}

}  // namespace vandrelle::com::visual_media
