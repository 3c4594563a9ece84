/*
 * Turns a video into timed still frames and then into descriptor rows, in batches that can be
 * resumed. A probe runs ffmpeg once or more to collect key frame times and the duration, and
 * derives from them the long gaps that need extra frames. Extraction then feeds those gaps into an
 * ffmpeg select filter, writes JPEG files to a temporary folder and pairs them with the times that
 * showinfo logs. The batch object owns that folder, so describing has to finish while the batch is
 * still alive. Descriptors are computed on a process-wide thread pool, with a generation number
 * letting a superseded run stop early.
 */
#include "core/com/visual_media/video_frames.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/thread_random.hpp"
#include "core/com/visual_media/run_state.hpp"

namespace vandrelle::com::visual_media {

namespace {

namespace fs = std::filesystem;

// Stretches of 4000 ms or less get no extra frames; the comparisons against this are strict.
constexpr std::uint64_t kGapMs = 4000;
constexpr std::uint64_t kStepMs = 2000;
// One more than the 2048 times a probe pass keeps: the extra one proves that more follow. The
// "-frames:v" text in the probe command repeats this number and must change with it.
constexpr std::size_t kProbeFrames = 2049;
// One more than kBatchFrames, for the same reason. The extraction command repeats it as the text
// "101".
constexpr std::size_t kBatchFiles = 101;
constexpr std::size_t kBatchFrames = 100;

MediaError fail(std::string message, MediaFailure kind = MediaFailure::other) {
  return {kind, std::move(message)};
}

// The views point into text, so it must outlive them. A trailing newline yields a last empty line,
// and empty text yields one empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Returns an empty view when the marker is missing or nothing follows it, which the number parsers
// below turn into nullopt. Blanks after the marker are skipped because showinfo pads its values.
std::string_view first_token_after(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + marker.size());
  const std::size_t first = rest.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  rest.remove_prefix(first);
  return rest.substr(0, rest.find_first_of(" \t\r"));
}

// The whole string has to be a number, so "12x" is refused. strtod also accepts "inf" and "nan",
// hence the isfinite checks in the callers.
std::optional<double> to_double(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> to_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// Expects a finite value. Negative results become 0: -0.5 s with an offset of 2000 gives 1500,
// with no offset 0.
std::uint64_t ms_from_seconds(double seconds, double offset_ms) {
  double ms = seconds * 1000.0 + offset_ms;
  if (ms < 0) ms = 0;
  ms = std::round(ms);
  // The literal rounds to 2^64 as a double, and casting a value that large to 64 bits would be
  // undefined, so it saturates first.
  if (ms >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(ms);
}

// The frame pool: a fixed set of named threads taking jobs from one queue.
class FramePool {
 public:
  // The threads capture this and loop forever, so the pool must not be destroyed while the process
  // runs.
  explicit FramePool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      workers_.emplace_back([this, i] {
        // Linux limits a thread name to 15 characters plus the terminator. The prefix takes 13, so
        // indexes from 100 up are cut to two digits and names repeat.
        const std::string name = fmt::format("visual-frame-{}", i);
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        while (true) {
          std::function<void()> job;
          {
            std::unique_lock lock(mu_);
            // The predicate covers spurious wakeups and jobs queued before this thread began to
            // wait.
            cv_.wait(lock, [&] { return !queue_.empty(); });
            job = std::move(queue_.front());
            queue_.pop_front();
          }
          // Runs outside the lock, so other threads can take jobs meanwhile. A job must not throw:
          // an exception leaving a thread function ends the process.
          job();
        }
      });
      workers_.back().detach();
    }
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
};

// The threads start on the first call; initialising a local static happens once even when several
// threads arrive together.
FramePool& frame_pool() {
  // Lives until the process ends; its threads are detached and idle on the queue.
  static FramePool* pool = new FramePool(available_parallelism_or_one());
  return *pool;
}

}  // namespace

// Integer arithmetic keeps the text exact: 2005 becomes "2.005".
std::string ms_to_seconds_text(std::uint64_t ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); }

