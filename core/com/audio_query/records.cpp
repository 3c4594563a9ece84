/*
 * Holds the rules for audio match records: how keys hash, how hits are named, classed and ordered,
 * and how a time model with its inliers becomes a hit or a refusal. build_audio_hit fills in the
 * figures that audio_hit_ranks_before later compares, so a change to one of them also changes the
 * ranking. Floating-point figures are compared through total_order, which keeps the order defined
 * even for NaN. No function keeps state between calls.
 */
#include "core/com/audio_query/records.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>

#include "base/text_case.hpp"

namespace vandrelle::com::audio_query {
namespace {

template <class F, class I>
int total_order_bits(F a, F b) {
  // Flipping the magnitude bits of negatives makes the signed integers order like totalOrder.
  I x = std::bit_cast<I>(a);
  I y = std::bit_cast<I>(b);
  constexpr I kMag = std::numeric_limits<I>::max();
  // Without the flip, -2.0f (0xC0000000) would compare greater than -1.0f (0xBF800000) as a signed
  // integer. In this order -0 comes before +0, and a positive NaN comes after infinity.
  if (x < 0) x ^= kMag;
  if (y < 0) y ^= kMag;
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::uint64_t to_u64_saturating(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // The literal rounds to 2^64 as a double, the first value that does not fit; converting it or
  // anything larger would be undefined behaviour.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The pointer refers into plan.checkpoints and lasts only as long as that vector is unchanged; an
// id outside the plan gives null.
const AudioCheckpoint* find_checkpoint(const AudioTrackPlan& plan, std::uint32_t id) {
  for (const AudioCheckpoint& c : plan.checkpoints)
    if (c.id == id) return &c;
  return nullptr;
}

}  // namespace

std::size_t AudioMatchKeyHash::operator()(const AudioMatchKey& k) const noexcept {
  // All five fields of the key are mixed in. Should two keys still collide, that costs only time,
  // because the map compares the keys themselves.
  std::uint64_t h = k.object_key * 0x9E3779B97F4A7C15ull;
  h ^= (k.generation + 0x632BE59BD9B4E019ull) + (h << 6) + (h >> 2);
  h ^= (std::uint64_t{k.drive_index} << 40) ^ (std::uint64_t{k.target_stream_index} << 20) ^
       k.query_stream_index;
  return static_cast<std::size_t>(h * 0xff51afd7ed558ccdull);
}

// A zero scale would shrink the query range to a single point and a negative one would reverse it,
// so both are refused along with NaN and infinities.
bool AudioTimeModel::valid() const {
  return std::isfinite(time_scale) && time_scale > 0 && std::isfinite(offset_ms) &&
         std::isfinite(frequency_shift_bins);
}

int total_order(float a, float b) { return total_order_bits<float, std::int32_t>(a, b); }
int total_order(double a, double b) { return total_order_bits<double, std::int64_t>(a, b); }

// Trailing slashes and "." parts are dropped from the end: "/a/b/./" gives "b". When no name is
// left, as for "/" or a path ending in "..", the full path is returned so that the name is not
// blank.
std::string audio_hit_name(std::string_view full_path) {
  std::string_view rest = full_path;
  while (!rest.empty()) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == ".") {
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash);
      continue;
    }
    if (last.empty() || last == "..") break;
    return std::string(last);
  }
  return std::string(full_path);
}

std::string audio_media_kind(std::string_view full_path) {
  const std::string name = audio_hit_name(full_path);
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".mp4" counts as audio, as does any
  // extension that is not in the list.
  if (dot == std::string::npos || dot == 0) return "audio";
  const std::string ext = base::ascii_lower(std::string_view(name).substr(dot + 1));
  static constexpr std::string_view kVideo[] = {"ts",  "mp4", "m4v", "mkv",  "mov",  "avi", "wmv",
                                                "flv", "mpg", "3gp", "webm", "mpeg", "m2ts"};
  return std::ranges::find(kVideo, ext) != std::end(kVideo) ? "video" : "audio";
}

bool audio_hit_ranks_before(const AudioHit& a, const AudioHit& b) {
  if (a.hit_count != b.hit_count) return a.hit_count > b.hit_count;
  // With equal hit counts the larger share wins: 12 of 16 (0.75) goes before 12 of 20 (0.6). The
  // floor of 1 avoids dividing by zero.
  const float ra =
      static_cast<float>(a.hit_count) / static_cast<float>(std::max<std::uint32_t>(a.usable_count, 1));
  const float rb =
      static_cast<float>(b.hit_count) / static_cast<float>(std::max<std::uint32_t>(b.usable_count, 1));
  // Plain < on floats would break the strict weak ordering that the sort requires as soon as one
  // value is NaN.
  if (int c = total_order(ra, rb)) return c > 0;
  if (int c = total_order(a.mean_distance, b.mean_distance)) return c < 0;
  if (int c = total_order(a.query_coverage, b.query_coverage)) return c > 0;
  if (int c = total_order(a.median_time_error_ms, b.median_time_error_ms)) return c < 0;
  // The remaining keys settle ties, so that hits differing in any of them rank the same whatever
  // order they arrived in.
  if (a.server_name != b.server_name) return a.server_name < b.server_name;
  if (a.full_path != b.full_path) return a.full_path < b.full_path;
  if (a.target_stream_index != b.target_stream_index) return a.target_stream_index < b.target_stream_index;
  return a.target_start_ms < b.target_start_ms;
}

void rank_audio_hits(std::vector<AudioHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), audio_hit_ranks_before);
}

