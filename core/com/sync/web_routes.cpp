/*
 * Makes the HTTP handlers that show and replace the sync settings, start link runs, report status
 * and conflicts, and measure or clear the work directories. Each factory moves its inputs into the
 * lambda it returns, so the handler owns them. Handlers check the token before they touch any
 * state; the settings update reads its body first, because the password is in it. Config and
 * database are opened anew within a request, so nothing but the inputs is kept between calls. A
 * changed config is saved before old state is pruned and runs are scheduled.
 */
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/com/sync/routes.hpp"
#include "core/com/sync/service.hpp"
#include "core/com/sync/state_db.hpp"
#include "core/com/sync/text.hpp"
#include "core/com/sync/work_dir.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/platform/work_folder.hpp"

namespace vandrelle::com::sync {

namespace {

struct SyncRunRequest {
  // Empty means every enabled link.
  std::vector<std::string> link_ids;
};
json::Status read_json(json::Reader& r, SyncRunRequest& out) {
  return json::read_record(r, "SyncRunRequest", {json::defaulted("link_ids", out.link_ids)});
}

// Fits the shared list reader, which returns the list or an error, to the form json::custom calls:
// a status and a target. The target changes only on success. read_links does the same for links.
json::Status read_roots(json::Reader& r, std::vector<settings_records::SyncRoot>& out) {
  auto list = settings_records::deserialize_sync_root(r);
  if (!list) return std::unexpected(std::move(list.error()));
  out = std::move(*list);
  return {};
}
json::Status read_links(json::Reader& r, std::vector<settings_records::SyncLink>& out) {
  auto list = settings_records::deserialize_sync_link(r);
  if (!list) return std::unexpected(std::move(list.error()));
  out = std::move(*list);
  return {};
}

struct WorkDirClearRequest {
  std::string root_id;
};
// The root must be named: there is no form of this request that clears them all.
json::Status read_json(json::Reader& r, WorkDirClearRequest& out) {
  return json::read_record(r, "WorkDirClearRequest", {json::required("root_id", out.root_id)});
}

// Files written in the last minute may belong to a transfer going on: a clear keeps them.
constexpr std::uint64_t kBusyUploadNs = 60'000'000'000ull;

void write_work_dir(json::Writer& w, const settings_records::SyncRoot& root) {
  WorkDirUsage usage;
  // A root that cannot be opened, such as one on an unmounted disk, still gets its object, with
  // the usage left at its defaults, so one bad folder does not spoil the whole list.
  if (auto dir = RootDir::open(root.path)) usage = work_dir_usage(*dir);
  w.begin_object();
  w.member("root_id", root.root_id);
  w.member("name", root.name);
  w.member("path", root.path);
  w.member("trash_bytes", usage.trash_bytes);
  w.member("trash_entries", usage.trash_entries);
  w.member("partial_bytes", usage.partial_bytes);
  w.member("partial_files", usage.partial_files);
  w.end_object();
}

// An absent optional field keeps the stored value, but the two lists replace the stored ones
// whole. A request without "roots" or "links" therefore empties that list.
struct SyncConfigUpdateRequest {
  std::string current_password;
  std::optional<std::string> device_id;
  std::optional<std::uint32_t> chunk_size_mb;
  std::optional<std::uint64_t> scan_interval_secs;
  std::vector<settings_records::SyncRoot> roots;
  std::vector<settings_records::SyncLink> links;
};
json::Status read_json(json::Reader& r, SyncConfigUpdateRequest& out) {
  return json::read_record(
      r, "SyncConfigUpdateRequest",
      {json::required("current_password", out.current_password), json::optional("device_id", out.device_id),
       json::optional("chunk_size_mb", out.chunk_size_mb),
       json::optional("scan_interval_secs", out.scan_interval_secs),
       json::custom<read_roots>("roots", json::Presence::kDefaulted, out.roots),
       json::custom<read_links>("links", json::Presence::kDefaulted, out.links)});
}

void write_status(json::Writer& w, const SyncLinkStatus& s) {
  w.begin_object();
  w.member("link_id", s.link_id);
  w.member("running", s.running);
  w.member("last_run", s.last_run);
  w.member("scanned", s.scanned);
  w.member("pushed", s.pushed);
  w.member("pulled", s.pulled);
  w.member("conflicts", s.conflicts);
  w.member("current_path", s.current_path);
  // The key is written even without an error, as null, so the reply has the same fields for every
  // link. last_change below follows the same rule.
  w.key("last_error");
  if (s.last_error) {
    w.string(*s.last_error);
  } else {
    w.null();
  }
  w.key("last_change");
  if (s.last_change) {
    w.begin_object();
    w.member("at", s.last_change->at);
    w.member("scanned", s.last_change->scanned);
    w.member("pushed", s.last_change->pushed);
    w.member("pulled", s.last_change->pulled);
    w.member("conflicts", s.last_change->conflicts);
    w.member("received_deleted", s.last_change->received_deleted);
    w.member("received_moved", s.last_change->received_moved);
    w.member("sent_deleted", s.last_change->sent_deleted);
    w.member("sent_moved", s.last_change->sent_moved);
    w.member("conflict_copies", s.last_change->conflict_copies);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

// The refusal of a sync folder in the daemon's working folder (its settings, keys and indexes): a
// peer would read them, or plant its own.
constexpr std::string_view kRootInWorkFolder =
    "A sync folder may not lie in the program's working folder, which holds its settings and keys";

bool in_work_folder(const platform::WorkFolder& work_folder, const std::string& path) {
  return work_folder.holds(std::filesystem::path(path));
}

// A signed decimal with an optional sign and digits only.
std::optional<std::int64_t> parse_id(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so the plus is taken off here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be reached as well: "12a" parses as 12 but stops at the "a" and is refused. A
  // number too large for 64 bits fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (text.front() == '-' && text.size() == 1) return std::nullopt;
  return value;
}

}  // namespace

http::Handler get_sync_config_handler(SyncRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    if (!inputs.check_token(context.request)) return http::render_unauthorized(context.reply);
    http::reply_json(context.reply, settings_records::serialize_sync_config(load_config()));
  };
}

// Replaces the settings in a fixed order: check the caller, merge with the stored config, tidy,
// check the folders, save, prune, schedule. Each step returns on failure, so whatever stands after
// it has not happened.
http::Handler update_sync_config_handler(SyncRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    static constexpr http::Refusal kInvalid{http::RefusalStyle::json_error, "Invalid sync config request"};
    auto body = http::read_json_body<SyncConfigUpdateRequest>(context, kInvalid);
    // The refusal was handed over with the call, so nothing more is written here.
    if (!body) return;
    const std::string password(trim_unicode(body->current_password));
    // Both the token and the password are needed. The order matters: verify_password runs only for
    // a password that is not blank and a request whose token holds. One answer serves all three
    // cases and does not tell which one failed.
    if (password.empty() || !inputs.check_token(context.request) || !inputs.verify_password(password))
      return http::render_unauthorized(context.reply);
    // Starts from the stored config, so settings the request leaves out are carried over.
    settings_records::SyncConfig next = load_config();
    // A blank id counts as not given: "  " keeps the old one.
    if (body->device_id && !trim_unicode(*body->device_id).empty())
      next.device_id = std::string(trim_unicode(*body->device_id));
    // Out-of-range sizes are pulled to the nearest limit, not refused: 0 becomes 1 and 100 becomes
    // 64. The scan interval likewise has a floor, so 0 becomes 5 seconds.
    if (body->chunk_size_mb) next.chunk_size_mb = std::clamp<std::uint32_t>(*body->chunk_size_mb, 1, 64);
    if (body->scan_interval_secs)
      next.scan_interval_secs = std::max<std::uint64_t>(*body->scan_interval_secs, 5);
    next.roots = std::move(body->roots);
    next.links = std::move(body->links);
    // Comes before the folder check, so that the check sees the roots in the form they will be
    // saved in.
    settings_records::tidy_sync_config(next);
    const platform::WorkFolder work_folder = platform::WorkFolder::current();
    // One root inside the working folder refuses the whole update, enabled or not, and nothing has
    // been saved yet.
    for (const auto& root : next.roots) {
      if (in_work_folder(work_folder, root.path))
        return http::render_bad_request(context.reply, kRootInWorkFolder);
    }
    // Saving comes before pruning. The other way round, a failed save would leave roots in the
    // stored config whose counters and entries were already deleted.
    if (auto saved = settings_records::save_sync_config(next, sync_work_root()); !saved)
      return http::render_store_failure(context.reply, saved.error().is_no_space(), 400,
                                        "Failed to write sync config: " + saved.error().message());
    auto db = SyncDb::open();
    if (!db)
      return http::render_bad_request(context.reply, "Failed to clean sync state: " + db.error().message);
    // The new config is already stored at this point, so an error reply here does not mean that
    // the old settings are back. Sending the same update again repeats the pruning.
    if (auto pruned = db->prune_dead_state(next); !pruned)
      return http::render_bad_request(context.reply, "Failed to clean sync state: " + pruned.error().message);
    // Last, so that the scheduled runs find the saved config and the pruned state.
    schedule_all_sync_links();
    context.reply.status = 200;
    context.reply.write("");
  };
}

http::Handler get_sync_roots_handler(SyncRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    if (!inputs.check_token(context.request)) return http::render_unauthorized(context.reply);
    const auto config = load_config();
    json::Writer w;
    w.begin_object();
    w.member("device_id", config.device_id);
    // The name comes from an optional callback; without one the field is an empty string.
    w.member("server_name", inputs.server_name ? inputs.server_name() : std::string());
    w.key("roots");
    w.begin_array();
    const platform::WorkFolder work_folder = platform::WorkFolder::current();
    for (const auto& root : config.roots) {
      // Stored before such folders were refused: never offered to a peer.
      if (in_work_folder(work_folder, root.path)) continue;
      w.begin_object();
      w.member("root_id", root.root_id);
      w.member("name", root.name);
      w.member("path", root.path);
      // Disabled roots are listed too, and the reader of the reply has to look at this flag.
      w.member("enabled", root.enabled);
      w.end_object();
    }
    w.end_array();
    w.end_object();
    http::reply_json(context.reply, std::move(w).take());
  };
}

