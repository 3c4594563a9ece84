#include "core/com/visual_search/query_records.hpp"

#include <algorithm>
#include <system_error>

#include <openssl/evp.h>

namespace vandrelle::com::visual_search {

FrameDir::~FrameDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool hit_before(const VisualSearchFileJson& a, const VisualSearchFileJson& b, bool is_video) {
  if (is_video && a.query_frame_count != b.query_frame_count)
    return a.query_frame_count > b.query_frame_count;
  // A hit's votes all agree on one geometry (the others never reach a hit), so their number is the
  // evidence; the score, which also weighs how the votes cluster, only orders equal counts.
  if (a.match_count != b.match_count) return a.match_count > b.match_count;
  if (a.score != b.score) return a.score > b.score;
  return a.full_path < b.full_path;
}

void take_top_hits(std::vector<VisualSearchFileJson>& hits, std::uint64_t top_k, bool is_video) {
  std::stable_sort(hits.begin(), hits.end(),
                   [is_video](const auto& a, const auto& b) { return hit_before(a, b, is_video); });
  const std::uint64_t keep = top_k == 0 ? 1 : std::min<std::uint64_t>(top_k, 100);
  if (hits.size() > keep) hits.resize(keep);
}

void write_json(json::Writer& w, const VisualQueryFrameJson& frame) {
  w.begin_object();
  w.key("index");
  w.number(frame.index);
  w.key("timestamp_ms");
  w.number(frame.timestamp_ms);
  w.key("query_start_ms");
  w.number(frame.query_start_ms);
  w.key("query_end_ms");
  w.number(frame.query_end_ms);
  if (frame.preview) records::write_preview_field(w, frame.preview);
  w.key("total");
  w.number(frame.total);
  records::write_media_match(w, frame.data);
  w.end_object();
}

std::string visual_search_response_json(const std::vector<VisualSearchFileJson>& hits,
                                        const std::vector<VisualQueryFrameJson>& frames,
                                        const std::vector<std::string>& warnings) {
  json::Writer w;
  w.begin_object();
  w.key("total");
  w.number(static_cast<std::uint64_t>(hits.size()));
  records::write_media_match(w, hits);
  if (!frames.empty()) {
    w.key("query_frames");
    w.begin_array();
    for (const VisualQueryFrameJson& f : frames) write_json(w, f);
    w.end_array();
  }
  if (!warnings.empty()) {
    w.key("warnings");
    w.begin_array();
    for (const std::string& text : warnings) w.string(text);
    w.end_array();
  }
  w.end_object();
  return std::move(w).take();
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

}  // namespace vandrelle::com::visual_search
