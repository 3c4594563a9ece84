#include "core/com/visual_search/visual_refinement.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "core/com/visual_media/run_state.hpp"
#include "core/com/visual_search/vision_store.hpp"
#include "core/com/visual_sequence/alignment.hpp"

namespace vandrelle::com::visual_search {

namespace {

using visual_sequence::AlignmentPoint;

VisualQueryError store_error(std::string message) {
  return VisualQueryError{VisualQueryErrorKind::store, std::move(message)};
}

// Total order of floats (for distances and scores that may not be numbers).
std::int32_t float_key(float f) {
  const auto i = std::bit_cast<std::int32_t>(f);
  return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}
bool float_less(float a, float b) { return float_key(a) < float_key(b); }

std::uint32_t sat_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

VisualMatchKey key_of(const VisualHit& hit, const VisualQueryDescriptor& d, bool per_frame) {
  return VisualMatchKey{hit.drive_index,
                        hit.object_key,
                        hit.modified,
                        hit.is_video,
                        per_frame ? d.frame_index : 0,
                        hit.is_video ? hit.timestamp_ms / kVisualTimeBucketMs : 0};
}

// Columns by name and expected type, in the order their errors are reported.
struct HitColumns {
  const vstore::Column* drive = nullptr;
  const vstore::Column* object = nullptr;
  const vstore::Column* modified = nullptr;
  const vstore::Column* kind = nullptr;
  const vstore::Column* frame = nullptr;
  const vstore::Column* time = nullptr;
  const vstore::Column* x = nullptr;
  const vstore::Column* y = nullptr;
};
std::expected<HitColumns, VisualQueryError> hit_columns(const vstore::Batch& batch) {
  using vstore::ColumnType;
  HitColumns c;
  const vstore::WantedColumn wanted[] = {
      {"drive_index", ColumnType::u8, &c.drive},  {"object_key", ColumnType::u64, &c.object},
      {"modified", ColumnType::u64, &c.modified}, {"media_kind", ColumnType::u8, &c.kind},
      {"frame_id", ColumnType::u64, &c.frame},    {"timestamp_ms", ColumnType::u64, &c.time},
      {"keypoint_x", ColumnType::f32, &c.x},      {"keypoint_y", ColumnType::f32, &c.y},
  };
  if (const auto missing = batch.find_all(wanted))
    return std::unexpected(store_error(fmt::format("missing {}", *missing)));
  return c;
}

float l2_norm(const float* v) {
  float sum = 0;
  for (int i = 0; i < 128; ++i) sum += v[i] * v[i];
  return std::sqrt(sum);
}

bool entry_less(const ScanEntry& a, const ScanEntry& b) {
  if (float_key(a.hit.distance) != float_key(b.hit.distance))
    return float_less(a.hit.distance, b.hit.distance);
  return a.rowid < b.rowid;
}

std::vector<AlignmentPoint> points_of(const VisualMatchMap& matches, const VideoFileKey& v,
                                      std::uint32_t min_count, std::vector<std::uint64_t>* frames) {
  std::vector<AlignmentPoint> points;
  for (const auto& [key, m] : matches) {
    if (!key.is_video || key.drive_index != v.drive_index || key.object_key != v.object_key ||
        key.modified != v.modified || m.match_count < min_count)
      continue;
    points.push_back({m.query_start_ms, m.target_start_ms, visual_match_score(m), m.match_count});
    frames->push_back(key.query_frame);
  }
  return points;
}

// Counts one vote into a match; `first` for the match's first vote.
void add_vote(VisualMatch& m, const VisualVote& v, bool first) {
  const std::uint64_t t = v.target_ms;
  if (first) {
    m.cell_mask = v.cell < 64 ? (std::uint64_t{1} << v.cell) : 0;
    m.query_start_ms = m.query_end_ms = v.query_ms;
    m.target_start_ms = m.target_end_ms = t;
    m.best_frame_id = v.frame_id;
    m.best_target_ms = t;
    m.match_count = 1;
    m.similarity_sum = v.points.similarity;
    m.votes.push_back(v);
    return;
  }
  m.match_count = sat_inc(m.match_count);
  m.similarity_sum += v.points.similarity;
  if (v.cell < 64) {
    const std::uint64_t b = std::uint64_t{1} << v.cell;
    if (m.cell_mask & b)
      m.repeat_cell_mask |= b;
    else
      m.cell_mask |= b;
  }
  m.query_start_ms = std::min(m.query_start_ms, v.query_ms);
  m.query_end_ms = std::max(m.query_end_ms, v.query_ms);
  m.target_start_ms = std::min(m.target_start_ms, t);
  m.target_end_ms = std::max(m.target_end_ms, t);
  if (t < m.best_target_ms) {
    m.best_target_ms = t;
    m.best_frame_id = v.frame_id;
  }
  m.votes.push_back(v);
}

bool ready_unchanged(const VideoFileKey& v) {
  return vision_store_state().ready_modified({v.drive_index, v.object_key}) == v.modified;
}

}  // namespace

std::size_t VisualMatchKeyHash::operator()(const VisualMatchKey& k) const {
  std::size_t h = std::hash<std::uint64_t>{}(k.object_key);
  auto mix = [&h](std::uint64_t v) {
    h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  };
  mix(k.drive_index);
  mix(k.modified);
  mix(k.is_video ? 1 : 0);
  mix(k.query_frame);
  mix(k.time_bucket);
  return h;
}

void accumulate_visual_hits(VisualMatchMap& matches, const VisualQueryDescriptor& d,
                            std::vector<VisualHit> hits, bool per_frame) {
  // One vote per key from one descriptor: the closest hit, then the earliest, then the first seen.
  std::vector<std::pair<VisualMatchKey, VisualHit>> best;
  std::unordered_map<VisualMatchKey, std::size_t, VisualMatchKeyHash> position;
  for (const VisualHit& hit : hits) {
    const VisualMatchKey key = key_of(hit, d, per_frame);
    auto [it, inserted] = position.try_emplace(key, best.size());
    if (inserted) {
      best.emplace_back(key, hit);
      continue;
    }
    VisualHit& kept = best[it->second].second;
    if (float_less(hit.distance, kept.distance) ||
        (float_key(hit.distance) == float_key(kept.distance) && hit.timestamp_ms < kept.timestamp_ms))
      kept = hit;
  }
  for (const auto& [key, hit] : best) {
    const VisualVote vote{{d.x, d.y, hit.x, hit.y, std::max(1.0f - hit.distance, 0.0f)},
                          d.cell,
                          d.timestamp_ms,
                          hit.is_video ? hit.timestamp_ms : 0,
                          hit.frame_id};
    auto [it, inserted] = matches.try_emplace(key);
    add_vote(it->second, vote, inserted);
  }
}

namespace {

// The distance a hit must be within to stand out (see distinctive_visual_hits); `files` counts
// the distinct files met up to the background, at most kVisualBackgroundFile.
float distinctive_bound(const std::vector<VisualHit>& hits, std::size_t& files_met) {
  // The background: the closest row of the kVisualBackgroundFile-th file, or the widest distance
  // that votes at all when fewer files came back.
  float background = kVisualMaxDistance;
  std::vector<std::pair<std::uint8_t, std::uint64_t>> files;
  std::vector<VisualHit> by_distance = hits;
  std::stable_sort(by_distance.begin(), by_distance.end(),
                   [](const VisualHit& a, const VisualHit& b) { return float_less(a.distance, b.distance); });
  for (const VisualHit& h : by_distance) {
    const std::pair<std::uint8_t, std::uint64_t> file{h.drive_index, h.object_key};
    if (std::find(files.begin(), files.end(), file) != files.end()) continue;
    files.push_back(file);
    if (files.size() == kVisualBackgroundFile) {
      background = std::min(background, h.distance);
      break;
    }
  }
  files_met = files.size();
  return kVisualDistanceRatio * background;
}

std::vector<VisualHit> hits_within(std::vector<VisualHit> hits, float bound) {
  std::erase_if(hits, [bound](const VisualHit& h) { return !(h.distance <= bound); });
  return hits;
}

}  // namespace

std::vector<VisualHit> distinctive_visual_hits(std::vector<VisualHit> hits) {
  std::size_t files = 0;
  const float bound = distinctive_bound(hits, files);
  return hits_within(std::move(hits), bound);
}

void keep_consistent_visual_matches(VisualMatchMap& matches) {
  std::vector<PointPair> pairs;
  for (auto it = matches.begin(); it != matches.end();) {
    const std::vector<VisualVote>& votes = it->second.votes;
    pairs.clear();
    for (const VisualVote& v : votes) pairs.push_back(v.points);
    const std::vector<std::size_t> agree = consistent_pairs(pairs);
    if (agree.empty()) {
      it = matches.erase(it);
      continue;
    }
    VisualMatch rebuilt;
    for (std::size_t i = 0; i < agree.size(); ++i) add_vote(rebuilt, votes[agree[i]], i == 0);
    it->second = std::move(rebuilt);
    ++it;
  }
}

float visual_match_score(const VisualMatch& m) {
  const int r = std::popcount(m.repeat_cell_mask);
  float g = 0;
  if (r >= 2) {
    // Cells of the 8 x 8 grid in groups of two or more, neighbours by side or corner.
    std::uint64_t seen = 0;
    int grouped = 0;
    for (int start = 0; start < 64; ++start) {
      const std::uint64_t bit = std::uint64_t{1} << start;
      if (!(m.repeat_cell_mask & bit) || (seen & bit)) continue;
      int size = 0;
      std::vector<int> stack{start};
      seen |= bit;
      while (!stack.empty()) {
        const int c = stack.back();
        stack.pop_back();
        ++size;
        const int row = c / 8, col = c % 8;
        for (int dr = -1; dr <= 1; ++dr)
          for (int dc = -1; dc <= 1; ++dc) {
            const int nr = row + dr, nc = col + dc;
            if ((dr == 0 && dc == 0) || nr < 0 || nr > 7 || nc < 0 || nc > 7) continue;
            const std::uint64_t nb = std::uint64_t{1} << (nr * 8 + nc);
            if ((m.repeat_cell_mask & nb) && !(seen & nb)) {
              seen |= nb;
              stack.push_back(nr * 8 + nc);
            }
          }
      }
      if (size >= 2) grouped += size;
    }
    g = std::min(static_cast<float>(grouped) / 64.0f, 1.0f) * 0.5f;
  }
  const float mean = m.similarity_sum / static_cast<float>(std::max<std::uint32_t>(m.match_count, 1));
  const float s = std::min(std::sqrt(static_cast<float>(m.match_count) / 64.0f), 1.0f);
  float score = ((0.15f * s + 0.2f * mean) + 0.15f * std::min(static_cast<float>(r) / 64.0f, 1.0f)) + g;
  score = std::max(score, 0.0f);
  return std::min(score, 1.0f);
}

std::optional<std::string> visual_drive_filter(const std::vector<std::uint8_t>& drives) {
  if (drives.empty()) return std::nullopt;
  if (drives.size() == 1) return fmt::format("drive_index = {}", drives[0]);
  return fmt::format("drive_index IN ({})", fmt::join(drives, ","));
}

std::optional<std::string> visual_query_drive_filter(const vstore::Table& table,
                                                     const std::vector<std::uint8_t>& drives) {
  auto filter = visual_drive_filter(drives);
  if (!filter) return filter;
  std::array<bool, 256> listed{};
  for (const std::uint8_t d : drives) listed[d] = true;
  std::vector<std::uint8_t> others;
  for (std::size_t d = 0; d < listed.size(); ++d)
    if (!listed[d]) others.push_back(static_cast<std::uint8_t>(d));
  if (others.empty()) return std::nullopt;
  // Proving that no row lies outside the list reads the whole table (seconds at millions of rows),
  // and every query of the usual list asks it again: the answer is kept until the rows change.
  struct Answer {
    std::uint64_t generation = 0;
    std::filesystem::path folder;
    std::string table;
    std::vector<std::uint8_t> drives;
    bool outside = false;
  };
  static std::mutex mu;
  static std::optional<Answer> kept;
  const std::uint64_t generation = vstore::rows_generation();
  {
    std::lock_guard lock(mu);
    if (kept && kept->generation == generation && kept->folder == table.folder() &&
        kept->table == table.name() && kept->drives == drives)
      return kept->outside ? filter : std::nullopt;
  }
  // One row outside the list is enough to need the filter; the scan stops at the first.
  bool outside = false;
  auto scanned =
      table.scan({{"drive_index"}, visual_drive_filter(others), false, 1}, [&](const vstore::Batch& b) {
        outside = outside || b.rows > 0;
        return false;
      });
  if (!scanned) return filter;
  {
    std::lock_guard lock(mu);
    kept = Answer{generation, table.folder(), table.name(), drives, outside};
  }
  return outside ? filter : std::nullopt;
}

bool usable_query_vector(const std::array<float, 128>& v) {
  float sum = 0;
  for (const float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  return sum > 0 && std::isfinite(norm);
}

std::expected<std::vector<VisualHit>, VisualQueryError> visual_hits_from_batch(const vstore::Batch& batch) {
  auto c = hit_columns(batch);
  if (!c) return std::unexpected(c.error());
  const vstore::Column* distance = batch.find("_distance", vstore::ColumnType::f32);
  if (distance == nullptr) return std::unexpected(store_error("missing _distance"));
  std::vector<VisualHit> hits;
  VisionStoreState& state = vision_store_state();
  std::shared_lock lock(state.ready_mu);
  for (std::size_t r = 0; r < batch.rows; ++r) {
    const float d = distance->floats[r];
    // Written as "not within" so that a distance that is not a number never votes.
    if (!(d <= kVisualMaxDistance)) continue;
    const auto drive = static_cast<std::uint8_t>(c->drive->ints[r]);
    auto ready = state.ready_set.find({drive, c->object->ints[r]});
    if (ready == state.ready_set.end() || ready->second != c->modified->ints[r]) continue;
    hits.push_back(VisualHit{c->object->ints[r], c->modified->ints[r], c->frame->ints[r], c->time->ints[r], d,
                             drive, c->kind->ints[r] == kMediaVideo, c->x->floats[r], c->y->floats[r]});
  }
  return hits;
}

namespace {

// One descriptor's answer: its voting rows, and the rows the store gave (voting or not) with the
// distance of the last of them.
struct NearestAnswer {
  std::vector<VisualHit> hits;
  std::size_t rows = 0;
  float last = 0;
};

std::expected<std::vector<NearestAnswer>, VisualQueryError> nearest_answers(
    const vstore::Table& table, std::span<const VisualQueryDescriptor> descriptors, std::size_t k,
    const std::optional<std::string>& filter) {
  std::vector<std::vector<float>> vectors;
  vectors.reserve(descriptors.size());
  for (const VisualQueryDescriptor& d : descriptors) vectors.emplace_back(d.vector.begin(), d.vector.end());
  if (vectors.empty()) return std::vector<NearestAnswer>{};
  auto query = vstore::query_nearest_vectors(table, vectors.front());
  if (!query) return std::unexpected(store_error(query.error().message));
  query->k = k;
  query->distance = vstore::DistanceType::cosine;
  query->refine_factor = 2;
  // Farther hits never vote (below): their rows are not read at all.
  query->max_distance = kVisualMaxDistance;
  query->projection = {"drive_index", "object_key",   "modified",   "media_kind",
                       "frame_id",    "timestamp_ms", "keypoint_x", "keypoint_y"};
  query->filter = filter;
  auto batches = table.nearest_many(*query, vectors);
  if (!batches) return std::unexpected(store_error(batches.error().message));
  std::vector<NearestAnswer> out;
  out.reserve(batches->size());
  for (const vstore::Batch& batch : *batches) {
    auto hits = visual_hits_from_batch(batch);
    if (!hits) return std::unexpected(hits.error());
    const vstore::Column* distance = batch.find("_distance", vstore::ColumnType::f32);
    const float last = batch.rows > 0 && distance ? distance->floats[batch.rows - 1] : 0.0f;
    out.push_back({std::move(*hits), batch.rows, last});
  }
  return out;
}

// The fewest nearest rows a descriptor's distinctive hits are first sought among. The background
// file is nearly always among them, and a row the store gives costs it a read of the table's page
// that holds it: asking for 50 made those reads about a third of the store's time.
constexpr std::size_t kFirstHits = 16;

// Each descriptor's distinctive hits (distinctive_visual_hits) among its k nearest on the listed
// drives (`keep_listed` drops the others), found first among its kFirstHits nearest: a farther
// row is no nearer than the last of those, so when they already hold the background file and the
// bound lies below the last of them, no farther row could vote and the answer is the one all k
// give. The descriptors whose first rows leave it open are asked again for all k.
std::expected<std::vector<std::vector<VisualHit>>, VisualQueryError> distinctive_nearest_hits(
    const vstore::Table& table, std::span<const VisualQueryDescriptor> descriptors, std::size_t k,
    const std::optional<std::string>& filter,
    const std::function<void(std::vector<VisualHit>&)>& keep_listed) {
  const std::size_t first_k = std::min(k, kFirstHits);
  auto first = nearest_answers(table, descriptors, first_k, filter);
  if (!first) return std::unexpected(first.error());
  std::vector<std::vector<VisualHit>> out(descriptors.size());
  std::vector<std::size_t> again;
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    NearestAnswer& a = (*first)[i];
    keep_listed(a.hits);
    std::size_t files = 0;
    const float bound = distinctive_bound(a.hits, files);
    if (first_k == k || a.rows < first_k || (files >= kVisualBackgroundFile && bound < a.last))
      out[i] = hits_within(std::move(a.hits), bound);
    else
      again.push_back(i);
  }
  if (again.empty()) return out;
  std::vector<VisualQueryDescriptor> rest;
  rest.reserve(again.size());
  for (const std::size_t i : again) rest.push_back(descriptors[i]);
  auto full = nearest_answers(table, rest, k, filter);
  if (!full) return std::unexpected(full.error());
  for (std::size_t j = 0; j < again.size(); ++j) {
    keep_listed((*full)[j].hits);
    out[again[j]] = distinctive_visual_hits(std::move((*full)[j].hits));
  }
  return out;
}

// The first pass's hits of each descriptor (all k nearest, or with `distinctive` only those that
// stand out) on `workers` threads.
std::expected<std::vector<std::vector<VisualHit>>, VisualQueryError> hits_on_workers(
    const std::vector<VisualQueryDescriptor>& descriptors, std::size_t k,
    const std::vector<std::uint8_t>& drives, const VisualQueryTask& task, std::size_t workers,
    bool distinctive) {
  if (descriptors.empty()) return std::vector<std::vector<VisualHit>>{};
  // The drive prefilter makes every nearest-neighbour query read the rowids of all the rows it
  // admits to build its selector; the usual list (every local drive) admits every row, so it is
  // checked once here and dropped when it would keep them all.
  std::optional<std::string> filter = visual_drive_filter(drives);
  if (filter) {
    if (auto store = open_vision_store()) filter = visual_query_drive_filter(store->descriptors, drives);
  }
  std::array<bool, 256> listed{};
  for (const std::uint8_t d : drives) listed[d] = true;
  if (workers == 0) workers = visual_media::available_parallelism_or_one();
  // The store reads the candidates of a batch once for all its descriptors, and the candidates of
  // a few dozen descriptors already touch most pages of a small table: one batch for each worker,
  // as large as the cap allows (a picture of 2,000 descriptors took 450 ms instead of 606 with
  // four batches of 32 for each). The hits' columns are read from the table once a batch too, and
  // those of a few hundred descriptors touch most of its pages again: on two cores a picture
  // took 12 batches of 128 and read the pages of 300 pictures' rows 12 times over (the daemon's
  // CPU a query 0.78 of that with two batches).
  const std::size_t per_batch =
      std::clamp<std::size_t>((descriptors.size() + workers - 1) / workers, 1, kDescriptorsPerStoreQuery);
  const std::size_t batches = (descriptors.size() + per_batch - 1) / per_batch;
  workers = std::min(workers, batches);

  // Each worker keeps its own store handle (a handle belongs to one thread) and takes batches in
  // list order; the answers keep descriptor order, so the votes do not depend on which query
  // finished first.
  std::vector<std::optional<std::expected<std::vector<VisualHit>, VisualQueryError>>> results(
      descriptors.size());
  // Without the filter, rows a commit added since the check on a drive outside the list may come
  // back; they still never vote.
  const std::function<void(std::vector<VisualHit>&)> keep_listed = [&](std::vector<VisualHit>& h) {
    if (!filter && !drives.empty())
      std::erase_if(h, [&](const VisualHit& hit) { return !listed[hit.drive_index]; });
  };
  const auto ask = [&](const vstore::Table& table, std::span<const VisualQueryDescriptor> part)
      -> std::expected<std::vector<std::vector<VisualHit>>, VisualQueryError> {
    if (distinctive) return distinctive_nearest_hits(table, part, k, filter, keep_listed);
    auto hits = nearest_visual_hits(table, part, k, filter);
    if (hits)
      for (std::vector<VisualHit>& h : *hits) keep_listed(h);
    return hits;
  };
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    auto store = open_vision_store();
    for (;;) {
      const std::size_t b = next.fetch_add(1);
      if (b >= batches) return;
      const std::size_t first = b * per_batch, last = std::min(first + per_batch, descriptors.size());
      auto fail_all = [&](VisualQueryError e) {
        for (std::size_t i = first; i < last; ++i) results[i] = std::unexpected(e);
      };
      if (failed.load()) {
        fail_all(store_error("stopped"));
        continue;
      }
      if (!store) {
        fail_all(store.error());
      } else if (auto checked = check_visual_query(task); !checked) {
        fail_all(checked.error());
      } else if (auto hits = ask(store->descriptors, std::span(descriptors).subspan(first, last - first));
                 !hits) {
        fail_all(hits.error());
      } else {
        for (std::size_t i = first; i < last; ++i) results[i] = std::move((*hits)[i - first]);
      }
      if (!*results[first]) failed.store(true);
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(worker);
  }
  if (auto checked = check_visual_query(task); !checked) return std::unexpected(checked.error());
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    if (!*results[i] && results[i]->error().message != "stopped") return std::unexpected(results[i]->error());
  }
  std::vector<std::vector<VisualHit>> out;
  out.reserve(descriptors.size());
  for (auto& r : results) out.push_back(std::move(**r));
  return out;
}

}  // namespace