// Splits a span into the number of equal slots whose length is nearest to kStepMs. The choice is
// between q and q + 1 slots, whose lengths miss the step by r / q and (kStepMs - r) / (q + 1);
// cross-multiplying avoids the divisions. For 5000, q is 2 and r is 1000, so 2000 < 3000 gives 3
// slots of about 1667 ms rather than 2 of 2500 ms. A tie keeps q.
std::uint64_t gap_slots(std::uint64_t span) {
  const std::uint64_t q = span / kStepMs, r = span - kStepMs * q;
  const unsigned __int128 left = static_cast<unsigned __int128>(kStepMs - r) * q;
  const unsigned __int128 right = static_cast<unsigned __int128>(r) * (q + 1);
  return left < right ? q + 1 : q;
}

// Needs iframe_times_ms in ascending order and duration_ms already set. With key frames at 0 and
// 9000 and a duration of 12000, it records one gap from 0 to 9000 with 5 slots; the 3000 ms tail
// is too short. Since a recorded gap exceeds 4000 ms, it has at least 2 slots, which the select
// expression relies on.
void build_frame_gaps(VideoIframeProbe& probe) {
  probe.gaps.clear();
  std::uint64_t prev = 0;
  for (std::uint64_t t : probe.iframe_times_ms) {
    // prev starts at 0, so a late first key frame leaves a leading gap. Testing t > prev first
    // keeps the unsigned subtraction from wrapping.
    if (t > prev && t - prev > kGapMs) probe.gaps.push_back({prev, t, gap_slots(t - prev)});
    prev = t;
  }
  if (!probe.iframe_times_ms.empty()) {
    const std::uint64_t last = probe.iframe_times_ms.back();
    if (probe.duration_ms >= last && probe.duration_ms - last > kGapMs)
      probe.gaps.push_back({last, probe.duration_ms, gap_slots(probe.duration_ms - last)});
  } else if (probe.duration_ms > kGapMs) {
    probe.gaps.push_back({0, probe.duration_ms, gap_slots(probe.duration_ms)});
  }
  // A gap's first slot yields no frame by itself, so a video without an early key frame needs its
  // opening frame requested separately.
  probe.select_first_frame = probe.iframe_times_ms.empty() || probe.iframe_times_ms.front() > kGapMs;
}

// Reads one time per showinfo frame line, in log order, and adds offset_ms because seeking with
// -ss makes ffmpeg count from the seek point. With a time base of 1/15360, pts 30720 and an offset
// of 3000, the result is 5000. Lines without a usable time are left out.
std::vector<std::uint64_t> read_showinfo_times(std::string_view text, double offset_ms) {
  const auto lines = lines_of(text);
  std::optional<double> time_base;
  for (std::string_view line : lines) {
    if (line.find("showinfo") == std::string_view::npos) continue;
    const std::size_t at = line.find("config in time_base:");
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + 20);
    rest = rest.substr(0, rest.find(','));
    const std::size_t first = rest.find_first_not_of(" \t"), last = rest.find_last_not_of(" \t\r");
    rest = first == std::string_view::npos ? std::string_view() : rest.substr(first, last - first + 1);
    const std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      const auto num = to_double(rest.substr(0, slash)), den = to_double(rest.substr(slash + 1));
      if (num && den && *num > 0 && *den > 0) time_base = *num / *den;
    }
    // The first configuration line decides, even if its time base cannot be parsed; pts_time then
    // serves instead.
    break;
  }
  std::vector<std::uint64_t> times;
  for (std::string_view line : lines) {
    if (line.find("showinfo") == std::string_view::npos || line.find(" n:") == std::string_view::npos)
      continue;
    std::optional<double> seconds;
    // Integer pts times the time base is preferred to the printed decimal pts_time, which is the
    // fallback when the base or pts is unusable.
    if (time_base) {
      if (const auto pts = to_i64(first_token_after(line, " pts:")))
        seconds = static_cast<double>(*pts) * *time_base;
    }
    if (!seconds) seconds = to_double(first_token_after(line, " pts_time:"));
    if (!seconds || !std::isfinite(*seconds)) continue;
    times.push_back(ms_from_seconds(*seconds, offset_ms));
  }
  return times;
}

