/*
 * Turns the checkpoints of a query clip, which are time ranges on its audio tracks, into keypoints
 * and a state for each track. audio_checkpoint_states takes the tracks one by one:
 * group_checkpoints batches checkpoints with overlapping windows, the groups are decoded in
 * parallel on a shared pool, and judge_track rates the results. Times in milliseconds include the
 * stream's start offset, while sample positions count from the stream's first sample;
 * window_first_sample converts between them. A failed decode is recorded for its checkpoint and
 * does not stop the others.
 */
#include "core/com/audio_query/checkpoints.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <pthread.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "core/com/audio_store/store.hpp"

namespace vandrelle::com::audio_query {
namespace {

constexpr std::string_view kLogTarget = "vandrelle_core::com::audio_query";

using audio_features::kBands;
using audio_features::kSampleRate;

// Stopping at the maximum keeps a very late end from wrapping round to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// The product can pass 64 bits before the division, hence the 128-bit type. The result is rounded
// down: at 22050 Hz, 1 ms is 22 samples.
std::uint64_t ms_to_samples(std::uint64_t ms) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ms) * kSampleRate / 1000);
}

// Keeps the keypoints inside [start, end) and numbers them checkpoint id × 2^32 + n.
std::vector<AudioKeypoint> keep_inside(std::vector<AudioKeypoint> keypoints,
                                       const AudioCheckpoint& checkpoint) {
  std::vector<AudioKeypoint> kept;
  for (AudioKeypoint& k : keypoints) {
    // The end is exclusive, so a keypoint on the border of two adjoining checkpoints goes to the
    // later one alone. Numbers have no gaps: the second one kept for checkpoint 3 gets 3 × 2^32 +
    // 1.
    if (k.time_ms < checkpoint.start_ms || k.time_ms >= checkpoint.end_ms) continue;
    k.keypoint_id = (std::uint64_t{checkpoint.id} << 32) + kept.size();
    kept.push_back(std::move(k));
  }
  return kept;
}

// Names each pool thread "audio-query-N" as it joins the arena, so a stack dump or `top -H` shows
// whose work it is.
class QueryThreadNamer : public tbb::task_scheduler_observer {
 public:
  explicit QueryThreadNamer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  // Stops the callbacks while this object is still whole; the base destructor would run only after
  // the derived part is gone.
  ~QueryThreadNamer() override { observe(false); }
  void on_scheduler_entry(bool) override {
    const int index = tbb::this_task_arena::current_thread_index();
    // Linux keeps 15 bytes of a thread name; "audio-query-63" fits.
    pthread_setname_np(pthread_self(), fmt::format("audio-query-{}", index).c_str());
  }
};

struct QueryPool {
  tbb::task_arena arena;
  // Declared after arena so that it is destroyed first, while the arena it watches still exists.
  std::unique_ptr<QueryThreadNamer> namer;
  explicit QueryPool(int threads) : arena(threads, /*reserved_for_masters=*/0) {
    arena.initialize();
    namer = std::make_unique<QueryThreadNamer>(arena);
  }
};

QueryPool& audio_query_pool() {
  // Built on the first call and shared by later queries, so the thread count stays as it was then.
  // The max keeps a parallelism of 0 from reaching the arena.
  static QueryPool pool(
      static_cast<int>(std::max<std::uint64_t>(audio_store::audio_worker_parallelism(), 1)));
  return pool;
}

}  // namespace

// Widens the checkpoint by the margin on both sides and clips it to the stream. The comparison
// guards an unsigned subtraction that would wrap near time 0. For a checkpoint outside the stream,
// start may reach or pass end, which callers treat as an empty window.
CheckpointWindow checkpoint_window(const AudioStream& stream, const AudioCheckpoint& checkpoint) {
  const std::uint64_t before =
      checkpoint.start_ms >= kCheckpointMarginMs ? checkpoint.start_ms - kCheckpointMarginMs : 0;
  return {std::max(audio_stream_start_ms(stream), before),
          std::min(saturating_add(checkpoint.end_ms, kCheckpointMarginMs), audio_stream_end_ms(stream))};
}

// With an offset of 1500 ms, a window at 3500 ms starts 2000 ms into the stream, at sample 44'100
// for 22050 Hz. A window before the stream's start gives 0. The cap comes before the cast, as a
// larger value would turn negative.
std::uint64_t window_first_sample(const AudioStream& stream, std::uint64_t window_start_ms) {
  const std::int64_t start = static_cast<std::int64_t>(std::min<std::uint64_t>(
      window_start_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  std::int64_t rel = 0;
  if (__builtin_sub_overflow(start, stream.start_offset_ms, &rel))
    rel = std::numeric_limits<std::int64_t>::max();
  return ms_to_samples(static_cast<std::uint64_t>(std::max<std::int64_t>(rel, 0)));
}

AudioResult<std::vector<float>> window_samples(const std::string& path, const AudioStream& stream,
                                               std::uint64_t start_ms, std::uint64_t end_ms,
                                               const audio_features::DecodedHead* head) {
  if (head && head->stream_index == stream.stream_index) {
    // The head counts from the stream's first sample, as a window's first sample does.
    const std::uint64_t first = window_first_sample(stream, start_ms);
    const std::uint64_t last = std::max(first, window_first_sample(stream, end_ms));
    const std::vector<float>& all = head->samples;
    // A cut head serves only windows it covers fully: with 5 s decoded (110'250 samples), a window
    // up to 6 s (132'300) goes to ffmpeg. A whole head has nothing after it, so there the window
    // just ends with the samples.
    if (last <= all.size() || head->whole) {
      const auto from = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(first, all.size()));
      const auto to = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(last, all.size()));
      return std::vector<float>(all.begin() + from, all.begin() + to);
    }
  }
  return audio_features::decode_audio_checkpoint(path, stream, static_cast<std::int64_t>(start_ms),
                                                 static_cast<std::int64_t>(end_ms));
}