std::expected<std::vector<std::vector<VisualHit>>, VisualQueryError> nearest_visual_hits(
    const vstore::Table& table, std::span<const VisualQueryDescriptor> descriptors, std::size_t k,
    const std::optional<std::string>& filter) {
  auto answers = nearest_answers(table, descriptors, k, filter);
  if (!answers) return std::unexpected(answers.error());
  std::vector<std::vector<VisualHit>> out;
  out.reserve(answers->size());
  for (NearestAnswer& a : *answers) out.push_back(std::move(a.hits));
  return out;
}

std::expected<std::vector<std::vector<VisualHit>>, VisualQueryError> first_pass_visual_hits(
    const std::vector<VisualQueryDescriptor>& descriptors, std::size_t k,
    const std::vector<std::uint8_t>& drives, const VisualQueryTask& task, std::size_t workers) {
  return hits_on_workers(descriptors, k, drives, task, workers, false);
}

std::expected<std::vector<std::vector<VisualHit>>, VisualQueryError> distinctive_first_pass_hits(
    const std::vector<VisualQueryDescriptor>& descriptors, std::size_t k,
    const std::vector<std::uint8_t>& drives, const VisualQueryTask& task, std::size_t workers) {
  return hits_on_workers(descriptors, k, drives, task, workers, true);
}