// Returns the first Duration line that parses, in milliseconds: "00:01:02.50" gives 62500. Text
// such as "N/A" has no colons and is passed over, so the result may be nullopt.
std::optional<std::uint64_t> parse_ffmpeg_duration(std::string_view text) {
  for (std::string_view line : lines_of(text)) {
    const std::size_t at = line.find("Duration:");
    if (at == std::string_view::npos) continue;
    std::string_view v = line.substr(at + 9);
    v = v.substr(0, v.find(','));
    const std::size_t first = v.find_first_not_of(" \t"), last = v.find_last_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    v = v.substr(first, last - first + 1);
    const std::size_t c1 = v.find(':'), c2 = c1 == std::string_view::npos ? c1 : v.find(':', c1 + 1);
    // Exactly two colons are required, giving hours, minutes and seconds.
    if (c2 == std::string_view::npos || v.find(':', c2 + 1) != std::string_view::npos) continue;
    std::string_view hours = v.substr(0, c1), minutes = v.substr(c1 + 1, c2 - c1 - 1),
                     secs = v.substr(c2 + 1);
    if (!hours.empty() && hours.front() == '+') hours.remove_prefix(1);
    auto digits = [](std::string_view s) {
      return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(hours) || !digits(minutes)) continue;
    const auto h = to_double(hours), m = to_double(minutes), s = to_double(secs);
    if (!h || !m || !s || *m >= 60 || !std::isfinite(*s) || *s < 0 || *s >= 60) continue;
    const double ms = (*h * 3600.0 + *m * 60.0 + *s) * 1000.0;
    // Refuses zero, NaN and anything that would not fit the cast below.
    if (!(ms > 0) || ms >= 18446744073709551616.0) continue;
    return static_cast<std::uint64_t>(std::round(ms));
  }
  return std::nullopt;
}

// Builds a term that is 1 when the current frame lies in a later slot of the gap than the
// previously selected one. Register 0 must already hold that earlier frame's time, which
// extract_video_frames stores with st(0). Slots are clamped to 0 and n - 1, so two times on the
// same side of the gap compare equal and select nothing. For a gap from 0 to 9000 with 5 slots, a
// frame at 1.8 s enters slot 1 and is picked if the last pick was in slot 0.
std::string format_ffmpeg_time_select(const FrameGap& gap, std::uint64_t ss_ms) {
  const std::uint64_t n = gap.slots;
  const std::string start = ms_to_seconds_text(gap.start_ms),
                    span = ms_to_seconds_text(gap.end_ms - gap.start_ms);
  auto slot = [&](const std::string& x) {
    // The tiny addition stops rounding from pushing a time exactly on a slot boundary into the
    // slot below. Commas are escaped because a bare one would end the filter in ffmpeg's filter
    // syntax.
    return fmt::format("max(0\\,min({}\\,floor(({}-{}+0.000001)*{}/{})))", n - 1, x, start, n, span);
  };
  return "gt(" + slot("t+" + ms_to_seconds_text(ss_ms)) + "\\," + slot("ld(0)") + ")";
}

// Halving the list keeps the parentheses shallow: 102 terms nest 7 deep rather than about 100. No
// terms gives "0", which selects nothing.
std::string join_select_terms(const std::vector<std::string>& terms) {
  if (terms.empty()) return "0";
  if (terms.size() == 1) return terms[0];
  const std::size_t half = terms.size() / 2;
  return fmt::format("({}+{})",
                     join_select_terms({terms.begin(), terms.begin() + static_cast<std::ptrdiff_t>(half)}),
                     join_select_terms({terms.begin() + static_cast<std::ptrdiff_t>(half), terms.end()}));
}

