/*
 * Finds a working ffmpeg, runs it as a child process and bounds how many gated runs are active at
 * once. The search for the program happens once per process, and ffmpeg_program builds each
 * command from its result. Search and index runs take a slot from one shared gate, hand the
 * command to run_child, and give the slot back whatever the outcome. run_child returns the
 * captured output with the raw wait status, which check_ffmpeg_output turns into text or an error.
 * The probe for the sync option uses the search runner too, but without a slot.
 */
#include "core/com/visual_media/ffmpeg.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "core/com/visual_media/run_state.hpp"
#include "core/platform/read_as_user.hpp"
#include "core/platform/session_launch.hpp"
#include "core/settings/config_file.hpp"
#include "core/settings_records/text_util.hpp"

namespace vandrelle::com::visual_media {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Children are polled, so an exit or a stop is noticed up to about 20 ms late.
constexpr auto kPoll = std::chrono::milliseconds(20);
// Bounds both the `-version` test of a candidate and one login shell lookup.
constexpr auto kProbeLimit = std::chrono::seconds(2);
// `-h full` loads every codec library and prints a large text; on a busy machine that alone
// took more than two seconds, and each video job of that moment failed with it.
constexpr auto kHelpProbeLimit = std::chrono::seconds(10);

MediaError err(MediaFailure kind, std::string message) { return {kind, std::move(message)}; }

// Set on the thread that runs the sync-option probe, which takes no gate slot.
thread_local bool t_probe_without_slot = false;

// stat follows links, so a link to a regular file passes.
bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Waits up to `limit` for the child, then kills and reaps it; its wait status, or none on timeout.
std::optional<int> wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (true) {
    int status = 0;
    // With WNOHANG the answer is 0 while the child still runs, which falls through to the deadline
    // test.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= until) {
      ::kill(pid, SIGKILL);
      // The kill does not reap: without this wait the child would stay a zombie. A signal may
      // interrupt the wait, so it is repeated.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

std::string utf8_last_chars(const std::string& text, std::size_t count) {
  // Walk back over `count` scalar values (continuation bytes do not start one).
  std::size_t at = text.size(), seen = 0;
  while (at > 0 && seen < count) {
    --at;
    // Only bytes that start a character are counted, so the cut never falls inside one: the last 2
    // of "aéb" are "éb", three bytes.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(at);
}

}  // namespace

std::string lossy_utf8(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  for (std::size_t i = 0; i < b.size();) {
    char32_t cp = 0;
    // A valid character outside ASCII takes at least two bytes, so a length of 1 or less on a high
    // byte marks it as malformed. Only that byte is replaced and decoding goes on at the next one:
    // "a", 0xFF, "b" keeps both letters around one replacement character.
    const std::size_t n = settings_records::detail::decode_utf8(b, i, cp);
    if (n <= 1 && static_cast<unsigned char>(b[i]) >= 0x80) {  // a malformed byte
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(b.substr(i, n));
      i += n;
    }
  }
  return out;
}

MediaError ffmpeg_stderr_reader_error() { return {MediaFailure::other, "ffmpeg stderr reader failed"}; }

std::string_view sync_option_arg(FfmpegSyncOption option) {
  return option == FfmpegSyncOption::fps_mode ? "-fps_mode" : "-vsync";
}

// Only a process running as root has an identity to hand down: the real user's groups, gid and
// uid. In other cases there is none and the command carries no identity.
std::optional<platform::Identity> child_identity() {
  if (::geteuid() != 0) return std::nullopt;
  const auto& id = platform::real_user_file_identity();
  if (!id) return std::nullopt;
  return platform::Identity{id->groups, id->gid, id->uid};
}

// Being there is not enough: the candidate must run `-version` and exit with 0 within the limit. A
// relative path is refused before anything is started.
bool ffmpeg_usable(const std::string& path) {
  if (path.empty() || path.front() != '/' || !regular_file(path)) return false;
  platform::Command command(path, {"-version"});
  command.in = command.out = command.err = platform::Stdio::null;
  command.ends_with_caller = true;
  command.identity = child_identity();
  auto child = platform::start_command(command);
  if (!child) return false;
  const auto status = wait_bounded(child->pid, kProbeLimit);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The user's own shell comes first and is not listed twice: with SHELL=/bin/bash the order is
// /bin/bash, /bin/zsh, /bin/sh.
std::vector<std::string> login_shell_list() {
  std::vector<std::string> shells;
  auto add = [&](const std::string& s) {
    const fs::path p(s);
    for (const std::string& have : shells)
      if (fs::path(have) == p) return;  // compared component by component
    shells.push_back(s);
  };
  if (const char* sh = std::getenv("SHELL"); sh && *sh) add(sh);
  for (const char* s : {"/bin/zsh", "/bin/bash", "/bin/sh"}) add(s);
  return shells;
}

// Asks each shell where ffmpeg is, since its startup files may extend PATH beyond what this
// process was given. A shell that is missing, fails, runs too long or names an unusable program
// just sends the search on to the next try.
std::optional<std::string> find_ffmpeg_with_login_shell(const std::vector<std::string>& shells,
                                                        const std::optional<platform::RealUser>& user) {
  for (const std::string& shell : shells) {
    if (!regular_file(shell)) continue;
    // Tries an interactive login shell first, then an interactive one without login, because the
    // two read different startup files.
    for (const char* flag : {"-lic", "-ic"}) {
      platform::Command command(shell, {flag, "command -v ffmpeg"});
      command.in = command.err = platform::Stdio::null;
      command.ends_with_caller = true;
      command.out = platform::Stdio::pipe;
      if (user) {
        platform::load_user_session_environment(command, *user);
        if (::geteuid() == 0)
          command.identity =
              platform::Identity{platform::user_groups(user->name, user->gid), user->gid, user->uid};
      } else {
        command.identity = child_identity();
      }
      auto child = platform::start_command(command);
      if (!child) continue;
      base::UniqueFd out(child->stdout_fd);
      // The output is read on its own thread so a chatty shell cannot block on a full pipe.
      std::string text;
      std::thread reader([&] {
        // The descriptor passes to the reader here, which closes it. Output over 65536 bytes is an
        // error and leaves `text` empty.
        auto read = read_ffmpeg_output_capped(out.release(), 65536);
        if (read) text = std::move(*read);
      });
      const auto status = wait_bounded(child->pid, kProbeLimit);
      // `text` belongs to the reader thread until this join and must not be read earlier.
      reader.join();
      if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) continue;
      std::string line;
      for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view l(text.data() + start, end - start);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        l = settings_records::detail::trim(l);
        // The first line that is not blank is the only one taken from this run.
        if (!l.empty()) {
          line = std::string(l);
          break;
        }
        start = end + 1;
      }
      // `command -v` may print an alias or a bare name instead of a path; ffmpeg_usable refuses
      // both because they do not start with a slash.
      if (!line.empty() && ffmpeg_usable(line)) return line;
    }
  }
  return std::nullopt;
}

// Goes from the most explicit place to the most general: the environment variable, the folder of
// this program, PATH, the real user's own folders and shells, the shells without that user, and
// last a fixed list. The first usable candidate wins, and each test may start a child, so a search
// without a result can take many seconds.
std::optional<std::string> find_ffmpeg() {
  if (const char* env = std::getenv("VANDRELLE_FFMPEG_PATH"); env && ffmpeg_usable(env))
    return std::string(env);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::string beside = (exe.parent_path() / "ffmpeg").string();
    if (ffmpeg_usable(beside)) return beside;
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    const char* home = std::getenv("HOME");
    while (true) {
      const std::size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      // A shell would have expanded the tilde, so it is done here: with HOME=/home/u, "~/bin"
      // becomes "/home/u/bin". A form such as "~name/bin" is left alone.
      if (dir == "~" || dir.starts_with("~/")) dir = std::string(home ? home : "") + dir.substr(1);
      const std::string candidate = (fs::path(dir.empty() ? "." : dir) / "ffmpeg").string();
      if (regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
        // Only the first hit counts, as a shell would run it; a broken one sends the search on.
        if (ffmpeg_usable(candidate)) return candidate;
        break;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const std::optional<platform::RealUser> user = platform::resolve_real_user();
  // A real user other than root is asked first, with that user's session environment, since ffmpeg
  // may be installed for that user alone.
  if (user && user->uid != 0) {
    if (user->home) {
      for (const char* sub : {"bin", ".local/bin"}) {
        const std::string candidate = (fs::path(*user->home) / sub / "ffmpeg").string();
        if (ffmpeg_usable(candidate)) return candidate;
      }
    }
    if (auto found = find_ffmpeg_with_login_shell(login_shell_list(), user)) return found;
  }
  if (auto found = find_ffmpeg_with_login_shell(login_shell_list(), std::nullopt)) return found;
  for (const char* dir : {"/opt/homebrew/bin", "/opt/local/bin", "/usr/local/bin", "/usr/bin", "/bin"}) {
    const std::string candidate = std::string(dir) + "/ffmpeg";
    if (ffmpeg_usable(candidate)) return candidate;
  }
  return std::nullopt;
}

// The search runs on the first call, and threads that call meanwhile wait for it. Its result is
// kept even when nothing was found, so an ffmpeg installed later is seen only after a restart.
const std::optional<std::string>& ffmpeg_path() {
  static const std::optional<std::string> path = find_ffmpeg();
  return path;
}

platform::Command ffmpeg_program() {
  const auto& path = ffmpeg_path();
  // Without a found path the bare name is used, so callers always get a command and a missing
  // program shows up when it is run.
  platform::Command command(path ? *path : std::string("ffmpeg"));
  command.identity = child_identity();
  command.ends_with_caller = true;  // every run is waited for by the thread that starts it
  return command;
}

// Only the first word of a line counts, cut at "[" or ":", so "  -vsync[:<stream>] value" matches
// "-vsync", while a mention of the option inside a description does not. Both streams are
// searched.
bool ffmpeg_help_has_option(std::string_view out, std::string_view err_text, std::string_view option) {
  for (std::string_view text : {out, err_text}) {
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      std::string_view line = text.substr(start, end - start);
      start = end + 1;
      const std::size_t first = line.find_first_not_of(" \t\r\v\f");
      if (first == std::string_view::npos) continue;
      line.remove_prefix(first);
      std::string_view w = line.substr(0, line.find_first_of(" \t\r\v\f"));
      w = w.substr(0, w.find_first_of("[:"));
      if (w == option) return true;
    }
  }
  return false;
}

namespace {

// Adds the context to a failure and gives it the kind `other`, so callers cannot tell a timeout by
// the kind; the cache decision has to look at the probe's own error.
MediaResult<FfmpegSyncOption> answer_sync_option(const MediaResult<FfmpegSyncOption>& probed) {
  if (probed) return *probed;
  return std::unexpected(err(MediaFailure::other,
                             "Cannot determine FFmpeg video sync option support: " + probed.error().message));
}

}  // namespace

MediaResult<FfmpegSyncOption> ffmpeg_sync_option() {
  const auto probe = []() -> MediaResult<FfmpegSyncOption> {
    platform::Command command = ffmpeg_program();
    command.args = {"-hide_banner", "-nostdin", "-h", "full"};
    VisualQueryLimits limits;
    limits.deadline = Clock::now() + kHelpProbeLimit;
    // The probe takes no gate slot: it is short and runs once.
    t_probe_without_slot = true;
    auto output = run_ffmpeg_for_search(std::move(command), limits);
    t_probe_without_slot = false;
    if (!output) return std::unexpected(output.error());
    auto err_text = check_ffmpeg_output(*output);
    if (!err_text) return std::unexpected(err_text.error());
    const std::string out = lossy_utf8(output->stdout_bytes);
    // When the help lists both options, -fps_mode is chosen.
    if (ffmpeg_help_has_option(out, *err_text, "-fps_mode")) return FfmpegSyncOption::fps_mode;
    if (ffmpeg_help_has_option(out, *err_text, "-vsync")) return FfmpegSyncOption::vsync;
    return std::unexpected(
        err(MediaFailure::invalid_data, "FFmpeg help advertises neither -fps_mode nor -vsync"));
  };
  // The answer holds for the life of the process, and so does a failure of ffmpeg itself. A probe
  // that ran out of time says nothing about ffmpeg, only about a busy machine: the next call asks
  // again instead of leaving every video job of the process to fail.
  static std::mutex mu;
  static std::optional<MediaResult<FfmpegSyncOption>> cached;  // GUARDED_BY(mu)
  // Held during the probe too, so callers that arrive meanwhile wait for its answer instead of
  // starting a second one.
  std::lock_guard lock(mu);
  if (!cached) {
    auto probed = probe();
    if (probed || probed.error().kind != MediaFailure::timed_out) cached = std::move(probed);
    // Still empty only after a timeout, and in that case `probed` was not moved from and can be
    // answered.
    if (!cached) return answer_sync_option(probed);
  }
  return answer_sync_option(*cached);
}

// ---- the gate ----

namespace {

// `active` counts the slots taken in the whole process; search and index runs draw on the same
// number.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t active = 0;  // GUARDED_BY(mu)
};
Gate& gate() {
  static Gate g;
  return g;
}

// Answers why a caller should give up, or nothing. When several reasons hold at once,
// `cancel_first` decides whether the cancel flag and deadline or the newer index run is reported.
// Null `limits` leaves only the generation test.
std::optional<MediaError> stop_reason(bool check_generation, std::uint64_t generation,
                                      const VisualQueryLimits* limits, bool cancel_first) {
  auto generation_moved = [&] { return check_generation && visual_run_superseded(generation); };
  if (!cancel_first && generation_moved()) return err(MediaFailure::other, "visual indexing cancelled");
  if (limits) {
    if (limits->cancel->load()) return err(MediaFailure::interrupted, "visual search cancelled");
    if (Clock::now() >= limits->deadline) return err(MediaFailure::timed_out, "visual search timed out");
  }
  if (cancel_first && generation_moved()) return err(MediaFailure::other, "visual indexing cancelled");
  return std::nullopt;
}

}  // namespace

// No setting, or 0, means one slot per processor, and the result lies between 1 and 64: a setting
// of 100 gives 64, 0 on 8 processors gives 8, and no setting with 0 processors gives 1.
std::size_t ffmpeg_slot_limit_for(std::optional<std::uint64_t> setting, std::size_t processors) {
  const std::uint64_t n = (setting && *setting != 0) ? *setting : std::max<std::size_t>(processors, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, 64));
}

