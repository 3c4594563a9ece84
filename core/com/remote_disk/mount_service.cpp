#include "core/com/remote_disk/mount_service.hpp"

#include <exception>
#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/state_key.hpp"
#include "core/http/text_codec.hpp"
#include "core/util/json/record_reader.hpp"

namespace vandrelle::com::remote_disk {

namespace {

constexpr std::string_view kNotLoggedIn = "remote server is not logged in";

records::MountStatus row(std::string name, std::string status, std::string error, std::uint64_t at,
                         bool success, bool auto_mount) {
  records::MountStatus r;
  r.name = std::move(name);
  r.status = std::move(status);
  r.last_error = std::move(error);
  r.last_success_at = at;
  r.success = success;
  r.auto_mount = auto_mount;
  return r;
}

std::string rows_body(std::vector<records::MountStatus> rows) {
  // An error text a peer or a library gave may hold bytes that are not UTF-8: replaced, never thrown.
  for (records::MountStatus& row : rows) {
    row.name = http::utf8_lossy(row.name);
    row.status = http::utf8_lossy(row.status);
    row.last_error = http::utf8_lossy(row.last_error);
  }
  return records::write_mount_statuses(rows);
}

}  // namespace

json::Status read_json(json::Reader& r, MountReqJson& out) {
  return json::read_record(
      r, "MountReqJson",
      {json::required("server_names", out.server_names), json::required("call_back", out.call_back)});
}

std::vector<records::MountStatus> mount_remote_servers(ntfs_cache::SharedCore& core,
                                                       settings_records::RemoteMountsState& mounts,
                                                       const MountReqJson& request, bool persist,
                                                       const RemoteDiskDeps& deps) {
  auto& tables = *deps.tables;
  if (persist) {
    std::vector<std::string> unticked;
    for (const auto& e : request.server_names)
      if (!e.auto_mount) unticked.push_back(e.name);
    remove_remote_mounts(mounts, unticked, deps.root);
  }

  std::vector<records::MountStatus> not_logged_in, failed, mounted;
  std::vector<std::pair<std::string, std::future<std::expected<RemoteMountResult, RemoteDiskError>>>> tasks;
  for (const auto& entry : request.server_names) {
    auto login = deps.token ? deps.token(entry.name) : std::nullopt;
    if (!login) {
      tables.note_failure(entry.name, MountStatusCode::kPendingLogin, std::string(kNotLoggedIn));
      not_logged_in.push_back(row(entry.name, "pending_login", std::string(kNotLoggedIn), 0, false, false));
      continue;
    }
    if (entry.monitor) tables.accept_callback_token(entry.name, login->token);
    tables.note_mounting(entry.name);
    tasks.emplace_back(
        entry.name, std::async(std::launch::async, [&deps, entry, cb = request.call_back, login = *login]() {
          if (!deps.request_mount)
            return std::expected<RemoteMountResult, RemoteDiskError>(
                std::unexpect, RemoteDiskFailure::unavailable, "remote mounting is not available");
          return deps.request_mount(entry, cb, login);
        }));
  }

  std::vector<RemoteMountResult> results;
  for (auto& [name, task] : tasks) {
    try {
      auto outcome = task.get();
      if (!outcome) {
        tables.note_failure(name, MountStatusCode::kFailed, outcome.error().message);
        failed.push_back(row(name, "failed", outcome.error().message, 0, false, false));
      } else {
        results.push_back(std::move(*outcome));
      }
    } catch (const std::exception& e) {
      failed.push_back(row("unknown", "failed", e.what(), 0, false, false));
    } catch (...) {
      failed.push_back(row("unknown", "failed", "task failed", 0, false, false));
    }
  }

  std::vector<RemoteMountResult> applied;
  if (!results.empty()) {
    std::unique_lock lock(core.lock);
    if (!core.data) core.data = std::make_unique<ntfs_cache::CoreData>();
    ApplyOutcome outcome = apply_mount_results(*core.data, std::move(results), deps.clear_content_cache);
    for (auto& [name, message] : outcome.refusals)
      tables.note_failure(name, MountStatusCode::kFailed, message);
    for (auto& r : outcome.refused) failed.push_back(std::move(r));
    for (auto& a : outcome.applied) tables.note_mounted(a.entry.name, a.instance_id, a.mount_session_id);
    applied = std::move(outcome.applied);
  }
  for (const auto& a : applied) {
    const auto& e = a.entry;
    if (persist && e.auto_mount) {
      settings_records::RemoteMountConfig config;
      config.server_name = e.name;
      config.enabled = true;
      config.monitor = e.monitor;
      config.callback_base_url = e.monitor ? request.call_back.base_url : std::string();
      config.callback_protocol = e.monitor ? request.call_back.protocol : 3;
      upsert_remote_mount(mounts, std::move(config), deps.root);
    }
    mounted.push_back(row(e.name, "mounted", {}, tables.now(), true, e.auto_mount));
  }

  std::vector<records::MountStatus> rows = std::move(not_logged_in);
  for (auto* part : {&failed, &mounted})
    for (auto& r : *part) rows.push_back(std::move(r));
  return rows;
}

std::vector<records::MountStatus> unmount_remote_servers(ntfs_cache::SharedCore& core,
                                                         settings_records::RemoteMountsState& mounts,
                                                         const std::vector<std::string>& names,
                                                         const RemoteDiskDeps& deps) {
  auto& tables = *deps.tables;
  std::vector<std::future<void>> tasks;
  for (const auto& name : names) {
    auto login = deps.token ? deps.token(name) : std::nullopt;
    if (!login || !deps.request_unmount) continue;
    std::optional<std::string> session;
    if (auto st = tables.state(name)) session = st->mount_session_id;
    tasks.push_back(std::async(std::launch::async, [&deps, login = *login, name, session] {
      try {
        deps.request_unmount(login, name, session);
      } catch (...) {
        // The peer's answer does not matter: the local removal happens all the same.
      }
    }));
  }
  for (auto& t : tasks) t.wait();
  drop_remote_drives(core, names, deps.clear_content_cache);
  tables.forget_servers(names);
  remove_remote_mounts(mounts, names, deps.root);
  std::vector<records::MountStatus> rows;
  for (const auto& name : names) rows.push_back(row(name, "unmounted", {}, 0, true, false));
  return rows;
}

std::vector<records::MountStatus> current_mount_rows(const ntfs_cache::SharedCore& core,
                                                     settings_records::RemoteMountsState& mounts,
                                                     const RemoteDiskTables& tables) {
  std::set<std::string> mounted;
  {
    std::shared_lock lock(core.lock);
    if (core.data)
      for (std::size_t d = 0; d < core.data->drive_count(); ++d)
        if (core.data->local_flags[d] == 0) mounted.insert(core.data->server_names[d]);
  }
  return mounts.read([&](const settings_records::RemoteMountTable& table) {
    return mount_status_rows(mounted, table, tables.states());
  });
}

namespace {

struct RouteStates {
  std::shared_ptr<ntfs_cache::SharedCore> core;
  std::shared_ptr<settings_records::RemoteMountsState> mounts;
};

std::optional<RouteStates> route_states(http::RequestContext& context) {
  auto core = context.states.get(http::kCoreDataState);
  auto mounts = context.states.get(http::kRemoteMountsState);
  if (!core || !mounts) {
    http::render_json_error(context.reply, 500, "Internal Server Error");
    return std::nullopt;
  }
  return RouteStates{*core, *mounts};
}

constexpr http::Refusal kInvalidRequest{http::RefusalStyle::json_error, "Invalid request", 400};

}  // namespace

std::string logged_out_reason(const RemoteDiskDeps& deps, const std::string& name) {
  const std::string why = deps.login_error ? deps.login_error(name) : std::string();
  return why.empty() ? std::string(kNotLoggedIn) : fmt::format("{}: {}", kNotLoggedIn, why);
}

http::Handler get_mount_handler(RemoteDiskDeps deps) {
  return [deps = std::move(deps)](http::RequestContext& context) {
    auto states = route_states(context);
    if (!states) return;
    std::vector<records::MountStatus> rows = current_mount_rows(*states->core, *states->mounts, *deps.tables);
    // The login keeper dropped the server's token (it stopped answering): it reads as offline
    // now, before the monitor's next tick takes its drives out.
    for (records::MountStatus& row : rows)
      if (row.status == status_word(MountStatusCode::kMounted) && deps.token && !deps.token(row.name)) {
        row.status = std::string(status_word(MountStatusCode::kOffline));
        row.last_error = logged_out_reason(deps, row.name);
      }
    http::reply_json(context.reply, rows_body(rows));
  };
}

http::Handler mount_handler(RemoteDiskDeps deps) {
  return [deps = std::move(deps)](http::RequestContext& context) {
    auto states = route_states(context);
    if (!states) return;
    auto request = http::read_json_body<MountReqJson>(context, kInvalidRequest);
    if (!request) return;
    http::reply_json(context.reply,
                     rows_body(mount_remote_servers(*states->core, *states->mounts, *request, true, deps)));
  };
}

http::Handler unmount_handler(RemoteDiskDeps deps) {
  return [deps = std::move(deps)](http::RequestContext& context) {
    auto states = route_states(context);
    if (!states) return;
    auto request = http::read_json_body<MountReqJson>(context, kInvalidRequest);
    if (!request) return;
    std::vector<std::string> names;
    for (const auto& e : request->server_names) names.push_back(e.name);
    http::reply_json(context.reply,
                     rows_body(unmount_remote_servers(*states->core, *states->mounts, names, deps)));
  };
}

}  // namespace vandrelle::com::remote_disk