// Works in passes of up to 2048 key frames. If the last one kept is at 90000, the next pass
// resumes at 90001 and seeks to 88001. The duration comes from the first log that states one;
// without it the probe fails, since the tail gap could not be computed.
MediaResult<VideoIframeProbe> probe_video_iframes(const std::string& path, bool check_generation,
                                                  std::uint64_t generation) {
  if (!ffmpeg_path()) return std::unexpected(fail("ffmpeg is required for video visual search"));
  const auto sync = ffmpeg_sync_option();
  if (!sync) return std::unexpected(sync.error());
  VideoIframeProbe probe;
  std::optional<std::uint64_t> duration;
  std::uint64_t resume = 0;
  bool first = true;
  while (true) {
    // Seeking starts 2 s before the resume point and the filter drops the overlap, so a seek that
    // lands slightly off does not lose frames. The test also avoids wrapping below zero.
    const std::uint64_t ss = first ? 0 : (resume > 2000 ? resume - 2000 : 0);
    const std::string filter = fmt::format("select=if(gte(t+{}\\,{})\\,eq(pict_type\\,I)\\,0),showinfo",
                                           ms_to_seconds_text(ss), ms_to_seconds_text(resume));
    platform::Command command = ffmpeg_program();
    command.args = {"-hide_banner", "-nostdin", "-loglevel", "info"};
    if (!first) command.args.insert(command.args.end(), {"-ss", ms_to_seconds_text(ss)});
    // The info log level set above matters here: both the Duration line and the showinfo lines are
    // read from stderr. No output file is written.
    command.args.insert(command.args.end(), {"-skip_frame", "nointra", "-i", path, "-map", "0:v:0", "-an",
                                             "-sn", "-dn", "-vf", filter, std::string(sync_option_arg(*sync)),
                                             "passthrough", "-frames:v", "2049", "-f", "null", "-"});
    auto run = run_ffmpeg_for_index(std::move(command), check_generation, generation);
    if (!run) return std::unexpected(run.error());
    const std::string err_text = lossy_utf8(run->stderr_bytes);
    if (run->status != 0) return std::unexpected(fail("ffmpeg I-frame probe failed: " + err_text));
    std::vector<std::uint64_t> times = read_showinfo_times(err_text, static_cast<double>(ss));
    std::vector<std::uint64_t> kept;
    for (std::uint64_t t : times) {
      if (kept.size() == kProbeFrames) break;
      // Checks again on rounded milliseconds, so a later pass cannot add a time at or before the
      // previous pass's last one.
      if (first || t >= resume) kept.push_back(t);
    }
    if (!duration) duration = parse_ffmpeg_duration(err_text);
    // The 2049th time is dropped here and found again by the next pass.
    const std::size_t take = std::min(kept.size(), kProbeFrames - 1);
    probe.iframe_times_ms.insert(probe.iframe_times_ms.end(), kept.begin(),
                                 kept.begin() + static_cast<std::ptrdiff_t>(take));
    if (kept.size() < kProbeFrames) break;
    const std::uint64_t last = probe.iframe_times_ms.back();
    // Adding 1 would wrap to 0 and restart the probe from the beginning.
    if (last == UINT64_MAX) return std::unexpected(fail("invalid timestamp at I-frame probe batch boundary"));
    resume = last + 1;
    first = false;
  }
  if (!duration) return std::unexpected(fail("cannot determine a finite video duration for visual indexing"));
  probe.duration_ms = *duration;
  // build_frame_gaps compares neighbours and takes the last entry as the latest.
  std::sort(probe.iframe_times_ms.begin(), probe.iframe_times_ms.end());
  build_frame_gaps(probe);
  return probe;
}

