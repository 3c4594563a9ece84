/*
 * Finds where a query track occurs in a target by letting keypoint pairs vote for a linear time
 * mapping plus a frequency shift. Each pass sorts out candidate models from two sources, coarse
 * voting bins and lines drawn through pairs of seeds, then scores them against the remaining pairs
 * and keeps the best. That model becomes a hit, the pairs it explains are removed, and the next
 * pass looks for another occurrence in what is left. The work list must stay in pair_before order,
 * because seeding and binning refer to it by position and take its front as the closest pairs.
 * Ties are broken explicitly throughout, so results do not hang on the order of the input.
 */
#include "core/com/audio_query/votes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

namespace vandrelle::com::audio_query {
namespace {

// Casting a double outside the int64 range is undefined, so both ends saturate first. The upper
// literal rounds to 2^63 as a double, which is why the test is >= and not >. Floor keeps bins
// equally wide across zero: -0.25 goes to -1, where truncation would give 0.
std::int64_t floor_to_i64(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  if (f >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// Distance leads, so the closest pairs come first; the remaining fields only make the order
// independent of how the pairs arrived.
bool pair_before(const AudioKeypointPair& a, const AudioKeypointPair& b) {
  if (int c = total_order(a.distance, b.distance)) return c < 0;
  if (a.checkpoint_id != b.checkpoint_id) return a.checkpoint_id < b.checkpoint_id;
  if (a.query_keypoint_id != b.query_keypoint_id) return a.query_keypoint_id < b.query_keypoint_id;
  if (a.target_keypoint_id != b.target_keypoint_id) return a.target_keypoint_id < b.target_keypoint_id;
  if (a.query_time_ms != b.query_time_ms) return a.query_time_ms < b.query_time_ms;
  if (a.target_time_ms != b.target_time_ms) return a.target_time_ms < b.target_time_ms;
  return total_order(a.frequency_shift, b.frequency_shift) < 0;
}

// Sets who wins in score() when inliers compete for a keypoint: the smaller distance, then the
// smaller time error.
bool inlier_before(const AudioInlier& a, const AudioInlier& b) {
  if (int c = total_order(a.pair.distance, b.pair.distance)) return c < 0;
  if (int c = total_order(a.time_error_ms, b.time_error_ms)) return c < 0;
  const AudioKeypointPair& x = a.pair;
  const AudioKeypointPair& y = b.pair;
  if (x.checkpoint_id != y.checkpoint_id) return x.checkpoint_id < y.checkpoint_id;
  if (x.query_keypoint_id != y.query_keypoint_id) return x.query_keypoint_id < y.query_keypoint_id;
  if (x.target_keypoint_id != y.target_keypoint_id) return x.target_keypoint_id < y.target_keypoint_id;
  if (x.query_time_ms != y.query_time_ms) return x.query_time_ms < y.query_time_ms;
  if (x.target_time_ms != y.target_time_ms) return x.target_time_ms < y.target_time_ms;
  return total_order(x.frequency_shift, y.frequency_shift) < 0;
}

// The best-pair rule inside a bin: strictly smaller by distance, times, ids, shift.
bool bin_pair_better(const AudioKeypointPair& a, const AudioKeypointPair& b) {
  // Times are compared before ids, the reverse of pair_before, so the two orders are not
  // interchangeable. The checkpoint is left out because the caller only compares pairs of the same
  // one.
  if (int c = total_order(a.distance, b.distance)) return c < 0;
  if (a.query_time_ms != b.query_time_ms) return a.query_time_ms < b.query_time_ms;
  if (a.target_time_ms != b.target_time_ms) return a.target_time_ms < b.target_time_ms;
  if (a.query_keypoint_id != b.query_keypoint_id) return a.query_keypoint_id < b.query_keypoint_id;
  if (a.target_keypoint_id != b.target_keypoint_id) return a.target_keypoint_id < b.target_keypoint_id;
  return total_order(a.frequency_shift, b.frequency_shift) < 0;
}

// Draws the line target = scale * query + offset through two pairs and averages their shifts. For
// 1000 -> 5000 and 3000 -> 7500 the scale is 2500 / 2000 = 1.25 and the offset 5000 - 1250 = 3750.
// Pairs too close in query time are refused, since small timing errors would swing the slope.
std::optional<AudioTimeModel> model_through(const AudioKeypointPair& a, const AudioKeypointPair& b) {
  // The times are unsigned, so they become doubles before subtracting; otherwise a later first
  // pair would wrap around.
  const double dq = static_cast<double>(b.query_time_ms) - static_cast<double>(a.query_time_ms);
  if (std::fabs(dq) < kMinModelSpanMs) return std::nullopt;
  const double scale = (static_cast<double>(b.target_time_ms) - static_cast<double>(a.target_time_ms)) / dq;
  // A scale of zero or below would mean the target stands still or runs backwards.
  if (!std::isfinite(scale) || !(scale > 0)) return std::nullopt;
  return AudioTimeModel{scale,
                        static_cast<double>(a.target_time_ms) - static_cast<double>(a.query_time_ms) * scale,
                        (a.frequency_shift + b.frequency_shift) * 0.5f};
}

// The inlier test shared by scoring and removal.
bool fits(const AudioKeypointPair& p, const AudioTimeModel& m, double& error) {
  error = std::fabs(static_cast<double>(p.target_time_ms) -
                    static_cast<double>(p.query_time_ms) * m.time_scale - m.offset_ms);
  // Comparisons with NaN are false, so a pair with a NaN shift is never an inlier. The error is
  // written even when the pair is rejected.
  return error <= kInlierTimeMs && std::fabs(p.frequency_shift - m.frequency_shift_bins) <= kInlierBands;
}

// Holds positions and not copies, so it is only meaningful while the work list is unchanged.
struct Bin {
  std::size_t checkpoints = 0;     // distinct checkpoints among the pairs
  std::vector<std::size_t> pairs;  // positions in the work list, ascending
  float min_distance = 0;
};

// The outcome for one model: accepted uses each query and target keypoint at most once, and
// checkpoints counts the distinct ones among accepted.
struct Scored {
  std::size_t checkpoints = 0;
  std::vector<AudioInlier> accepted;
  AudioTimeModel model;
};

// Takes the first few pairs of each checkpoint, which are its closest because work is sorted. The
// cap per checkpoint stops one busy checkpoint from filling the list. Seeds come out grouped by
// ascending checkpoint id, so the overall cap cuts off the highest ids.
std::vector<AudioKeypointPair> seed_list(const std::vector<AudioKeypointPair>& work) {
  std::map<std::uint32_t, std::vector<std::size_t>> per_checkpoint;
  for (std::size_t i = 0; i < work.size(); ++i) {
    auto& list = per_checkpoint[work[i].checkpoint_id];
    if (list.size() < kSeedsPerCheckpoint) list.push_back(i);
  }
  std::vector<AudioKeypointPair> seeds;
  for (const auto& [id, list] : per_checkpoint)
    for (std::size_t i : list)
      if (seeds.size() < kMaxSeeds) seeds.push_back(work[i]);
  return seeds;
}

// Turns bins that several checkpoints agree on into candidate models: one from the medians of the
// bin, and more from lines through pairs spread across it.
std::vector<AudioTimeModel> bin_models(const std::vector<AudioKeypointPair>& work) {
  // Every (bin, pair) once, ordered by bin and then by pair: each bin's pairs are one run, in
  // the order a map of bins would have gathered them, at a fraction of its allocations.
  struct Vote {
    AudioVoteBinKey key;
    std::size_t pair;
  };
  std::vector<Vote> votes;
  votes.reserve(work.size() * 36);
  for (std::size_t i = 0; i < work.size(); ++i) {
    const AudioKeypointPair& p = work[i];
    // A NaN shift would otherwise be floored to bin 0 and vote there beside real shifts.
    if (!std::isfinite(p.distance) || !std::isfinite(p.frequency_shift)) continue;
    for (const AudioVoteBinKey& key : audio_vote_bins(p)) votes.push_back({key, i});
  }
  // Position breaks ties within a key, and a pair votes for a key only once, so no two votes are
  // equal and an unstable sort still gives one fixed order.
  std::sort(votes.begin(), votes.end(), [](const Vote& a, const Vote& b) {
    if (auto c = a.key <=> b.key; c != 0) return c < 0;
    return a.pair < b.pair;
  });
  std::vector<std::pair<AudioVoteBinKey, Bin>> bins;
  std::vector<std::uint32_t> ids;
  for (std::size_t at = 0; at < votes.size();) {
    std::size_t end = at;
    while (end < votes.size() && votes[end].key == votes[at].key) ++end;
    Bin bin;
    bin.min_distance = work[votes[at].pair].distance;
    ids.clear();
    for (std::size_t v = at; v < end; ++v) {
      const AudioKeypointPair& p = work[votes[v].pair];
      bin.pairs.push_back(votes[v].pair);
      bin.min_distance = std::fmin(bin.min_distance, p.distance);
      ids.push_back(p.checkpoint_id);
    }
    std::sort(ids.begin(), ids.end());
    bin.checkpoints = static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
    // A single checkpoint cannot show agreement. Dropping such bins also guarantees at least two
    // entries for the medians and anchors below.
    if (bin.checkpoints >= 2) bins.emplace_back(votes[at].key, std::move(bin));
    at = end;
  }
  std::vector<std::pair<const AudioVoteBinKey*, const Bin*>> kept;
  // These point into bins, which must not grow or be reordered from here on.
  for (const auto& [key, bin] : bins) kept.emplace_back(&key, &bin);
  // The bins are in key order, so a stable sort on the first two keys completes it.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.second->checkpoints != b.second->checkpoints) return a.second->checkpoints > b.second->checkpoints;
    return total_order(a.second->min_distance, b.second->min_distance) < 0;
  });
  if (kept.size() > kMaxKeptBins) kept.resize(kMaxKeptBins);

  std::vector<AudioTimeModel> models;
  // Equality is by bit pattern, so only exact repeats are dropped and the first one keeps its
  // place in the candidate order.
  const auto offer = [&](const AudioTimeModel& m) {
    if (!m.valid()) return;
    for (const AudioTimeModel& x : models)
      if (std::bit_cast<std::uint64_t>(x.time_scale) == std::bit_cast<std::uint64_t>(m.time_scale) &&
          std::bit_cast<std::uint64_t>(x.offset_ms) == std::bit_cast<std::uint64_t>(m.offset_ms) &&
          std::bit_cast<std::uint32_t>(x.frequency_shift_bins) ==
              std::bit_cast<std::uint32_t>(m.frequency_shift_bins))
        return;
    models.push_back(m);
  };
  for (const auto& [key, bin] : kept) {
    // Keeps one pair per checkpoint, so that a checkpoint with many pairs does not outweigh the
    // others in the medians.
    std::map<std::uint32_t, std::size_t> best;
    for (std::size_t i : bin->pairs) {
      auto [it, fresh] = best.try_emplace(work[i].checkpoint_id, i);
      if (!fresh && bin_pair_better(work[i], work[it->second])) it->second = i;
    }
    std::vector<AudioKeypointPair> t;
    for (const auto& [id, i] : best) t.push_back(work[i]);
    // Query time order makes the anchor positions below spread over the time the bin covers.
    std::stable_sort(t.begin(), t.end(), [](const AudioKeypointPair& a, const AudioKeypointPair& b) {
      if (a.query_time_ms != b.query_time_ms) return a.query_time_ms < b.query_time_ms;
      return a.target_time_ms < b.target_time_ms;
    });
    const std::size_t n = t.size();
    const double s = kAudioVoteScales[key->scale_index];
    std::vector<double> offsets;
    std::vector<float> shifts;
    for (const AudioKeypointPair& p : t) {
      offsets.push_back(static_cast<double>(p.target_time_ms) - static_cast<double>(p.query_time_ms) * s);
      shifts.push_back(p.frequency_shift);
    }
    std::stable_sort(offsets.begin(), offsets.end(),
                     [](double a, double b) { return total_order(a, b) < 0; });
    std::stable_sort(shifts.begin(), shifts.end(), [](float a, float b) { return total_order(a, b) < 0; });
    // For an even count this is the upper of the two middle values: with n = 4 it is index 2.
    // Offset and shift are sorted separately and may come from different pairs.
    offer(AudioTimeModel{s, offsets[n / 2], shifts[n / 2]});
    // Small bins repeat positions, hence the unique step: n = 2 gives 0, 0, 1, 1, 1 and so a
    // single line, while n = 8 gives 0, 2, 4, 6, 7 and up to ten.
    std::vector<std::size_t> anchors = {0, n / 4, n / 2, (3 * n) / 4, n - 1};
    std::sort(anchors.begin(), anchors.end());
    anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
    for (std::size_t a = 0; a < anchors.size(); ++a)
      for (std::size_t b = a + 1; b < anchors.size(); ++b)
        if (auto m = model_through(t[anchors[a]], t[anchors[b]])) offer(*m);
  }
  return models;
}

// Collects the pairs that fit, matches them one to one, then demands enough distinct checkpoints
// and enough of the track between them. Returns nothing when either demand fails.
std::optional<Scored> score(const std::vector<AudioKeypointPair>& work, const AudioTimeModel& model,
                            const AudioTrackPlan& plan, std::uint32_t min_count) {
  std::vector<AudioInlier> inliers;
  for (const AudioKeypointPair& p : work) {
    double error = 0;
    if (fits(p, model, error)) inliers.push_back({p, static_cast<float>(error)});
  }
  std::stable_sort(inliers.begin(), inliers.end(), inlier_before);
  std::unordered_set<std::uint64_t> used_query;
  std::unordered_set<std::uint64_t> used_target;
  Scored out;
  out.model = model;
  std::set<std::uint32_t> ids;
  for (const AudioInlier& inlier : inliers) {
    // Greedy matching in inlier_before order: the best inlier claims both its keypoints, and later
    // ones sharing either are skipped. Without this, one repeated keypoint could support a model
    // many times over.
    if (used_query.contains(inlier.pair.query_keypoint_id) ||
        used_target.contains(inlier.pair.target_keypoint_id))
      continue;
    used_query.insert(inlier.pair.query_keypoint_id);
    used_target.insert(inlier.pair.target_keypoint_id);
    out.accepted.push_back(inlier);
    ids.insert(inlier.pair.checkpoint_id);
  }
  out.checkpoints = ids.size();
  if (out.checkpoints < min_count) return std::nullopt;
  std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t hi = 0;
  for (const AudioCheckpoint& c : plan.checkpoints) {
    if (!ids.contains(c.id)) continue;
    lo = std::min(lo, c.center_ms);
    hi = std::max(hi, c.center_ms);
  }
  // If none of the accepted ids is in the plan, lo is still at its maximum and the span counts as
  // 0.
  const std::uint64_t span = hi >= lo ? hi - lo : 0;
  const std::uint64_t doubled = span > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : span * 2;
  // The outer centres must be at least half the effective length apart. On 30,000 ms, a span of
  // 14,999 doubles to 29,998 and fails, while 15,000 passes. Doubling saturates above, so a huge
  // span cannot wrap to a small one.
  if (doubled < plan.effective_end_ms - plan.effective_start_ms) return std::nullopt;
  return out;
}

}  // namespace

bool natural_audio_model(const AudioTimeModel& model) {
  return std::fabs(model.time_scale - 1.0) <= kNaturalScaleSpan &&
         std::fabs(model.frequency_shift_bins) <= kNaturalShiftBands;
}

// Models near the original speed and pitch pass on the plain minimum. Others need a share of the
// usable checkpoints, rounded up, and never less than that minimum.
std::uint32_t required_checkpoints(const AudioTimeModel& model, std::uint32_t minimum,
                                   const AudioTrackState& state) {
  if (natural_audio_model(model)) return minimum;
  const auto stretched =
      static_cast<std::uint32_t>(std::ceil(kStretchedShare * static_cast<double>(state.usable_count)));
  return std::max(minimum, stretched);
}

// Votes on every scale in two offset grids and two frequency grids, the second of each moved
// along. Pairs that agree but straddle a border in one grid can then still meet in the other. An
// offset of -500 ms, for instance, falls in bin -1 of the first offset grid and bin 0 of the
// second.
std::vector<AudioVoteBinKey> audio_vote_bins(const AudioKeypointPair& p) {
  std::vector<AudioVoteBinKey> keys;
  keys.reserve(36);
  for (std::uint32_t k = 0; k < kAudioVoteScales.size(); ++k) {
    const double s = kAudioVoteScales[k];
    const double offset = static_cast<double>(p.target_time_ms) - s * static_cast<double>(p.query_time_ms);
    for (std::uint32_t g = 0; g < 2; ++g) {
      const std::int64_t offset_bin = floor_to_i64((offset + g * 1000.0) / kOffsetBinMs);
      for (std::uint32_t h = 0; h < 2; ++h) {
        const std::int64_t frequency_bin =
            floor_to_i64((static_cast<double>(p.frequency_shift) + 2.0 * h) / kFrequencyBinBands);
        keys.push_back({k, g, h, offset_bin, frequency_bin});
      }
    }
  }
  return keys;
}

// Joins each seed only to the next few, so the number of models grows linearly with the seeds and
// not with their square.
std::vector<AudioTimeModel> audio_pair_models(std::span<const AudioKeypointPair> seeds) {
  std::vector<AudioTimeModel> models;
  for (std::size_t i = 0; i < seeds.size(); ++i)
    for (std::size_t j = i + 1; j < seeds.size() && j <= i + kSeedPartners; ++j)
      if (auto m = model_through(seeds[i], seeds[j])) models.push_back(*m);
  return models;
}

// Thins the list evenly instead of cutting its tail, which would lose the later checkpoints. The
// step is the count over the cap, rounded up: 3000 models with a cap of 1024 give step 3 and 1000
// tries.
std::vector<std::size_t> tried_pair_models(std::size_t count) {
  const std::size_t step = std::max<std::size_t>(1, (count + kMaxPairModels - 1) / kMaxPairModels);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < count; i += step) out.push_back(i);
  return out;
}

