/*
 * Runs ffmpeg as a child process to list the audio streams of a file and to decode them to mono
 * float samples. Decodes go through FfmpegRun, whose two threads empty the child's pipes: standard
 * output into a bounded queue, standard error into a capped capture. The full decode cuts the
 * samples into overlapping windows, extracts keypoints, groups them by time and sends them on as
 * descriptor rows. The shorter decodes collect the whole output first and then convert it. In both
 * cases the output is read to its end, then the exit status is collected, then the readers are
 * joined.
 */
#include "core/com/audio_features/decode.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/text_case.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/com/visual_media/ffmpeg.hpp"
#include "core/platform/command.hpp"
#include "core/platform/real_user.hpp"

namespace vandrelle::com::audio_features {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The notice in ffmpeg_stderr_text names this size as 64 KiB, so the two must change together.
constexpr std::size_t kStderrKeep = 65536;
constexpr std::string_view kRequired = "ffmpeg is required for audio search";

// Guards the two variables below. The flag is separate from the optional because "no ffmpeg found"
// is also a result worth keeping: without it, a failed search would run again on each call.
std::mutex g_location_mu;
bool g_location_set = false;
std::optional<std::string> g_location;

// ffmpeg as a command: the located program (else the bare name, which then fails to start), run
// as the real user when the daemon is root.
platform::Command ffmpeg_program(std::vector<std::string> args) {
  platform::Command command(ffmpeg_location().value_or("ffmpeg"), std::move(args));
  command.ends_with_caller = true;  // every run is waited for by the thread that starts it
  // The identity stays unset when the process is not root, when no real user is found, or when
  // that user is root too.
  if (::geteuid() == 0) {
    if (auto user = platform::resolve_real_user(); user && user->uid != 0) {
      platform::Identity identity;
      identity.uid = user->uid;
      identity.gid = user->gid;
      identity.groups = platform::user_groups(user->name, user->gid);
      command.identity = std::move(identity);
    }
  }
  return command;
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The number must fill the whole trimmed text, so "1.5 s" gives none. from_chars takes no leading
// plus, hence the skip below. It does take "inf" and "nan", which is why seconds_to_ms checks for
// a finite value.
std::optional<double> parse_decimal(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const char* begin = text.data();
  if (*begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::int64_t round_saturate(double ms) {
  // The limit below is 2^63. The largest int64 is 2^63 - 1, which a double cannot hold, so the
  // test must be >= : casting 2^63 itself would be undefined. A NaN would pass both tests and must
  // be kept out by the caller.
  const double r = std::round(ms);
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// "0.025000" gives 25. A finite number of seconds can still become infinite when multiplied by
// 1000; round_saturate then returns the limit.
std::optional<std::int64_t> seconds_to_ms(std::string_view text) {
  auto seconds = parse_decimal(text);
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  return round_saturate(*seconds * 1000.0);
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // limit was crossed.
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // A difference overflows only when the signs differ: taking away a negative b goes past the top,
  // a positive b past the bottom.
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::string errno_text(int err) { return std::strerror(err); }

// Invalid sequences become U+FFFD (one per maximal invalid byte).
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    // Zero means that no valid sequence starts here. Exactly one byte is then skipped, so the loop
    // moves on whatever the input is. Each replacement takes three bytes, so the result can be
    // longer than the space reserved.
    const std::size_t n = base::valid_utf8_sequence_length(bytes, at);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(bytes.substr(at, n));
      at += n;
    }
  }
  return out;
}

// Linux accepts at most 15 characters here and refuses a longer name. The result is ignored, so a
// name that is too long would simply not be set.
void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// The pause before looking again whether a child has exited: a tenth of the wait so far, between
// 1 ms and `longest`. A query waits on two short ffmpeg runs, so a fixed pause of tens of
// milliseconds after each would be a good part of its answer time.
void pause_before_next_poll(Clock::time_point since, Clock::duration longest) {
  // After 5 ms the tenth is 0.5 ms and is raised to 1 ms; after 200 ms the pause is 20 ms; later
  // it stops at `longest`. That limit must not be below 1 ms, as std::clamp needs ordered bounds.
  const auto waited = Clock::now() - since;
  std::this_thread::sleep_for(std::clamp<Clock::duration>(waited / 10, 1ms, longest));
}

// A chunk of standard output (empty: the end), or a read error.
using OutMessage = std::variant<std::string, AudioError>;

// One running decode: the child, its output queue and its two reader threads. Tearing down kills
// and reaps a child that is still there and joins both readers.
class FfmpegRun {
 public:
  static AudioResult<std::unique_ptr<FfmpegRun>> spawn(std::vector<std::string> args,
                                                       std::size_t queue_depth) {
    platform::Command command = ffmpeg_program(std::move(args));
    command.in = platform::Stdio::null;
    command.out = platform::Stdio::pipe;
    command.err = platform::Stdio::pipe;
    auto child = platform::start_command(command);
    if (!child) return std::unexpected(AudioError{std::string(kRequired), child.error().message});
    // From here on the run owns the child, so each early return below kills and reaps it through
    // the destructor. The depth counts messages of up to 32 KiB: at 8, about 256 KiB can wait
    // before the reader blocks and ffmpeg, its pipe full, has to wait too.
    std::unique_ptr<FfmpegRun> run(new FfmpegRun(std::clamp<std::size_t>(queue_depth, 1, 8)));
    run->pid_ = child->pid;
    run->out_fd_.reset(child->stdout_fd);
    run->err_fd_.reset(child->stderr_fd);
    if (!run->out_fd_) return std::unexpected(AudioError{std::string(kRequired), "missing ffmpeg stdout"});
    if (!run->err_fd_) return std::unexpected(AudioError{std::string(kRequired), "missing ffmpeg stderr"});
    // The threads hold a plain pointer to the run. It stays valid because the object lives on the
    // heap and its destructor joins them before the members go. If the second thread cannot start,
    // the same destructor ends the first.
    try {
      run->stdout_thread_ = std::thread([r = run.get()] { r->read_stdout(); });
      run->stderr_thread_ = std::thread([r = run.get()] { r->read_stderr(); });
    } catch (const std::system_error& e) {
      return std::unexpected(AudioError{std::string(kRequired), e.what()});
    }
    return run;
  }

  // The order matters. Closing the receiving end frees a reader stuck in send, and killing the
  // child closes its ends of the pipes, which ends a blocked read. Joining before either step
  // could wait without end.
  ~FfmpegRun() {
    queue_.close_receiver();
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (stdout_thread_.joinable()) stdout_thread_.join();
    if (stderr_thread_.joinable()) stderr_thread_.join();
  }

  BoundedQueue<OutMessage>& queue() { return queue_; }

  // Polls for the exit: the status when it has exited, none while it runs, or the error.
  AudioResult<std::optional<int>> poll_exit() {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0) {
      // An interrupted call says nothing about the child, so it counts as still running and the
      // caller polls again.
      if (errno == EINTR) return std::optional<int>();
      return std::unexpected(AudioError{errno_text(errno), {}});
    }
    if (r == 0) return std::optional<int>();
    // Waiting has now released the process id, which the system may give to another process, so
    // the destructor must not signal it. For the same reason, poll_exit must not be called again
    // once it has returned a status.
    reaped_ = true;
    return std::optional<int>(status);
  }

  // Joins both readers; the error of the stderr reader, else its capture.
  AudioResult<StderrCapture> join_readers() {
    // The capture and the stderr error are written without a lock, so they may be read only after
    // the join. Call this once, when the child has exited and the queue's receiving end is closed;
    // a second call finds no stderr reader and returns an error.
    if (stdout_thread_.joinable()) stdout_thread_.join();
    if (!stderr_thread_.joinable()) return std::unexpected(AudioError{"missing audio stderr reader", {}});
    stderr_thread_.join();
    if (stderr_error_) return std::unexpected(*stderr_error_);
    return capture_;
  }

 private:
  explicit FfmpegRun(std::size_t depth) : queue_(depth) {}

  void read_stdout() {
    name_thread("audio-stdout");
    std::string block(32768, '\0');
    for (;;) {
      const ssize_t n = ::read(out_fd_.get(), block.data(), block.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        queue_.send(AudioError{errno_text(errno), {}});
        break;
      }
      // The end of the output is sent as an empty string before the loop stops. The consumer needs
      // this marker: a queue that disconnects without it is reported as an error.
      if (!queue_.send(std::string(block.data(), static_cast<std::size_t>(n)))) break;
      if (n == 0) break;
    }
    // Reached on each way out of the loop, so a consumer does not wait for a reader that has
    // stopped.
    queue_.close_sender();
  }

  // Keeps reading after the capture is full and drops the excess. If it stopped, ffmpeg would
  // block on a full pipe and might never exit.
  void read_stderr() {
    name_thread("audio-stderr");
    char block[8192];
    for (;;) {
      const ssize_t n = ::read(err_fd_.get(), block, sizeof block);
      if (n < 0) {
        if (errno == EINTR) continue;
        stderr_error_ = AudioError{errno_text(errno), {}};
        return;
      }
      if (n == 0) return;
      // With 65000 bytes stored and 8192 just read, room is 536: that many are appended, the rest
      // is dropped and the capture is marked truncated.
      const std::size_t room = kStderrKeep - std::min(kStderrKeep, capture_.bytes.size());
      const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      capture_.bytes.append(block, keep);
      if (keep < static_cast<std::size_t>(n)) capture_.truncated = true;
    }
  }

  BoundedQueue<OutMessage> queue_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  base::UniqueFd out_fd_;
  base::UniqueFd err_fd_;
  std::thread stdout_thread_;
  std::thread stderr_thread_;
  StderrCapture capture_;
  std::optional<AudioError> stderr_error_;
};

// Reads from a pipe do not respect sample borders, so `carry` keeps the 0 to 3 bytes of an
// unfinished sample for the next call. A first chunk of 32766 bytes gives 8191 samples and leaves
// 2 bytes, which the next chunk completes. The same `carry` must be passed for the whole stream.
void append_samples(std::string& carry, std::string_view chunk, std::vector<float>& out) {
  carry.append(chunk);
  const std::size_t whole = carry.size() / 4;
  const std::size_t at = out.size();
  out.resize(at + whole);
  if (whole) std::memcpy(out.data() + at, carry.data(), whole * 4);  // x86-64 is little-endian
  carry.erase(0, whole * 4);
}

// Sends every bucket but the newest (or every bucket when `all`), thinned, as one list.
AudioResult<void> emit_buckets(DecodeContext& context, bool all) {
  std::vector<AudioKeypoint> kept;
  BucketMap& buckets = *context.buckets;
  // The newest bucket is held back because the next window can still add to it, and thinning has
  // to see a bucket complete. Taking begin() as the oldest relies on the map being ordered by
  // time.
  while (!buckets.empty() && (all || buckets.size() > 1)) {
    auto first = buckets.begin();
    auto thinned = thin_audio_keypoints(std::move(first->second));
    kept.insert(kept.end(), thinned.begin(), thinned.end());
    buckets.erase(first);
  }
  auto rows = keypoints_to_descriptor_rows(kept, context.drive_index, context.object_key, context.generation,
                                           context.stream_index);
  *context.rows_sent += rows.size();
  if (!context.rows->send(RowItem(std::move(rows))))
    return std::unexpected(AudioError{"audio index receiver closed", {}});
  return {};
}

}  // namespace

const std::optional<std::string>& ffmpeg_location() {
  std::lock_guard lock(g_location_mu);
  if (!g_location_set) {
    // The visual side's search, and its one cached result: both sides run the same program, and
    // an ffmpeg that only the user's login shell knows of (a PATH set in a profile the daemon never
    // reads) serves audio too.
    g_location = visual_media::ffmpeg_path();
    g_location_set = true;
  }
  return g_location;
}

// Passing no path also counts as set: the search is then skipped and audio_ffmpeg_missing reports
// ffmpeg as missing.
void set_ffmpeg_location_for_tests(std::optional<std::string> path) {
  std::lock_guard lock(g_location_mu);
  g_location = std::move(path);
  g_location_set = true;
}

std::optional<std::string> audio_ffmpeg_missing() {
  if (ffmpeg_location()) return std::nullopt;
  return std::string("ffmpeg");
}

// Reads hours:minutes:seconds with exactly two colons, so "N/A" gives none. For "00:01:02.50",
// `whole` is 60 seconds and the result is 2500 + 60000 = 62500 ms.
std::optional<std::int64_t> parse_ffmpeg_duration(std::string_view text) {
  text = trim(text);
  std::string_view fields[3];
  for (int i = 0; i < 3; ++i) {
    const auto colon = text.find(':');
    if (i < 2) {
      if (colon == std::string_view::npos) return std::nullopt;
      fields[i] = text.substr(0, colon);
      text.remove_prefix(colon + 1);
    } else {
      if (colon != std::string_view::npos) return std::nullopt;
      fields[i] = text;
    }
  }
  const auto parse_uint = [](std::string_view s, bool plus) -> std::optional<std::uint64_t> {
    if (plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
  };
  const auto hours = parse_uint(fields[0], true);
  const auto minutes = parse_uint(fields[1], false);
  if (!hours || !minutes || *minutes >= 60) return std::nullopt;
  // The sign is refused by hand because from_chars accepts a minus, and "-0" would then pass the
  // range check below as zero.
  if (fields[2].empty() || fields[2].front() == '+' || fields[2].front() == '-') return std::nullopt;
  double seconds = 0;
  auto [ptr, ec] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), seconds);
  if (ec != std::errc() || ptr != fields[2].data() + fields[2].size()) return std::nullopt;
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(seconds >= 0 && seconds < 60)) return std::nullopt;
  std::uint64_t whole = 0;
  if (__builtin_mul_overflow(*hours, std::uint64_t{3600}, &whole)) return std::nullopt;
  if (__builtin_add_overflow(whole, *minutes * 60, &whole)) return std::nullopt;
  const double ms = std::round(seconds * 1000.0 + static_cast<double>(whole) * 1000.0);
  if (ms > 9.2233720368547758e18) return std::nullopt;
  // Only exactly 2^63 gets here. The largest int64 rounds up to that value as a double, so it is
  // taken as the limit and not as an overflow.
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

