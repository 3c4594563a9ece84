/*
 * Serves the audio index's routes and keeps the query cache, a folder of uploaded clips that live
 * for half an hour. An upload purges old entries, streams the form's file into a newly named one
 * and records a hash of the sender's login token in a second folder; a delete removes the entry
 * only when that hash matches. No timer runs here: entries expire when a status, upload or search
 * request calls the purge. The rules handlers parse the body first, look up the shared core next
 * and only then save or count.
 */
#include "core/com/audio_search/audio_routes.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "core/com/audio_features/decode.hpp"
#include "core/com/audio_store/indexer.hpp"
#include "core/com/audio_store/rules_file.hpp"
#include "core/com/audio_store/state.hpp"
#include "core/com/audio_store/store.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/media_type.hpp"
#include "core/http/multipart.hpp"
#include "core/http/state_key.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/records/handler_replies.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::audio_search {

namespace {

namespace fs = std::filesystem;
using audio_store::audio_state;

// Who uploaded an entry: the SHA-256 of the uploader's login token, kept beside the cache (not in
// it) under the entry's id. Only the same token may remove the entry before it expires.
constexpr std::string_view kOwnersDir = "audio_index/query_owners";

// Lowercase hex, two characters per byte: the 32 digest bytes give 64 characters, which fit the
// 128-byte buffer the delete handler reads a record into. Upload and delete both have to hash
// through here, because the two texts are compared as they stand.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Gives the whole header value, scheme word included, so a delete has to send exactly the header
// its upload sent. A missing header reads as empty text.
std::string token_of(const http::HttpRequest& request) {
  return std::string(request.headers.get("Authorization").value_or(""));
}

// An existing folder is fine, but it still gets the chmod, so one left with wider rights is
// narrowed to 0700 each time. mkdir makes only the last path component; the parent has to exist
// already.
std::expected<void, std::string> private_dir(std::string_view path) {
  if (::mkdir(std::string(path).c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  if (::chmod(std::string(path).c_str(), 0700) != 0)
    return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  return {};
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Unwanted bytes are dropped, not replaced: "my song(1).mp3" becomes "mysong1.mp3". Each byte of a
// multi-byte UTF-8 letter falls outside the ranges, so such letters vanish whole. Past 60 kept
// characters the rest is cut, which can take the extension with it.
std::string audio_query_safe_name(std::string_view file_name) {
  std::string safe;
  for (char c : file_name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (ok && safe.size() < 60) safe += c;
  }
  return safe.empty() ? std::string("query.bin") : safe;
}

// Giving a folder away takes root rights, so a daemon without them returns early. The result of
// chown is ignored: a failure here does not stop the upload.
void hand_query_cache_to_user(const std::optional<platform::FileIdentity>& user) {
  if (!user || ::geteuid() != 0) return;
  const std::string dir(audio_store::kQueryCacheDir);
  (void)::chown(dir.c_str(), user->uid, user->gid);
}

// Works on the open descriptor and not on a path, so the owner changes on the very file that was
// just created.
void hand_query_file_to_user(int fd, const std::optional<platform::FileIdentity>& user) {
  if (!user || ::geteuid() != 0) return;
  (void)::fchown(fd, user->uid, user->gid);
}

// Accepts what new_audio_query_cache_entry and the upload's suffix can produce: "aq_", at most 19
// digits, "_", 60 name characters and "-99" make 86, well under 160. A slash is refused, so an id
// is a single path component when the handlers append it to a folder.
bool valid_audio_upload_id(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::expected<AudioQueryCacheEntry, AudioSearchError> new_audio_query_cache_entry(
    std::string_view file_name) {
  if (auto dirs = audio_store::ensure_audio_dirs(); !dirs)
    return audio_failure(AudioSearchFailure::file_system, dirs.error().text());
  if (auto made = private_dir(audio_store::kQueryCacheDir); !made)
    return audio_failure(AudioSearchFailure::file_system, made.error());
  // Comes after private_dir because the folder must exist to change hands. It runs for each new
  // entry, so a cache folder that was made as root is handed over on the next upload or search.
  hand_query_cache_to_user(platform::real_user_file_identity());
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A negative count would put a minus sign in the id and give the entry a time that cannot be
  // compared sensibly with the purge's clock.
  if (ns < 0) return audio_failure(AudioSearchFailure::file_system, "system clock is before the Unix epoch");
  AudioQueryCacheEntry entry;
  entry.upload_id = fmt::format("aq_{}_{}", ns, audio_query_safe_name(file_name));
  entry.path = fs::path(audio_store::kQueryCacheDir) / entry.upload_id;
  return entry;
}

// A missing or unreadable cache folder means there is nothing to purge, and the call returns
// quietly. An entry's owner record goes with it, since nothing else here clears records of entries
// that were never deleted by their uploader.
void purge_audio_query_cache_at(std::int64_t now_seconds) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(audio_store::kQueryCacheDir), ec);
  if (ec) return;
  for (const fs::directory_entry& e : it) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is judged by its own age and not its
    // target's. Folders are skipped, as are entries that vanished since the listing.
    if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (st.st_mtime > now_seconds) continue;
    // Worked in nanoseconds so that the fraction counts: a file modified at 100.5 s is 1799.5 s
    // old at 1900 and stays, and 1800.5 s old at 1901 and goes. Exactly 1800 s is still kept.
    const std::int64_t age_ns = (now_seconds - st.st_mtime) * 1'000'000'000LL - st.st_mtim.tv_nsec;
    if (age_ns > static_cast<std::int64_t>(kAudioQueryLifetimeSeconds) * 1'000'000'000LL) {
      ::unlink(e.path().c_str());
      ::unlink((fs::path(kOwnersDir) / e.path().filename()).c_str());
    }
  }
}

void purge_audio_query_cache() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Whole seconds, with the fraction handled by counting the file's nanoseconds as older.
  purge_audio_query_cache_at(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

namespace {

// The rules a save or a count posts, or none once a 400 reply says why.
std::optional<settings_records::AudioRules> posted_audio_rules(http::RequestContext& context) {
  constexpr std::string_view kInvalid = "Invalid audio rules: ";
  if (!http::has_json_content_type(context.request)) {
    http::render_json_error(context.reply, 400,
                            std::string(kInvalid) + "Expected request with `Content-Type: application/json`");
    return std::nullopt;
  }
  std::string_view body = http::json_body_text(context.request);
  // An empty body is passed on as the JSON text null, so the rules parser decides about it and
  // words the error, as for other bodies.
  auto parsed = settings_records::read_audio_rules_request(body.empty() ? std::string_view("null") : body);
  if (!parsed) {
    http::render_json_error(context.reply, 400, std::string(kInvalid) + parsed.error().message());
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

http::Handler audio_rules_get_handler() {
  return [](http::RequestContext& context) {
    http::reply_json(context.reply, json::to_text(audio_store::load_audio_rules()));
  };
}

http::Handler audio_rules_write_handler() {
  return [](http::RequestContext& context) {
    auto parsed = posted_audio_rules(context);
    if (!parsed) return;
    // Looked up before the save, so a request that cannot start the index update leaves the stored
    // rules as they were.
    auto core = context.states.get(http::kCoreDataState);
    if (!core || !*core) {
      http::render_json_error(context.reply, 500, "Audio index is unavailable");
      return;
    }
    if (auto saved = audio_store::save_audio_rules(*parsed); !saved) {
      http::render_store_failure(context.reply, saved.error().no_space, 500, saved.error().text());
      return;
    }
    // Runs on the request's own thread, before the update thread exists and before the client
    // reads "success".
    audio_store::begin_audio_preparation();
    // The detached thread outlives the request and works through raw pointers to the lock and the
    // data. Its own copy of the shared pointer keeps both alive until the update ends.
    std::shared_ptr<ntfs_cache::SharedCore> shared = *core;
    std::thread([shared] {
      audio_store::run_audio_rule_update({&shared->lock, shared->data.get()});
    }).detach();
    http::reply_json(context.reply, R"({"status":"success"})");
  };
}

http::Handler audio_rules_matches_handler() {
  return [](http::RequestContext& context) {
    auto parsed = posted_audio_rules(context);
    if (!parsed) return;
    auto core = context.states.get(http::kCoreDataState);
    if (!core || !*core || !(*core)->data) {
      http::render_json_error(context.reply, 500, "Audio index is unavailable");
      return;
    }
    // Counting finishes before the handler returns, so borrowing from `core` is enough here,
    // unlike in the write handler's thread. Nothing is saved on this path.
    const audio_store::AudioCoreRef ref{&(*core)->lock, (*core)->data.get()};
    const auto counts = records::count_rule_matches(
        audio_store::filter_audio_rules(std::move(*parsed)),
        [&](const audio_store::AudioRules& some) { return audio_store::count_audio_candidates(ref, some); });
    http::reply_json(context.reply, records::write_rule_match_counts(counts));
  };
}

// The counters are loaded one after another while the indexer may be moving them, so the object is
// not one consistent moment: ready and total can differ by files finished in between. Keys are
// written in alphabetical order.
std::string audio_status_json() {
  audio_store::AudioIndexState& s = audio_state();
  const bool ffmpeg = audio_features::ffmpeg_location().has_value();
  json::Writer w;
  w.begin_object();
  w.key("cancel_requested");
  w.boolean(s.cancel_requested);
  w.key("current_file_count");
  w.number(s.current_file_count.load());
  w.key("descriptor_rows");
  w.number(s.descriptor_rows.load());
  w.key("descriptor_version");
  w.number(std::uint64_t{audio_store::kDescriptorVersion});
  w.key("enabled");
  w.boolean(true);
  w.key("failed_files");
  w.number(audio_store::count_failed_audio_changes());
  w.key("ffmpeg_available");
  w.boolean(ffmpeg);
  w.key("index_selection_version");
  w.number(std::uint64_t{audio_store::kSelectionVersion});
  w.key("indexing");
  // Preparation counts as indexing too, so a client that watches only this key sees the work from
  // its start; "preparing" tells the two apart.
  w.boolean(s.indexing || s.preparing);
  w.key("last_error");
  w.string(s.read_last_error());
  w.key("missing_tools");
  w.begin_array();
  if (!ffmpeg) w.string("ffmpeg");
  w.end_array();
  w.key("pending_files");
  w.number(audio_store::count_pending_audio_changes());
  w.key("preparing");
  w.boolean(s.preparing);
  w.key("protocol_version");
  w.number(std::uint64_t{1});
  w.key("query_sampling_version");
  w.number(std::uint64_t{2});
  w.key("ready_files");
  w.number(s.ready_files.load());
  w.key("rules");
  // The number of rules, not the rules themselves; those come from the rules route.
  w.number(static_cast<std::uint64_t>(audio_store::load_audio_rules().rules.size()));
  w.key("start_time");
  w.number(s.start_time.load());
  w.key("total_file_count");
  w.number(s.total_file_count.load());
  w.end_object();
  return std::move(w).take();
}

http::Handler audio_status_handler() {
  return [](http::RequestContext& context) {
    purge_audio_query_cache();
    http::reply_json(context.reply, audio_status_json());
  };
}

http::Handler audio_index_stop_handler() {
  return [](http::RequestContext& context) {
    audio_store::AudioIndexState& s = audio_state();
    if (s.indexing || s.preparing) {
      // The flag is set before the wakeup, so a woken worker finds it already raised. The handler
      // does not wait: "stopping" means the stop was asked for, and the status route shows when it
      // took effect.
      s.cancel_requested = true;
      s.wakeup.notify();
      http::reply_json(context.reply, R"({"status":"stopping"})");
    } else {
      http::reply_json(context.reply, R"({"status":"idle"})");
    }
  };
}

http::Handler audio_query_upload_internal_handler() {
  return [](http::RequestContext& context) {
    purge_audio_query_cache();
    http::HttpRequest& request = context.request;
    // An early refusal from the declared length, before any of the body is read. The extra 64 KiB
    // leaves room for boundaries, part headers and other fields, so a file of exactly 512 MiB
    // still passes. A missing or unreadable length is let through, because the byte count below
    // enforces the limit anyway.
    if (auto length = request.headers.get("Content-Length")) {
      std::uint64_t n = 0;
      if (std::from_chars(length->data(), length->data() + length->size(), n).ec == std::errc() &&
          n > kAudioQueryUploadLimitBytes + (64u << 10)) {
        http::render_json_error(context.reply, 413, "Query file too large");
        return;
      }
    }
    const auto boundary = http::multipart_boundary(request.headers.get("Content-Type").value_or(""));
    if (!boundary) {
      http::render_json_error(context.reply, 400, "Invalid multipart form");
      return;
    }
    http::RequestBodySource source =
        request.body_source ? request.body_source : http::string_body_source(request.body);
    http::MultipartReader reader(std::move(source), *boundary);
    for (;;) {
      auto part = reader.next_part();
      if (!part) {
        http::render_json_error(context.reply, 400, "Invalid multipart form");
        return;
      }
      if (!*part) {
        http::render_json_error(context.reply, 400, "Missing query file");
        return;
      }
      // Other parts are passed over. The first part named "file" ends the loop, since each path
      // below returns.
      if ((*part)->name != "file") continue;
      const std::string file_name = (*part)->filename.value_or("query.bin");
      auto entry = new_audio_query_cache_entry(file_name);
      if (!entry) {
        http::render_json_error(context.reply, 500, entry.error().message);
        return;
      }
      // A new file only, owner-only; an id taken in the same nanosecond gets a suffix.
      base::UniqueFd fd;
      const std::string first_id = entry->upload_id;
      // O_EXCL makes open fail on a taken name, so no other upload's entry is overwritten. The
      // first try uses the plain id and the next ones "-1" to "-99", always built from first_id so
      // that suffixes do not pile up. Errors other than EEXIST would not go away with a new name
      // and end the request.
      for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
        if (attempt > 0) {
          entry->upload_id = fmt::format("{}-{}", first_id, attempt);
          entry->path = fs::path(audio_store::kQueryCacheDir) / entry->upload_id;
        }
        const int raw =
            ::open(entry->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (raw >= 0) {
          fd = base::UniqueFd(raw);
          hand_query_file_to_user(raw, platform::real_user_file_identity());
        } else if (errno != EEXIST) {
          http::render_json_error(context.reply, 500,
                                  fmt::format("{}: {}", entry->path.string(), std::strerror(errno)));
          return;
        }
      }
      if (!fd.valid()) {
        http::render_json_error(context.reply, 500, "could not name a query cache entry");
        return;
      }
      std::uint64_t size = 0;
      bool too_large = false;
      auto copied =
          reader.read_content([&](std::string_view piece) -> std::expected<void, http::MultipartError> {
            // Counted before writing, so the piece that crosses the limit never reaches the disk.
            // The flag is what later tells a 413 from other failures, as both arrive as a refused
            // read.
            size += piece.size();
            if (size > kAudioQueryUploadLimitBytes) {
              too_large = true;
              return http::sink_refusal("too large");
            }
            while (!piece.empty()) {
              const ssize_t n = ::write(fd.get(), piece.data(), piece.size());
              if (n < 0) {
                if (errno == EINTR) continue;
                return http::sink_refusal(std::strerror(errno));
              }
              piece.remove_prefix(static_cast<std::size_t>(n));
            }
            return {};
          });
      if (!copied) {
        ::unlink(entry->path.c_str());
        if (too_large) {
          http::render_json_error(context.reply, 413, "Query file too large");
        } else {
          http::render_json_error(context.reply, 500, copied.error().message);
        }
        return;
      }
      // Recording the owner is best effort: without a record the upload still succeeds, but the
      // entry cannot be deleted early and waits for the purge. The id is final by now, suffix
      // included, which the record's name depends on.
      if (auto owners = private_dir(kOwnersDir); owners) {
        const fs::path owner = fs::path(kOwnersDir) / entry->upload_id;
        const base::UniqueFd ofd(
            ::open(owner.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (ofd.valid()) {
          const std::string hash = sha256_hex(token_of(request));
          (void)!::write(ofd.get(), hash.data(), hash.size());
        }
      }
      json::Writer w;
      w.begin_object();
      w.key("upload_id");
      w.string(entry->upload_id);
      w.key("size");
      w.number(size);
      w.key("file_name");
      w.string(file_name);
      w.key("expires_at");
      // A clock before 1970 is raised to 0, as a negative value would turn into a huge unsigned
      // one. At second 1000 the reply says 2800; the file itself stays until a purge runs after
      // that.
      const std::int64_t now = unix_now();
      w.number(static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)) + kAudioQueryLifetimeSeconds);
      w.end_object();
      http::reply_json(context.reply, std::move(w).take());
      return;
    }
  };
}

http::Handler audio_query_delete_internal_handler() {
  return [](http::RequestContext& context) {
    const auto id = context.params.get("upload_id");
    if (!id || !valid_audio_upload_id(*id)) {
      http::render_json_error(context.reply, 400, "Invalid upload id");
      return;
    }
    const fs::path owner = fs::path(kOwnersDir) / std::string(*id);
    std::string recorded;
    // A missing or empty record leaves `recorded` empty, which never counts as a match below.
    if (const base::UniqueFd fd(::open(owner.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)); fd.valid()) {
      char buffer[128];
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) recorded.assign(buffer, static_cast<std::size_t>(n));
    }
    // Only the uploader's token removes an entry early; anything else is left to the purge.
    if (!recorded.empty() && recorded == sha256_hex(token_of(context.request))) {
      ::unlink((fs::path(audio_store::kQueryCacheDir) / std::string(*id)).c_str());
      ::unlink(owner.c_str());
    }
    // Success is answered even when nothing was removed, so the caller cannot tell a wrong token
    // or an unknown id from a real removal.
    http::reply_json(context.reply, R"({"status":"success"})");
  };
}

}  // namespace vandrelle::com::audio_search