std::expected<VisualMatchMap, VisualQueryError> refine_visual_matches(
    std::vector<VisualQueryDescriptor> descriptors, const VisualSearchParams& params,
    const std::vector<std::uint8_t>& drives, const VisualQueryTask& task, bool is_video,
    std::size_t workers) {
  if (auto checked = check_visual_query(task); !checked) return std::unexpected(checked.error());
  // A descriptor without a direction (all zero, or not finite) matches nothing by angle; asking the
  // store with it would only bring back rows at a distance that is not a number.
  std::erase_if(descriptors, [](const VisualQueryDescriptor& d) { return !usable_query_vector(d.vector); });
  VisualMatchMap matches;
  if (descriptors.empty()) return matches;
  const std::size_t k = is_video ? std::max<std::uint64_t>(params.top_k, 50) : params.top_k;
  auto hits = distinctive_first_pass_hits(descriptors, k, drives, task, workers);
  if (!hits) return std::unexpected(hits.error());
  for (std::size_t i = 0; i < descriptors.size(); ++i)
    accumulate_visual_hits(matches, descriptors[i], std::move((*hits)[i]), is_video);
  keep_consistent_visual_matches(matches);
  if (is_video) {
    auto store = open_vision_store();
    if (!store) return std::unexpected(store.error());
    if (auto second = refine_video_matches(matches, descriptors, params, store->descriptors, task); !second)
      return std::unexpected(second.error());
  }
  return matches;
}

