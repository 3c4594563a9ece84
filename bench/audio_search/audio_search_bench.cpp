// audio_search_bench: the matcher of clip searches in process, over the audio index a daemon
// built (run in the daemon's work folder after it stopped). For each query clip of a list it runs
// the local match twice on the same keypoints, once through the vector index and once with the
// nearest-neighbour stage answered exactly, and prints per clip: top-1 of each, the time of each,
// the matcher's own phase times (nearest neighbours, refinement, results) and recall@64 of the
// vector index's neighbours against the exact ones (the index's candidates re-ranked by exact
// distance plus the rows appended since it was built, as the matcher does).
// Usage: audio_search_bench QUERIES.tsv  (lines: variant TAB expected path or "-" TAB clip path)
// Output: one tab-separated line per clip, with a header line. Not a test.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

  auto store = as::open_audio_descriptor_table();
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
  auto rows = store->db->scan_descriptor_rows("1");
  if (!rows) return 1;
  std::unordered_map<std::int64_t, const float*> by_id;
  for (const auto& r : *rows) by_id[static_cast<std::int64_t>(r.row_id)] = r.row.vector.data();
  auto covered = store->db->vector_index_max_rowid(as::kDescriptorTable);
  if (!covered) return 1;
  std::fprintf(stderr, "rows %zu, ready files %zu, index covers up to row %lld\n", rows->size(),
               ready_rows->size(), covered->has_value() ? static_cast<long long>(**covered) : -1LL);

  std::printf(
      "variant\texpected\tkeypoints\tann_top1\texact_top1\tann_ms\texact_ms\tfeatures_ms\tann_phase_ms\t"
      "refine_phase_ms\tresults_phase_ms\trecall64\tann_hits\texact_hits\n");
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
      std::printf("%s\t%s\t0\tplan_error\tplan_error\t0\t0\t0\t0\t0\t0\t0\t0\t0\n", variant.c_str(),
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
    std::map<std::string, double> ann_phases;
    for (int exact = 0; exact < 2; ++exact) {
      options.exact = exact == 1;
      {
        std::lock_guard lock(phase_lock);
        phase_ms.clear();
      }
      const auto t = Clock::now();
      auto hits =
          aq::match_audio_descriptors(*store->db, features.keypoints, tracks, features.tracks, options);
      took[exact] = ms_since(t);
      if (!exact) {
        std::lock_guard lock(phase_lock);
        ann_phases = phase_ms;
      }
      top[exact] = hits && !hits->empty() ? (*hits)[0].full_path : "-";
      hit_count[exact] = hits ? hits->size() : 0;
    }
    // Recall@64 of the vector index against exact search on this clip's keypoints.
    double recall = 1;
    if (covered->has_value() && !features.keypoints.empty()) {
      // The store's connection belongs to one thread: the index is asked here, the exact scans run
      // in parallel below.
      const std::size_t n = features.keypoints.size();
      std::vector<std::vector<std::pair<float, std::int64_t>>> pools(n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto& q = features.keypoints[i].keypoint.vector;
        auto from_index = store->db->search_vector_index(as::kDescriptorTable, q, aq::kNeighbours * 2);
        if (from_index)
          for (const auto& h : *from_index)
            if (auto it = by_id.find(h.rowid); it != by_id.end())
              pools[i].emplace_back(squared(q, it->second), h.rowid);
      }
      std::vector<double> per(n);
      tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
        const auto& q = features.keypoints[i].keypoint.vector;
        std::vector<std::pair<float, std::int64_t>> all;
        all.reserve(rows->size());
        for (const auto& r : *rows) {
          const auto id = static_cast<std::int64_t>(r.row_id);
          const float d = squared(q, r.row.vector.data());
          all.emplace_back(d, id);
          if (id > **covered) pools[i].emplace_back(d, id);  // appended since the index was built
        }
        const auto exact_ids = top_k(all, aq::kNeighbours);
        const auto ann_ids = top_k(pools[i], aq::kNeighbours);
        std::unordered_set<std::int64_t> want(exact_ids.begin(), exact_ids.end());
        std::size_t found = 0;
        for (auto id : ann_ids) found += want.contains(id);
        per[i] = exact_ids.empty() ? 1.0 : static_cast<double>(found) / static_cast<double>(exact_ids.size());
      });
      recall = 0;
      for (double r : per) recall += r;
      recall /= static_cast<double>(per.size());
    }
    const auto phase = [&](const char* name) { return ann_phases.contains(name) ? ann_phases[name] : 0.0; };
    std::printf("%s\t%s\t%zu\t%s\t%s\t%.1f\t%.1f\t%.1f\t%.0f\t%.0f\t%.0f\t%.4f\t%zu\t%zu\n", variant.c_str(),
                expected.c_str(), features.keypoints.size(), top[0].c_str(), top[1].c_str(), took[0], took[1],
                features_ms, phase("audio_ann"), phase("audio_refinement"), phase("audio_results"), recall,
                hit_count[0], hit_count[1]);
    std::fflush(stdout);
  }
  return 0;
}