std::vector<AudioHit> vote_audio_matches(std::span<const AudioKeypointPair> pairs,
                                         const AudioTrackPlan& track_plan, const AudioTrackState& track_state,
                                         std::uint32_t min_hit_checkpoint_count,
                                         const std::string& server_name, const std::string& full_path,
                                         std::uint64_t size, std::uint32_t target_stream_index) {
  std::vector<AudioKeypointPair> work(pairs.begin(), pairs.end());
  std::stable_sort(work.begin(), work.end(), pair_before);
  const AudioHitTarget target{
      server_name, full_path,          audio_hit_name(full_path), audio_media_kind(full_path),
      size,        target_stream_index};
  std::vector<AudioHit> hits;
  for (std::size_t pass = 0; pass < kMaxVotePasses; ++pass) {
    // Every model needs at least this many distinct checkpoints, which fewer pairs cannot supply.
    if (work.size() < min_hit_checkpoint_count) break;
    const std::vector<AudioKeypointPair> seeds = seed_list(work);
    const std::vector<AudioTimeModel> pair_models = audio_pair_models(seeds);
    std::vector<AudioTimeModel> candidates = bin_models(work);
    for (std::size_t i : tried_pair_models(pair_models.size())) candidates.push_back(pair_models[i]);

    std::optional<Scored> best;
    for (const AudioTimeModel& model : candidates) {
      auto scored =
          score(work, model, track_plan, required_checkpoints(model, min_hit_checkpoint_count, track_state));
      if (!scored) continue;
      // More checkpoints win, then more accepted pairs. On a full tie the earlier candidate stays,
      // so bin models take precedence over pair models.
      if (!best || scored->checkpoints > best->checkpoints ||
          (scored->checkpoints == best->checkpoints && scored->accepted.size() > best->accepted.size()))
        best = std::move(scored);
    }
    if (!best) break;
    // Earlier hits are passed along so that a near repeat of one is refused as a duplicate.
    auto built = build_audio_hit(best->model, best->accepted, track_plan, track_state,
                                 required_checkpoints(best->model, min_hit_checkpoint_count, track_state),
                                 target, hits);
    // A refusal ends the search: with work and hits unchanged, another pass would arrive at the
    // same model again.
    if (!std::holds_alternative<AudioHit>(built)) break;
    hits.push_back(std::get<AudioHit>(std::move(built)));
    // Removes everything the model fits, including pairs that score() skipped for a shared
    // keypoint, so that leftovers do not bring the same occurrence back. Erasing keeps the sorted
    // order, and no new sort is needed.
    std::erase_if(work, [&](const AudioKeypointPair& p) {
      double error = 0;
      return fits(p, best->model, error);
    });
  }
  return hits;
}

}  // namespace vandrelle::com::audio_query