// ----- the video second pass -----

std::vector<std::uint64_t> aligned_query_frames(const VisualMatchMap& matches, const VideoFileKey& video,
                                                std::uint32_t min_match_count) {
  std::vector<std::uint64_t> frames;
  const auto points = points_of(matches, video, min_match_count, &frames);
  std::set<std::uint64_t> aligned;
  for (const std::size_t p : visual_sequence::align_video_points(points)) aligned.insert(frames[p]);
  return {aligned.begin(), aligned.end()};
}

std::vector<VideoFileKey> select_refinement_videos(const VisualMatchMap& matches,
                                                   std::uint32_t min_match_count, std::uint64_t top_k) {
  struct Candidate {
    VideoFileKey key;
    float best = 0;
    std::size_t aligned = 0;
  };
  std::vector<Candidate> videos;
  for (const auto& [key, m] : matches) {
    if (!key.is_video || m.match_count < min_match_count) continue;
    const VideoFileKey v{key.object_key, key.drive_index, key.modified};
    auto it = std::find_if(videos.begin(), videos.end(), [&](const Candidate& c) { return c.key == v; });
    if (it == videos.end()) it = videos.insert(videos.end(), Candidate{v, 0, 0});
    const float score = visual_match_score(m);
    if (!std::isnan(score) && score > it->best) it->best = score;
  }
  for (Candidate& c : videos) c.aligned = aligned_query_frames(matches, c.key, min_match_count).size();
  std::stable_sort(videos.begin(), videos.end(), [](const Candidate& a, const Candidate& b) {
    if (a.aligned != b.aligned) return a.aligned > b.aligned;
    if (float_key(a.best) != float_key(b.best)) return float_key(a.best) > float_key(b.best);
    return std::tie(a.key.drive_index, a.key.object_key, a.key.modified) <
           std::tie(b.key.drive_index, b.key.object_key, b.key.modified);
  });
  std::vector<VideoFileKey> out;
  if (videos.empty()) return out;
  if (videos.front().aligned <= 1) return {videos.front().key};
  const std::uint64_t limit = std::min<std::uint64_t>(top_k, 5);
  for (const Candidate& c : videos)
    if (c.aligned >= 2 && out.size() < limit) out.push_back(c.key);
  return out;
}

