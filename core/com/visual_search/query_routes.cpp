#include "core/com/visual_search/query_routes.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/text_case.hpp"
#include "base/unique_fd.hpp"
#include "core/com/visual_media/query_cache.hpp"
#include "core/com/visual_search/local_search.hpp"
#include "core/com/visual_search/query_prepare.hpp"
#include "core/com/visual_search/query_tasks.hpp"
#include "core/com/visual_search/remote_search.hpp"
#include "core/com/visual_search/selection.hpp"
#include "core/com/visual_search/vision_store.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/multipart.hpp"
#include "core/http/state_key.hpp"
#include "core/platform/read_as_user.hpp"
#include "core/settings/config.hpp"
#include "core/settings/work_paths.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::visual_search {

namespace fs = std::filesystem;
namespace vm = visual_media;

namespace {

constexpr std::string_view kOwnersFolder = "visual_index/query_owners";
constexpr std::size_t kFormFieldLimit = 64u << 10;
constexpr std::uint64_t kFormOverhead = 1u << 20;  // boundaries, headers and the text fields
constexpr std::uint64_t kQueryCacheLifetimeSeconds = 1800;

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

std::uint64_t unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::atomic<std::uint64_t>& query_sequence() {
  static std::atomic<std::uint64_t> sequence{0};
  return sequence;
}

fs::path cache_folder() { return visual_path(settings::work_paths::kVisualQueryCacheFolder); }

// One file part of a form as it is written into the cache.
struct StoredPart {
  fs::path path;
  std::string client_name;  // the part's file name, trimmed ("query.bin" when none)
  std::uint64_t size = 0;
  std::string sha256;
};

enum class FormFailure { invalid, too_large, io };
struct FormError {
  FormFailure kind = FormFailure::invalid;
  std::string text;
};

struct ReadForm {
  FormFields fields;
  std::optional<StoredPart> file;  // "file" wins over "files"
};

std::string client_file_name(const std::optional<std::string>& name) {
  const std::string_view trimmed = name ? trim(*name) : std::string_view();
  return trimmed.empty() ? std::string("query.bin") : std::string(trimmed);
}

// Reads the whole form: text fields into memory (64 KiB each), the first "file" part (else the
// first "files" part) into a new owner-only cache file named by `name_for`. Nothing of a refused
// form stays in the cache.
std::expected<ReadForm, FormError> read_query_form(
    http::HttpRequest& request, const std::function<fs::path(const std::string&)>& name_for) {
  if (auto length = request.headers.get("Content-Length")) {
    std::uint64_t n = 0;
    if (std::from_chars(length->data(), length->data() + length->size(), n).ec == std::errc() &&
        n > kVisualQueryBodyLimitBytes + kFormOverhead)
      return std::unexpected(FormError{FormFailure::too_large, "Query file too large"});
  }
  const auto boundary = http::multipart_boundary(request.headers.get("Content-Type").value_or(""));
  if (!boundary) return std::unexpected(FormError{FormFailure::invalid, "Invalid multipart form"});
  http::RequestBodySource source =
      request.body_source ? request.body_source : http::string_body_source(request.body);
  http::MultipartReader reader(std::move(source), *boundary);
  ReadForm form;
  bool from_file_field = false;
  auto drop = [](std::optional<StoredPart>& part) {
    if (part) ::unlink(part->path.c_str());
    part.reset();
  };
  for (;;) {
    auto part = reader.next_part();
    if (!part) {
      drop(form.file);
      return std::unexpected(FormError{FormFailure::invalid, "Invalid multipart form"});
    }
    if (!*part) break;
    const http::MultipartPart& p = **part;
    // A part under these names is the query file even without a client file name ("query.bin").
    const bool file_part = p.filename.has_value() || p.name == "file" || p.name == "files";
    if (p.name == "file" || p.name == "files") {
      if (form.file && (from_file_field || p.name == "files")) continue;  // only the first one counts
      StoredPart stored;
      stored.client_name = client_file_name(p.filename);
      stored.path = name_for(stored.client_name);
      auto fd_or = create_cache_file(stored.path);
      if (!fd_or) {
        drop(form.file);
        return std::unexpected(FormError{FormFailure::io, fd_or.error().message});
      }
      base::UniqueFd fd(*fd_or);
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      bool too_large = false;
      auto copied =
          reader.read_content([&](std::string_view piece) -> std::expected<void, http::MultipartError> {
            stored.size += piece.size();
            if (stored.size > kVisualQueryBodyLimitBytes) {
              too_large = true;
              return http::sink_refusal("Query file too large");
            }
            EVP_DigestUpdate(ctx, piece.data(), piece.size());
            while (!piece.empty()) {
              const ssize_t n = ::write(fd.get(), piece.data(), piece.size());
              if (n < 0 && errno == EINTR) continue;
              if (n < 0)
                return http::sink_refusal(fmt::format("{}: {}", stored.path.string(), std::strerror(errno)));
              piece.remove_prefix(static_cast<std::size_t>(n));
            }
            return {};
          });
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int digest_len = 0;
      EVP_DigestFinal_ex(ctx, digest, &digest_len);
      EVP_MD_CTX_free(ctx);
      if (!copied) {
        ::unlink(stored.path.c_str());
        drop(form.file);
        if (too_large) return std::unexpected(FormError{FormFailure::too_large, "Query file too large"});
        return std::unexpected(FormError{FormFailure::invalid, "Invalid multipart form"});
      }
      for (unsigned i = 0; i < digest_len; ++i) stored.sha256 += fmt::format("{:02x}", digest[i]);
      drop(form.file);  // a "file" part replaces an earlier "files" part
      form.file = std::move(stored);
      from_file_field = p.name == "file";
      continue;
    }
    std::string value;
    bool over = false;
    auto read = reader.read_content([&](std::string_view piece) -> std::expected<void, http::MultipartError> {
      if (value.size() + piece.size() > kFormFieldLimit) {
        over = true;
        return http::sink_refusal("form field too large");
      }
      value.append(piece);
      return {};
    });
    if (!read) {
      drop(form.file);
      return std::unexpected(FormError{over ? FormFailure::too_large : FormFailure::invalid,
                                       over ? "Form field too large" : "Invalid multipart form"});
    }
    if (!file_part) form.fields.try_emplace(p.name, std::move(value));
  }
  return form;
}

void reply_form_error(http::HttpReply& reply, const FormError& e) {
  http::render_json_error(
      reply, e.kind == FormFailure::too_large ? 413 : (e.kind == FormFailure::io ? 500 : 400), e.text);
}

std::string config_server_name(const http::RequestContext& context) {
  if (auto config = context.states.get(http::kSettingsState); config && *config)
    return (*config)->server_name;
  return {};
}

// What the search body hands back to the request.
struct BodyOutcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::uint16_t status = 200;
  std::string body;
};

