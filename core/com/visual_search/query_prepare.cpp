#include "core/com/visual_search/query_prepare.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "core/com/visual_media/ffmpeg.hpp"
#include "core/com/visual_media/image_descriptors.hpp"
#include "core/com/visual_media/preview.hpp"
#include "core/com/visual_media/video_frames.hpp"
#include "core/platform/read_as_user.hpp"

namespace vandrelle::com::visual_search {

namespace fs = std::filesystem;
namespace vm = visual_media;

namespace {

// Also bounds how much is copied between two checks of the task in copy_query_source.
constexpr std::size_t kCopyChunk = 131072;
constexpr std::uint64_t kFirstWindowMs = 8000;

VisualQueryError other(std::string message) { return {VisualQueryErrorKind::other, std::move(message)}; }

// Keeps an interrupted or timed-out run distinct from a failed one; the remaining kinds collapse
// into `other` with only their message kept.
VisualQueryError from_ffmpeg(const vm::MediaError& e) {
  switch (e.kind) {
    case vm::MediaFailure::interrupted:
      return {VisualQueryErrorKind::cancelled, e.message};
    case vm::MediaFailure::timed_out:
      return {VisualQueryErrorKind::timed_out, e.message};
    default:
      return other(e.message);
  }
}

// Empties the folder but leaves the folder itself, so the ownership it was given stays in force
// for the next FFmpeg run.
std::expected<void, VisualQueryError> clear_folder(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    fs::remove_all(entry.path(), ec);
    if (ec) return std::unexpected(other(fmt::format("{}: {}", entry.path().string(), ec.message())));
  }
  // A folder that cannot be opened yields an end iterator and skips the loop, so that error
  // surfaces only here.
  if (ec) return std::unexpected(other(fmt::format("{}: {}", dir.string(), ec.message())));
  return {};
}

// The frame folder becomes the user's, with the clip inside it as a file the user owns: a hard
// link to the cache file when both are on one file system, else a copy.
std::expected<fs::path, VisualQueryError> hand_over_to_user(const fs::path& query, const fs::path& frame_dir,
                                                            const platform::Identity& user) {
  if (::chown(frame_dir.c_str(), user.uid, user.gid) != 0)
    return std::unexpected(other(fmt::format("{}: {}", frame_dir.string(), std::strerror(errno))));
  const fs::path handed = frame_dir / ("query" + query.extension().string());
  // Whatever makes the link fail, not just a second file system, leads to the copy.
  if (::link(query.c_str(), handed.c_str()) != 0) {
    std::error_code ec;
    fs::copy_file(query, handed, ec);
    if (ec) return std::unexpected(other(fmt::format("{}: {}", handed.string(), ec.message())));
  }
  // A hard link shares its inode with the cache file, so after a successful link this changes the
  // owner of `query` as well; after a copy it touches the copy alone.
  if (::chown(handed.c_str(), user.uid, user.gid) != 0)
    return std::unexpected(other(fmt::format("{}: {}", handed.string(), std::strerror(errno))));
  return handed;
}

}  // namespace

// The caller owns the returned descriptor. O_EXCL makes an existing path an error, so no earlier
// file is overwritten, and the mode gives access to the owner alone.
std::expected<int, VisualQueryError> create_cache_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return visual_failure(VisualQueryErrorKind::file_system,
                          fmt::format("{}: {}", path.string(), std::strerror(errno)));
  return fd;
}

// The source is opened before the destination is created, so an unreadable source leaves no empty
// cache file behind.
std::expected<void, VisualQueryError> copy_query_source(const fs::path& source, const fs::path& dest,
                                                        const VisualQueryTask& task) {
  if (auto checked = check_visual_query(task); !checked) return std::unexpected(checked.error());
  base::UniqueFd in;
  {
    // Only the open needs the user's rights: the kernel checks access there, the descriptor then reads.
    platform::ReadAsUser as_user;
    const int raw = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return std::unexpected(other(fmt::format("{}: {}", source.string(), std::strerror(errno))));
    in = base::UniqueFd(raw);
  }
  auto out_fd = create_cache_file(dest);
  if (!out_fd) return std::unexpected(out_fd.error());
  base::UniqueFd out(*out_fd);
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    if (auto checked = check_visual_query(task); !checked) return std::unexpected(checked.error());
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(other(fmt::format("{}: {}", source.string(), std::strerror(errno))));
    if (n == 0) break;
    std::size_t done = 0;
    // A write may take fewer bytes than offered: if 131072 were read and 100000 written, the next
    // turn offers the last 31072 from offset 100000.
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(other(fmt::format("{}: {}", dest.string(), std::strerror(errno))));
      done += static_cast<std::size_t>(w);
    }
  }
  return {};
}

std::expected<PreparedVisualQuery, VisualQueryError> copy_and_prepare_query(const fs::path& source,
                                                                            const fs::path& dest,
                                                                            bool is_video,
                                                                            VisualQueryTask& task) {
  if (auto copied = copy_query_source(source, dest, task); !copied) return std::unexpected(copied.error());
  return prepare_query_media(dest, is_video, task);
}

