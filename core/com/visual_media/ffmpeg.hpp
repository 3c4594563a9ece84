// ffmpeg for visual search: found once per process, its frame-rate option probed once, and run
// behind one process-wide gate that bounds how many ffmpeg children run at a time. Each run drains
// standard output and standard error on two reader threads ("visual-stdout", "visual-stderr") with
// a cap of 16 MiB each, polls the child every 20 ms and kills it when the query is cancelled, its
// deadline passes, or the visual index generation moves.
//
// When the daemon runs as root, every child runs with the real user's uid, gid and groups: a
// program planted in the user's ~/bin or printed by the user's login shell gains no rights.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/visual_media/media_error.hpp"
#include "core/platform/command.hpp"
#include "core/platform/real_user.hpp"

namespace vandrelle::com::visual_media {

struct FfmpegOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int status = -1;  // raw wait status; 0 is a clean exit with code 0
};

struct VisualQueryLimits {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

enum class FfmpegSyncOption : std::uint8_t { fps_mode, vsync };
std::string_view sync_option_arg(FfmpegSyncOption option);  // "-fps_mode" or "-vsync"

inline constexpr std::size_t kFfmpegCaptureLimit = 16777216;

// The location search (VANDRELLE_FFMPEG_PATH, the program's folder, PATH, the real user's ~/bin
// and ~/.local/bin, the login shells, fixed folders).
std::optional<std::string> find_ffmpeg();
bool ffmpeg_usable(const std::string& path);
std::optional<std::string> find_ffmpeg_with_login_shell(const std::vector<std::string>& shells,
                                                        const std::optional<platform::RealUser>& user);
std::vector<std::string> login_shell_list();
// The cached location (first call searches).
const std::optional<std::string>& ffmpeg_path();
// A command for the found ffmpeg, else the bare name "ffmpeg"; as root it carries the real user's
// identity.
platform::Command ffmpeg_program();
// The identity a child of this process takes: the real user's when running as root, else none.
std::optional<platform::Identity> child_identity();

MediaResult<FfmpegSyncOption> ffmpeg_sync_option();
bool ffmpeg_help_has_option(std::string_view out, std::string_view err, std::string_view option);

// The gate's limit: `ffmpeg_max_parallelism` when set and not 0, else the processors; at most 64.
std::size_t ffmpeg_slot_limit_for(std::optional<std::uint64_t> setting, std::size_t processors);
std::size_t ffmpeg_slot_limit();
MediaResult<void> acquire_ffmpeg_slot(bool check_generation, std::uint64_t generation,
                                      const VisualQueryLimits* limits);
void release_ffmpeg_slot();

MediaResult<FfmpegOutput> run_ffmpeg_for_search(platform::Command command, const VisualQueryLimits& limits);
MediaResult<FfmpegOutput> run_ffmpeg_for_index(platform::Command command, bool check_generation,
                                               std::uint64_t generation);
// Reads a pipe to its end keeping at most the cap; closes it.
MediaResult<std::string> read_ffmpeg_output_capped(int fd, std::size_t cap = kFfmpegCaptureLimit);
// The standard error text on status 0, else "FFmpeg failed: " with its last 4000 characters.
MediaResult<std::string> check_ffmpeg_output(const FfmpegOutput& output);
std::string lossy_utf8(std::string_view bytes);
// The error of a standard-error reader thread that ended abnormally (audio search's stream probe).
MediaError ffmpeg_stderr_reader_error();

}  // namespace vandrelle::com::visual_media
