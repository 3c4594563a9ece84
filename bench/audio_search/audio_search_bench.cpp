// audio_search_bench: the matcher of clip searches in process, over the audio index a daemon
// built (run in the daemon's work folder after it stopped). For each query clip of a list it runs
// the local match twice on the same keypoints, once through the vector index and once with the
// nearest-neighbour stage answered exactly, and prints per clip: top-1 of each, the time of each,
// the matcher's own phase times (nearest neighbours, refinement, results) and recall@64 of the
// store's nearest-neighbour queries (the index's candidates re-ranked by exact distance, with the
// rows appended since it was built, as the matcher asks them) against an exact scan.
// Usage: audio_search_bench QUERIES.tsv  (lines: variant TAB expected path or "-" TAB clip path)
// Output: one tab-separated line per clip, with a header line. Not a test.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "base/log.hpp"
#include "core/com/audio_query/checkpoints.hpp"
#include "core/com/audio_query/match.hpp"
#include "core/com/audio_query/plan.hpp"
#include "core/com/audio_store/indexer.hpp"
#include "core/com/audio_store/state.hpp"
#include "core/com/audio_store/store.hpp"

namespace aq = vandrelle::com::audio_query;
namespace as = vandrelle::com::audio_store;
namespace base = vandrelle::base;
namespace vstore = vandrelle::vstore;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex phase_lock;
std::map<std::string, double> phase_ms;  // cumulative elapsed per phase of the last match

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