// Runs ffmpeg once for up to 101 frames at or after from_ms, and returns the files in dir with
// their times. dir should hold no other .jpg files, because files and times are matched by
// position.
MediaResult<std::vector<ExtractedFrame>> extract_video_frames(const std::string& path, const std::string& dir,
                                                              const VideoIframeProbe& probe, bool first,
                                                              std::uint64_t from_ms, bool check_generation,
                                                              std::uint64_t generation) {
  if (!ffmpeg_path())
    return std::unexpected(fail(
        "ffmpeg is required for video visual search. Install ffmpeg and make sure it is available in PATH."));
  const auto sync = ffmpeg_sync_option();
  if (!sync) return std::unexpected(sync.error());
  if (first) from_ms = 0;
  const std::uint64_t ss = first ? 0 : (from_ms > 2000 ? from_ms - 2000 : 0);
  std::vector<std::string> terms;
  for (const FrameGap& gap : probe.gaps) {
    if (gap.end_ms <= from_ms) continue;
    // A gap that is followed by another ends on a key frame, which is selected too, so 101 gaps
    // are enough to fill a run.
    if (terms.size() == kBatchFiles) break;
    terms.push_back(format_ffmpeg_time_select(gap, ss));
  }
  // prev_selected_t is NaN until something has been selected, so this term picks the opening
  // frame. On a resumed run it would wrongly pick whichever frame came first.
  if (from_ms == 0 && probe.select_first_frame) terms.push_back("isnan(prev_selected_t)");
  // st(0) records the previous pick's time for the gap terms, and the multiplication by 0 keeps it
  // out of the sum. Before the first pick of a resumed run, from_ms - 1 stands in for it, so a gap
  // continues where it stopped: resuming the 0 to 9000 gap at 3601 stores 3.600, which is slot 2,
  // and the next pick is the first frame from 5.4 s on.
  const std::string filter = fmt::format(
      "select=if(gte(t+{ss}\\,{from})\\,st(0\\,if(isnan(prev_selected_t)\\,{before}\\,prev_selected_t+{ss}))*"
      "0+if(eq("
      "pict_type\\,I)\\,1\\,{terms})\\,0),showinfo",
      fmt::arg("ss", ms_to_seconds_text(ss)), fmt::arg("from", ms_to_seconds_text(from_ms)),
      fmt::arg("before", ms_to_seconds_text(from_ms > 0 ? from_ms - 1 : 0)),
      fmt::arg("terms", join_select_terms(terms)));
  platform::Command command = ffmpeg_program();
  command.args = {"-hide_banner", "-nostdin", "-loglevel", "info"};
  if (!first) command.args.insert(command.args.end(), {"-ss", ms_to_seconds_text(ss)});
  // With no frame wanted between key frames the filter passes key frames only, and the decoder
  // may skip every other frame: the same frames come out at a fraction of a full decode.
  if (terms.empty()) command.args.insert(command.args.end(), {"-skip_frame", "nointra"});
  // vfr keeps ffmpeg from duplicating frames to fill the time between selected ones, which would
  // break the pairing with showinfo.
  command.args.insert(command.args.end(),
                      {"-i", path, "-map", "0:v:0", "-an", "-vf", filter, std::string(sync_option_arg(*sync)),
                       "vfr", "-frames:v", "101", "-q:v", "3", (fs::path(dir) / "frame_%08d.jpg").string()});
  auto run = run_ffmpeg_for_index(std::move(command), check_generation, generation);
  if (!run) return std::unexpected(run.error());
  const std::string err_text = lossy_utf8(run->stderr_bytes);
  if (run->status != 0) return std::unexpected(fail("ffmpeg failed: " + err_text));
  const std::vector<std::uint64_t> times = read_showinfo_times(err_text, static_cast<double>(ss));
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".jpg") files.push_back(entry.path().string());
  // Directory order is unspecified; the zero-padded numbers make name order equal frame order.
  std::sort(files.begin(), files.end());
  // Extra showinfo lines are tolerated, but a file without a time is not.
  if (files.size() > times.size())
    return std::unexpected(
        fail(fmt::format("ffmpeg frame metadata mismatch: {} extracted frames but {} showinfo frames",
                         files.size(), times.size())));
  std::vector<ExtractedFrame> frames;
  for (std::size_t i = 0; i < files.size(); ++i) frames.push_back({files[i], i, times[i]});
  return frames;
}