std::size_t ffmpeg_slot_limit() {
  // Computed once, so a changed setting takes effect only after a restart.
  static const std::size_t limit = [] {
    const auto& config = settings::config_lazy();
    return ffmpeg_slot_limit_for(config ? config->ffmpeg_max_parallelism : std::nullopt,
                                 available_parallelism_or_one());
  }();
  return limit;
}

// Each success must be paired with one release_ffmpeg_slot; after an error no slot is held.
MediaResult<void> acquire_ffmpeg_slot(bool check_generation, std::uint64_t generation,
                                      const VisualQueryLimits* limits) {
  Gate& g = gate();
  const std::size_t limit = ffmpeg_slot_limit();
  std::unique_lock lock(g.mu);
  while (true) {
    if (g.active < limit) {
      // Asked even when a slot is free, so a caller that is already cancelled does not take it.
      if (auto stop = stop_reason(check_generation, generation, limits, false)) return std::unexpected(*stop);
      ++g.active;
      return {};
    }
    if (auto stop = stop_reason(check_generation, generation, limits, true)) return std::unexpected(*stop);
    // A cancel, a deadline or a newer index run does not signal the condition, so the wait wakes
    // at least about every 50 ms to look at them. The lock is given up meanwhile, which lets
    // others release their slots.
    g.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void release_ffmpeg_slot() {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mu);
    // The test keeps an unpaired release from wrapping the unsigned count around to a huge number,
    // which would close the gate for good.
    if (g.active > 0) --g.active;
  }
  g.cv.notify_one();
}