CheckpointResult extract_checkpoint_keypoints(const std::string& path, const AudioStream& stream,
                                              const AudioCheckpoint& checkpoint,
                                              const audio_features::DecodedHead* head) {
  const CheckpointWindow window = checkpoint_window(stream, checkpoint);
  // An empty window is a success with no keypoints, not an error.
  if (window.start_ms >= window.end_ms) return std::vector<AudioKeypoint>{};
  auto samples = window_samples(path, stream, window.start_ms, window.end_ms, head);
  if (!samples) return std::unexpected(samples.error());
  return keep_inside(
      audio_features::extract_audio_keypoints(*samples, window_first_sample(stream, window.start_ms), stream),
      checkpoint);
}

// Expects at least one index, the first having the earliest window, because merged_start is read
// from it alone. Results come back in the order of indices, which the caller uses to put them in
// their slots.
std::vector<CheckpointResult> decode_query_checkpoints(const std::string& path, const AudioStream& stream,
                                                       std::span<const AudioCheckpoint> checkpoints,
                                                       std::span<const std::size_t> indices,
                                                       const audio_features::DecodedHead* head) {
  std::vector<CheckpointResult> out;
  if (indices.size() == 1) {
    out.push_back(extract_checkpoint_keypoints(path, stream, checkpoints[indices[0]], head));
    return out;
  }
  const std::uint64_t merged_start = checkpoint_window(stream, checkpoints[indices[0]]).start_ms;
  std::uint64_t merged_end = 0;
  for (std::size_t i : indices) {
    const CheckpointWindow w = checkpoint_window(stream, checkpoints[i]);
    if (w.start_ms < w.end_ms) merged_end = std::max(merged_end, w.end_ms);
  }
  auto samples = window_samples(path, stream, merged_start, merged_end, head);
  if (!samples) {
    // The merged error is dropped: each checkpoint may still decode on its own.
    for (std::size_t i : indices) out.push_back(extract_checkpoint_keypoints(path, stream, checkpoints[i]));
    return out;
  }
  // One picture of the merged window, described once: the keypoints of a checkpoint are those of
  // the picture inside it, each found with all the context the window has around it.
  const std::uint64_t first_sample = window_first_sample(stream, merged_start);
  std::vector<AudioKeypoint> keypoints;
  const std::vector<float> values = audio_features::band_spectrum(*samples);
  const std::size_t frames = values.size() / kBands;
  // With fewer frames the list stays empty, and the checkpoints still count as decoded.
  if (frames >= audio_features::kMinKeypointFrames)
    keypoints = audio_features::band_keypoints(values, frames, first_sample, stream);
  for (std::size_t i : indices) {
    const AudioCheckpoint& checkpoint = checkpoints[i];
    const CheckpointWindow w = checkpoint_window(stream, checkpoint);
    // keep_inside takes its list by value and moves from it, so each checkpoint needs its own copy
    // of the shared keypoints.
    out.push_back(w.start_ms >= w.end_ms ? std::vector<AudioKeypoint>{} : keep_inside(keypoints, checkpoint));
  }
  return out;
}