// Runs job for indexes 0 to jobs - 1 and blocks until they are accounted for. Once a job returns
// false, those not yet started are skipped, while running ones finish. Do not call it from a pool
// thread: that thread would wait on work it may itself be needed to run.
void run_on_frame_pool(std::size_t jobs, const std::function<bool(std::size_t)>& job) {
  if (jobs == 0) return;
  struct Shared {
    std::mutex mu;
    std::condition_variable done;
    std::size_t left;
    std::atomic<bool> stop{false};
  };
  // Shared ownership keeps the mutex alive while the last worker is still unlocking it, even if
  // the caller has already returned.
  auto shared = std::make_shared<Shared>();
  shared->left = jobs;
  for (std::size_t i = 0; i < jobs; ++i) {
    // Capturing job by reference works because the caller waits until no worker will use it again.
    frame_pool().post([shared, &job, i] {
      if (!shared->stop.load() && !job(i)) shared->stop.store(true);
      // Skipped jobs are counted down too, otherwise the wait below would not end.
      std::lock_guard lock(shared->mu);
      if (--shared->left == 0) shared->done.notify_all();
    });
  }
  std::unique_lock lock(shared->mu);
  shared->done.wait(lock, [&] { return shared->left == 0; });
}

MediaResult<std::string> make_visual_temp_dir() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::mt19937_64& rng = base::thread_random();
  // The range is inclusive and sizeof counts the terminating zero, hence - 2: indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kChars[pick(rng)];
    const fs::path p = base / name;
    // mkdir fails if the name exists, so creation doubles as the uniqueness test. Only EEXIST
    // leads to another attempt. Mode 0700 shuts out other users.
    if (::mkdir(p.c_str(), 0700) == 0) return p.string();
    if (errno != EEXIST)
      return media_failure(MediaFailure::file_system,
                           fmt::format("{}: {}", p.string(), std::strerror(errno)));
  }
  return media_failure(MediaFailure::file_system, "too many temporary files exist");
}

// Emptying the source's dir_ leaves one owner, so the moved-from object's destructor does not
// delete the folder.
ExtractedFrameBatch::ExtractedFrameBatch(ExtractedFrameBatch&& other) noexcept
    : frames(std::move(other.frames)), done(other.done), dir_(std::exchange(other.dir_, {})) {}

ExtractedFrameBatch& ExtractedFrameBatch::operator=(ExtractedFrameBatch&& other) noexcept {
  if (this != &other) {
    // The folder held so far must go first, or its path would be overwritten and the files left
    // behind.
    remove_folder();
    frames = std::move(other.frames);
    done = other.done;
    dir_ = std::exchange(other.dir_, {});
  }
  return *this;
}

ExtractedFrameBatch::~ExtractedFrameBatch() { remove_folder(); }

// An empty dir_ means nothing is owned. Removal errors are ignored, as this also runs from the
// destructor.
void ExtractedFrameBatch::remove_folder() noexcept {
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
  dir_.clear();
}

