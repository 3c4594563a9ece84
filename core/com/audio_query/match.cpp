#include "core/com/audio_query/match.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include "base/log.hpp"
#include "core/com/audio_query/votes.hpp"
#include "core/com/audio_store/state.hpp"

namespace vandrelle::com::audio_query {
namespace {

constexpr std::string_view kTraceTarget = "vandrelle_core::com::audio_match";

using MatchClock = std::chrono::steady_clock;

// One stage timing as a DEBUG event: "phase", the stage's counts, then "elapsed_ms".
void trace_phase(std::string_view phase, std::string_view counts, MatchClock::time_point start) {
  if (!base::log_enabled(base::LogLevel::debug)) return;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(MatchClock::now() - start).count();
  base::log(base::LogLevel::debug, kTraceTarget,
            fmt::format("phase={} {} elapsed_ms={}", phase, counts, elapsed));
}

// Nearest-neighbour batches of one call that run at once, each on a store handle of its own, and
// the fewest keypoints worth a batch of their own.
constexpr std::size_t kQueriesInFlight = 8;
constexpr std::size_t kKeypointsPerBatch = 16;
constexpr std::size_t kCandidatesPerNeighbour = 8;
constexpr std::size_t kQuickMargin = 8;

// Squared Euclidean distance in 32-bit floats, components added in index order.
float squared_distance(const std::array<float, 128>& a, const std::array<float, 128>& b) {
  float sum = 0;
  for (std::size_t i = 0; i < 128; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

bool candidate_worse(const AudioCandidate& a, const AudioCandidate& b) {
  if (int c = total_order(a.distance, b.distance)) return c < 0;
  return a.row_id < b.row_id;
}

// The stored keypoints nearest to each query keypoint, k at most, nearest first.
struct Neighbour {
  const StoredDescriptorRow* row;
  float squared;
};

// The squared distance in eight running sums, which the compiler keeps in vector registers: it
// only picks the nearest rows, whose distances squared_distance then gives.
float quick_squared_distance(const std::array<float, 128>& a, const std::array<float, 128>& b) {
  std::array<float, 8> sums{};
  for (std::size_t i = 0; i < 128; i += 8)
    for (std::size_t j = 0; j < 8; ++j) {
      const float d = a[i + j] - b[i + j];
      sums[j] += d * d;
    }
  return ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
}

std::vector<Neighbour> k_nearest(const std::vector<const StoredDescriptorRow*>& rows,
                                 const std::array<float, 128>& query, std::size_t k) {
  const auto better = [](const Neighbour& a, const Neighbour& b) {
    if (int c = total_order(a.squared, b.squared)) return c < 0;
    return a.row->row_id < b.row->row_id;
  };
  std::vector<Neighbour> all;
  all.reserve(rows.size());
  for (const StoredDescriptorRow* row : rows)
    all.push_back({row, quick_squared_distance(row->row.vector, query)});
  // The two sums differ in their last bits only: a few more rows than k by the quick one hold the
  // k nearest by the other.
  const std::size_t kept = k + kQuickMargin;
  if (all.size() > kept) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), all.end(), better);
    all.resize(kept);
  }
  for (Neighbour& n : all) n.squared = squared_distance(n.row->row.vector, query);
  std::sort(all.begin(), all.end(), better);
  if (all.size() > k) all.resize(k);
  return all;
}

// The columns a nearest-neighbour query returns, in the order they are looked up. Its
// "_distance" comes too but is not read: the distance of a pair is computed here.
const std::vector<std::string>& nearest_columns() {
  static const std::vector<std::string> columns = {"drive_index",    "object_key",  "generation",
                                                   "stream_index",   "keypoint_id", "time_ms",
                                                   "frequency_band", "vector"};
  return columns;
}

// The stored rows nearest to each of `vectors` by the store's index: L2, k rows, twice as many
// candidates re-ranked by the store's exact distances, the drive filter applied first. Asked as one
// batch, so a stored row that several keypoints come near is read once for all of them.
AudioResult<std::vector<std::vector<StoredDescriptorRow>>> nearest_rows(
    const vstore::Table& descriptors, std::span<const std::vector<float>> vectors, std::size_t k,
    const std::string& drive_filter) {
  vstore::NearestQuery query;
  query.k = k;
  query.distance = vstore::DistanceType::l2;
  query.refine_factor = 2;
  // The answer only picks the streams to rescan exactly, so a few candidates per result serve as
  // well as the store's own floor, at a fraction of the rows read.
  query.min_candidates = k * kCandidatesPerNeighbour;
  query.projection = nearest_columns();
  if (!drive_filter.empty()) query.filter = drive_filter;
  auto batches = descriptors.nearest_many(query, vectors);
  if (!batches) return std::unexpected(AudioError{batches.error().message, {}});
  std::vector<std::vector<StoredDescriptorRow>> out;
  out.reserve(batches->size());
  for (const vstore::Batch& batch : *batches) {
    auto rows = audio_store::read_audio_descriptor_batch(batch);
    if (!rows) return std::unexpected(rows.error());
    out.push_back(std::move(*rows));
  }
  return out;
}

// The nearest-neighbour stage: exact over every row, or one query of the store per keypoint, up to
// kQueriesInFlight at once. A store handle belongs to one thread, so each running query has one.
AudioResult<std::vector<std::vector<Neighbour>>> nearest_stage(const vstore::Table& descriptors,
                                                               std::span<const AudioQueryKeypoint> keypoints,
                                                               std::size_t k, const std::string& drive_filter,
                                                               bool exact,
                                                               std::vector<StoredDescriptorRow>& holder) {
  std::vector<std::vector<Neighbour>> out(keypoints.size());
  if (exact) {
    auto rows = audio_store::scan_audio_descriptor_rows(
        descriptors, drive_filter.empty() ? std::nullopt : std::optional<std::string>(drive_filter));
    if (!rows) return std::unexpected(rows.error());
    holder = std::move(*rows);
    std::vector<const StoredDescriptorRow*> all;
    for (const StoredDescriptorRow& r : holder) all.push_back(&r);
    tbb::parallel_for(std::size_t{0}, keypoints.size(),
                      [&](std::size_t i) { out[i] = k_nearest(all, keypoints[i].keypoint.vector, k); });
    return out;
  }
  // Batches of at least kKeypointsPerBatch keypoints, one per lane, each lane on its own handle.
  const std::size_t lanes = std::clamp<std::size_t>(
      (keypoints.size() + kKeypointsPerBatch - 1) / kKeypointsPerBatch, 1, kQueriesInFlight);
  std::vector<vstore::Table> handles;
  for (std::size_t lane = 1; lane < lanes; ++lane) {
    auto handle = descriptors.reopen();
    if (!handle) return std::unexpected(AudioError{handle.error().message, {}});
    handles.push_back(std::move(*handle));
  }
  std::vector<std::vector<StoredDescriptorRow>> fetched(keypoints.size());
  std::vector<std::optional<AudioError>> failed(lanes);
  std::vector<std::thread> threads;
  const auto run_lane = [&](std::size_t lane) {
    const vstore::Table& table = lane == 0 ? descriptors : handles[lane - 1];
    const std::size_t begin = lane * keypoints.size() / lanes, end = (lane + 1) * keypoints.size() / lanes;
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = begin; i < end; ++i)
      vectors.emplace_back(keypoints[i].keypoint.vector.begin(), keypoints[i].keypoint.vector.end());
    auto rows = nearest_rows(table, vectors, k, drive_filter);
    if (!rows) {
      failed[lane] = rows.error();
      return;
    }
    for (std::size_t i = begin; i < end && i - begin < rows->size(); ++i)
      fetched[i] = std::move((*rows)[i - begin]);
  };
  for (std::size_t lane = 1; lane < lanes; ++lane) threads.emplace_back(run_lane, lane);
  run_lane(0);
  for (std::thread& t : threads) t.join();
  for (const auto& error : failed)
    if (error) return std::unexpected(*error);
  std::size_t total = 0;
  for (const auto& rows : fetched) total += rows.size();
  holder.clear();
  holder.reserve(total);
  for (std::size_t i = 0; i < keypoints.size(); ++i) {
    for (StoredDescriptorRow& r : fetched[i]) {
      holder.push_back(std::move(r));
      // The store answers nearest first; the pair's distance is this module's own.
      out[i].push_back({nullptr, squared_distance(holder.back().row.vector, keypoints[i].keypoint.vector)});
    }
  }
  // `holder` no longer grows: point the neighbours at their rows.
  std::size_t at = 0;
  for (auto& list : out)
    for (Neighbour& n : list) n.row = &holder[at++];
  return out;
}