void finish(BodyOutcome& out, std::uint16_t status, std::string body) {
  std::lock_guard lock(out.mu);
  out.status = status;
  out.body = std::move(body);
  out.done = true;
  out.cv.notify_all();
}

std::string error_body(std::string_view text) {
  json::Writer w;
  w.begin_object();
  w.key("error");
  w.string(text);
  w.end_object();
  return std::move(w).take();
}

struct SearchJob {
  std::optional<fs::path> source;  // a query named by path; none for an upload already in the cache
  fs::path cache_path;
  bool is_video = false;
  FormFields fields;
  std::string server_name;
  std::shared_ptr<ntfs_cache::SharedCore> core;
  VisualTaskPtr task;
  std::shared_ptr<peer::RemoteRegistry> remotes;
  std::string sanitized_name;
};

VisualSearchGroupResult search_visual_group(const VisualSearchTarget& target,
                                            const PreparedVisualQuery& query,
                                            const VisualSearchParams& params, const SearchJob& job) {
  VisualSearchGroupResult result;
  if (!target.is_local) {
    if (job.remotes == nullptr) {
      result.warnings.push_back("remote visual search failed on " + target.server_name +
                                ": remote login token is missing");
      return result;
    }
    return search_remote_visual_group(*job.remotes, target, query, job.cache_path.string(),
                                      job.sanitized_name, params);
  }
  auto local = search_local_visual(
      query.descriptors, query.frames, query.is_video, target.drive_indices, target.server_name, params,
      {job.core ? &job.core->lock : nullptr, job.core ? job.core->data.get() : nullptr}, *job.task,
      query.whole, query.framed);
  if (!local) {
    base::log(base::LogLevel::error, "visual", "local visual search error: " + local.error().message);
    result.warnings.push_back("local visual search failed: " + local.error().message);
    return result;
  }
  result.hits = std::move(local->hits);
  result.query_frames = std::move(local->query_frames);
  return result;
}