// A video sets its own stages from here, going to extracting and then back to features once its
// frames are chosen.
std::expected<PreparedVisualQuery, VisualQueryError> prepare_query_media(const fs::path& path, bool is_video,
                                                                         VisualQueryTask& task) {
  if (auto checked = check_visual_query(task); !checked) return std::unexpected(checked.error());
  task.set_stage(VisualQueryStage::features);
  if (is_video) return extract_video_query_frames(path, task);
  auto described = vm::extract_image_description(path.string(), vm::kQueryPictureSettings);
  if (!described) return std::unexpected(other(described.error().message));
  PreparedVisualQuery prepared;
  prepared.descriptors = std::move(described->descriptors);
  prepared.whole = described->whole;
  prepared.framed = std::move(described->framed);
  return prepared;
}

// Ten times at k/11 of the duration, rounded to the nearest millisecond, which leaves out the very
// start and end. For 1000 ms, k = 1 gives 1005 / 11 = 91 and k = 10 gives 10005 / 11 = 909. The
// product is taken in 128 bits because ten times a large duration can exceed 64.
std::vector<std::uint64_t> query_frame_targets(std::uint64_t duration_ms) {
  std::vector<std::uint64_t> targets;
  for (unsigned k = 1; k <= 10; ++k) {
    const unsigned __int128 v = (static_cast<unsigned __int128>(duration_ms) * k + 5) / 11;
    targets.push_back(static_cast<std::uint64_t>(v));
  }
  return targets;
}