// Goes through ffmpeg's description line by line. Nothing counts before the "Input #0," line;
// after it, the container line sets the defaults, each audio stream line opens a candidate, and
// the lines below it may fill in that candidate's own start and duration. An input without audio
// gives an empty list, not an error.
AudioResult<std::vector<AudioStream>> parse_probe_output(std::string_view text) {
  struct Candidate {
    std::optional<std::int64_t> start, duration;
    std::uint32_t stream_index = 0;
  };
  bool in_input = false;
  std::optional<std::int64_t> container_duration;
  std::int64_t container_start = 0;
  std::vector<Candidate> candidates;
  // True while the last stream line seen was an audio one. It keeps the metadata of a video or
  // subtitle stream from being written to the audio candidate before it.
  bool current = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    line = trim(line);
    if (line.starts_with("Input #0,")) {
      in_input = true;
      continue;
    }
    if (!in_input) continue;
    // A run that also decodes describes its output next, in the same words: the input ends here.
    if (line.starts_with("Stream mapping:") || line.starts_with("Output #")) break;
    if (line.starts_with("At least one output file must be specified")) continue;
    if (line.starts_with("Duration: ")) {
      const std::string_view rest = line.substr(10);
      // "Duration: 00:00:10.00, start: 0.025000, bitrate: ..." gives 10000 and 25. With "N/A" the
      // duration stays empty and each stream must bring its own.
      container_duration = parse_ffmpeg_duration(rest.substr(0, rest.find(',')));
      container_start = 0;
      if (const auto at = rest.find("start: "); at != std::string_view::npos) {
        std::string_view value = rest.substr(at + 7);
        value = value.substr(0, value.find(','));
        if (auto ms = seconds_to_ms(value)) container_start = *ms;
      }
      continue;
    }
    if (line.starts_with("Stream #0:")) {
      const std::string_view rest = line.substr(10);
      std::size_t digits = 0;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      std::uint32_t index = 0;
      // In "Stream #0:1(eng): Audio: aac" the digits give 1 and the rest still holds ": Audio:". A
      // language or id may stand between the two, so the marker is searched for and not expected
      // right after the number.
      const bool number =
          digits > 0 && std::from_chars(rest.data(), rest.data() + digits, index).ec == std::errc();
      if (!number) {
        current = false;
      } else if (rest.substr(digits).find(": Audio:") != std::string_view::npos) {
        candidates.push_back({std::nullopt, std::nullopt, index});
        current = true;
      } else {
        current = false;
      }
      continue;
    }
    if (current) {
      // Splits at the first colon only, as a duration value has colons of its own. The key is
      // trimmed because ffmpeg pads it with spaces to line up the colons.
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view key = trim(line.substr(0, colon));
      const std::string_view value = line.substr(colon + 1);
      if (base::ascii_iequals(key, "duration")) {
        candidates.back().duration = parse_ffmpeg_duration(value);
      } else if (base::ascii_iequals(key, "start_time")) {
        candidates.back().start = seconds_to_ms(value);
      }
    }
  }
  if (!in_input) return std::unexpected(AudioError{"ffmpeg could not read the input media", {}});
  std::vector<AudioStream> streams;
  for (const Candidate& c : candidates) {
    AudioStream s;
    s.stream_index = c.stream_index;
    s.start_offset_ms = c.start.value_or(container_start);
    std::optional<std::int64_t> duration;
    // Without a duration of its own, a stream is taken to run to the end of the container. With a
    // container of 10000 ms starting at 25 and a stream starting at 500, that is 10000 + 25 - 500
    // = 9525 ms.
    if (container_duration) {
      duration = c.duration ? *c.duration
                            : sat_sub(sat_add(*container_duration, container_start), s.start_offset_ms);
    } else {
      duration = c.duration;
    }
    // One audio stream without a positive duration fails the whole probe, even if the others are
    // fine.
    if (!duration || *duration <= 0)
      return std::unexpected(
          AudioError{fmt::format("ffmpeg could not determine audio stream {} duration", c.stream_index), {}});
    s.duration_ms = *duration;
    streams.push_back(s);
  }
  return streams;
}