// Decides on the first 28 bytes alone: the fmt chunk must come first and give format 1 (integer
// PCM) or 3 (float), one channel and the analysis rate. A file that is shorter or cannot be opened
// gives false.
bool is_analysis_ready_wave(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  unsigned char h[28];
  std::size_t got = 0;
  // read may return fewer bytes than asked for, hence the loop; the end of the file and an error
  // both leave got short.
  while (got < sizeof h) {
    const ssize_t n = ::read(fd.get(), h + got, sizeof h - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof h) return false;
  const auto u16 = [&](int at) { return static_cast<unsigned>(h[at] | (h[at + 1] << 8)); };
  // The top byte is widened before its shift, as 128 or more shifted by 24 does not fit an int.
  const std::uint32_t rate = h[24] | (h[25] << 8) | (h[26] << 16) | (std::uint32_t{h[27]} << 24);
  return std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVEfmt ", 8) == 0 &&
         (u16(20) == 1 || u16(20) == 3) && u16(22) == 1 && rate == kSampleRate;
}

// Puts each index into exactly one group, in ascending order. A window joins the last group if it
// starts before that group ends and the span stays within kMaxGroupSpanMs. Windows of 0–4 s and
// 3–7 s can share a group, but one starting at 7 s opens the next, since touching is not
// overlapping. An empty window stands alone and closes its group.
std::vector<std::vector<std::size_t>> group_checkpoints(const AudioTrackPlan& track) {
  std::vector<std::vector<std::size_t>> groups;
  bool open = false;  // whether the last group may take more checkpoints
  std::uint64_t group_start = 0;
  std::uint64_t group_end = 0;
  for (std::size_t i = 0; i < track.checkpoints.size(); ++i) {
    const CheckpointWindow w = checkpoint_window(track.stream, track.checkpoints[i]);
    const bool empty = w.start_ms >= w.end_ms;
    if (!empty && open && w.start_ms < group_end && w.end_ms - group_start <= kMaxGroupSpanMs) {
      groups.back().push_back(i);
      group_end = std::max(group_end, w.end_ms);
      continue;
    }
    groups.push_back({i});
    open = !empty;
    group_start = w.start_ms;
    group_end = w.end_ms;
  }
  return groups;
}

// results[i] belongs to checkpoints[i], and a missing entry counts as a failure. Only usable
// checkpoints add to keypoints; the others leave just their state and count.
AudioTrackState judge_track(const AudioTrackPlan& track, std::vector<CheckpointResult> results,
                            std::vector<AudioQueryKeypoint>& keypoints) {
  AudioTrackState state;
  state.stream_index = track.stream.stream_index;
  state.planned_count = static_cast<std::uint32_t>(track.checkpoints.size());
  std::uint32_t failures = 0;
  for (std::size_t i = 0; i < track.checkpoints.size(); ++i) {
    const AudioCheckpoint& checkpoint = track.checkpoints[i];
    AudioCheckpointState cs;
    cs.id = checkpoint.id;
    if (i >= results.size() || !results[i]) {
      const std::string text = i < results.size() ? results[i].error().text() : "no result";
      base::log(base::LogLevel::warning, kLogTarget, "audio query checkpoint decode failed: " + text);
      cs.state = "unavailable";
      ++failures;
      state.checkpoints.push_back(std::move(cs));
      continue;
    }
    std::vector<AudioKeypoint> inside;
    for (AudioKeypoint& k : *results[i])
      if (k.time_ms >= checkpoint.start_ms && k.time_ms < checkpoint.end_ms) inside.push_back(std::move(k));
    inside = audio_features::select_audio_keypoints(std::move(inside), kMaxCheckpointKeypoints);
    const std::size_t n = inside.size();
    cs.descriptor_count = static_cast<std::uint16_t>(n);
    cs.state = n == 0 ? "silence" : n < kMinUsableKeypoints ? "too_few_features" : "usable";
    if (n >= kMinUsableKeypoints) {
      ++state.usable_count;
      for (AudioKeypoint& k : inside) keypoints.push_back({std::move(k), state.stream_index, checkpoint.id});
    }
    state.checkpoints.push_back(std::move(cs));
  }
  // A single checkpoint that decoded, even to silence, avoids this state. A track with no
  // checkpoints planned gets it, as 0 equals 0.
  if (failures == state.planned_count) {
    state.state = "decode_failed";
  } else if (state.usable_count < kMinUsableCheckpoints) {
    state.state = "insufficient_evidence";
  } else {
    state.state = "ready";
  }
  return state;
}

AudioQueryFeatures audio_checkpoint_states(std::string query_path, std::vector<AudioTrackPlan> tracks,
                                           std::vector<AudioTrackState> skipped,
                                           const audio_features::DecodedHead* head) {
  AudioQueryFeatures features;
  features.tracks = std::move(skipped);
  QueryPool& pool = audio_query_pool();
  for (const AudioTrackPlan& track : tracks) {
    // One slot per checkpoint, sized beforehand: no two groups share an index, so the tasks write
    // to different elements and need no lock.
    std::vector<CheckpointResult> results(track.checkpoints.size(), std::vector<AudioKeypoint>{});
    // Neighbouring checkpoints share one decode and one picture, whatever the file's format: an
    // ffmpeg start and a picture per checkpoint cost several times the whole clip's own.
    const auto groups = group_checkpoints(track);
    // execute returns only when the loop is done, so the captured references stay valid and
    // judge_track sees complete results. It runs outside the pool's tasks, which keeps features
    // free of concurrent writes and the tracks in order.
    pool.arena.execute([&] {
      tbb::parallel_for(std::size_t{0}, groups.size(), [&](std::size_t g) {
        auto got = decode_query_checkpoints(query_path, track.stream, track.checkpoints, groups[g], head);
        for (std::size_t j = 0; j < groups[g].size(); ++j) results[groups[g][j]] = std::move(got[j]);
      });
    });
    features.tracks.push_back(judge_track(track, std::move(results), features.keypoints));
  }
  return features;
}

}  // namespace vandrelle::com::audio_query