// The inliers must come nearest first, because the code below takes the first members of each
// group as its best. The plan's effective end must not lie before its start, or d wraps.
AudioHitOutcome build_audio_hit(const AudioTimeModel& model, std::span<const AudioInlier> inliers,
                                const AudioTrackPlan& plan, const AudioTrackState& state,
                                std::uint32_t min_hit_checkpoint_count, const AudioHitTarget& target,
                                std::span<const AudioHit> earlier) {
  const std::uint64_t d = plan.effective_end_ms - plan.effective_start_ms;
  // Groups per checkpoint in acceptance order (which is already by distance).
  std::map<std::uint32_t, std::vector<const AudioInlier*>> groups;
  for (const AudioInlier& inlier : inliers) groups[inlier.pair.checkpoint_id].push_back(&inlier);
  // Counts distinct checkpoints, not pairs: forty inliers on two checkpoints give 2, which a
  // minimum of 3 refuses.
  const auto g = static_cast<std::uint32_t>(groups.size());
  if (g < min_hit_checkpoint_count) return AudioHitRefusal::too_few_checkpoints;
  std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t hi = 0;
  for (const auto& [id, members] : groups) {
    if (const AudioCheckpoint* c = find_checkpoint(plan, id)) {
      lo = std::min(lo, c->center_ms);
      hi = std::max(hi, c->center_ms);
    }
  }
  const std::uint64_t span = hi >= lo ? hi - lo : 0;
  // The outermost matched centres must span at least half the track: 60000 ms needs 30000.
  // Doubling the span avoids the rounding of d / 2, and saturating keeps a huge span from wrapping
  // to a small one.
  const std::uint64_t doubled = span > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : span * 2;
  if (doubled < d) return AudioHitRefusal::coverage;

  AudioHit hit;
  std::vector<float> errors;
  float mean_sum = 0;
  for (const auto& [id, members] : groups) {
    // Only the three nearest pairs count, so 0.1, 0.2, 0.3 and 0.4 give a mean of 0.2. Each
    // checkpoint then adds one mean to mean_sum, however many pairs it has.
    const std::size_t take = std::min<std::size_t>(3, members.size());
    float sum = 0;
    for (std::size_t i = 0; i < take; ++i) sum += members[i]->pair.distance;
    const float mean = sum / static_cast<float>(take);
    const AudioKeypointPair& rep = members.front()->pair;
    hit.evidence.push_back({id, static_cast<std::uint16_t>(std::min<std::size_t>(members.size(), 65535)),
                            rep.query_keypoint_id, rep.target_keypoint_id, rep.query_time_ms,
                            rep.target_time_ms, mean});
    mean_sum += mean;
    for (const AudioInlier* m : members) errors.push_back(m->time_error_ms);
  }
  std::stable_sort(errors.begin(), errors.end(), [](float a, float b) { return total_order(a, b) < 0; });
  const double s = model.time_scale;
  const double o = model.offset_ms;
  // Maps the query stretch onto the target's time line as scale * time + offset. With scale 1 and
  // offset -3000, 1000..61000 becomes 0..58000, the negative start being cut to 0.
  hit.target_start_ms =
      to_u64_saturating(std::max(0.0, s * static_cast<double>(plan.effective_start_ms) + o));
  hit.target_end_ms = to_u64_saturating(std::max(0.0, s * static_cast<double>(plan.effective_end_ms) + o));
  // Both ends must lie within 999 ms of an earlier hit's to make a duplicate; a shift of 1000 ms
  // at either end is a separate hit.
  const auto near = [](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= 999; };
  for (const AudioHit& e : earlier)
    if (near(hit.target_start_ms, e.target_start_ms) && near(hit.target_end_ms, e.target_end_ms))
      return AudioHitRefusal::duplicate;
  // Reached without evidence only when the minimum is 0 and the track length is 0; the whole
  // mapped range then stands in for it.
  if (hit.evidence.empty()) {
    hit.evidence_start_ms = hit.target_start_ms;
    hit.evidence_end_ms = hit.target_end_ms;
  } else {
    hit.evidence_start_ms = std::numeric_limits<std::uint64_t>::max();
    for (const AudioHitEvidence& e : hit.evidence) {
      hit.evidence_start_ms = std::min(hit.evidence_start_ms, e.target_time_ms);
      hit.evidence_end_ms = std::max(hit.evidence_end_ms, e.target_time_ms);
    }
  }
  hit.server_name = target.server_name;
  hit.full_path = target.full_path;
  hit.name = target.name;
  hit.size = target.size;
  hit.media_kind = target.media_kind;
  hit.query_stream_index = plan.stream.stream_index;
  hit.target_stream_index = target.target_stream_index;
  hit.query_start_ms = plan.effective_start_ms;
  hit.query_end_ms = plan.effective_end_ms;
  hit.planned_count = state.planned_count;
  hit.usable_count = state.usable_count;
  hit.hit_count = g;
  hit.mean_distance = g == 0 ? 0.0f : mean_sum / static_cast<float>(g);
  hit.query_coverage = d == 0 ? 0.0f : static_cast<float>(span) / static_cast<float>(d);
  // Relies on the sort above. An even count takes the upper of the two middle values: index 2 of
  // four.
  hit.median_time_error_ms = errors.empty() ? 0.0f : errors[errors.size() / 2];
  hit.time_scale = static_cast<float>(s);
  hit.frequency_shift_bins = model.frequency_shift_bins;
  return hit;
}

}  // namespace vandrelle::com::audio_query