http::Handler sync_run_handler(SyncRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    if (!inputs.check_token(context.request)) return http::render_unauthorized(context.reply);
    SyncRunRequest request;
    // The body is optional. If it is missing, has another content type or does not parse, the
    // request keeps its empty list and all enabled links are started.
    if (http::has_json_content_type(context.request)) {
      if (auto parsed = json::parse<SyncRunRequest>(http::json_body_text(context.request))) request = *parsed;
    }
    // try_mark_running sorts the chosen links: with A idle and B already running, A goes to
    // started and B to skipped.
    std::vector<std::string> started, skipped;
    for (const auto& link : load_config().links) {
      if (!link.enabled) continue;
      // The filter walks the configured links, not the requested ids, so an unknown or disabled id
      // appears in neither list, and an id given twice starts one run.
      if (!request.link_ids.empty() &&
          std::find(request.link_ids.begin(), request.link_ids.end(), link.link_id) == request.link_ids.end())
        continue;
      (try_mark_running(link.link_id) ? started : skipped).push_back(link.link_id);
    }
    // Runs are started only for links that were marked above. Starting a skipped one would put a
    // second run beside the one that holds the mark.
    for (const std::string& id : started) start_link_run(id);
    json::Writer w;
    w.begin_object();
    w.member("started", started);
    w.member("skipped", skipped);
    w.end_object();
    http::reply_json(context.reply, std::move(w).take());
  };
}