std::string ffmpeg_stderr_text(const StderrCapture& capture) {
  std::string text = utf8_lossy(capture.bytes);
  if (capture.truncated) text += "\n[FFmpeg stderr truncated after 64 KiB]";
  return text;
}

// With no output file given, ffmpeg describes the input and then exits with an error. The exit
// status is therefore not looked at; success depends on the text alone.
AudioResult<std::vector<AudioStream>> probe_audio_streams(const std::string& path) {
  platform::Command command = ffmpeg_program({"-hide_banner", "-nostdin", "-i", path});
  command.in = platform::Stdio::null;
  command.out = platform::Stdio::null;
  command.err = platform::Stdio::pipe;
  auto child = platform::start_command(command);
  if (!child) return std::unexpected(AudioError{std::string(kRequired), child.error().message});
  if (child->stderr_fd < 0) {
    ::kill(child->pid, SIGKILL);
    platform::wait_child(child->pid);
    return std::unexpected(AudioError{"missing ffmpeg stderr", {}});
  }
  // The probe's text is read whole but kept to 64 KiB, like the decodes' (a file with huge
  // metadata must not grow the daemon without bound).
  StderrCapture capture;
  std::optional<AudioError> read_error;
  const base::UniqueFd fd(child->stderr_fd);
  // The thread works on locals of this function, so each path after this point must reach the join
  // below. That is why the wait loop records a failure and breaks instead of returning.
  std::thread reader([&] {
    char block[8192];
    for (;;) {
      const ssize_t n = ::read(fd.get(), block, sizeof block);
      if (n < 0) {
        if (errno == EINTR) continue;
        read_error = AudioError{errno_text(errno), {}};
        return;
      }
      if (n == 0) return;
      const std::size_t keep = std::min(kStderrKeep - capture.bytes.size(), static_cast<std::size_t>(n));
      capture.bytes.append(block, keep);
      if (keep < static_cast<std::size_t>(n)) capture.truncated = true;
    }
  });
  const auto started = Clock::now();
  const auto deadline = started + 30s;
  std::optional<AudioError> failure;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(child->pid, &status, WNOHANG);
    if (r < 0 && errno != EINTR) {
      failure = AudioError{errno_text(errno), {}};
      ::kill(child->pid, SIGKILL);
      platform::wait_child(child->pid);
      break;
    }
    if (r > 0) break;
    // Killing the child also closes its end of the pipe, so the reader sees the end and the join
    // does not hang.
    if (Clock::now() >= deadline) {
      ::kill(child->pid, SIGKILL);
      platform::wait_child(child->pid);
      failure = AudioError{"ffmpeg audio stream detection timed out", {}};
      break;
    }
    pause_before_next_poll(started, 50ms);
  }
  reader.join();
  if (failure) return std::unexpected(*failure);
  if (read_error) return std::unexpected(*read_error);
  return parse_probe_output(utf8_lossy(capture.bytes));
}