bool every_ready_file_on(std::span<const std::uint8_t> drives) {
  audio_store::AudioIndexState& state = audio_store::audio_state();
  std::shared_lock lock(state.ready_lock);
  return std::ranges::all_of(state.ready, [&](const auto& entry) {
    return std::ranges::find(drives, entry.first.first) != drives.end();
  });
}

// Below this many stored keypoints the store has no trained index and measures every row for each
// batch of keypoints, once per lane; one scan measured here serves every keypoint at once.
constexpr std::uint64_t kScanNearestBelowRows = 20'000;

bool few_stored_keypoints(const audio_store::ReadyMap& ready) {
  std::uint64_t rows = 0;
  for (const auto& [key, entry] : ready) rows += entry.descriptor_count;
  return rows < kScanNearestBelowRows;
}

const AudioTrackPlan* plan_of(std::span<const AudioTrackPlan> tracks, std::uint32_t stream) {
  for (const AudioTrackPlan& t : tracks)
    if (t.stream.stream_index == stream) return &t;
  return nullptr;
}
const AudioTrackState* state_of(std::span<const AudioTrackState> states, std::uint32_t stream) {
  for (const AudioTrackState& s : states)
    if (s.stream_index == stream) return &s;
  return nullptr;
}

// Each query keypoint's pair bound measured on the panel's stored keypoints: the k nearest of them,
// exactly, and the bound of those as of a keypoint's own neighbours.
AudioResult<std::vector<float>> panel_pair_bounds(const vstore::Table& descriptors,
                                                  std::span<const AudioQueryKeypoint> keypoints,
                                                  std::span<const AudioMatchKey> panel, std::size_t k) {
  std::string where;
  for (const AudioMatchKey& file : panel)
    where += fmt::format("{}(drive_index = {} AND object_key = {} AND generation = {})",
                         where.empty() ? "" : " OR ", file.drive_index, file.object_key, file.generation);
  auto rows = audio_store::scan_audio_descriptor_rows(descriptors, where);
  if (!rows) return std::unexpected(rows.error());
  std::vector<const StoredDescriptorRow*> all;
  all.reserve(rows->size());
  for (const StoredDescriptorRow& r : *rows) all.push_back(&r);
  std::vector<float> bounds(keypoints.size(), kMaxPairDistance);
  tbb::parallel_for(std::size_t{0}, keypoints.size(), [&](std::size_t i) {
    std::vector<const StoredDescriptorRow*> near;
    std::vector<float> distances;
    for (const Neighbour& n : k_nearest(all, keypoints[i].keypoint.vector, k)) {
      near.push_back(n.row);
      distances.push_back(std::sqrt(n.squared));
    }
    bounds[i] = audio_pair_bound(near, distances);
  });
  return bounds;
}