void run_search_body(const SearchJob& job, BodyOutcome& out) {
  VisualQueryTask& task = *job.task;
  std::error_code ec;
  auto prepared = job.source ? copy_and_prepare_query(*job.source, job.cache_path, job.is_video, task)
                             : prepare_query_media(job.cache_path, job.is_video, task);
  if (!prepared) {
    fs::remove(job.cache_path, ec);
    // A preparation that stopped for the query's cancel or deadline answers as the watcher would:
    // which of the two sees it first is a matter of milliseconds.
    const VisualQueryErrorKind kind = prepared.error().kind;
    const std::uint16_t status =
        kind == VisualQueryErrorKind::cancelled ? 408 : (kind == VisualQueryErrorKind::timed_out ? 504 : 500);
    finish(out, status, error_body(prepared.error().message));
    return;
  }
  const VisualSearchParams params = visual_params_from_form(job.fields);
  const auto filter = parse_drive_indices(form_field(job.fields, "drive_indices", "driveIndices"));
  std::vector<VisualSearchTarget> groups;
  if (job.core) {
    std::shared_lock lock(job.core->lock);
    if (job.core->data) groups = group_search_drives(filter, *job.core->data, job.server_name);
  }
  if (auto checked = check_visual_query(task); !checked) {
    finish(out, checked.error().kind == VisualQueryErrorKind::timed_out ? 504 : 408,
           error_body(checked.error().message));
    return;
  }
  task.set_stage(VisualQueryStage::searching);
  std::vector<VisualSearchGroupResult> results(groups.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t g = 0; g < groups.size(); ++g)
      threads.emplace_back([&, g] { results[g] = search_visual_group(groups[g], *prepared, params, job); });
  }
  std::vector<VisualSearchFileJson> hits;
  std::vector<std::string> warnings;
  std::vector<VisualQueryFrameJson> frames = prepared->frames;
  bool frames_from_group = false;
  for (VisualSearchGroupResult& r : results) {
    std::move(r.hits.begin(), r.hits.end(), std::back_inserter(hits));
    std::move(r.warnings.begin(), r.warnings.end(), std::back_inserter(warnings));
    if (!frames_from_group && !r.query_frames.empty()) {
      frames = std::move(r.query_frames);
      frames_from_group = true;
    }
  }
  fs::remove(job.cache_path, ec);
  // A query cancelled or out of time while the groups searched is not answered with what they
  // found before they stopped (a group turns its own stop into a warning).
  if (auto checked = check_visual_query(task); !checked) {
    finish(out, checked.error().kind == VisualQueryErrorKind::timed_out ? 504 : 408,
           error_body(checked.error().message));
    return;
  }
  if (prepared->is_video) {
    frames = group_hits_by_query_frame(std::move(frames), hits, params.top_k);
    hits = aggregate_video_hits(std::move(hits));
  }
  take_top_hits(hits, params.top_k, prepared->is_video);
  finish(out, 200, visual_search_response_json(hits, frames, warnings));
}

// Owner records of uploads the purge or a delete has removed.
void purge_orphan_owner_records() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(visual_path(kOwnersFolder), ec)) {
    std::error_code gone;
    if (!fs::exists(cache_folder() / entry.path().filename(), gone) && !gone) fs::remove(entry.path(), gone);
  }
}

bool valid_upload_id(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id != "." && id != "..";
}