std::vector<AudioDescriptorRow> keypoints_to_descriptor_rows(const std::vector<AudioKeypoint>& keypoints,
                                                             std::uint8_t drive_index,
                                                             std::uint64_t object_key,
                                                             std::uint64_t generation,
                                                             std::uint32_t stream_index) {
  std::vector<AudioDescriptorRow> rows;
  rows.reserve(keypoints.size());
  for (const AudioKeypoint& kp : keypoints) {
    AudioDescriptorRow row;
    row.drive_index = drive_index;
    row.object_key = object_key;
    row.generation = generation;
    row.stream_index = stream_index;
    row.keypoint_id = kp.keypoint_id;
    row.time_ms = kp.time_ms;
    row.frequency_band = kp.frequency_band;
    row.scale = kp.scale;
    row.vector = kp.vector;
    rows.push_back(row);
  }
  return rows;
}

// Asks for raw little-endian 32-bit floats, one channel, 22050 a second, on standard output;
// append_samples and the window sizes in decode_audio_samples depend on this. The log level leaves
// standard error to real errors, which go into the failure message.
std::vector<std::string> whole_file_decode_args(const std::string& path, std::uint32_t stream_index) {
  return {"-hide_banner", "-nostdin", "-loglevel", "error",
          "-i",           path,       "-map",      fmt::format("0:{}", stream_index),
          "-vn",          "-ac",      "1",         "-ar",
          "22050",        "-f",       "f32le",     "pipe:1"};
}

