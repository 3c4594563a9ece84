#include "core/com/remote_disk/service.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/com/remote_disk/callbacks.hpp"
#include "core/peer/remote_login.hpp"

namespace vandrelle::com::remote_disk {

namespace {
constexpr std::string_view kNotLoggedIn = "remote server is not logged in";

PeerRequestFor builder_for(std::shared_ptr<peer::RemoteRegistry> registry, std::string name) {
  return [registry = std::move(registry), name = std::move(name)](std::string method, std::string_view path) {
    return peer::request_to_peer(*registry, name, std::move(method), path);
  };
}

PeerSend real_send() {
  return [](peer::PeerRequest request, std::size_t cap) { return peer::exchange(std::move(request), cap); };
}

MountReqJson one_entry(const settings_records::RemoteMountConfig& entry) {
  MountReqJson req;
  req.server_names.push_back({entry.server_name, entry.monitor, true});
  req.call_back = {entry.callback_base_url, entry.callback_protocol};
  return req;
}
}  // namespace

RemoteDiskService& process_remote_disk() {
  static RemoteDiskService service = [] {
    RemoteDiskService s;
    // A superseded mount session of ours no longer needs the peer-side status kept here.
    s.tables->forget_session = [side = s.side](const std::string& session) { side->forget_status(session); };
    return s;
  }();
  return service;
}

RemoteDiskDeps daemon_remote_disk_deps(std::shared_ptr<peer::RemoteRegistry> registry,
                                       std::function<void()> clear_content_cache) {
  RemoteDiskDeps deps;
  deps.tables = process_remote_disk().tables;
  deps.token = [registry](const std::string& name) { return registry->token(name); };
  deps.login_error = [registry](const std::string& name) { return registry->backoff(name).last_error; };
  deps.request_mount = [registry](const settings_records::ServerEntry& entry,
                                  const settings_records::MonitorEntry& call_back,
                                  const settings_records::RemoteServerToken& login) {
    MountCall call{entry.name, entry.monitor, call_back.base_url, call_back.protocol, login.token};
    auto result = request_remote_mount(call, builder_for(registry, entry.name), real_send());
    if (result) result->entry = entry;
    return result;
  };
  deps.request_unmount = [registry](const settings_records::RemoteServerToken& login, const std::string& name,
                                    const std::optional<std::string>& session) {
    request_remote_unmount(name, login.token, session, login.protocol, builder_for(registry, name),
                           real_send());
  };
  deps.clear_content_cache = std::move(clear_content_cache);
  return deps;
}

void forget_logged_out_servers(const std::vector<std::string>& names,
                               settings_records::RemoteMountsState& mounts, const RemoteDiskService& service,
                               const std::filesystem::path& root) {
  if (names.empty()) return;
  remove_remote_mounts(mounts, names, root);
  service.side->remove_server_names(names);
  service.tables->forget_servers(names);
}

bool check_remote_instance(const std::string& name, ntfs_cache::SharedCore& core, bool remount_on_stale,
                           const RemoteDiskDeps& deps,
                           const std::function<std::expected<RemoteInstanceInfo, RemoteDiskError>(
                               const std::optional<std::string>& session)>& fetch) {
  auto state = deps.tables->state(name);
  if (!state) return false;
  auto info = fetch(state->mount_session_id);
  if (!info) {
    drop_remote_drives(core, {name}, deps.clear_content_cache);
    deps.tables->note_failure(name, MountStatusCode::kOffline, info.error().message);
    return false;
  }
  std::string message;
  if (!state->instance_id || info->instance_id != *state->instance_id)
    message = "remote instance changed";
  else if (info->callback_ok == false)
    message = info->callback_last_error.value_or("callback has unacknowledged events");
  if (!message.empty()) {
    drop_remote_drives(core, {name}, deps.clear_content_cache);
    deps.tables->note_failure(name, MountStatusCode::kStale, std::move(message));
    return remount_on_stale;
  }
  deps.tables->note_healthy(name);
  return true;
}

void monitor_tick(ntfs_cache::SharedCore& core, settings_records::RemoteMountsState& mounts,
                  const RemoteDiskDeps& deps,
                  const std::function<std::expected<RemoteInstanceInfo, RemoteDiskError>(
                      const std::string& name, const std::optional<std::string>& session)>& fetch) {
  auto& tables = *deps.tables;
  std::vector<settings_records::RemoteMountConfig> autos;
  mounts.read([&](const settings_records::RemoteMountTable& t) {
    for (const auto& [_, e] : t)
      if (e.enabled) autos.push_back(e);
  });
  std::set<std::string> auto_names;
  for (const auto& e : autos) auto_names.insert(e.server_name);
  const std::uint64_t now = tables.now();
  auto fetch_for = [&](const std::string& name) {
    return [&, name](const std::optional<std::string>& session) { return fetch(name, session); };
  };

  for (const auto& entry : autos) {
    const std::string& name = entry.server_name;
    const auto state = tables.state(name);
    if (!deps.token(name)) {
      if (state && state->status == MountStatusCode::kMounted) {
        drop_remote_drives(core, {name}, deps.clear_content_cache);
        tables.note_failure(name, MountStatusCode::kOffline, logged_out_reason(deps, name));
      } else {
        tables.note_failure(name, MountStatusCode::kPendingLogin, std::string(kNotLoggedIn));
      }
      continue;
    }
    bool mount = false;
    if (!state || state->status == MountStatusCode::kPendingLogin) {
      mount = true;
    } else if (state->status == MountStatusCode::kMounted) {
      // A healthy server only has its next check moved; it is mounted again only when a check
      // found it stale (or it went offline and its back-off ran out).
      if (state->next_check_at <= now) {
        const bool healthy_or_stale = check_remote_instance(name, core, true, deps, fetch_for(name));
        const auto after = tables.state(name);
        mount = healthy_or_stale && after && after->status != MountStatusCode::kMounted;
      }
    } else {
      mount = state->retry_at <= now;
    }
    if (mount) (void)mount_remote_servers(core, mounts, one_entry(entry), false, deps);
  }

  for (const auto& [name, st] : tables.states()) {
    if (st.status != MountStatusCode::kMounted || auto_names.contains(name)) continue;
    // A server that lost its login (the keeper found it gone) is offline at this tick, not at its
    // next check up to 20 s later: its drives would otherwise answer searches from a dead peer.
    if (!deps.token(name)) {
      drop_remote_drives(core, {name}, deps.clear_content_cache);
      tables.note_failure(name, MountStatusCode::kOffline, logged_out_reason(deps, name));
      continue;
    }
    if (st.next_check_at > now) continue;
    (void)check_remote_instance(name, core, false, deps, fetch_for(name));
  }
}

void start_remote_disk_service(std::shared_ptr<ntfs_cache::SharedCore> core,
                               std::shared_ptr<settings_records::RemoteMountsState> mounts,
                               std::shared_ptr<peer::RemoteRegistry> registry, RemoteDiskDeps deps) {
  static std::atomic<bool> started{false};
  bool expected = false;
  if (!started.compare_exchange_strong(expected, true)) return;
  set_callback_index(core);
  std::thread([core = std::move(core), mounts = std::move(mounts), registry = std::move(registry),
               deps = std::move(deps)] {
    const auto fetch = [&registry](const std::string& name, const std::optional<std::string>& session) {
      return fetch_remote_instance_info(session, builder_for(registry, name), real_send());
    };
    while (true) {
      monitor_tick(*core, *mounts, deps, fetch);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
}

}  // namespace vandrelle::com::remote_disk