http::Handler sync_status_handler(SyncRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    if (!inputs.check_token(context.request)) return http::render_unauthorized(context.reply);
    const std::optional<std::string> wanted = context.request.query_param("link_id");
    // A missing or blank link_id asks for all links. Any other value is compared as it was sent,
    // and one that matches nothing gives an empty array, not an error.
    const bool all = !wanted || trim_unicode(*wanted).empty();
    json::Writer w;
    w.begin_object();
    w.key("statuses");
    w.begin_array();
    for (const SyncLinkStatus& s : link_statuses())
      if (all || s.link_id == *wanted) write_status(w, s);
    w.end_array();
    w.end_object();
    http::reply_json(context.reply, std::move(w).take());
  };
}

http::Handler sync_conflicts_handler(SyncRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    if (!inputs.check_token(context.request)) return http::render_unauthorized(context.reply);
    std::optional<std::string> link = context.request.query_param("link_id");
    // A blank filter would be looked up as a link id and find nothing, so it is turned into no
    // filter.
    if (link && trim_unicode(*link).empty()) link.reset();
    const std::string include = context.request.query_param("include_resolved").value_or("");
    // Only these three spellings count, in lower case; anything else leaves resolved conflicts
    // out.
    const bool include_resolved = include == "true" || include == "yes" || include == "1";
    auto db = SyncDb::open();
    if (!db) return http::render_bad_request(context.reply, "Failed to open sync db: " + db.error().message);
    auto rows = db->list_conflicts(link, include_resolved);
    if (!rows)
      return http::render_bad_request(context.reply, "Failed to read conflicts: " + rows.error().message);
    // Upkeep done along the way, after the rows have been read. They are already in hand, so a
    // failure is only logged and the reply still goes out.
    if (auto pruned = db->prune_tombstones(load_config()); !pruned)
      base::log(base::LogLevel::warning, "vandrelle_core::com::sync",
                "sync db maintenance after conflict read failed: " + pruned.error().message);
    json::Writer w;
    w.begin_object();
    w.key("conflicts");
    w.begin_array();
    for (const SyncConflictRow& row : *rows) {
      w.begin_object();
      w.member("id", row.id);
      w.member("link_id", row.link_id);
      w.member("root_id", row.root_id);
      w.member("rel_path", row.rel_path);
      w.member("conflict_path", row.conflict_path);
      w.member("remote_device", row.remote_device);
      w.member("reason", row.reason);
      w.member("created_at", row.created_at);
      w.member("resolved", row.resolved);
      w.end_object();
    }
    w.end_array();
    w.end_object();
    http::reply_json(context.reply, std::move(w).take());
  };
}