std::vector<VisualScanState> next_scan_state(const std::vector<VisualQueryDescriptor>& descriptors) {
  std::vector<VisualScanState> states;
  for (const VisualQueryDescriptor& d : descriptors) {
    float sum = 0;
    for (const float x : d.vector) sum += x * x;
    const float norm = std::sqrt(sum);
    if (!(sum > 0) || !std::isfinite(norm)) continue;
    states.push_back(VisualScanState{d, norm, {}});
  }
  return states;
}

std::expected<void, VisualQueryError> scan_visual_batch(std::vector<VisualScanState>& states,
                                                        const vstore::Batch& batch, const VideoFileKey& video,
                                                        std::size_t k, const VisualQueryTask& task) {
  auto c = hit_columns(batch);
  if (!c) return std::unexpected(c.error());
  const vstore::Column* vectors = nullptr;
  for (const vstore::Column& col : batch.columns)
    if (col.column_def.name == "vector") vectors = &col;
  if (vectors == nullptr) return std::unexpected(store_error("missing vector"));
  const vstore::Column* rowids = batch.find("_rowid", vstore::ColumnType::u64);
  if (rowids == nullptr) return std::unexpected(store_error("missing _rowid"));
  const std::size_t dim = vectors->column_def.dimension;
  for (std::size_t r = 0; r < batch.rows; ++r) {
    if (auto checked = check_visual_query(task); !checked) return std::unexpected(checked.error());
    if (c->drive->ints[r] != video.drive_index || c->object->ints[r] != video.object_key ||
        c->modified->ints[r] != video.modified)
      continue;
    if (vectors->column_def.type != vstore::ColumnType::vector_f32)
      return std::unexpected(store_error("invalid visual vector"));
    if (dim != 128 || vectors->floats.size() < (r + 1) * dim)
      return std::unexpected(store_error("invalid visual vector length"));
    const float* v = vectors->floats.data() + r * dim;
    const float vnorm = l2_norm(v);
    for (std::size_t s = 0; s < states.size(); ++s) {
      if (s % 64 == 0) {
        if (auto checked = check_visual_query(task); !checked) return std::unexpected(checked.error());
      }
      VisualScanState& state = states[s];
      float dot = 0;
      for (std::size_t i = 0; i < 128; ++i) dot += state.descriptor.vector[i] * v[i];
      const float distance = 1.0f - (dot / state.norm) / vnorm;
      if (!std::isfinite(distance) || distance > kVisualMaxDistance) continue;
      ScanEntry entry{
          rowids->ints[r],
          VisualHit{video.object_key, video.modified, c->frame->ints[r], c->time->ints[r], distance,
                    video.drive_index, c->kind->ints[r] == kMediaVideo, c->x->floats[r], c->y->floats[r]}};
      if (state.heap.size() < k) {
        state.heap.push_back(entry);
        std::push_heap(state.heap.begin(), state.heap.end(), entry_less);
      } else if (!state.heap.empty() && entry_less(entry, state.heap.front())) {
        std::pop_heap(state.heap.begin(), state.heap.end(), entry_less);
        state.heap.back() = entry;
        std::push_heap(state.heap.begin(), state.heap.end(), entry_less);
      }
    }
  }
  if (auto checked = check_visual_query(task); !checked) return std::unexpected(checked.error());
  return {};
}