// Takes over `fd` and closes it on every way out. Past the cap it goes on reading and drops the
// bytes, because a child whose pipe is no longer drained would block on its next write.
MediaResult<std::string> read_ffmpeg_output_capped(int fd, std::size_t cap) {
  base::UniqueFd owned(fd);
  std::string out;
  bool discarded = false;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(owned.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          err(MediaFailure::other, fmt::format("read ffmpeg output: {}", std::strerror(errno))));
    }
    if (n == 0) break;
    // With a cap of 65536 and 65000 bytes held, a read of 8192 keeps 536; the rest marks the
    // output as too long, and nothing of it is returned.
    const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), cap - out.size());
    out.append(buf, keep);
    if (keep < static_cast<std::size_t>(n)) discarded = true;
  }
  if (discarded)
    return std::unexpected(err(MediaFailure::invalid_data, "FFmpeg output exceeded capture limit"));
  return out;
}

MediaResult<std::string> check_ffmpeg_output(const FfmpegOutput& output) {
  std::string text = lossy_utf8(output.stderr_bytes);
  // This is the raw wait status, where 0 means a normal exit with code 0; a signal or another exit
  // code gives a different value. On success the text of stderr is returned, as ffmpeg writes its
  // messages there.
  if (output.status == 0) return text;
  return std::unexpected(err(MediaFailure::invalid_data, "FFmpeg failed: " + utf8_last_chars(text, 4000)));
}

