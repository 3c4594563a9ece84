/*
 * Runs one audio search request from form to JSON reply. The query clip, uploaded or named by
 * path, is first copied into a private cache file, because planning, local matching and peer
 * uploads all work from that file by path. The plan and the parsed options then go to one thread
 * per target, the local drives or a peer server, and the handler waits for them under one common
 * deadline. A target that fails or is late becomes a warning beside the others' hits. Threads may
 * outlive the request, so they own copies of what they use.
 */
#include "core/com/audio_search/audio_search_request.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <shared_mutex>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "core/com/audio_query/plan.hpp"
#include "core/com/audio_search/audio_peer_search.hpp"
#include "core/com/audio_search/audio_routes.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/multipart.hpp"
#include "core/http/state_key.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/platform/read_as_user.hpp"
#include "core/settings/config.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::audio_search {
namespace {

namespace fs = std::filesystem;
using audio_query::AudioTrackPlan;
using audio_query::AudioTrackState;

// A text field longer than this is not a form this page sends.
constexpr std::size_t kMaxFieldBytes = 64u << 10;

// The snake_case name wins when both are sent, and an empty value still counts as present. The
// view points into `fields`, which has to outlive it.
std::optional<std::string_view> field(const AudioFormFields& fields, std::string_view snake,
                                      std::string_view camel) {
  if (auto it = fields.find(snake); it != fields.end()) return it->second;
  if (auto it = fields.find(camel); it != fields.end()) return it->second;
  return std::nullopt;
}

// Trims ASCII whitespace only and returns a view into the argument, so nothing is copied.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// write may take only part of a piece, so the loop goes on from where it stopped. An interrupted
// call is repeated; other errors come back as their system text.
std::expected<void, std::string> write_all(int fd, std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t n = ::write(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The staged copy of one request: removed when the request ends, whatever the reply was.
class StagedQuery {
 public:
  StagedQuery() = default;
  // A copy would unlink the same path a second time, and the first one destroyed would take the
  // file away from the other.
  StagedQuery(const StagedQuery&) = delete;
  StagedQuery& operator=(const StagedQuery&) = delete;
  ~StagedQuery() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Creates the owner-only file of a new cache entry named after `file_name`.
  std::expected<int, std::string> create(std::string_view file_name) {
    // Meant for one call per object: a second one would replace path_ and leave the first file
    // without a remover. read_audio_form calls it for the first file part only, and
    // stage_query_path runs only when there was none.
    auto entry = new_audio_query_cache_entry(file_name);
    if (!entry) return std::unexpected(entry.error().message);
    const int raw = ::open(entry->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0) return std::unexpected(fmt::format("{}: {}", entry->path.string(), std::strerror(errno)));
    fd_ = base::UniqueFd(raw);
    hand_query_file_to_user(raw, platform::real_user_file_identity());
    // Set only once the file exists, so after a failed create the destructor has nothing to
    // unlink.
    path_ = entry->path.string();
    upload_id_ = entry->upload_id;
    return raw;
  }
  // Closes the descriptor but keeps the file, which is read by path from here until the object is
  // destroyed.
  void close() { fd_ = base::UniqueFd(); }
  const std::string& path() const { return path_; }
  const std::string& upload_id() const { return upload_id_; }
  bool staged() const { return !path_.empty(); }

 private:
  base::UniqueFd fd_;
  std::string path_;
  std::string upload_id_;
};

struct FormRead {
  AudioFormFields fields;
  bool has_file = false;
  std::string file_name;  // the query's name as the search knows it
};

// Reads the form, streaming the first "file" part into a staged copy as it arrives.
std::expected<FormRead, std::pair<int, std::string>> read_audio_form(http::HttpRequest& request,
                                                                     StagedQuery& staged) {
  // Failures come back as an HTTP status with its text, ready for the reply. The fields may stand
  // before or after the file, as the loop reads the form to its end before anything is checked.
  const auto boundary = http::multipart_boundary(request.headers.get("Content-Type").value_or(""));
  if (!boundary) return std::unexpected(std::pair{400, std::string(kInvalidMultipart)});
  http::RequestBodySource source =
      request.body_source ? request.body_source : http::string_body_source(request.body);
  http::MultipartReader reader(std::move(source), *boundary);
  FormRead form;
  for (;;) {
    auto part = reader.next_part();
    if (!part) return std::unexpected(std::pair{400, std::string(kInvalidMultipart)});
    if (!*part) break;
    const http::MultipartPart& p = **part;
    if (p.name == "file" && !form.has_file) {
      form.has_file = true;
      form.file_name = p.filename.value_or("query.bin");
      auto fd = staged.create(form.file_name);
      if (!fd) return std::unexpected(std::pair{500, fd.error()});
      std::uint64_t size = 0;
      bool too_large = false;
      auto copied =
          reader.read_content([&](std::string_view piece) -> std::expected<void, http::MultipartError> {
            // The size is checked before the write, so the staged copy never grows beyond the
            // limit. The flag separates the 413 from the 400 once the read has stopped.
            size += piece.size();
            if (size > kAudioQueryUploadLimitBytes) {
              too_large = true;
              return http::sink_refusal("Query file too large");
            }
            if (auto written = write_all(*fd, piece); !written)
              return http::sink_refusal(std::move(written.error()));
            return {};
          });
      // Closed before the result is looked at, so the descriptor is released on both paths; the
      // file of a failed copy goes with `staged`.
      staged.close();
      if (!copied) {
        if (too_large) return std::unexpected(std::pair{413, copied.error().message});
        return std::unexpected(std::pair{400, std::string(kInvalidMultipart)});
      }
      continue;
    }
    if (p.filename) continue;  // other file parts are not read
    std::string value;
    auto read = reader.read_content([&](std::string_view piece) -> std::expected<void, http::MultipartError> {
      // Tested before appending, so a field never takes more than 64 KiB of memory, however much
      // is sent.
      if (value.size() + piece.size() > kMaxFieldBytes) return http::sink_refusal("field too large");
      value.append(piece);
      return {};
    });
    if (!read) return std::unexpected(std::pair{400, std::string(kInvalidMultipart)});
    // The first value of a repeated field is kept and later ones are ignored.
    form.fields.try_emplace(p.name, std::move(value));
  }
  return form;
}

// Copies a file named by path into the staged entry, opening it with the real user's rights so
// the daemon never reads for someone what they could not read themselves.
std::expected<void, std::pair<int, std::string>> stage_query_path(std::string_view raw_path,
                                                                  StagedQuery& staged) {
  const std::string path(trim(raw_path));
  if (path.empty()) return std::unexpected(std::pair{400, std::string(kMissingQueryFile)});
  // A relative path would be resolved against the daemon's working directory, which means nothing
  // to the caller.
  if (path.front() != '/') return std::unexpected(std::pair{400, std::string(kInvalidQueryPath)});
  base::UniqueFd source;
  {
    // The user's rights apply only inside this block. Rights are checked when a file is opened, so
    // the descriptor stays readable afterwards, while the staged copy below is created with the
    // daemon's own rights.
    platform::ReadAsUser as_user;
    struct stat st {};
    // Checked before the open because opening a pipe with no writer would block the request. stat
    // follows links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::unexpected(std::pair{400, std::string(kInvalidQueryPath)});
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return std::unexpected(std::pair{500, fmt::format("{}: {}", path, std::strerror(errno))});
    source = base::UniqueFd(raw);
  }
  const std::string name = fs::path(path).filename().string();
  auto fd = staged.create(name.empty() ? std::string("query.bin") : name);
  if (!fd) return std::unexpected(std::pair{500, fd.error()});
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::pair{500, std::string(std::strerror(errno))});
    }
    if (auto w = write_all(*fd, {buffer, static_cast<std::size_t>(n)}); !w)
      return std::unexpected(std::pair{500, w.error()});
  }
  staged.close();
  return {};
}