std::expected<PreparedVisualQuery, VisualQueryError> extract_video_query_frames(const fs::path& path,
                                                                                VisualQueryTask& task) {
  auto dir = vm::make_visual_temp_dir();
  if (!dir) return std::unexpected(other(dir.error().message));
  PreparedVisualQuery prepared;
  prepared.is_video = true;
  // The paths put in frame_images point into this folder, so the result carries shared ownership
  // of it along with them.
  prepared.frame_dir = std::make_shared<FrameDir>(*dir);
  task.set_stage(VisualQueryStage::extracting);
  const auto sync = vm::ffmpeg_sync_option();
  if (!sync) return std::unexpected(from_ffmpeg(sync.error()));
  // ffmpeg runs with the real user's rights, and the query cache is the daemon's own (0700): the
  // frame folder becomes the user's, and the clip is handed over inside it.
  const auto identity = vm::child_identity();
  fs::path input = path;
  if (identity) {
    auto handed = hand_over_to_user(path, prepared.frame_dir->path(), *identity);
    if (!handed) return std::unexpected(handed.error());
    input = *handed;
  }

  // Copying the stream for zero seconds into the null muxer decodes no frames; the run serves to
  // make FFmpeg print the input's duration. Mapping 0:v:0 makes an input without a video stream
  // fail here.
  platform::Command probe = vm::ffmpeg_program();
  probe.args = {"-hide_banner", "-nostdin", "-i",   input.string(), "-map", "0:v:0", "-an",  "-sn",
                "-dn",          "-c:v",     "copy", "-t",           "0",    "-f",    "null", "-"};
  auto probed = vm::run_ffmpeg_for_search(std::move(probe), task.limits);
  if (!probed) return std::unexpected(from_ffmpeg(probed.error()));
  auto probe_text = vm::check_ffmpeg_output(*probed);
  if (!probe_text) return std::unexpected(from_ffmpeg(probe_text.error()));
  const auto duration = vm::parse_ffmpeg_duration(*probe_text);
  if (!duration) return std::unexpected(other("Cannot determine a finite video duration for visual search"));

  struct Kept {
    std::string path;
    std::uint64_t time = 0;
  };
  std::vector<Kept> kept;
  std::set<std::uint64_t> kept_times;
  const auto targets = query_frame_targets(*duration);
  for (std::size_t u = 0; u < targets.size(); ++u) {
    const std::uint64_t t = targets[u];
    const fs::path work = prepared.frame_dir->path() / fmt::format("query-{:02}", u);
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return std::unexpected(other(fmt::format("{}: {}", work.string(), ec.message())));
    // FFmpeg writes its images here under the user's identity, so the folder must belong to that
    // user.
    if (identity && ::chown(work.c_str(), identity->uid, identity->gid) != 0)
      return std::unexpected(other(fmt::format("{}: {}", work.string(), std::strerror(errno))));
    if (auto cleared = clear_folder(work); !cleared) return std::unexpected(cleared.error());
    std::uint64_t window = kFirstWindowMs;
    const std::uint64_t remaining = t > *duration ? 0 : *duration - t;
    for (;;) {
      platform::Command run = vm::ffmpeg_program();
      run.args = {"-hide_banner",
                  "-nostdin",
                  "-loglevel",
                  "info",
                  "-ss",
                  vm::ms_to_seconds_text(t),
                  "-noaccurate_seek",
                  "-skip_frame",
                  "nointra",
                  "-i",
                  input.string(),
                  "-map",
                  "0:v:0",
                  "-an",
                  "-sn",
                  "-dn",
                  "-vf",
                  "select=eq(pict_type\\,I),trim=end=" + vm::ms_to_seconds_text(window) +
                      ",showinfo,setpts=PTS-STARTPTS",
                  std::string(vm::sync_option_arg(*sync)),
                  "passthrough",
                  "-q:v",
                  "3",
                  (work / "frame_%08d.jpg").string()};
      auto out = vm::run_ffmpeg_for_search(std::move(run), task.limits);
      if (!out) return std::unexpected(from_ffmpeg(out.error()));
      auto text = vm::check_ffmpeg_output(*out);
      if (!text) return std::unexpected(from_ffmpeg(text.error()));
      const auto times = vm::read_showinfo_times(*text, static_cast<double>(t));
      std::vector<std::string> files;
      for (const auto& entry : fs::directory_iterator(work, ec)) files.push_back(entry.path().string());
      // Directory order is unspecified; the zero-padded numbers sort in the order written, so
      // files[i] belongs to times[i].
      std::sort(files.begin(), files.end());
      if (files.size() != times.size())
        return std::unexpected(other(fmt::format(
            "FFmpeg query frame metadata mismatch: {} images, {} timestamps", files.size(), times.size())));
      if (files.empty()) return std::unexpected(other("No I frames found near video query target"));
      std::size_t best = 0;
      std::uint64_t best_distance = UINT64_MAX;
      for (std::size_t i = 0; i < times.size(); ++i) {
        const std::uint64_t d = times[i] > t ? times[i] - t : t - times[i];
        // On equal distances the earlier frame in the list wins.
        if (d < best_distance) {
          best_distance = d;
          best = i;
        }
      }
      // A nearest frame inside the window cannot be beaten by one beyond it, and a window reaching
      // the clip's end has nothing more to show.
      if (best_distance < window || window >= remaining) {
        const bool repeat = kept_times.contains(times[best]);
        // Only the chosen image stays on disk; for a repeated time even that one goes, so fewer
        // than ten frames may be kept.
        for (std::size_t i = 0; i < files.size(); ++i) {
          if (i == best && !repeat) continue;
          if (!fs::remove(files[i], ec) || ec)
            return std::unexpected(other(fmt::format("{}: {}", files[i], ec ? ec.message() : "not removed")));
        }
        if (!repeat) {
          kept_times.insert(times[best]);
          kept.push_back({files[best], times[best]});
        }
        break;
      }
      // One past the best distance is enough to see every closer frame. The new window is larger
      // than the old one, since both bounds exceed it here, so the loop advances.
      window = std::min(best_distance == UINT64_MAX ? best_distance : best_distance + 1, remaining);
      if (auto cleared = clear_folder(work); !cleared) return std::unexpected(cleared.error());
    }
    // Counts targets handled, including those that added no frame.
    task.completed_frames.store(u + 1);
  }
  // Positions in this order become the frame indexes below.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.time < b.time; });

  task.set_stage(VisualQueryStage::features);
  // Each pool job writes only its own slot, so the results need no lock and keep time order
  // whichever job ends first.
  struct FrameWork {
    std::optional<records::MediaPreview> preview;
    std::vector<VisualQueryDescriptor> descriptors;
    std::optional<VisualQueryError> error;
  };
  std::vector<FrameWork> work(kept.size());
  vm::run_on_frame_pool(kept.size(), [&](std::size_t i) {
    if (auto checked = check_visual_query(task); !checked) {
      work[i].error = checked.error();
      return false;
    }
    // A failed preview is tolerated and leaves the frame without a picture, whereas failed
    // descriptors fail the whole query.
    if (auto preview = vm::encode_jpeg(kept[i].path))
      work[i].preview = records::MediaPreview{preview->mime, preview->bytes};
    auto descriptors = vm::extract_image_descriptors(kept[i].path, vm::kQueryImageSettings);
    if (!descriptors) {
      work[i].error = other(descriptors.error().message);
      return false;
    }
    work[i].descriptors = std::move(*descriptors);
    return true;
  });
  // Checked before the slots are read, so an ended task is reported ahead of a frame's own error.
  if (auto checked = check_visual_query(task); !checked) return std::unexpected(checked.error());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (work[i].error) return std::unexpected(*work[i].error);
    const std::uint64_t time = kept[i].time;
    // The frame covers one millisecond, [time, time + 1), without wrapping at the largest value.
    const std::uint64_t end = time == UINT64_MAX ? time : time + 1;
    prepared.frames.push_back(VisualQueryFrameJson{i, time, time, end, work[i].preview, 0, {}});
    prepared.frame_images.push_back(
        QueryFrameImage{kept[i].path, fmt::format("query-frame-{}.jpg", i), i, time, end});
    // The extractor saw a plain picture, so each descriptor is tied to its frame and time here.
    for (VisualQueryDescriptor& d : work[i].descriptors) {
      d.frame_index = i;
      d.timestamp_ms = time;
      d.is_video_frame = true;
      prepared.descriptors.push_back(d);
    }
  }
  return prepared;
}

}  // namespace vandrelle::com::visual_search
