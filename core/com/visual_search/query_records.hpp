// The records one visual search passes between its steps: the settings, the drive groups, the
// query frames of a video query, one group's result and the prepared query, with the final order
// of hits. The hit itself is records::VisualSearchFileJson.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/com/visual_media/image_descriptors.hpp"
#include "core/records/stored_rule_members.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::visual_search {

using VisualSearchFileJson = records::VisualSearchFileJson;
using visual_media::VisualQueryDescriptor;

struct VisualSearchParams {
  std::uint64_t top_k = 50;
  std::uint64_t search_detail = 128;
  std::uint32_t min_match_count = 2;
  bool fast_mode = false;
};

struct VisualSearchTarget {
  std::string server_name;
  std::vector<std::uint8_t> drive_indices;
  bool is_local = false;
};

struct VisualQueryFrameJson {
  std::uint64_t index = 0;
  std::uint64_t timestamp_ms = 0;
  std::uint64_t query_start_ms = 0;
  std::uint64_t query_end_ms = 0;
  std::optional<records::MediaPreview> preview;
  std::uint64_t total = 0;
  std::vector<VisualSearchFileJson> data;
};

struct VisualSearchGroupResult {
  std::vector<VisualSearchFileJson> hits;
  std::vector<VisualQueryFrameJson> query_frames;
  std::vector<std::string> warnings;
};

struct QueryFrameImage {
  std::string path;
  std::string name;
  std::uint64_t index = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

// Removes its folder with everything in it when the last owner lets go.
class FrameDir {
 public:
  explicit FrameDir(std::filesystem::path path) : path_(std::move(path)) {}
  ~FrameDir();
  FrameDir(const FrameDir&) = delete;
  FrameDir& operator=(const FrameDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct PreparedVisualQuery {
  std::vector<VisualQueryDescriptor> descriptors;
  visual_media::WholePicture whole;                // an image query's look as a whole
  std::vector<visual_media::WholePicture> framed;  // and of the pictures framed inside it
  std::vector<VisualQueryFrameJson> frames;
  bool is_video = false;
  std::vector<QueryFrameImage> frame_images;
  std::shared_ptr<FrameDir> frame_dir;  // video queries only
};

// Orders in place (stably) and keeps min(top_k, 100) hits, one when top_k is 0.
// Image: match count, score (both descending), full path. Video: matched query frames first.
void take_top_hits(std::vector<VisualSearchFileJson>& hits, std::uint64_t top_k, bool is_video);
// True when `a` comes before `b` in that order.
bool hit_before(const VisualSearchFileJson& a, const VisualSearchFileJson& b, bool is_video);

void write_json(json::Writer& w, const VisualQueryFrameJson& frame);
// The reply {"total", "data", "query_frames" (when any), "warnings" (when any)}.
std::string visual_search_response_json(const std::vector<VisualSearchFileJson>& hits,
                                        const std::vector<VisualQueryFrameJson>& frames,
                                        const std::vector<std::string>& warnings);

// Standard Base64 with "=" padding, and back (none when the text is not Base64).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vandrelle::com::visual_search
