/*
 * Turns a media file into a sampling plan: a probe lists the audio streams, the span of each is
 * clipped to the selected range, and every stretch that is long enough gets its checkpoints.
 * plan_audio_query_job takes a permit and calls plan_audio_query, which probes the file and leaves
 * the arithmetic to plan_audio_streams. The permit counter is the only state shared between calls,
 * and a permit is held for the whole probe.
 */
#include "core/com/audio_query/plan.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/com/audio_store/store.hpp"

namespace vandrelle::com::audio_query {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Addition overflows only when both operands have the same sign, so the sign of b alone tells
// which limit to return.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kI64Max : std::numeric_limits<std::int64_t>::min();
  return out;
}

// A counting semaphore sized once: planning runs ffmpeg, and as many plans run at once as the
// audio work bound allows, whoever asks (local searches and peers alike).
class PlanPermits {
 public:
  explicit PlanPermits(std::uint64_t n) : free_(n) {}
  void acquire() {
    std::unique_lock lock(mu_);
    // The count is tested again under the mutex after every wake, so a spurious wake, or another
    // thread taking the permit first, cannot push the unsigned free_ below zero.
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t free_;
};

PlanPermits& plan_permits() {
  // Initialised once, even when threads race here, so a later change of the parallelism has no
  // effect. With zero permits every acquire would wait forever, hence the floor of 1.
  static PlanPermits permits(std::max<std::uint64_t>(audio_store::audio_worker_parallelism(), 1));
  return permits;
}

}  // namespace

std::uint64_t audio_stream_start_ms(const AudioStream& stream) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(stream.start_offset_ms, 0));
}

std::uint64_t audio_stream_end_ms(const AudioStream& stream) {
  // The duration is added to the raw offset, not to the clamped start: offset -2000 with duration
  // 10000 gives the span 0..8000.
  const std::int64_t duration = std::max<std::int64_t>(stream.duration_ms, 0);
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(saturating_add(stream.start_offset_ms, duration), 0));
}

std::uint32_t audio_checkpoint_count(std::uint64_t d) {
  if (d > 8'999'999) return kMaxCheckpoints;
  // For example, 60000 ms is 12 times 5000, log2 is about 3.58, five times that rounds up to 18,
  // and the count is 28. At 5000 ms the logarithm is 0, which leaves the minimum of 10.
  const double raw = std::ceil(5.0 * std::log2(static_cast<double>(d) / 5000.0)) + 10.0;
  return static_cast<std::uint32_t>(std::clamp(raw, double{kMinCheckpoints}, double{kMaxCheckpoints}));
}

std::vector<AudioCheckpoint> place_audio_checkpoints(std::uint64_t base, std::uint64_t d,
                                                     std::uint32_t count) {
  std::vector<AudioCheckpoint> out;
  out.reserve(count);
  using u128 = unsigned __int128;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Multiplying before dividing spreads the remainder, and each segment ends exactly where the
    // next begins: 5003 ms in 10 parts gives bounds 0, 500, 1000, 1500, 2001 and so on. The
    // product can exceed 64 bits, hence u128.
    const auto seg_start = static_cast<std::uint64_t>(u128{i} * d / count);
    const auto seg_end = static_cast<std::uint64_t>(u128{i + 1} * d / count);
    const std::uint64_t seg_len = seg_end - seg_start;
    // A window is never longer than its segment, so windows do not overlap. A 2142 ms segment from
    // 0 has centre 1071 and window 571..1571; a 500 ms segment is covered whole.
    const std::uint64_t w = std::min<std::uint64_t>(seg_len, kCheckpointMs);
    AudioCheckpoint c;
    c.center_ms = base + seg_start + seg_len / 2;
    const std::uint64_t half = w / 2;
    c.start_ms = std::max(c.center_ms >= half ? c.center_ms - half : 0, base + seg_start);
    std::uint64_t end = 0;
    if (__builtin_add_overflow(c.start_ms, w, &end)) end = std::numeric_limits<std::uint64_t>::max();
    c.end_ms = std::min(end, base + seg_end);
    c.id = i;
    out.push_back(c);
  }
  return out;
}

AudioResult<AudioQueryPlan> plan_audio_streams(std::span<const AudioStream> streams,
                                               const std::optional<AudioQueryRange>& range) {
  if (streams.empty()) return std::unexpected(AudioError{std::string(kNoAudioTracks), {}});
  if (range && range->start_ms >= range->end_ms)
    return std::unexpected(AudioError{std::string(kInvalidQueryRange), {}});
  AudioQueryPlan plan;
  for (const AudioStream& stream : streams) {
    std::uint64_t start = audio_stream_start_ms(stream);
    std::uint64_t end = audio_stream_end_ms(stream);
    if (range) {
      start = std::max(start, range->start_ms);
      end = std::min(end, range->end_ms);
    }
    // Clipping can leave end before start; a plain unsigned subtraction would then wrap to a huge
    // length and pass the minimum below.
    const std::uint64_t d = end > start ? end - start : 0;
    if (d < kMinTrackMs) {
      AudioTrackState skipped;
      skipped.state = "too_short";
      skipped.stream_index = stream.stream_index;
      plan.skipped.push_back(std::move(skipped));
      continue;
    }
    AudioTrackPlan track;
    track.stream = stream;
    track.effective_start_ms = start;
    track.effective_end_ms = end;
    track.checkpoints = place_audio_checkpoints(start, d, audio_checkpoint_count(d));
    plan.tracks.push_back(std::move(track));
  }
  // A valid range that misses every stream also ends here. Callers can therefore count on at least
  // one track in a returned plan.
  if (plan.tracks.empty()) return std::unexpected(AudioError{std::string(kEveryTrackTooShort), {}});
  return plan;
}

AudioResult<AudioQueryPlan> plan_audio_query(const std::string& query_path,
                                             const std::optional<AudioQueryRange>& range) {
  const auto start = std::chrono::steady_clock::now();
  auto clip = audio_features::probe_audio_streams_with_head(query_path, kQueryHeadMs);
  if (!clip) return std::unexpected(clip.error());
  if (base::log_enabled(base::LogLevel::debug))  // the stage timing, beside the matcher's own
    base::log(base::LogLevel::debug, "vandrelle_core::com::audio_match",
              fmt::format("phase=audio_probe streams={} head_samples={} elapsed_ms={}", clip->streams.size(),
                          clip->head ? clip->head->samples.size() : 0,
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count()));
  auto plan = plan_audio_streams(clip->streams, range);
  // A missing head does not fail the plan. The samples are moved out of clip, so this has to come
  // after the log line that reads their size.
  if (plan && clip->head)
    plan->head = std::make_shared<const audio_features::DecodedHead>(std::move(*clip->head));
  return plan;
}

AudioResult<AudioQueryPlan> plan_audio_query_job(const std::string& query_path,
                                                 const std::optional<AudioQueryRange>& range) {
  PlanPermits& permits = plan_permits();
  permits.acquire();
  // Built only after acquire has returned, so the destructor gives back exactly one permit on
  // every way out, an exception included.
  struct Release {
    PlanPermits& p;
    ~Release() { p.release(); }
  } release{permits};
  return plan_audio_query(query_path, range);
}

}  // namespace vandrelle::com::audio_query