std::expected<void, std::string> owner_only_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
  if (::chmod(path.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  return {};
}

}  // namespace

std::optional<std::string> form_field(const FormFields& form, std::string_view snake,
                                      std::string_view camel) {
  if (auto it = form.find(std::string(snake)); it != form.end()) return it->second;
  if (auto it = form.find(std::string(camel)); it != form.end()) return it->second;
  return std::nullopt;
}

std::uint64_t parse_form_number(const std::optional<std::string>& text, std::uint64_t fallback,
                                std::uint64_t limit) {
  if (!text) return fallback;
  std::string_view v = trim(*text);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fallback;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n == 0) return fallback;
  return std::min(n, limit);
}

bool parse_form_flag(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string v = base::ascii_lower(trim(*text));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::optional<std::vector<std::uint8_t>> parse_drive_indices(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view v = trim(*text);
  if (v.empty()) return std::nullopt;
  if (v.front() == '[') {
    auto parsed = json::parse<std::vector<std::uint8_t>>(v);
    if (!parsed) return std::nullopt;
    return *parsed;
  }
  std::vector<std::uint8_t> out;
  std::size_t start = 0;
  while (start <= v.size()) {
    const std::size_t comma = std::min(v.find(',', start), v.size());
    std::string_view piece = trim(v.substr(start, comma - start));
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size() && n <= 255)
      out.push_back(static_cast<std::uint8_t>(n));
    start = comma + 1;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

VisualSearchParams visual_params_from_form(const FormFields& form) {
  VisualSearchParams p;
  p.top_k = parse_form_number(form_field(form, "top_k", "topK"), 50, 100);
  p.fast_mode = parse_form_flag(form_field(form, "fast_mode", "fastMode"));
  p.search_detail = parse_form_number(form_field(form, "search_detail", "searchDetail"), 128, 512);
  const auto min_count = form_field(form, "min_match_count", "minMatchCount");
  // The same rule within 32 bits: a value that does not fit counts as malformed.
  std::uint64_t n = parse_form_number(min_count, 2, UINT64_MAX);
  p.min_match_count = n > UINT32_MAX ? 2 : static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 20));
  return p;
}

std::vector<VisualSearchTarget> group_search_drives(const std::optional<std::vector<std::uint8_t>>& filter,
                                                    const ntfs_cache::CoreData& core,
                                                    const std::string& local_server_name) {
  auto passes = [&](std::size_t d) {
    return !filter ||
           std::find(filter->begin(), filter->end(), static_cast<std::uint8_t>(d)) != filter->end();
  };
  VisualSearchTarget local{local_server_name, {}, true};
  std::vector<VisualSearchTarget> remotes;
  std::map<std::string, std::size_t> seen;
  const std::size_t drives = std::min<std::size_t>(core.drive_count(), 256);
  for (std::size_t d = 0; d < drives; ++d) {
    const bool is_local = d < core.local_flags.size() && core.local_flags[d] == 1;
    if (is_local) {
      if (passes(d)) local.drive_indices.push_back(static_cast<std::uint8_t>(d));
      continue;
    }
    const std::string name = d < core.server_names.size() ? core.server_names[d] : std::string();
    const std::size_t number = seen[name]++;
    if (!passes(d) || number >= 256) continue;
    auto it =
        std::find_if(remotes.begin(), remotes.end(), [&](const auto& t) { return t.server_name == name; });
    if (it == remotes.end()) it = remotes.insert(remotes.end(), VisualSearchTarget{name, {}, false});
    it->drive_indices.push_back(static_cast<std::uint8_t>(number));
  }
  std::vector<VisualSearchTarget> groups;
  if (!local.drive_indices.empty()) groups.push_back(std::move(local));
  for (auto& r : remotes) groups.push_back(std::move(r));
  return groups;
}