// Counters go through `u`, widened to 64 bits, and fractions through `f`, which writes raw text
// because audio_float_json has already formatted it.
void write_hit(json::Writer& w, const AudioHit& h) {
  w.begin_object();
  w.key("server_name");
  w.string(h.server_name);
  w.key("full_path");
  w.string(h.full_path);
  w.key("name");
  w.string(h.name);
  w.key("size");
  w.number(h.size);
  w.key("media_kind");
  w.string(h.media_kind);
  const auto u = [&](std::string_view key, std::uint64_t v) {
    w.key(key);
    w.number(v);
  };
  const auto f = [&](std::string_view key, float v) {
    w.key(key);
    w.raw(audio_float_json(v));
  };
  u("query_stream_index", h.query_stream_index);
  u("target_stream_index", h.target_stream_index);
  u("query_start_ms", h.query_start_ms);
  u("query_end_ms", h.query_end_ms);
  u("target_start_ms", h.target_start_ms);
  u("target_end_ms", h.target_end_ms);
  u("planned_count", h.planned_count);
  u("usable_count", h.usable_count);
  u("hit_count", h.hit_count);
  f("mean_distance", h.mean_distance);
  f("query_coverage", h.query_coverage);
  f("median_time_error_ms", h.median_time_error_ms);
  f("time_scale", h.time_scale);
  f("frequency_shift_bins", h.frequency_shift_bins);
  u("evidence_start_ms", h.evidence_start_ms);
  u("evidence_end_ms", h.evidence_end_ms);
  w.key("evidence");
  w.begin_array();
  for (const auto& e : h.evidence) {
    w.begin_object();
    u("checkpoint_id", e.checkpoint_id);
    u("pair_count", e.pair_count);
    u("query_keypoint_id", e.query_keypoint_id);
    u("target_keypoint_id", e.target_keypoint_id);
    u("query_time_ms", e.query_time_ms);
    u("target_time_ms", e.target_time_ms);
    f("mean_distance", e.mean_distance);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void write_track_state(json::Writer& w, const AudioTrackState& t) {
  w.begin_object();
  w.key("stream_index");
  w.number(std::uint64_t{t.stream_index});
  w.key("state");
  w.string(t.state);
  w.key("planned_count");
  w.number(std::uint64_t{t.planned_count});
  w.key("usable_count");
  w.number(std::uint64_t{t.usable_count});
  w.key("checkpoints");
  w.begin_array();
  for (const auto& c : t.checkpoints) {
    w.begin_object();
    w.key("id");
    w.number(std::uint64_t{c.id});
    w.key("descriptor_count");
    w.number(std::uint64_t{c.descriptor_count});
    w.key("state");
    w.string(c.state);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// start_offset_ms is written signed because a stream may start before zero. A negative duration
// becomes 0, as casting -1 to unsigned would print 18446744073709551615.
void write_plan(json::Writer& w, const AudioTrackPlan& p) {
  w.begin_object();
  w.key("stream");
  w.begin_object();
  w.key("stream_index");
  w.number(std::uint64_t{p.stream.stream_index});
  w.key("start_offset_ms");
  w.number(std::int64_t{p.stream.start_offset_ms});
  w.key("duration_ms");
  w.number(static_cast<std::uint64_t>(std::max<std::int64_t>(p.stream.duration_ms, 0)));
  w.end_object();
  w.key("effective_start_ms");
  w.number(p.effective_start_ms);
  w.key("effective_end_ms");
  w.number(p.effective_end_ms);
  w.key("checkpoints");
  w.begin_array();
  for (const auto& c : p.checkpoints) {
    w.begin_object();
    w.key("id");
    w.number(std::uint64_t{c.id});
    w.key("start_ms");
    w.number(c.start_ms);
    w.key("end_ms");
    w.number(c.end_ms);
    w.key("center_ms");
    w.number(c.center_ms);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

std::expected<std::uint64_t, AudioSearchError> parse_audio_unsigned(std::string_view text,
                                                                    std::uint64_t max) {
  // One leading plus is accepted. Blanks and minus signs are refused as invalid digits, so callers
  // that allow blanks trim first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty())
    return audio_failure(AudioSearchFailure::request, std::string("cannot parse integer from empty string"));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return audio_failure(AudioSearchFailure::request, std::string("invalid digit found in string"));
    // Tests for overflow before multiplying, so `value` itself never wraps. With max 255, "256"
    // reaches value 25 and digit 6: (255 - 6) / 10 is 24, and 25 > 24 is refused. For "255" the
    // bound is 25 and it passes. max has to be at least 9, or the subtraction could wrap.
    if (value > (max - static_cast<std::uint64_t>(c - '0')) / 10)
      return audio_failure(AudioSearchFailure::request,
                           std::string("number too large to fit in target type"));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::expected<std::optional<AudioQueryRange>, AudioSearchError> parse_audio_query_range(
    const AudioFormFields& fields) {
  // No field at all is valid and gives an empty optional, while one without the other is an error.
  // Start must lie strictly before end, so 1000 to 1000 is refused. Whether the range fits the
  // clip is not checked here, since the clip's length is unknown at this point.
  const auto start = field(fields, "query_start_ms", "queryStartMs");
  const auto end = field(fields, "query_end_ms", "queryEndMs");
  if (!start && !end) return std::optional<AudioQueryRange>{};
  if (!start || !end) return audio_failure(AudioSearchFailure::request, std::string(kRangeNeedsBoth));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto s = parse_audio_unsigned(*start, kMax);
  if (!s) return std::unexpected(s.error());
  auto e = parse_audio_unsigned(*end, kMax);
  if (!e) return std::unexpected(e.error());
  if (*s >= *e) return audio_failure(AudioSearchFailure::request, std::string(kInvalidRange));
  return std::optional<AudioQueryRange>(AudioQueryRange{*s, *e});
}

std::expected<std::optional<std::vector<std::uint8_t>>, AudioSearchError> parse_audio_drive_indices(
    std::optional<std::string_view> value) {
  // Three outcomes need telling apart: an absent or blank field gives no list, which selects every
  // drive; "[]" gives an empty list, which the handler refuses; anything else gives the listed
  // numbers or an error.
  if (!value) return std::optional<std::vector<std::uint8_t>>{};
  const std::string_view text = trim(*value);
  if (text.empty()) return std::optional<std::vector<std::uint8_t>>{};
  std::vector<std::uint8_t> out;
  if (text.front() == '[') {
    json::Reader reader(text);
    if (auto read = reader.read(out); !read)
      return audio_failure(AudioSearchFailure::request, read.error().message());
    if (auto done = reader.finish(); !done)
      return audio_failure(AudioSearchFailure::request, done.error().message());
    return std::optional(std::move(out));
  }
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Without a comma, substr takes all that is left, and the loop ends after it. "0, 2,5" gives
    // 0, 2 and 5, while "1," fails on the empty piece after the comma. Duplicates are kept; target
    // building only asks whether a drive is in the list.
    auto n = parse_audio_unsigned(trim(rest.substr(0, comma)), 255);
    if (!n) return std::unexpected(n.error());
    out.push_back(static_cast<std::uint8_t>(*n));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::optional(std::move(out));
}

std::uint32_t parse_audio_top_k(const AudioFormFields& fields) {
  const auto text = field(fields, "top_k", "topK");
  if (!text) return 50;
  // Text that does not read falls back to 50 instead of failing the search. Readable numbers are
  // clamped: 0 gives 1 and 500 gives 100. A number beyond 32 bits does not read, so 5000000000
  // gives 50 and not 100.
  auto n = parse_audio_unsigned(*text, std::numeric_limits<std::uint32_t>::max());
  if (!n) return 50;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, 1, 100));
}

bool parse_audio_fast_mode(const AudioFormFields& fields) {
  const auto text = field(fields, "fast_mode", "fastMode");
  // On when the field is absent. Once it is sent, only "1" and "true" keep it on; "TRUE", "yes" or
  // an empty value turn it off.
  return !text || *text == "1" || *text == "true";
}

std::expected<std::uint32_t, AudioSearchError> parse_audio_min_hit_checkpoints(
    const AudioFormFields& fields) {
  const auto text = field(fields, "min_hit_checkpoint_count", "minHitCheckpointCount");
  if (!text) return 0u;
  // Unreadable text counts as 0, the same as no field. Only a readable 1 or 2 is an error; 0 and
  // values from 3 up are passed on.
  auto n = parse_audio_unsigned(*text, std::numeric_limits<std::uint32_t>::max());
  if (!n) return 0u;
  if (*n == 1 || *n == 2) return audio_failure(AudioSearchFailure::request, std::string(kMinimumTooLow));
  return static_cast<std::uint32_t>(*n);
}

std::vector<AudioSearchTarget> build_audio_search_targets(
    const std::optional<std::vector<std::uint8_t>>& selection, const ntfs_cache::CoreData& core,
    const std::string& local_server_name) {
  // The selection uses this instance's drive numbers, the position in `core`. The caller holds the
  // core's lock while this runs; the result owns its strings and can be used after the lock is
  // released.
  const auto selected = [&](std::size_t drive) {
    return !selection || std::ranges::find(*selection, static_cast<std::uint8_t>(drive)) != selection->end();
  };
  AudioSearchTarget local{local_server_name, {}, true};
  std::vector<AudioSearchTarget> remote;
  std::map<std::string, std::size_t> seen_per_server;
  // Drive numbers travel as 8-bit values, so drives past 255 cannot be named and are left out.
  const std::size_t drives = std::min<std::size_t>(core.drive_count(), 256);
  for (std::size_t d = 0; d < drives; ++d) {
    // The flag and name lists may be shorter than the drive count: a drive without a flag is
    // treated as remote, one without a name as belonging to the server "".
    const bool is_local = d < core.local_flags.size() && core.local_flags[d] == 1;
    if (is_local) {
      if (selected(d)) local.drive_indices.push_back(static_cast<std::uint8_t>(d));
      continue;
    }
    const std::string server = d < core.server_names.size() ? core.server_names[d] : std::string();
    // A peer gets numbers counted among its own drives, so unselected ones must be counted too,
    // before the test below. With drive 0 local, 1 and 2 on B and 3 on C, the selection 2, 3 sends
    // 1 to B and 0 to C. This relies on a peer's drives standing here in the peer's own order.
    const std::size_t on_server = seen_per_server[server]++;
    if (!selected(d) || on_server >= 256) continue;
    auto it =
        std::ranges::find_if(remote, [&](const AudioSearchTarget& t) { return t.server_name == server; });
    if (it == remote.end()) {
      remote.push_back({server, {}, false});
      it = remote.end() - 1;
    }
    it->drive_indices.push_back(static_cast<std::uint8_t>(on_server));
  }
  std::vector<AudioSearchTarget> out;
  // The local target comes first and only if it has drives to search; the peers follow in the
  // order their first selected drive appears. A selection that matches no drive gives an empty
  // list.
  if (!local.drive_indices.empty()) out.push_back(std::move(local));
  for (AudioSearchTarget& t : remote) out.push_back(std::move(t));
  return out;
}

std::vector<AudioTargetOutcome> collect_audio_target_outcomes(std::vector<AudioTargetSearch> searches,
                                                              std::chrono::milliseconds deadline) {
  // One point in time for all targets, so the whole wait is bounded by a single deadline, not by
  // one per target.
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::future<AudioTargetOutcome>> futures;
  for (AudioTargetSearch& s : searches) {
    // Each search owns its promise: one that misses the deadline finishes on its own thread and
    // its result is dropped, instead of holding the request for ever.
    auto promise = std::make_shared<std::promise<AudioTargetOutcome>>();
    futures.push_back(promise->get_future());
    // Only `run` is moved out; the server name and the local flag stay in `searches` for the
    // timeout text. An exception leaving a detached thread would end the process, so a
    // std::exception is turned into that target's failure text.
    std::thread([promise, run = std::move(s.run)] {
      try {
        promise->set_value(run());
      } catch (const std::exception& e) {
        promise->set_value(AudioTargetOutcome(std::string(e.what())));
      }
    }).detach();
  }
  std::vector<AudioTargetOutcome> outcomes;
  for (std::size_t i = 0; i < futures.size(); ++i) {
    // Once the deadline has passed this returns at once, but still reports a finished search as
    // ready, so one late target does not cost the others their results. Outcomes keep the order of
    // `searches`.
    if (futures[i].wait_until(until) == std::future_status::ready) {
      outcomes.push_back(futures[i].get());
      continue;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
    std::string late = searches[i].is_local ? fmt::format("local audio search: timed out after {} s", seconds)
                                            : fmt::format("{}: audio search timed out after {} s",
                                                          searches[i].server_name, seconds);
    outcomes.emplace_back(std::in_place_index<1>, std::move(late));
  }
  return outcomes;
}

AudioSearchResult merge_audio_outcomes(std::vector<AudioTargetOutcome> outcomes, std::uint32_t top_k) {
  AudioSearchResult result;
  std::vector<AudioHit> hits;
  for (AudioTargetOutcome& outcome : outcomes) {
    if (auto* failure = std::get_if<std::string>(&outcome)) {
      result.warnings.push_back(std::move(*failure));
      continue;
    }
    auto& reply = std::get<audio_query::AudioLocalReply>(outcome);
    for (AudioHit& h : reply.hits) hits.push_back(std::move(h));
    for (std::string& w : reply.warnings) result.warnings.push_back(std::move(w));
    // The first reply that has track states supplies them. Outcomes are in target order, so the
    // local ones are used when the local search gave some.
    if (result.tracks.empty()) result.tracks = std::move(reply.tracks);
  }
  // Must come before the cut below, which keeps whichever files appear first.
  audio_query::rank_audio_hits(hits);
  std::set<std::pair<std::string, std::string>> files;
  for (const AudioHit& h : hits) files.emplace(h.server_name, h.full_path);
  // Counts distinct files over all hits, before top_k applies, so the client can see that more
  // were found than are listed.
  result.total = files.size();
  std::set<std::pair<std::string, std::string>> chosen;
  for (AudioHit& h : hits) {
    auto key = std::pair(h.server_name, h.full_path);
    if (!chosen.contains(key)) {
      // The limit is on files, not hits. With top_k 2 and hits on A, B, A, C, the result holds A,
      // B, A and the total is 3. It skips and does not stop, because later hits may belong to
      // files already chosen.
      if (chosen.size() >= top_k) continue;
      chosen.insert(key);
    }
    result.data.push_back(std::move(h));
  }
  return result;
}

std::string audio_float_json(float value) {
  // JSON has no notation for infinity or NaN, so they become null.
  if (!std::isfinite(value)) return "null";
  char buffer[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same float, so
  // 0.1f gives 0.1, whatever the locale. That always fits in 32 characters.
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, done.ptr);
}

// "tracks" is what a target reported about the query's streams, while "plans" is the sampling this
// instance worked out. Both arrays and the warnings are written even when empty, so clients can
// rely on the keys.
std::string audio_search_reply_json(const AudioSearchResult& result,
                                    const std::vector<AudioTrackPlan>& plans) {
  json::Writer w;
  w.begin_object();
  w.key("total");
  w.number(result.total);
  w.key("data");
  w.begin_array();
  for (const AudioHit& h : result.data) write_hit(w, h);
  w.end_array();
  w.key("tracks");
  w.begin_array();
  for (const AudioTrackState& t : result.tracks) write_track_state(w, t);
  w.end_array();
  w.key("plans");
  w.begin_array();
  for (const AudioTrackPlan& p : plans) write_plan(w, p);
  w.end_array();
  w.key("warnings");
  w.begin_array();
  for (const std::string& text : result.warnings) w.string(text);
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

http::Handler audio_search_handler(AudioPeerSend send) {
  return [send](http::RequestContext& context) {
    const auto fail = [&](int status, std::string_view text) {
      http::render_json_error(context.reply, status, std::string(text));
    };
    purge_audio_query_cache();
    StagedQuery staged;  // removed on every return below
    auto form = read_audio_form(context.request, staged);
    if (!form) return fail(form.error().first, form.error().second);
    // An uploaded file takes precedence: a query_path sent along with it is ignored.
    if (!form->has_file) {
      const auto path = field(form->fields, "query_path", "queryPath");
      if (!path || trim(*path).empty()) return fail(400, kMissingQueryFile);
      if (auto copied = stage_query_path(*path, staged); !copied)
        return fail(copied.error().first, copied.error().second);
      // The name is taken from the given path because the staged copy has a generated one, which
      // would mean nothing to a peer or in a result.
      const std::string name = fs::path(std::string(trim(*path))).filename().string();
      form->file_name = name.empty() ? std::string("query.bin") : name;
    }
    auto range = parse_audio_query_range(form->fields);
    if (!range) return fail(400, range.error().message);
    // Needs the finished staged copy. The same plan goes to the local match, to the peers and into
    // the reply, so the targets sample the query alike.
    auto plan = audio_query::plan_audio_query_job(staged.path(), *range);
    if (!plan) return fail(400, plan.error().text());
    auto selection = parse_audio_drive_indices(field(form->fields, "drive_indices", "driveIndices"));
    if (!selection) return fail(400, selection.error().message);
    if (*selection && (*selection)->empty()) return fail(400, kNoDrivesSelected);
    const std::uint32_t top_k = parse_audio_top_k(form->fields);
    const bool fast_mode = parse_audio_fast_mode(form->fields);
    auto minimum = parse_audio_min_hit_checkpoints(form->fields);
    if (!minimum) return fail(400, minimum.error().message);
    auto core = context.states.get(http::kCoreDataState);
    if (!core || !*core || !(*core)->data) return fail(400, kCoreUnavailable);
    auto settings = context.states.get(http::kSettingsState);
    if (!settings || !*settings) return fail(400, kConfigUnavailable);

    std::vector<AudioSearchTarget> targets;
    {
      // Held only while the target list is built. The searches can take up to the deadline, and
      // the handler does not keep writers of the core waiting that long.
      std::shared_lock lock((*core)->lock);
      targets = build_audio_search_targets(*selection, *(*core)->data, (*settings)->server_name);
    }
    AudioSearchShared shared;
    shared.query_path = staged.path();
    shared.file_name = form->file_name;
    shared.request.top_k = top_k;
    shared.request.fast_mode = fast_mode;
    shared.request.min_hit_checkpoint_count = *minimum;
    shared.request.query_range = *range;
    shared.request.tracks = plan->tracks;
    shared.request.request_tag = staged.upload_id();
    std::vector<AudioTargetSearch> searches;
    for (const AudioSearchTarget& target : targets) {
      if (!target.is_local) {
        // The lambda copies `shared`, the target and `send`, since its thread may still run after
        // this handler has returned. A missing `send` fails only the remote targets, each with its
        // own warning, and the local search goes on.
        searches.push_back({target.server_name, false, [shared, target, send] {
                              if (!send)
                                return AudioTargetOutcome(target.server_name +
                                                          ": remote login token is missing");
                              return search_remote_audio(shared, target, send);
                            }});
        continue;
      }
      audio_query::AudioMatchOptions options;
      options.server_name = target.server_name;
      options.drive_indices = target.drive_indices;
      options.min_hit_checkpoint_count = *minimum;
      options.fast_mode = fast_mode;
      searches.push_back({target.server_name, true,
                          [path = staged.path(), tracks = plan->tracks, skipped = plan->skipped,
                           head = plan->head, options] {
                            auto reply = audio_query::run_local_audio_match(path, tracks, skipped, options,
                                                                            head.get());
                            if (!reply)
                              return AudioTargetOutcome("local audio search: " + reply.error().text());
                            return AudioTargetOutcome(std::move(*reply));
                          }});
    }
    // Blocks this request until each target has answered or the deadline has passed. Even if all
    // of them fail, the reply is a normal one with no hits and the reasons under "warnings".
    auto outcomes = collect_audio_target_outcomes(std::move(searches), kAudioTargetDeadline);
    const AudioSearchResult result = merge_audio_outcomes(std::move(outcomes), top_k);
    http::reply_json(context.reply, audio_search_reply_json(result, plan->tracks));
  };
}

}  // namespace vandrelle::com::audio_search