std::expected<VisualMatchMap, VisualQueryError> refine_video_file(
    const vstore::Table& table, const VideoFileKey& video,
    const std::vector<VisualQueryDescriptor>& descriptors, std::size_t k, const VisualQueryTask& task) {
  if (auto checked = check_visual_query(task); !checked) return std::unexpected(checked.error());
  auto states = next_scan_state(descriptors);
  VisualMatchMap file_map;
  if (states.empty() || !ready_unchanged(video)) return file_map;
  vstore::ScanOptions options;
  options.projection = {"drive_index",  "object_key", "modified",   "media_kind", "frame_id",
                        "timestamp_ms", "vector",     "keypoint_x", "keypoint_y"};
  options.filter = fmt::format("drive_index = {} AND object_key = {} AND modified = {}", video.drive_index,
                               video.object_key, video.modified);
  options.with_rowid = true;
  options.batch_rows = 1024;
  std::optional<VisualQueryError> failure;
  auto scanned = table.scan(options, [&](const vstore::Batch& batch) {
    if (auto ok = scan_visual_batch(states, batch, video, k, task); !ok) {
      failure = ok.error();
      return false;
    }
    return true;
  });
  if (failure) return std::unexpected(*failure);
  if (!scanned) return std::unexpected(store_error(scanned.error().message));
  if (auto checked = check_visual_query(task); !checked) return std::unexpected(checked.error());
  if (!ready_unchanged(video)) return file_map;
  for (VisualScanState& state : states) {
    if (auto checked = check_visual_query(task); !checked) return std::unexpected(checked.error());
    std::sort_heap(state.heap.begin(), state.heap.end(), entry_less);
    std::vector<VisualHit> hits;
    for (const ScanEntry& e : state.heap) hits.push_back(e.hit);
    accumulate_visual_hits(file_map, state.descriptor, distinctive_visual_hits(std::move(hits)), true);
  }
  keep_consistent_visual_matches(file_map);
  if (auto checked = check_visual_query(task); !checked) return std::unexpected(checked.error());
  return file_map;
}