std::vector<VisualQueryFrameJson> group_hits_by_query_frame(std::vector<VisualQueryFrameJson> frames,
                                                            const std::vector<VisualSearchFileJson>& hits,
                                                            std::uint64_t top_k) {
  const std::size_t limit = top_k == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(top_k, 100));
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<VisualSearchFileJson>> groups;
  for (const VisualSearchFileJson& hit : hits) groups[{hit.query_start_ms, hit.query_end_ms}].push_back(hit);
  auto fill = [limit](VisualQueryFrameJson& frame, std::vector<VisualSearchFileJson> group) {
    std::stable_sort(group.begin(), group.end(),
                     [](const auto& a, const auto& b) { return hit_before(a, b, false); });
    if (group.size() > limit) group.resize(limit);
    frame.data = std::move(group);
    frame.total = frame.data.size();
  };
  for (VisualQueryFrameJson& frame : frames) {
    auto it = groups.find({frame.query_start_ms, frame.query_end_ms});
    if (it == groups.end()) {
      frame.data.clear();
      frame.total = 0;
      continue;
    }
    fill(frame, std::move(it->second));
    groups.erase(it);
  }
  for (auto& [range, group] : groups) {
    VisualQueryFrameJson frame;
    frame.index = frames.size();
    frame.timestamp_ms = range.first;
    frame.query_start_ms = range.first;
    frame.query_end_ms = range.second;
    fill(frame, std::move(group));
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::string visual_query_cache_name(std::string_view sanitized_name) {
  return fmt::format("vq_{}_{}_{}", unix_ms(), query_sequence().fetch_add(1), sanitized_name);
}

http::Handler visual_search_handler(std::shared_ptr<peer::RemoteRegistry> remotes) {
  return [remotes](http::RequestContext& context) {
    auto registered = register_visual_query(context.request);
    if (!registered) {
      http::render_json_error(context.reply, 400, registered.error().message);
      return;
    }
    const VisualQueryGuard guard = std::move(*registered);
    struct Release {
      const VisualQueryGuard& g;
      ~Release() { release_visual_query(g); }
    } release{guard};

    if (auto made = create_visual_dirs(); !made) {
      http::render_json_error(context.reply, 500, made.error().message);
      return;
    }
    vm::purge_query_cache(cache_folder());
    auto form = read_query_form(context.request, [](const std::string& client_name) {
      return cache_folder() / visual_query_cache_name(vm::sanitize_query_file_name(client_name));
    });
    if (!form) {
      reply_form_error(context.reply, form.error());
      return;
    }
    auto job = std::make_shared<SearchJob>();
    job->fields = std::move(form->fields);
    if (form->file) {
      job->cache_path = form->file->path;
    } else {
      const auto query_path = form_field(job->fields, "query_path", "queryPath");
      const std::string path(query_path ? trim(*query_path) : std::string_view());
      if (path.empty()) {
        http::render_json_error(context.reply, 400, "Missing query file");
        return;
      }
      bool regular = false;
      if (path.front() == '/') {
        // Asked with the user's rights: whether a file exists where the user cannot look is not
        // theirs to learn either.
        platform::ReadAsUser as_user;
        struct stat st {};
        regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      }
      if (!regular) {
        http::render_json_error(context.reply, 400, "Invalid query path");
        return;
      }
      std::string name = fs::path(path).filename().string();
      const std::string_view trimmed = trim(name);
      job->source = path;
      job->cache_path = cache_folder() / visual_query_cache_name(vm::sanitize_query_file_name(
                                             trimmed.empty() ? std::string_view("query.bin") : trimmed));
    }
    const std::uint8_t kind = media_kind_for_path(job->cache_path.string());
    if (kind != kMediaImage && kind != kMediaVideo) {
      std::error_code ec;
      fs::remove(job->cache_path, ec);
      http::render_json_error(context.reply, 400, "Unsupported query media");
      return;
    }
    job->is_video = kind == kMediaVideo;
    job->server_name = config_server_name(context);
    if (auto shared = context.states.get(http::kCoreDataState); shared) job->core = *shared;
    job->task = guard.task;
    job->remotes = remotes;
    job->sanitized_name = job->cache_path.filename().string();

    // The body runs on a thread of its own so that a cancel request or the deadline answers the
    // request at once; an abandoned body stops at its next check of the (then cancelled) task.
    auto outcome = std::make_shared<BodyOutcome>();
    std::thread([job, outcome] { run_search_body(*job, *outcome); }).detach();
    std::unique_lock lock(outcome->mu);
    for (;;) {
      if (outcome->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return outcome->done; })) break;
      if (auto checked = check_visual_query(*guard.task); !checked) {
        visual_query_error_reply(context.reply, checked.error());
        return;
      }
    }
    context.reply.status = outcome->status;
    http::reply_json(context.reply, outcome->body);
    context.reply.status = outcome->status;
  };
}