// Options before "-i" act on the input, those after it on the output. With "-seek_timestamp" the
// "-ss" value is a timestamp of the file itself, not counted from its start time. "-t" is a
// length: 12500 to 15500 gives "12.500" and "3.000".
std::vector<std::string> window_decode_args(const std::string& path, std::uint32_t stream_index,
                                            std::int64_t start_ms, std::int64_t end_ms) {
  return {"-hide_banner",
          "-nostdin",
          "-loglevel",
          "error",
          "-seek_timestamp",
          "1",
          "-ss",
          fmt::format("{:.3f}", static_cast<double>(start_ms) / 1000.0),
          "-i",
          path,
          "-map",
          fmt::format("0:{}", stream_index),
          "-vn",
          "-ac",
          "1",
          "-ar",
          "22050",
          "-t",
          fmt::format("{:.3f}", static_cast<double>(end_ms - start_ms) / 1000.0),
          "-f",
          "f32le",
          "pipe:1"};
}

AudioResult<void> decode_audio_samples(const std::string& path, const AudioStream& stream,
                                       DecodeContext& context) {
  auto spawned = FfmpegRun::spawn(whole_file_decode_args(path, stream.stream_index), 8);
  if (!spawned) return std::unexpected(spawned.error());
  FfmpegRun& run = **spawned;
  const auto cancelled = [&] { return context.cancel && context.cancel->load(); };
  // In samples at 22050 a second: windows of 8 s, a margin of 2 s on each side, and the 10 s
  // (window plus margin after it) that must be there before a window is processed.
  constexpr std::uint64_t kWindow = 176400, kMargin = 44100, kNeed = 220500;
  const std::int64_t offset = stream.start_offset_ms;
  std::vector<float> buffer;
  // Both count samples from the start of the stream: g is the position of buffer[0], h the start
  // of the next window.
  std::uint64_t g = 0, h = 0;
  std::string carry;
  auto last_chunk = Clock::now();
  bool ended = false;
  while (!ended) {
    if (cancelled()) return std::unexpected(AudioError{"audio indexing cancelled", {}});
    OutMessage message;
    // The short limit lets the loop notice a cancel four times a second even when ffmpeg is
    // silent. The 120 s limit runs from the last chunk, so a long file may take longer in total.
    const auto got = run.queue().recv(message, 250ms);
    if (got == BoundedQueue<OutMessage>::Recv::disconnected)
      return std::unexpected(AudioError{"ffmpeg output closed unexpectedly", {}});
    if (got == BoundedQueue<OutMessage>::Recv::timeout) {
      if (Clock::now() - last_chunk > 120s) return std::unexpected(AudioError{"ffmpeg decode timed out", {}});
      continue;
    }
    if (auto* error = std::get_if<AudioError>(&message)) return std::unexpected(*error);
    const std::string& chunk = std::get<std::string>(message);
    last_chunk = Clock::now();
    ended = chunk.empty();
    append_samples(carry, chunk, buffer);
    const std::uint64_t total = g + buffer.size();
    while (h < total) {
      // Until the stream has ended, a window waits for its margin. The first runs at 220500
      // samples over 0 to 220500; the next starts at 176400, waits for 396900 and reads from
      // 132300.
      if (!ended && total < h + kNeed) break;
      const std::uint64_t v = std::min(h + kWindow, total);
      const std::uint64_t a0 = std::max(h >= kMargin ? h - kMargin : 0, g);
      const std::uint64_t a1 = std::min(v + kMargin, total);
      auto keypoints =
          extract_audio_keypoints(std::span<const float>(buffer.data() + (a0 - g), a1 - a0), a0, stream);
      // Keypoints are found in the margins too but kept only inside [lo, hi). The next window's lo
      // is this one's hi, so overlapping windows do not store a keypoint twice. Both are raised to
      // 0 for streams with a negative start.
      const std::int64_t lo =
          std::max<std::int64_t>(offset + static_cast<std::int64_t>(h * 1000 / kSampleRate), 0);
      const std::int64_t hi =
          std::max<std::int64_t>(offset + static_cast<std::int64_t>(v * 1000 / kSampleRate), 0);
      for (AudioKeypoint& kp : keypoints) {
        const auto t = static_cast<std::int64_t>(kp.time_ms);
        if (t < lo || t >= hi) continue;
        // Numbers are given before thinning, so the ids that are sent may have gaps.
        kp.keypoint_id = context.next_id++;
        (*context.buckets)[kp.time_ms / 500].push_back(kp);
      }
      if (auto sent = emit_buckets(context, false); !sent) return std::unexpected(sent.error());
      // Drops what no later window reads and keeps the 2 s before the next one as its leading
      // margin. This keeps the buffer small however long the file is.
      const std::uint64_t keep_from = std::max(g, v >= kMargin ? v - kMargin : 0);
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(keep_from - g));
      g = keep_from;
      h += kWindow;
    }
  }
  run.queue().close_receiver();
  int status = 0;
  for (;;) {
    if (cancelled()) return std::unexpected(AudioError{"audio indexing cancelled", {}});
    if (Clock::now() - last_chunk > 120s) return std::unexpected(AudioError{"ffmpeg decode timed out", {}});
    auto exited = run.poll_exit();
    if (!exited) return std::unexpected(exited.error());
    if (*exited) {
      status = **exited;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  auto capture = run.join_readers();
  if (!capture) return std::unexpected(capture.error());
  // The status is known only after most rows may already have been sent. A failure here does not
  // take them back, so the receiver can hold rows of a decode that failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(AudioError{"ffmpeg failed: " + ffmpeg_stderr_text(*capture), {}});
  return {};
}

AudioResult<std::uint64_t> decode_audio_task(DecodeRequest request) {
  // Closes the sending end on each return, errors included, so that the consumer does not wait
  // without end. The consumer sees the same close either way; only the returned value tells
  // success from failure.
  struct CloseOnExit {
    RowChannel* rows;
    ~CloseOnExit() { rows->close_sender(); }
  } closer{request.rows.get()};
  std::uint64_t total = 0;
  for (const AudioStream& stream : request.streams) {
    // Buckets and context are new for each stream, so keypoints of different streams are not
    // thinned together. The row total is shared by all of them.
    BucketMap buckets;
    DecodeContext context;
    context.buckets = &buckets;
    context.drive_index = request.drive_index;
    context.object_key = request.object_key;
    context.generation = request.generation;
    context.stream_index = stream.stream_index;
    context.rows = request.rows.get();
    context.rows_sent = &total;
    context.cancel = request.cancel;
    if (auto done = decode_audio_samples(request.full_path, stream, context); !done)
      return std::unexpected(done.error());
    if (auto sent = emit_buckets(context, true); !sent) return std::unexpected(sent.error());
  }
  return total;
}

namespace {

// A run read to its end: its standard output, exit status and standard-error text.
struct FinishedRun {
  std::string out;
  int status = 0;
  StderrCapture err;
};

// Reads the run's output until it ends and waits for its exit, both before `deadline`; the error
// texts are those of the caller's step (`timed_out`, `closed`).
AudioResult<FinishedRun> finish_run(FfmpegRun& run, Clock::time_point deadline, std::string_view timed_out,
                                    std::string_view closed) {
  FinishedRun done;
  for (;;) {
    if (Clock::now() >= deadline) return std::unexpected(AudioError{std::string(timed_out), {}});
    OutMessage message;
    // Waits in short steps so that the deadline is checked even when no output comes.
    const auto got = run.queue().recv(message, 250ms);
    if (got == BoundedQueue<OutMessage>::Recv::disconnected)
      return std::unexpected(AudioError{std::string(closed), {}});
    if (got == BoundedQueue<OutMessage>::Recv::timeout) continue;
    if (auto* error = std::get_if<AudioError>(&message)) return std::unexpected(*error);
    const std::string& chunk = std::get<std::string>(message);
    if (chunk.empty()) break;
    done.out += chunk;
  }
  run.queue().close_receiver();
  // The pause grows from the end of the output, not from the start of the run. After a decode of
  // 400 ms the first pause is thus 1 ms and not the full 20 ms.
  const auto output_ended = Clock::now();
  for (;;) {
    if (Clock::now() >= deadline) return std::unexpected(AudioError{std::string(timed_out), {}});
    auto exited = run.poll_exit();
    if (!exited) return std::unexpected(exited.error());
    if (*exited) {
      done.status = **exited;
      break;
    }
    pause_before_next_poll(output_ended, 20ms);
  }
  auto capture = run.join_readers();
  if (!capture) return std::unexpected(capture.error());
  done.err = std::move(*capture);
  return done;
}

// Bytes beyond the last whole sample are ignored: 10 bytes give 2 samples.
std::vector<float> as_samples(const std::string& bytes) {
  std::vector<float> samples(bytes.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 4);  // little-endian
  return samples;
}

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The input stream that a decoding run's "Stream mapping:" section sends to the first output.
std::optional<std::uint32_t> first_mapped_stream(std::string_view text) {
  const auto at = text.find("Stream mapping:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at);
  // Searching after the heading skips the "Stream #0:" lines of the input's description. From
  // "Stream #0:1 -> #0:0 (...)" the result is 1; a line with another form after the number gives
  // none.
  const auto line = rest.find("Stream #0:");
  if (line == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(line + 10);
  std::uint32_t index = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
  if (ec != std::errc() || !std::string_view(ptr, rest.data() + rest.size()).starts_with(" -> #0:0"))
    return std::nullopt;
  return index;
}

}  // namespace

// One limit of 60 s covers both the output and the exit. The result can hold fewer samples than
// the window asks for when the stream ends inside it.
AudioResult<std::vector<float>> decode_audio_checkpoint(const std::string& path, const AudioStream& stream,
                                                        std::int64_t start_ms, std::int64_t end_ms) {
  auto spawned = FfmpegRun::spawn(window_decode_args(path, stream.stream_index, start_ms, end_ms), 1);
  if (!spawned) return std::unexpected(spawned.error());
  auto done = finish_run(**spawned, Clock::now() + 60s, "ffmpeg checkpoint decode timed out",
                         "ffmpeg checkpoint output closed unexpectedly");
  if (!done) return std::unexpected(done.error());
  if (!exited_cleanly(done->status))
    return std::unexpected(
        AudioError{"ffmpeg checkpoint decode failed: " + ffmpeg_stderr_text(done->err), {}});
  return as_samples(done->out);
}

// "0:a:0?" picks the first audio stream, and the question mark keeps a file without one from being
// a mapping error.
std::vector<std::string> probe_with_head_args(const std::string& path, std::int64_t head_ms) {
  // The default log level: the input's description is the probe's text. No progress lines.
  return {"-hide_banner", "-nostdin",
          "-nostats",     "-i",
          path,           "-map",
          "0:a:0?",       "-vn",
          "-ac",          "1",
          "-ar",          "22050",
          "-t",           fmt::format("{:.3f}", static_cast<double>(head_ms) / 1000.0),
          "-f",           "f32le",
          "pipe:1"};
}

AudioResult<ProbedClip> probe_audio_streams_with_head(const std::string& path, std::int64_t head_ms) {
  auto spawned = FfmpegRun::spawn(probe_with_head_args(path, head_ms), 4);
  if (!spawned) return std::unexpected(spawned.error());
  auto done = finish_run(**spawned, Clock::now() + 60s, "ffmpeg audio stream detection timed out",
                         "ffmpeg output closed unexpectedly");
  if (!done) return std::unexpected(done.error());
  const std::string text = utf8_lossy(done->err.bytes);
  auto streams = parse_probe_output(text);
  if (!streams) return std::unexpected(streams.error());
  ProbedClip clip;
  clip.streams = std::move(*streams);
  // A failed decode (no audio stream to map, a codec that fails mid-way) leaves the clip to the
  // window decodes, which report their own errors.
  const auto mapped = first_mapped_stream(text);
  // The head is optional: it is left out when the run failed, when the mapping does not say which
  // stream was decoded, or when the log was cut. The stream list is returned all the same.
  if (exited_cleanly(done->status) && mapped && !done->err.truncated) {
    DecodedHead head;
    head.stream_index = *mapped;
    head.samples = as_samples(done->out);
    // Well short of the asked length: the stream ended inside it. A margin, as the last packet's
    // length may round the count down a little.
    const auto asked = static_cast<std::uint64_t>(head_ms) * kSampleRate / 1000;
    // For 10000 ms, 220500 samples are asked for and the margin is a tenth of a second, 2205. The
    // head counts as the whole stream only below 218295 samples; a stream ending within that last
    // tenth is treated as longer.
    head.whole = head.samples.size() + kSampleRate / 10 < asked;
    clip.head = std::move(head);
  }
  return clip;
}

}  // namespace vandrelle::com::audio_features