AudioResult<void> refine_audio_pairs(AudioPairMap& pair_map, const vstore::Table& descriptors,
                                     std::span<const AudioQueryKeypoint> keypoints,
                                     std::span<const float> bounds, std::span<const AudioTrackPlan> tracks,
                                     std::span<const AudioTrackState> states, std::size_t k,
                                     MatchClock::time_point start) {
  const std::vector<AudioMatchKey> keys = select_refinement_keys(pair_map, tracks, states);
  // The event goes out however the refinement ends.
  struct Trace {
    std::size_t count;
    MatchClock::time_point start;
    ~Trace() { trace_phase("audio_refinement", fmt::format("candidates={}", count), start); }
  } trace{keys.size(), start};
  std::vector<AudioTargetGroup> groups;
  std::set<std::string> filters;
  for (const AudioMatchKey& key : keys) {
    if (!audio_store::current_audio_ready_entry(key.drive_index, key.object_key, key.generation)) continue;
    AudioTargetGroup group;
    group.key = key;
    for (std::size_t i = 0; i < keypoints.size(); ++i) {
      if (keypoints[i].stream_index != key.query_stream_index) continue;
      group.query_keypoints.push_back(keypoints[i]);
      group.pair_bounds.push_back(i < bounds.size() ? bounds[i] : kMaxPairDistance);
    }
    if (group.query_keypoints.empty()) continue;
    group.candidates.resize(group.query_keypoints.size());
    filters.insert(audio_group_filter(key));
    groups.push_back(std::move(group));
  }
  if (groups.empty()) return {};
  std::string where;
  for (const std::string& f : filters) where += (where.empty() ? "" : " OR ") + f;
  auto rows = audio_store::scan_audio_descriptor_rows(descriptors, where);
  if (!rows) return std::unexpected(rows.error());
  rescore_audio_descriptor_batch(*rows, groups, k);
  for (AudioTargetGroup& group : groups) {
    std::vector<AudioKeypointPair> pairs;
    const std::size_t n = std::min(group.query_keypoints.size(), group.candidates.size());
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<AudioCandidate> list = group.candidates[i];
      std::sort(list.begin(), list.end(), candidate_worse);
      const AudioQueryKeypoint& q = group.query_keypoints[i];
      for (const AudioCandidate& c : list)
        pairs.push_back({q.keypoint.keypoint_id, c.keypoint_id, q.keypoint.time_ms, c.time_ms,
                         q.checkpoint_id, c.frequency_shift, std::sqrt(c.distance)});
    }
    pair_map[group.key] = std::move(pairs);
  }
  return {};
}

}  // namespace