namespace {

// Spawns the child with both pipes, drains them on two threads and polls `stop` every 20 ms.
template <class Stop>
MediaResult<FfmpegOutput> run_child(platform::Command command, Stop stop) {
  command.in = platform::Stdio::null;
  command.out = command.err = platform::Stdio::pipe;
  auto child = platform::start_command(command);
  if (!child) return std::unexpected(err(MediaFailure::other, child.error().message));
  MediaResult<std::string> out = std::string(), errs = std::string();
  const int out_fd = child->stdout_fd, err_fd = child->stderr_fd;
  std::thread out_reader([&] {
    ::pthread_setname_np(::pthread_self(), "visual-stdout");
    out = read_ffmpeg_output_capped(out_fd);
  });
  std::thread err_reader([&] {
    ::pthread_setname_np(::pthread_self(), "visual-stderr");
    errs = read_ffmpeg_output_capped(err_fd);
  });
  std::optional<MediaError> stopped;
  int status = -1;
  while (true) {
    // Asked before the child is looked at, so when both happen in the same round the stop wins and
    // the output is dropped.
    if (auto why = stop()) {
      stopped = std::move(why);
      break;
    }
    const pid_t r = ::waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid) break;
    if (r < 0 && errno != EINTR) {
      stopped = err(MediaFailure::other, fmt::format("wait for ffmpeg: {}", std::strerror(errno)));
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  // The kill has to come before the joins: the readers end only when the write ends of the pipes
  // are closed, which a running child would keep open.
  if (stopped) {
    ::kill(child->pid, SIGKILL);
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // `out` and `errs` are written by the reader threads, so they are read only after both joins,
  // and every way out after the threads start has to pass here.
  out_reader.join();
  err_reader.join();
  if (stopped) return std::unexpected(*stopped);
  if (!out) return std::unexpected(out.error());
  if (!errs) return std::unexpected(errs.error());
  return FfmpegOutput{std::move(*out), std::move(*errs), status};
}

}  // namespace

MediaResult<FfmpegOutput> run_ffmpeg_for_search(platform::Command command, const VisualQueryLimits& limits) {
  // The flag belongs to the thread, so only the probe's own call skips the gate while searches on
  // other threads still queue.
  const bool gated = !t_probe_without_slot;
  if (gated) {
    // Whatever ended the wait for a slot, the error gets the kind `other` here; only its message
    // tells a cancel from a timeout.
    if (auto slot = acquire_ffmpeg_slot(false, 0, &limits); !slot)
      return std::unexpected(err(MediaFailure::other, slot.error().message));
  }
  // The run sits in a lambda so that each early return inside it still reaches the release below.
  auto result = [&]() -> MediaResult<FfmpegOutput> {
    // run_child first asks its stop condition after the child was started, so testing here avoids
    // starting one in vain.
    if (limits.cancel->load())
      return std::unexpected(err(MediaFailure::interrupted, "visual search cancelled"));
    if (Clock::now() >= limits.deadline)
      return std::unexpected(err(MediaFailure::timed_out, "visual search timed out"));
    return run_child(std::move(command), [&]() -> std::optional<MediaError> {
      if (limits.cancel->load()) return err(MediaFailure::interrupted, "visual search cancelled");
      if (Clock::now() >= limits.deadline) return err(MediaFailure::timed_out, "visual search timed out");
      return std::nullopt;
    });
  }();
  if (gated) release_ffmpeg_slot();
  return result;
}

// Has no deadline: only a newer index run ends it early, and only with `check_generation`. Without
// that, it runs until ffmpeg exits by itself.
MediaResult<FfmpegOutput> run_ffmpeg_for_index(platform::Command command, bool check_generation,
                                               std::uint64_t generation) {
  if (auto slot = acquire_ffmpeg_slot(check_generation, generation, nullptr); !slot)
    return std::unexpected(slot.error());
  auto moved = [&]() -> std::optional<MediaError> {
    if (check_generation && visual_run_superseded(generation))
      return err(MediaFailure::interrupted, "visual indexing cancelled");
    return std::nullopt;
  };
  MediaResult<FfmpegOutput> result = [&]() -> MediaResult<FfmpegOutput> {
    // The generation may have moved since the slot was granted, in which case no child is started
    // and the slot is simply given back.
    if (auto stop = moved()) return std::unexpected(*stop);
    return run_child(std::move(command), moved);
  }();
  release_ffmpeg_slot();
  return result;
}

}  // namespace vandrelle::com::visual_media