http::Handler visual_query_upload_internal_handler() {
  return [](http::RequestContext& context) {
    if (auto made = create_visual_dirs(); !made) {
      http::render_json_error(context.reply, 500, made.error().message);
      return;
    }
    vm::purge_query_cache(cache_folder());
    purge_orphan_owner_records();
    std::string upload_id;
    std::string file_name;
    auto form = read_query_form(context.request, [&](const std::string& client_name) {
      file_name = vm::sanitize_query_file_name(client_name);
      upload_id = fmt::format("vq_{}_{}", unix_ms(), file_name);
      // Two uploads of one name in the same millisecond: the later one gets a sequence number.
      if (fs::exists(cache_folder() / upload_id))
        upload_id = fmt::format("vq_{}_{}_{}", unix_ms(), query_sequence().fetch_add(1), file_name);
      return cache_folder() / upload_id;
    });
    if (!form) {
      reply_form_error(context.reply, form.error());
      return;
    }
    if (!form->file) {
      http::render_json_error(context.reply, 400, "Missing query file");
      return;
    }
    // Who uploaded it: the SHA-256 of the uploader's token, kept beside the cache under the id.
    const fs::path owners = visual_path(kOwnersFolder);
    if (auto folder = owner_only_folder(owners); !folder) {
      ::unlink(form->file->path.c_str());
      http::render_json_error(context.reply, 500, folder.error());
      return;
    }
    const fs::path owner = owners / upload_id;
    base::UniqueFd ofd(::open(owner.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    const std::string hash = sha256_hex(visual_caller_token(context.request));
    if (!ofd.valid() || ::write(ofd.get(), hash.data(), hash.size()) != static_cast<ssize_t>(hash.size())) {
      ofd.reset();
      ::unlink(form->file->path.c_str());
      http::render_json_error(context.reply, 500,
                              fmt::format("{}: {}", owner.string(), std::strerror(errno)));
      return;
    }
    ofd.reset();
    json::Writer w;
    w.begin_object();
    w.key("upload_id");
    w.string(upload_id);
    w.key("sha256");
    w.string(form->file->sha256);
    w.key("size");
    w.number(form->file->size);
    w.key("file_name");
    w.string(file_name);
    w.key("mime");
    w.string(vm::media_type_for_name(file_name));
    w.key("expires_at");
    w.number(unix_ms() / 1000 + kQueryCacheLifetimeSeconds);
    w.end_object();
    http::reply_json(context.reply, std::move(w).take());
  };
}

http::Handler visual_query_delete_internal_handler() {
  return [](http::RequestContext& context) {
    const std::string id(context.params.get("upload_id").value_or(""));
    if (!valid_upload_id(id)) {
      http::render_json_error(context.reply, 400, "Invalid upload id");
      return;
    }
    const fs::path owner = visual_path(kOwnersFolder) / id;
    std::string recorded;
    if (const base::UniqueFd fd(::open(owner.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)); fd.valid()) {
      char buffer[128];
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) recorded.assign(buffer, static_cast<std::size_t>(n));
    }
    // Only the uploader's token removes an upload early; for any other caller it is as if the id
    // named nothing, and the purge removes it in time.
    if (!recorded.empty() && recorded == sha256_hex(visual_caller_token(context.request))) {
      ::unlink((cache_folder() / id).c_str());
      ::unlink(owner.c_str());
    }
    http::reply_json(context.reply, R"({"status":"success"})");
  };
}

}  // namespace vandrelle::com::visual_search
