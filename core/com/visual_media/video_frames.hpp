// Video frames for visual indexing: the key-frame times and duration of a video (one ffmpeg probe
// that decodes key frames only), the stretches without key frames that get about one frame every
// two seconds, the extraction of chosen frames as JPEG files in batches of at most 100, and their
// descriptors computed on the process-wide frame pool ("visual-frame-{n}").
//
// All ffmpeg runs here go through run_ffmpeg_for_index and end with "visual indexing cancelled"
// once the run's generation moves. Temporary folders are removed when a batch ends. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/visual_media/ffmpeg.hpp"
#include "core/com/visual_media/image_descriptors.hpp"

namespace vandrelle::com::visual_media {

struct FrameGap {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::uint64_t slots = 0;
  bool operator==(const FrameGap&) const = default;
};

struct VideoIframeProbe {
  std::vector<std::uint64_t> iframe_times_ms;
  std::vector<FrameGap> gaps;
  std::uint64_t duration_ms = 0;
  bool select_first_frame = false;
};

struct ExtractedFrame {
  std::string path;
  std::uint64_t frame_id = 0;
  std::uint64_t timestamp_ms = 0;
};

// A descriptor row of one frame, ready for the store.
struct FrameDescriptorRow {
  std::uint64_t frame_id = 0;
  std::uint64_t timestamp_ms = 0;
  std::array<float, 128> vector{};
  float x = 0;  // the keypoint in the frame's grey image
  float y = 0;
};

struct VideoFrameBatch {
  bool has_frames = false;
  std::uint64_t last_timestamp_ms = 0;
  std::vector<FrameDescriptorRow> rows;
  std::uint64_t frame_count = 0;
  bool done = false;
};

MediaResult<VideoIframeProbe> probe_video_iframes(const std::string& path, bool check_generation,
                                                  std::uint64_t generation);
// Gaps and select_first_frame from sorted key-frame times and the duration.
void build_frame_gaps(VideoIframeProbe& probe);
std::uint64_t gap_slots(std::uint64_t span_ms);

MediaResult<std::vector<ExtractedFrame>> extract_video_frames(const std::string& path, const std::string& dir,
                                                              const VideoIframeProbe& probe, bool first,
                                                              std::uint64_t from_ms, bool check_generation,
                                                              std::uint64_t generation);
MediaResult<VideoFrameBatch> index_video_frame_batch(const std::string& path, const VideoIframeProbe& probe,
                                                     bool first, std::uint64_t from_ms,
                                                     std::uint64_t first_id, std::uint64_t generation);

// index_video_frame_batch in its two steps, so that a caller can extract the next batch while the
// frames of this one are described. The batch owns its temporary folder: the folder and its frame
// files are removed when the batch is destroyed.
class ExtractedFrameBatch {
 public:
  ExtractedFrameBatch() = default;
  ExtractedFrameBatch(ExtractedFrameBatch&& other) noexcept;
  ExtractedFrameBatch& operator=(ExtractedFrameBatch&& other) noexcept;
  ~ExtractedFrameBatch();

  std::vector<ExtractedFrame> frames;  // the kept frames, numbered, in time order
  bool done = false;                   // no further batch is needed

 private:
  friend MediaResult<ExtractedFrameBatch> extract_video_frame_batch(const std::string&,
                                                                    const VideoIframeProbe&, bool,
                                                                    std::uint64_t, std::uint64_t,
                                                                    std::uint64_t);
  void remove_folder() noexcept;
  std::string dir_;
};

MediaResult<ExtractedFrameBatch> extract_video_frame_batch(const std::string& path,
                                                           const VideoIframeProbe& probe, bool first,
                                                           std::uint64_t from_ms, std::uint64_t first_id,
                                                           std::uint64_t generation);
// The frames' descriptors, on the frame pool; the caller waits for them.
MediaResult<VideoFrameBatch> describe_video_frame_batch(const ExtractedFrameBatch& batch,
                                                        std::uint64_t generation);

std::vector<std::uint64_t> read_showinfo_times(std::string_view text, double offset_ms);
std::optional<std::uint64_t> parse_ffmpeg_duration(std::string_view text);
std::string format_ffmpeg_time_select(const FrameGap& gap, std::uint64_t ss_ms);
std::string join_select_terms(const std::vector<std::string>& terms);
// Milliseconds as seconds with exactly three decimals ("12.345").
std::string ms_to_seconds_text(std::uint64_t ms);

// Runs `jobs` jobs on the frame pool and waits; the first false stops the jobs not yet started.
void run_on_frame_pool(std::size_t jobs, const std::function<bool(std::size_t)>& job);

// A fresh folder ".tmp" + six random letters and digits in the system's temporary directory.
MediaResult<std::string> make_visual_temp_dir();

}  // namespace vandrelle::com::visual_media