VisualResult refine_video_matches(VisualMatchMap& matches,
                                  const std::vector<VisualQueryDescriptor>& descriptors,
                                  const VisualSearchParams& params, const vstore::Table& table,
                                  const VisualQueryTask& task) {
  const auto videos = select_refinement_videos(matches, params.min_match_count, params.top_k);
  std::set<std::uint64_t> q;
  for (const VisualQueryDescriptor& d : descriptors) q.insert(d.frame_index);
  const std::size_t k = std::max<std::uint64_t>(params.top_k, 50);
  for (const VideoFileKey& v : videos) {
    if (auto checked = check_visual_query(task); !checked) return std::unexpected(checked.error());
    const auto aligned_list = aligned_query_frames(matches, v, params.min_match_count);
    const std::set<std::uint64_t> aligned(aligned_list.begin(), aligned_list.end());
    if (aligned.size() == q.size()) break;
    std::set<std::uint64_t> missing;
    for (const std::uint64_t f : q)
      if (!aligned.contains(f)) missing.insert(f);
    std::vector<VisualQueryDescriptor> chosen;
    for (const VisualQueryDescriptor& d : descriptors)
      if (missing.contains(d.frame_index)) chosen.push_back(d);
    auto file_map = refine_video_file(table, v, chosen, k, task);
    if (!file_map) return std::unexpected(file_map.error());
    std::erase_if(matches, [&](const auto& entry) {
      const VisualMatchKey& key = entry.first;
      return key.drive_index == v.drive_index && key.object_key == v.object_key &&
             key.modified == v.modified && missing.contains(key.query_frame);
    });
    for (auto& [key, m] : *file_map) matches[key] = m;
    if (aligned.size() >= 2 && 2 * aligned.size() >= q.size()) break;
  }
  return {};
}

}  // namespace vandrelle::com::visual_search