void offer_audio_candidate(std::vector<AudioCandidate>& heap, const AudioCandidate& candidate,
                           std::size_t k) {
  if (k == 0) return;
  if (heap.size() < k) {
    heap.push_back(candidate);
    std::push_heap(heap.begin(), heap.end(), candidate_worse);
    return;
  }
  if (!heap.empty() && candidate_worse(candidate, heap.front())) {
    std::pop_heap(heap.begin(), heap.end(), candidate_worse);
    heap.back() = candidate;
    std::push_heap(heap.begin(), heap.end(), candidate_worse);
  }
}

void rescore_audio_descriptor_batch(std::span<const StoredDescriptorRow> batch,
                                    std::vector<AudioTargetGroup>& groups, std::size_t k) {
  // Each group's rows first, in the batch's order; then every query keypoint of every group on a
  // core of its own, as no two of them share a candidate list.
  std::vector<std::vector<const StoredDescriptorRow*>> own(groups.size());
  for (const StoredDescriptorRow& stored : batch) {
    const auto& row = stored.row;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const AudioMatchKey& key = groups[g].key;
      if (key.drive_index == row.drive_index && key.object_key == row.object_key &&
          key.generation == row.generation && key.target_stream_index == row.stream_index)
        own[g].push_back(&stored);
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> work;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (own[g].empty()) continue;
    const std::size_t n = std::min(groups[g].query_keypoints.size(), groups[g].candidates.size());
    for (std::size_t i = 0; i < n; ++i) work.emplace_back(g, i);
  }
  tbb::parallel_for(std::size_t{0}, work.size(), [&](std::size_t w) {
    const auto [g, i] = work[w];
    AudioTargetGroup& group = groups[g];
    const AudioKeypoint& q = group.query_keypoints[i].keypoint;
    const float bound = i < group.pair_bounds.size() ? group.pair_bounds[i] : kMaxPairDistance;
    for (const StoredDescriptorRow* stored : own[g]) {
      const auto& row = stored->row;
      const float sum = squared_distance(row.vector, q.vector);
      const float root = std::sqrt(sum);
      if (!std::isfinite(root) || root > bound) continue;
      offer_audio_candidate(
          group.candidates[i],
          {stored->row_id, row.keypoint_id, row.time_ms, sum, row.frequency_band - q.frequency_band}, k);
    }
  });
}

float audio_pair_bound(std::span<const StoredDescriptorRow* const> rows, std::span<const float> distances) {
  // Each file's nearest distance; the store's order is not relied on.
  std::vector<std::pair<std::pair<std::uint8_t, std::uint64_t>, float>> files;
  for (std::size_t i = 0; i < rows.size() && i < distances.size(); ++i) {
    if (!std::isfinite(distances[i])) continue;
    const std::pair<std::uint8_t, std::uint64_t> file{rows[i]->row.drive_index, rows[i]->row.object_key};
    auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == file; });
    if (it == files.end())
      files.push_back({file, distances[i]});
    else
      it->second = std::min(it->second, distances[i]);
  }
  if (files.size() < kAudioBackgroundFile) return kMaxPairDistance;
  const auto nth = files.begin() + static_cast<std::ptrdiff_t>(kAudioBackgroundFile - 1);
  std::nth_element(files.begin(), nth, files.end(),
                   [](const auto& x, const auto& y) { return x.second < y.second; });
  return std::min(kMaxPairDistance, kAudioDistanceRatio * nth->second);
}