float squared(const std::array<float, 128>& a, const float* b) {
  float s = 0;
  for (std::size_t i = 0; i < 128; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

using RowKey = std::tuple<std::uint8_t, std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t>;
RowKey key_of(const vandrelle::com::audio_features::AudioDescriptorRow& r) {
  return {r.drive_index, r.object_key, r.generation, r.stream_index, r.keypoint_id};
}

std::vector<std::int64_t> top_k(const std::vector<std::pair<float, std::int64_t>>& all, std::size_t k) {
  std::vector<std::pair<float, std::int64_t>> v = all;
  const std::size_t n = std::min(k, v.size());
  std::partial_sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(v[i].second);
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: audio_search_bench QUERIES.tsv\n");
    return 2;
  }
  base::set_log_hook(
      [](const base::LogLine& line) {
        if (line.target != "vandrelle_core::com::audio_match") return;
        const std::string text(line.text);
        const auto p = text.find("phase=");
        const auto e = text.find("elapsed_ms=");
        if (p == std::string::npos || e == std::string::npos) return;
        const std::string name = text.substr(p + 6, text.find(' ', p) - p - 6);
        std::lock_guard lock(phase_lock);
        phase_ms[name] = std::stod(text.substr(e + 11));
      },
      base::LogLevel::debug);

  auto store = as::open_audio_store();
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message.c_str());
    return 1;
  }
  auto ready_rows = store->db->scan_ready();
  if (!ready_rows) return 1;
  {
    auto loaded = as::load_ready_rows(*ready_rows);
    as::AudioIndexState& state = as::audio_state();
    std::unique_lock lock(state.ready_lock);
    state.ready = std::move(loaded.map);
  }
  const vstore::Table& descriptors = store->db->descriptors;
  auto rows = as::scan_audio_descriptor_rows(descriptors, std::nullopt);
  if (!rows) return 1;
  vstore::IndexStats stats;
  bool has_index = false;
  if (auto indexes = descriptors.list_indexes())
    for (const auto& info : *indexes)
      if (auto got = descriptors.index_stats(info.name);
          got && *got && info.kind == vstore::IndexKind::ivf_pq) {
        stats = **got;
        has_index = true;
      }
  const bool trained = std::filesystem::exists(std::filesystem::path(as::kVectorStoreDir) /
                                               "audio_descriptors_v1.vector.ivfpq");
  std::fprintf(stderr, "rows %zu, ready files %zu, index: %s, %llu rows covered, %llu not, trained file %s\n",
               rows->size(), ready_rows->size(), has_index ? "yes" : "no",
               static_cast<unsigned long long>(stats.indexed_rows),
               static_cast<unsigned long long>(stats.unindexed_rows), trained ? "yes" : "no");
  // Handles for the recall queries, one per thread (a handle belongs to one thread).
  constexpr std::size_t kLanes = 8;
  std::vector<vstore::Table> lanes;
  for (std::size_t i = 0; i < kLanes; ++i) {
    auto handle = descriptors.reopen();
    if (!handle) return 1;
    lanes.push_back(std::move(*handle));
  }

  std::printf(
      "variant\texpected\tkeypoints\tann_top1\texact_top1\tann_ms\texact_ms\tfeatures_ms\tann_phase_ms\t"
      "refine_phase_ms\tresults_phase_ms\trecall64\tann_hits\texact_hits\texact_nn_phase_ms\tann_top_hit\n");
  std::ifstream in(argv[1]);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string variant, expected, clip;
    std::getline(fields, variant, '\t');
    std::getline(fields, expected, '\t');
    std::getline(fields, clip, '\t');
    const auto t0 = Clock::now();
    auto plan = aq::plan_audio_query(clip, std::nullopt);
    if (!plan) {
      std::printf("%s\t%s\t0\tplan_error\tplan_error\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t-\n", variant.c_str(),
                  expected.c_str());
      continue;
    }
    const std::vector<aq::AudioTrackPlan> tracks = plan->tracks;
    aq::AudioQueryFeatures features = aq::audio_checkpoint_states(clip, plan->tracks, plan->skipped);
    const double features_ms = ms_since(t0);
    aq::AudioMatchOptions options;
    options.server_name = "bench";
    options.fast_mode = false;  // 64 neighbours per keypoint, the recall measured below
    std::array<std::string, 2> top;
    std::array<double, 2> took{};
    std::array<std::size_t, 2> hit_count{};
    std::string detail = "-";  // the index run's first hit: what made it pass
    std::map<std::string, double> ann_phases;
    double exact_nn_ms = 0;  // the nearest-neighbour stage of the exact run
    for (int exact = 0; exact < 2; ++exact) {
      options.exact = exact == 1;
      {
        std::lock_guard lock(phase_lock);
        phase_ms.clear();
      }
      const auto t = Clock::now();
      auto hits =
          aq::match_audio_descriptors(descriptors, features.keypoints, tracks, features.tracks, options);
      took[exact] = ms_since(t);
      {
        std::lock_guard lock(phase_lock);
        if (!exact) ann_phases = phase_ms;
        if (exact && phase_ms.contains("audio_ann")) exact_nn_ms = phase_ms["audio_ann"];
      }
      top[exact] = hits && !hits->empty() ? (*hits)[0].full_path : "-";
      if (!exact && hits && !hits->empty()) {
        const aq::AudioHit& h = (*hits)[0];
        std::size_t pairs = 0;
        for (const auto& e : h.evidence) pairs += e.pair_count;
        detail = fmt::format(
            "{}/{} checkpoints, {} pairs, scale {:.3f}, shift {:.1f}, coverage {:.2f}, "
            "distance {:.3f}, error {:.0f} ms",
            h.hit_count, h.usable_count, pairs, h.time_scale, h.frequency_shift_bins, h.query_coverage,
            h.mean_distance, h.median_time_error_ms);
      }
      hit_count[exact] = hits ? hits->size() : 0;
    }
    // Recall@64 of the store's nearest-neighbour queries against exact search on this clip's
    // keypoints. A nearest result carries no row ids; (drive, file, generation, stream, keypoint)
    // names a row as well.
    double recall = 1;
    if (has_index && !features.keypoints.empty()) {
      const std::size_t n = features.keypoints.size();
      std::vector<std::vector<RowKey>> from_store(n);
      tbb::parallel_for(std::size_t{0}, kLanes, [&](std::size_t lane) {
        for (std::size_t i = lane; i < n; i += kLanes) {
          auto query = vstore::query_nearest_vectors(lanes[lane], features.keypoints[i].keypoint.vector);
          if (!query) continue;
          query->k = aq::kNeighbours;
          query->distance = vstore::DistanceType::l2;
          query->refine_factor = 2;
          query->projection = {"drive_index", "object_key", "generation",     "stream_index",
                               "keypoint_id", "time_ms",    "frequency_band", "vector"};
          auto near = lanes[lane].nearest(*query);
          if (!near) continue;
          auto read = as::read_audio_descriptor_batch(*near);
          if (!read) continue;
          for (const auto& r : *read) from_store[i].push_back(key_of(r.row));
        }
      });
      std::vector<double> per(n);
      tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
        const auto& q = features.keypoints[i].keypoint.vector;
        std::vector<std::pair<float, std::int64_t>> all;
        all.reserve(rows->size());
        for (std::size_t r = 0; r < rows->size(); ++r)
          all.emplace_back(squared(q, (*rows)[r].row.vector.data()), static_cast<std::int64_t>(r));
        std::set<RowKey> want;
        for (auto at : top_k(all, aq::kNeighbours))
          want.insert(key_of((*rows)[static_cast<std::size_t>(at)].row));
        std::size_t found = 0;
        for (const RowKey& key : from_store[i]) found += want.contains(key);
        per[i] = want.empty() ? 1.0 : static_cast<double>(found) / static_cast<double>(want.size());
      });
      recall = 0;
      for (double r : per) recall += r;
      recall /= static_cast<double>(per.size());
    }
    const auto phase = [&](const char* name) { return ann_phases.contains(name) ? ann_phases[name] : 0.0; };
    std::printf("%s\t%s\t%zu\t%s\t%s\t%.1f\t%.1f\t%.1f\t%.0f\t%.0f\t%.0f\t%.4f\t%zu\t%zu\t%.0f\t%s\n",
                variant.c_str(), expected.c_str(), features.keypoints.size(), top[0].c_str(), top[1].c_str(),
                took[0], took[1], features_ms, phase("audio_ann"), phase("audio_refinement"),
                phase("audio_results"), recall, hit_count[0], hit_count[1], exact_nn_ms, detail.c_str());
    std::fflush(stdout);
  }
  return 0;
}