// From the moment batch holds the path, each early return also deletes the folder through its
// destructor. Frame ids run on from first_id without holes, replacing the positions set by
// extract_video_frames.
MediaResult<ExtractedFrameBatch> extract_video_frame_batch(const std::string& path,
                                                           const VideoIframeProbe& probe, bool first,
                                                           std::uint64_t from_ms, std::uint64_t first_id,
                                                           std::uint64_t generation) {
  auto made = make_visual_temp_dir();
  if (!made) return std::unexpected(made.error());
  ExtractedFrameBatch batch;
  batch.dir_ = *made;
  // The folder is the real user's own when ffmpeg runs as that user, so it may write the frames.
  if (const auto id = child_identity()) {
    if (::chown(batch.dir_.c_str(), id->uid, id->gid) != 0)
      return std::unexpected(fail(fmt::format("{}: {}", batch.dir_, std::strerror(errno))));
  }
  auto extracted = extract_video_frames(path, batch.dir_, probe, first, from_ms, true, generation);
  if (!extracted) return std::unexpected(extracted.error());
  const std::size_t produced = extracted->size();
  for (std::size_t i = 0; i < std::min(produced, kBatchFrames); ++i) {
    ExtractedFrame f = (*extracted)[i];
    // Rounded times can differ from what the filter compared, so frames before the resume point
    // are dropped here as well.
    if (!first && f.timestamp_ms < from_ms) continue;
    const std::uint64_t pos = batch.frames.size();
    // Saturates at UINT64_MAX instead of wrapping to small ids.
    f.frame_id = first_id > UINT64_MAX - pos ? UINT64_MAX : first_id + pos;
    batch.frames.push_back(std::move(f));
  }
  // With 101 files, 100 frames are kept and done is false; with 37, all are considered and done is
  // true. An empty batch also counts as done, since it gives no later time to resume from.
  batch.done = produced < kBatchFiles || batch.frames.empty();
  return batch;
}

// Reads the image files, so extracted must still own its folder. The first error recorded fails
// the whole batch, and no partial rows are returned.
MediaResult<VideoFrameBatch> describe_video_frame_batch(const ExtractedFrameBatch& extracted,
                                                        std::uint64_t generation) {
  const std::vector<ExtractedFrame>& frames = extracted.frames;
  std::vector<std::vector<VisualQueryDescriptor>> described(frames.size());
  std::mutex error_mu;
  std::optional<MediaError> error;
  run_on_frame_pool(frames.size(), [&](std::size_t i) {
    if (visual_run_superseded(generation)) {
      std::lock_guard lock(error_mu);
      if (!error) error = fail("visual indexing cancelled", MediaFailure::interrupted);
      return false;
    }
    auto d = extract_image_descriptors(frames[i].path, kIndexImageSettings);
    if (!d) {
      std::lock_guard lock(error_mu);
      if (!error) error = d.error();
      return false;
    }
    // Jobs write to different elements of a vector that is not resized, so no lock is needed.
    described[i] = std::move(*d);
    return true;
  });
  if (error) return std::unexpected(*error);
  VideoFrameBatch batch;
  batch.frame_count = frames.size();
  batch.has_frames = !frames.empty();
  if (batch.has_frames) batch.last_timestamp_ms = frames.back().timestamp_ms;
  // Rows are assembled after the pool has finished, so they follow frame order whatever order the
  // threads completed in. A frame without descriptors adds no row but still counts in frame_count.
  for (std::size_t i = 0; i < frames.size(); ++i)
    for (const VisualQueryDescriptor& d : described[i])
      batch.rows.push_back({frames[i].frame_id, frames[i].timestamp_ms, d.vector, d.x, d.y});
  batch.done = extracted.done;
  return batch;
}

// Does both steps in sequence; the temporary folder is deleted when extracted goes out of scope on
// return.
MediaResult<VideoFrameBatch> index_video_frame_batch(const std::string& path, const VideoIframeProbe& probe,
                                                     bool first, std::uint64_t from_ms,
                                                     std::uint64_t first_id, std::uint64_t generation) {
  auto extracted = extract_video_frame_batch(path, probe, first, from_ms, first_id, generation);
  if (!extracted) return std::unexpected(extracted.error());
  return describe_video_frame_batch(*extracted, generation);
}

}  // namespace vandrelle::com::visual_media