std::vector<AudioMatchKey> audio_background_panel(const audio_store::ReadyMap& ready,
                                                  std::span<const std::uint8_t> drives) {
  // A fixed mix of the key, not the map's hash, so the panel is the same in every process.
  const auto mixed = [](const audio_store::AudioKey& key) {
    std::uint64_t x = key.second * 0x9E3779B97F4A7C15ull + key.first;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  };
  std::vector<std::pair<std::uint64_t, AudioMatchKey>> files;
  for (const auto& [key, entry] : ready) {
    if (!entry.has_audio || entry.descriptor_count == 0) continue;
    if (!drives.empty() && std::ranges::find(drives, key.first) == drives.end()) continue;
    files.push_back({mixed(key), {key.first, key.second, entry.generation, 0, 0}});
  }
  if (files.size() <= kAudioBackgroundPanel) return {};
  const auto end = files.begin() + static_cast<std::ptrdiff_t>(kAudioBackgroundPanel);
  std::partial_sort(files.begin(), end, files.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  std::vector<AudioMatchKey> out;
  for (auto it = files.begin(); it != end; ++it) out.push_back(it->second);
  return out;
}

std::string audio_group_filter(const AudioMatchKey& key) {
  return fmt::format("(drive_index = {} AND object_key = {} AND generation = {} AND stream_index = {})",
                     key.drive_index, key.object_key, key.generation, key.target_stream_index);
}

std::vector<AudioMatchKey> select_refinement_keys(const AudioPairMap& pairs,
                                                  std::span<const AudioTrackPlan> tracks,
                                                  std::span<const AudioTrackState> states) {
  struct Screen {
    AudioMatchKey key;
    std::uint64_t distinct = 0;
    std::uint32_t best_hit_count = 0;
    float mean_distance = 0;
  };
  // Each file's screening vote is its own: they run at once.
  std::vector<const AudioPairMap::value_type*> entries;
  for (const auto& entry : pairs)
    if (!entry.second.empty()) entries.push_back(&entry);
  std::vector<std::optional<Screen>> screened(entries.size());
  tbb::parallel_for(std::size_t{0}, entries.size(), [&](std::size_t e) {
    const auto& [key, list] = *entries[e];
    if (!audio_store::current_audio_ready_entry(key.drive_index, key.object_key, key.generation)) return;
    const AudioTrackPlan* plan = plan_of(tracks, key.query_stream_index);
    const AudioTrackState* state = state_of(states, key.query_stream_index);
    if (!plan || !state) return;
    Screen s{key};
    for (const AudioHit& h : vote_audio_matches(list, *plan, *state, 2, "", "", 0, key.target_stream_index))
      s.best_hit_count = std::max(s.best_hit_count, h.hit_count);
    std::set<std::uint32_t> ids;
    float sum = 0;
    for (const AudioKeypointPair& p : list) {
      ids.insert(p.checkpoint_id);
      sum += p.distance;
    }
    s.distinct = ids.size();
    s.mean_distance = sum / static_cast<float>(list.size());
    screened[e] = s;
  });
  std::vector<Screen> screens;
  for (const auto& s : screened)
    if (s) screens.push_back(*s);
  std::sort(screens.begin(), screens.end(), [](const Screen& a, const Screen& b) {
    if (a.best_hit_count != b.best_hit_count) return a.best_hit_count > b.best_hit_count;
    if (a.distinct != b.distinct) return a.distinct > b.distinct;
    if (int c = total_order(a.mean_distance, b.mean_distance)) return c < 0;
    return a.key < b.key;
  });
  std::unordered_map<std::uint32_t, std::size_t> taken;
  std::vector<AudioMatchKey> out;
  for (const Screen& s : screens)
    if (taken[s.key.query_stream_index]++ < kRefinedKeysPerTrack) out.push_back(s.key);
  return out;
}

std::uint32_t automatic_min_hit_checkpoints(std::uint32_t usable_count) {
  const auto half =
      static_cast<std::uint32_t>(std::ceil(kAutomaticMinShare * static_cast<float>(usable_count)));
  // The fewest checkpoints that chance agreement on kChanceCheckpointShare of them reaches at most
  // kChanceOdds of the time (a binomial tail): a short clip has few checkpoints, and half of them
  // is within easy reach of a piece that merely sounds alike.
  const double p = kChanceCheckpointShare;
  std::uint32_t chance = usable_count;
  double tail = 0;  // P(at least m of usable_count), m counting down
  for (std::uint32_t m = usable_count; m >= 1; --m) {
    double term = std::pow(p, m) * std::pow(1 - p, usable_count - m);
    for (std::uint32_t i = 0; i < m; ++i) term *= static_cast<double>(usable_count - i) / (i + 1);
    tail += term;
    if (tail > kChanceOdds) break;
    chance = m;
  }
  return std::max({3u, half, chance});
}

std::string audio_drive_filter(std::span<const std::uint8_t> drives) {
  if (drives.empty()) return {};
  std::string text = "drive_index IN (";
  for (std::size_t i = 0; i < drives.size(); ++i) text += fmt::format("{}{}", i ? "," : "", drives[i]);
  return text + ")";
}

AudioResult<std::vector<AudioHit>> match_audio_descriptors(const vstore::Table& descriptors,
                                                           std::span<const AudioQueryKeypoint> keypoints,
                                                           std::span<const AudioTrackPlan> tracks,
                                                           std::span<const AudioTrackState> states,
                                                           const AudioMatchOptions& options) {
  const auto start = MatchClock::now();
  const std::size_t k = options.fast_mode ? kFastNeighbours : kNeighbours;
  // A filter that every indexed file passes only costs the store a pass over the table's rows per
  // handle; leave it out then (rows of files no longer indexed are dropped below either way).
  std::string drive_filter = audio_drive_filter(options.drive_indices);
  if (!drive_filter.empty() && every_ready_file_on(options.drive_indices)) drive_filter.clear();
  // What the ready files say, read once: whether a scan beats the store's rows, and the panel.
  bool few = false;
  std::vector<AudioMatchKey> panel;
  {
    audio_store::AudioIndexState& state = audio_store::audio_state();
    std::shared_lock lock(state.ready_lock);
    few = few_stored_keypoints(state.ready);
    panel = audio_background_panel(state.ready, options.drive_indices);
  }
  std::vector<StoredDescriptorRow> holder;
  auto neighbours = nearest_stage(descriptors, keypoints, k, drive_filter, options.exact || few, holder);
  if (!neighbours) return std::unexpected(neighbours.error());

  std::optional<std::vector<float>> panel_bounds;
  if (!panel.empty()) {
    const auto measuring = MatchClock::now();
    auto measured = panel_pair_bounds(descriptors, keypoints, panel, k);
    if (!measured) return std::unexpected(measured.error());
    panel_bounds = std::move(*measured);
    // Its own time, unlike the stages' times since the start.
    trace_phase("audio_background", fmt::format("files={}", panel.size()), measuring);
  }

  AudioPairMap pair_map;
  std::vector<float> bounds(keypoints.size(), kMaxPairDistance);
  std::vector<const StoredDescriptorRow*> current;
  std::vector<float> distances;
  for (std::size_t i = 0; i < keypoints.size(); ++i) {
    const AudioQueryKeypoint& q = keypoints[i];
    current.clear();
    distances.clear();
    for (const Neighbour& n : (*neighbours)[i]) {
      const auto& row = n.row->row;
      {
        // Rows of a file version that is no longer the ready one are left over from a change.
        audio_store::AudioIndexState& state = audio_store::audio_state();
        std::shared_lock lock(state.ready_lock);
        auto it = state.ready.find({row.drive_index, row.object_key});
        if (it == state.ready.end() || it->second.generation != row.generation) continue;
      }
      current.push_back(n.row);
      distances.push_back(std::sqrt(n.squared));
    }
    bounds[i] = panel_bounds ? (*panel_bounds)[i] : audio_pair_bound(current, distances);
    for (std::size_t j = 0; j < current.size(); ++j) {
      const auto& row = current[j]->row;
      const float distance = distances[j];
      if (!std::isfinite(distance) || distance > bounds[i]) continue;
      pair_map[{row.drive_index, row.object_key, row.generation, row.stream_index, q.stream_index}].push_back(
          {q.keypoint.keypoint_id, row.keypoint_id, q.keypoint.time_ms, row.time_ms, q.checkpoint_id,
           row.frequency_band - q.keypoint.frequency_band, distance});
    }
  }
  trace_phase("audio_ann", fmt::format("groups={} descriptors={}", pair_map.size(), keypoints.size()), start);
  if (auto refined = refine_audio_pairs(pair_map, descriptors, keypoints, bounds, tracks, states, k, start);
      !refined)
    return std::unexpected(refined.error());

  // One vote per file and query track, all at once; the ranking below orders what they find.
  std::vector<const AudioPairMap::value_type*> entries;
  for (const auto& entry : pair_map) entries.push_back(&entry);
  std::vector<std::vector<AudioHit>> found(entries.size());
  tbb::parallel_for(std::size_t{0}, entries.size(), [&](std::size_t e) {
    const auto& [key, pairs] = *entries[e];
    const AudioTrackPlan* plan = plan_of(tracks, key.query_stream_index);
    const AudioTrackState* state = state_of(states, key.query_stream_index);
    if (!plan || !state) return;
    const std::uint32_t minimum = options.min_hit_checkpoint_count > 0
                                      ? options.min_hit_checkpoint_count
                                      : automatic_min_hit_checkpoints(state->usable_count);
    if (state->usable_count < minimum) return;
    auto entry = audio_store::current_audio_ready_entry(key.drive_index, key.object_key, key.generation);
    if (!entry) return;
    auto voted = vote_audio_matches(pairs, *plan, *state, minimum, options.server_name, entry->full_path,
                                    entry->size, key.target_stream_index);
    if (!audio_store::current_audio_ready_entry(key.drive_index, key.object_key, key.generation)) return;
    found[e] = std::move(voted);
  });
  std::vector<AudioHit> hits;
  for (auto& list : found)
    for (AudioHit& h : list) hits.push_back(std::move(h));
  rank_audio_hits(hits);
  trace_phase("audio_results", fmt::format("matches={}", hits.size()), start);
  return hits;
}

std::vector<AudioQueryKeypoint> eligible_keypoints(const AudioQueryFeatures& features, std::uint32_t minimum,
                                                   std::vector<std::string>& warnings) {
  if (minimum == 0) return features.keypoints;
  std::set<std::uint32_t> eligible;
  for (const AudioTrackState& t : features.tracks) {
    if (t.planned_count != 0 && t.usable_count < minimum)
      warnings.push_back(fmt::format("Audio track {} has {} usable checkpoints; minimum {} cannot be met",
                                     t.stream_index, t.usable_count, minimum));
    if (t.planned_count != 0 && t.usable_count >= minimum) eligible.insert(t.stream_index);
  }
  std::vector<AudioQueryKeypoint> kept;
  for (const AudioQueryKeypoint& q : features.keypoints)
    if (eligible.contains(q.stream_index)) kept.push_back(q);
  return kept;
}

AudioResult<AudioLocalReply> run_local_audio_match(const std::string& query_path,
                                                   std::vector<AudioTrackPlan> tracks,
                                                   std::vector<AudioTrackState> skipped,
                                                   const AudioMatchOptions& options,
                                                   const audio_features::DecodedHead* head) {
  const std::vector<AudioTrackPlan> plan_tracks = tracks;
  const auto start = MatchClock::now();
  AudioQueryFeatures features =
      audio_checkpoint_states(query_path, std::move(tracks), std::move(skipped), head);
  trace_phase("audio_features", fmt::format("descriptors={}", features.keypoints.size()), start);
  AudioLocalReply reply;
  const std::vector<AudioQueryKeypoint> kept =
      eligible_keypoints(features, options.min_hit_checkpoint_count, reply.warnings);
  auto descriptors = audio_store::open_audio_descriptor_table();
  if (!descriptors) return std::unexpected(descriptors.error());
  auto hits = match_audio_descriptors(*descriptors, kept, plan_tracks, features.tracks, options);
  if (!hits) return std::unexpected(hits.error());
  reply.hits = std::move(*hits);
  reply.tracks = std::move(features.tracks);
  return reply;
}

}  // namespace vandrelle::com::audio_query