http::Handler sync_conflicts_resolve_handler(SyncRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    if (!inputs.check_token(context.request)) return http::render_unauthorized(context.reply);
    const auto raw = context.request.query_param("id");
    const auto id = raw ? parse_id(*raw) : std::nullopt;
    // A missing id, one that is no number and one below 1 all get the same reply.
    if (!id || *id < 1) return http::render_bad_request(context.reply, "id is required");
    auto db = SyncDb::open();
    if (!db)
      return http::render_bad_request(context.reply, "Failed to resolve conflict: " + db.error().message);
    // Resolving deletes the row; it is not kept with a resolved mark.
    if (auto s = db->delete_conflict(*id); !s)
      return http::render_bad_request(context.reply, "Failed to resolve conflict: " + s.error().message);
    // Unlike in the conflict list, a failed pruning is reported as an error here, though the
    // conflict itself has been deleted by then.
    if (auto s = db->prune_tombstones(load_config()); !s)
      return http::render_bad_request(context.reply, "Failed to resolve conflict: " + s.error().message);
    context.reply.status = 200;
    context.reply.write("");
  };
}

http::Handler sync_work_dir_handler(SyncRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    if (!inputs.check_token(context.request)) return http::render_unauthorized(context.reply);
    const auto config = load_config();
    json::Writer w;
    w.begin_object();
    w.key("roots");
    w.begin_array();
    // Goes through every configured root, disabled ones included, and measures each of them during
    // the request.
    for (const auto& root : config.roots) write_work_dir(w, root);
    w.end_array();
    w.end_object();
    http::reply_json(context.reply, std::move(w).take());
  };
}

http::Handler sync_work_dir_clear_handler(SyncRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    if (!inputs.check_token(context.request)) return http::render_unauthorized(context.reply);
    static constexpr http::Refusal kInvalid{http::RefusalStyle::json_error, "Invalid request"};
    auto body = http::read_json_body<WorkDirClearRequest>(context, kInvalid);
    if (!body) return;
    // `root` below points into this copy, so it must stay alive until the reply is written.
    const auto config = load_config();
    const auto root = std::find_if(config.roots.begin(), config.roots.end(),
                                   [&](const auto& r) { return r.root_id == body->root_id; });
    if (root == config.roots.end()) return http::render_bad_request(context.reply, "Unknown root");
    {
      // No records push installs from the cache meanwhile.
      const auto lock = sync_root_lock(root->root_id);
      std::lock_guard guard(*lock);
      auto dir = RootDir::open(root->path);
      if (!dir)
        return http::render_bad_request(context.reply,
                                        "Failed to clear the work folder: " + dir.error().message);
      const std::uint64_t now = now_nanos();
      // The cutoff is one minute back. With a clock at less than a minute the subtraction would
      // wrap to a huge cutoff and make every file look old, so 0 is used instead.
      if (auto cleared = clear_work_dir(*dir, now > kBusyUploadNs ? now - kBusyUploadNs : 0); !cleared)
        return http::render_bad_request(context.reply,
                                        "Failed to clear the work folder: " + cleared.error().message);
    }
    json::Writer w;
    // Measured again after clearing, so the reply shows what really remains, such as an upload
    // still being written.
    write_work_dir(w, *root);
    http::reply_json(context.reply, std::move(w).take());
  };
}

}  // namespace vandrelle::com::sync
