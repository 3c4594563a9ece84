#include "core/daemon/backend_start.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/memory_release.hpp"
#include "core/com/audio_search/audio_routes.hpp"
#include "core/com/audio_search/audio_search_request.hpp"
#include "core/com/content/content_service.hpp"
#include "core/com/content_search/content_search_route.hpp"
#include "core/com/hotkey/builtin_hotkeys.hpp"
#include "core/com/llm/llm_routes.hpp"
#include "core/com/login/account_store.hpp"
#include "core/com/remote_disk/callbacks.hpp"
#include "core/com/remote_disk/service.hpp"
#include "core/com/search_annotations/annotation_state.hpp"
#include "core/com/share/share_routes.hpp"
#include "core/com/sync/routes.hpp"
#include "core/com/sync/service.hpp"
#include "core/com/sync/state_db.hpp"
#include "core/com/update/update_routes.hpp"
#include "core/com/upload/upload_route.hpp"
#include "core/com/visual_media/image_descriptors.hpp"
#include "core/com/visual_search/index_run.hpp"
#include "core/com/visual_search/query_routes.hpp"
#include "core/daemon/audio_wiring.hpp"
#include "core/daemon/env_switch.hpp"
#include "core/daemon/native_helper.hpp"
#include "core/daemon/native_log.hpp"
#include "core/daemon/ports.hpp"
#include "core/daemon/relaunch.hpp"
#include "core/daemon/route_table.hpp"
#include "core/http/login_token.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/live/live_index.hpp"
#include "core/peer/registry.hpp"
#include "core/peer/remote_login.hpp"
#include "core/platform/session_launch.hpp"
#include "core/search/matcher/name_grams.hpp"
#include "core/server/http3_server.hpp"
#include "core/server/http_server.hpp"
#include "core/settings/config_file.hpp"
#include "core/settings/work_paths.hpp"

namespace vandrelle::daemon {

namespace {

// Walks every root at the same time (one thread each, sharing the scan pool) and merges the
// results in drive order, whatever order the walks finish in.
std::vector<std::string> local_drive_roots(const settings::Config& config) {
  std::vector<std::string> roots = ntfs_cache::collect_local_roots(
      config.drive_list ? std::span<const std::string>(*config.drive_list) : std::span<const std::string>());
  if (const auto notice = ntfs_cache::cap_local_roots(roots)) native_log(*notice);
  return roots;
}

// A test may hold the start here, after the walk and before the index follows the disk, to make
// changes the walk cannot have seen: the daemon writes "<file>.held" and waits (at most a minute)
// for <file> to exist.
void hold_after_walk_for_test() {
  const char* file = std::getenv("VANDRELLE_TEST_HOLD_AFTER_WALK");
  if (file == nullptr || *file == '\0') return;
  std::ofstream(std::string(file) + ".held") << "held\n";
  for (int i = 0; i < 6000 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::unique_ptr<ntfs_cache::CoreData> scan_drives(const std::vector<std::string>& roots,
                                                  const settings::Config& config) {
  auto core = std::make_unique<ntfs_cache::CoreData>();
  std::vector<std::future<std::expected<ntfs_cache::DriveScanResult, ntfs_cache::ScanError>>> scans;
  for (const auto& root : roots)
    scans.push_back(std::async(std::launch::async, [root] { return ntfs_cache::scan_drive(root); }));
  for (std::size_t d = 0; d < roots.size(); ++d) {
    auto result = scans[d].get();
    if (!result) {
      base::log(base::LogLevel::error, "daemon", "scan failed: " + result.error().message);
      core->add_drive(ntfs_cache::DriveScanResult{}, roots[d], config.server_name, /*local=*/false);
      core->drive_roots.erase(static_cast<std::uint8_t>(d));
      core->root_drives.erase(roots[d]);
      continue;
    }
    if (result->walk_errors || result->busy_errors || result->skipped_entries) {
      base::log(base::LogLevel::warning, "daemon",
                fmt::format("scan completed with partial errors: drive={} walk_errors={} busy_errors={} "
                            "metadata_missing={}",
                            roots[d], static_cast<unsigned long long>(result->walk_errors),
                            static_cast<unsigned long long>(result->busy_errors),
                            static_cast<unsigned long long>(result->skipped_entries)));
    }
    core->add_drive(std::move(*result), roots[d], config.server_name, /*local=*/true);
  }
  // The walks' scratch (folder lists, path texts, per-thread buffers) is free now; handing it back
  // before the views are sorted keeps the views' memory from landing above it and the freed pages
  // from staying with the process for good.
  base::release_free_memory();
  core->build_views();
  // Indexing every name for the search prefilter now spares the first search that work.
  search::matcher::NameGrams::global().catch_up();
  base::release_free_memory();
  return core;
}

std::uint64_t count_live_entries(const ntfs_cache::CoreData& core) {
  std::uint64_t total = 0;
  for (const auto& slots : core.slots) {
    total += tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, slots.size()), std::uint64_t{0},
        [&](const tbb::blocked_range<std::size_t>& range, std::uint64_t sum) {
          for (std::size_t i = range.begin(); i < range.end(); ++i) sum += slots[i].is_live() ? 1 : 0;
          return sum;
        },
        std::plus<>());
  }
  return total;
}

// Step 14: when a configured port is taken, pick a free pair, store it and start again. A
// successful relaunch replaces the process and never returns; every way back is a stop with
// status 1 whose lines are said here.
DaemonStop move_to_free_ports(const settings::Config& config) {
  using base::LogLevel;
  base::log(LogLevel::info, "daemon", "Configured ports are not available. Finding alternative ports...");
  const auto pair = choose_fallback_ports();
  if (!pair) {
    base::log(LogLevel::error, "daemon", "Unable to find available ports in range 80-10000.");
    base::log(LogLevel::error, "daemon", "Please manually configure different ports in config/config.json.");
    return DaemonStop::quietly(1);
  }
  show_port_change_notice(config.port_http, config.port_https, pair->first, pair->second);
  if (auto written = write_ports_to_config(pair->first, pair->second); !written) {
    base::log(LogLevel::error, "daemon",
              "Failed to update config/config.json with new ports: " + written.error().message);
    base::log(LogLevel::error, "daemon",
              "Please manually update config/config.json and restart the application.");
    return DaemonStop::quietly(1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  base::log(LogLevel::info, "daemon", "Restarting application with new ports...");
  const auto failed = relaunch_self();
  base::log(LogLevel::error, "daemon", failed.error().message);
  return DaemonStop::quietly(1);
}

// The page opens in the desktop user's browser, as that user: a root daemon never runs a browser
// as root. The opener may wait for the browser, so it runs beside the start.
void open_ui_page_in_browser(std::uint16_t port) {
  std::thread([port] {
    std::optional<platform::RealUser> user;
    if (::geteuid() == 0) user = platform::resolve_real_user();
    platform::Command opener("xdg-open", {fmt::format("http://localhost:{}", port)});
    opener.in = platform::Stdio::null;
    opener.out = platform::Stdio::null;
    opener.err = platform::Stdio::null;
    if (auto opened =
            platform::launch_in_user_scope(std::move(opener), user, "xdg-open", platform::LaunchMode::scope);
        !opened)
      native_log("Failed to open browser: " + opened.error().message);
  }).detach();
}

std::expected<void, std::string> check_readable(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("could not read {}", path));
  return {};
}

}  // namespace

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const double ns = static_cast<double>(elapsed.count());
  struct Unit {
    const char* name;
    double size;
  };
  static constexpr Unit kUnits[] = {{"s", 1e9}, {"ms", 1e6}, {"µs", 1e3}, {"ns", 1}};
  for (const Unit& unit : kUnits) {
    if (ns >= unit.size || unit.size == 1) {
      std::string text = fmt::format("{:.3f}", ns / unit.size);
      text.erase(text.find_last_not_of('0') + 1);
      if (text.back() == '.') text.pop_back();
      return text + unit.name;
    }
  }
  return "0ns";
}

std::expected<void, DaemonStop> backend_start() {
  const auto started = std::chrono::steady_clock::now();
  const auto& loaded = settings::config_lazy();
  if (!loaded) return std::unexpected(DaemonStop::failed(loaded.error().to_string()));
  settings::Config held = *loaded;
  // A system password is never kept, in memory or on disk (a later settings store writes this copy).
  held.saved_system_password.clear();
  const auto config = std::make_shared<const settings::Config>(std::move(held));
  // SIFT reads its GPU slot count from the environment; it is set here, before the scan pool or
  // any other thread exists, never under running threads.
  com::visual_media::prepare_visual_sift_environment(config->gpu_enabled);
  // The built-in hot keys of a root daemon reach the user's X session only with the user's
  // variables, which are set here for the same reason.
  if (builtin_hotkeys_planned()) com::hotkey::prepare_hotkey_session_environment();

  auto core = std::make_shared<ntfs_cache::SharedCore>();
  // The watchers start before the walk: what changes while it runs waits in their queues and is
  // applied once the index follows the disk.
  const std::vector<std::string> roots = local_drive_roots(*config);
  ntfs_cache::live::EarlyWatchers early_watchers(roots);
  core->data = scan_drives(roots, *config);
  hold_after_walk_for_test();
  com::search_annotations::init_search_annotations(*core->data, core->lock);
  base::log(base::LogLevel::info, "daemon",
            "Loading Time: " + format_elapsed(std::chrono::steady_clock::now() - started));
  base::log(
      base::LogLevel::info, "daemon",
      fmt::format("Total object: {}", static_cast<unsigned long long>(count_live_entries(*core->data))));
  // The global hot keys belong to the desktop program when it started this daemon, else to the
  // native helper program when it is installed beside the daemon.
  start_native_helper_step();
  // Serving material: the TLS pair and the route tables, before the ports are checked.
  // The start-up failure names them as "./certs/crt.crt" and "./certs/key.key".
  const std::string cert_path = fmt::format("./{}", settings::work_paths::kCertPath);
  const std::string key_path = fmt::format("./{}", settings::work_paths::kKeyPath);
  if (auto cert = check_readable(cert_path.c_str()); !cert)
    return std::unexpected(DaemonStop::failed(cert.error()));
  if (auto key = check_readable(key_path.c_str()); !key)
    return std::unexpected(DaemonStop::failed(key.error()));
  com::update::install_default_signing_key(settings::work_paths::kUpdateSigningKeyPath);
  auto secret = http::load_or_create_signing_secret(settings::work_paths::kLoginTokenKeyPath);
  if (!secret) return std::unexpected(DaemonStop::failed(secret.error().message));
  if (auto handed = platform::chown_to_real_user(settings::work_paths::kLoginTokenKeyPath); !handed)
    return std::unexpected(DaemonStop::failed(handed.error().message));
  auto accounts = std::make_shared<com::login::AccountStore>(*config, settings::work_paths::kConfigPath,
                                                             std::move(*secret));
  RouterInputs inputs{config, core, accounts, settings::work_paths::kStaticFolder,
                      settings_records::open_settings_states()};
  inputs.share_config = com::share::share_config_in_effect();
  peer::RegistryHooks registry_hooks;
  registry_hooks.remove_mounts =
      [mounts = inputs.settings_states.remote_mounts](const std::vector<std::string>& names) {
        com::remote_disk::forget_logged_out_servers(names, *mounts, com::remote_disk::process_remote_disk());
      };
  // A login the keeper made lets the folder sync's links run.
  registry_hooks.logged_in = [](const std::string&) { com::sync::schedule_all_sync_links(); };
  inputs.remotes = std::make_shared<peer::RemoteRegistry>(
      inputs.settings_states.remote_servers, inputs.settings_states.remote_tokens, std::filesystem::path{},
      peer::system_seconds, std::move(registry_hooks));
  com::sync::set_sync_registry(inputs.remotes);

  const bool http_free = port_is_free(config->port_http);
  const bool https_free = port_is_free(config->port_https);
  if (!http_free || !https_free) return std::unexpected(move_to_free_ports(*config));
  // Everything that follows file changes joins the change bus before the live index publishes on
  // it below; each follower has its own queue and thread, so none waits for another.
  ntfs_cache::ChangeBus changes;
  // Content indexing: opens "./index" (a failure stops start-up with its message), loads what is
  // indexed and starts the first run. Started after the port check for the same reason as the
  // watchers: that check's way out relaunches the process, and the index's writer lock should not
  // be held then.
  com::content::ContentServiceOptions content_options;
  content_options.changes = &changes;
  content_options.max_batch = config->max_batch;
  auto audio_follower = start_audio_change_loop(changes, core);
  // Visual indexing's feed drains its pending map on a thread of its own. The feed lives as long as
  // the process.
  const com::visual_search::CoreRef visual_core{&core->lock, core->data.get()};
  auto* visual_feed = new com::visual_search::VisualChangeFeed(visual_core);
  auto visual_follower = com::visual_search::follow_visual_changes(changes, *visual_feed);
  auto content = com::content::ContentService::start({&core->lock, core->data.get()},
                                                     inputs.settings_states.content_rules, content_options);
  if (!content) return std::unexpected(DaemonStop::failed(content.error().message));
  inputs.content = *content;
  com::visual_search::spawn_visual_full_pass(visual_core, "visual startup index error: ");
  const std::vector<http::ApiRoute> api_routes = builtin_api_routes(inputs);
  const auto routes = std::make_shared<const http::Route>(build_router(inputs, api_routes));
  // The media indexes start once the name index is built and the content index loaded: the visual
  // index's start-up first (spawned just above the route table when it exists), then audio's,
  // which does not wait for it.
  spawn_audio_index_startup(core, config->gpu_enabled);
  // The instances that mounted this one are sent every batch the index applies.
  auto remote_follower = com::remote_disk::follow_changes(
      changes, com::remote_disk::start_callback_sender(com::remote_disk::process_remote_disk().side,
                                                       com::remote_disk::real_callback_post()));
  // Any change the watcher reports may concern a synchronised folder: the links run again.
  auto sync_follower = changes.subscribe("sync-follow", [](const ntfs_cache::AppliedChanges& applied) {
    if (!applied.removed_paths.empty()) com::sync::notify_sync_paths_changed(applied.removed_paths);
    if (!applied.renamed_paths.empty()) com::sync::notify_sync_renames(applied.renamed_paths);
    if (!applied.changed_paths.empty()) com::sync::notify_sync_paths_changed(applied.changed_paths);
  });
  // From here on the index follows the disk: one watcher per local drive, one consumer, which
  // publishes each applied step on the bus. (Started after the port check, whose way out
  // relaunches the process while nothing else runs.)
  ntfs_cache::live::LiveHooks hooks;
  hooks.changes = &changes;
  hooks.watch_status = core->watch_status;
  ntfs_cache::live::LiveIndex live_index(core->lock, *core->data, std::move(hooks), {}, &early_watchers);
  early_watchers.close_untaken();
  com::remote_disk::set_index_op_sender(live_index.index_op_sender());
  // With the local drives in the index, the monitor mounts the auto-mount servers again.
  com::remote_disk::start_remote_disk_service(
      core, inputs.settings_states.remote_mounts, inputs.remotes,
      com::remote_disk::daemon_remote_disk_deps(inputs.remotes, [content = inputs.content] {
        com::content::clear_content_search_cache(content->shared());
      }));

  server::ServerLimits limits;
  limits.io_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  limits.route_body_limits.emplace_back("/api/llm_chat", com::llm::kChatBodyLimitBytes);
  // A folder-sync push carries at most one transfer's worth of chunks, whatever either side's chunk size.
  const std::size_t sync_push_limit = com::sync::sync_push_body_limit();
  limits.route_body_limits.emplace_back("/api/sync/records/push", sync_push_limit);
  limits.route_body_limits.emplace_back("/api/sync/chunks/push", sync_push_limit);
  // Name searches and space maps scan the whole index: they queue on a pool of their own, so a
  // burst of costly ones never leaves the other routes without a worker.
  server::SeparatePool scans;
  scans.takes = [](std::string_view path) {
    return path == "/api/search" || path == "/api/search_space_map";
  };
  scans.threads = 8;
  // A chat turn waits on its provider, for minutes when the answer is long and not streamed: chats
  // have threads of their own, so they neither hold the blocking workers nor queue behind searches.
  // Folder sync's content and record requests come many at a time from each peer's run; they run on
  // threads of their own, so that the page and every other route (a peer's liveness test among
  // them) still find a free worker while a large folder moves.
  server::SeparatePool sync_transfers;
  sync_transfers.takes = [](std::string_view path) {
    return path.starts_with("/api/sync/chunks/") || path.starts_with("/api/sync/records/");
  };
  sync_transfers.threads = 16;
  server::SeparatePool chats;
  chats.takes = [](std::string_view path) { return path == "/api/llm_chat"; };
  chats.threads = 16;
  // A linear content search reads every stored text, for seconds on a large index: a few run at
  // once on threads of their own and the rest wait there (within their budget), so a burst of them
  // never leaves an ordinary content search, or any other route, without a worker.
  server::SeparatePool linear_searches;
  linear_searches.takes = [](std::string_view path) {
    return path == "/api/content_search" || path == "/api/content_search_data_internal";
  };
  linear_searches.takes_request = com::content_search::is_linear_content_search;
  linear_searches.threads = com::content_search::kLinearSearchesAtOnce;
  // Uploads, and every request to the WebDAV share while it is on, stream their bodies to the route
  // (to files on disk) under a limit of their own; so do folder sync's chunk pushes (written to the
  // cache file as they arrive; a JSON one is read whole within its own limit) and the remote-disk
  // change callbacks, whose route checks the sender's headers before it reads a body (and then at
  // most one message of it).
  // Every other route keeps the transport's small body limit.
  const bool share_on = inputs.share_config->enabled;
  const std::string share_base = share_on ? com::share::share_base_path_lazy() : std::string();
  server::StreamedBodies uploads;
  uploads.takes = [share_on, share_base](std::string_view path) {
    return path.starts_with(com::upload::kUploadPathPrefix) ||
           path == com::audio_search::kAudioQueryUploadPath || path == com::audio_search::kAudioSearchPath ||
           path == com::visual_search::kVisualSearchPath || path == com::visual_search::kVisualUploadPath ||
           path == com::remote_disk::kCallbackPath || path == com::sync::kChunkPushPath ||
           (share_on && com::share::is_share_path(path, share_base));
  };
  uploads.limit_bytes = com::upload::kUploadBodyLimitBytes;
  server::StreamedBodies quic_uploads = uploads;
  const std::vector<server::SeparatePool> separate_pools{
      std::move(scans), std::move(chats), std::move(sync_transfers), std::move(linear_searches)};
  server::HttpServer server(routes, limits, separate_pools, std::move(uploads));
  // The share's requests check a password hash and touch the disk: never on the network threads.
  server.serve_light([share_base](std::string_view path) { return is_light_path(path, share_base); });
  // A browser on another host that opens the plain port is sent to the TLS port before its page
  // asks for the password, so the account's password and token never cross the network in clear.
  // The peers' routes stay on plain HTTP (a mounted peer may have been given a plain callback
  // address; the other peer calls go to TLS addresses anyway), and so does the share: the WebDAV
  // clients of other devices mostly follow no redirect to a certificate they do not know.
  // Only the peers' routes that exist stay: any other path of their form would answer the web
  // interface's page over plain HTTP.
  server.redirect_remote_plain_http(
      config->port_https, [peer_route = peer_route_test(api_routes), share_on, share_base](
                              http::Method method, std::string_view path) {
        return peer_route(method, path) || (share_on && com::share::is_share_path(path, share_base));
      });
  const bool v6_only = ipv6_only_sockets();
  for (const std::string& address : listen_addresses()) {
    if (auto bound = server.listen(address, config->port_http, v6_only); !bound) {
      return std::unexpected(DaemonStop::failed("bind failed: " + bound.error().message));
    }
  }
  server.start();
  com::sync::start_sync_service();
  // This program serves: what an update it came from replaced is no longer needed as a way back.
  com::update::finish_installed_updates(com::update::update_package_name({}).install_root);
  base::log(base::LogLevel::info, "daemon", fmt::format("UI page: http://localhost:{}", config->port_http));
  if (config->open_link_after_boot && !embedded_desktop_mode()) open_ui_page_in_browser(config->port_http);
  for (const std::string& address : listen_addresses()) {
    auto bound = server.listen_tls(address, config->port_https, {cert_path, key_path}, v6_only);
    if (!bound) return std::unexpected(DaemonStop::failed("bind failed: " + bound.error().message));
  }
  // HTTP/3 on the same port over UDP, with the same routes. A failure here is said and the daemon
  // serves on without it; replies announce HTTP/3 only once a socket is bound.
  server::Http3Options quic_options;
  quic_options.separate = separate_pools;
  server::Http3Server quic(routes, limits, std::move(quic_options), quic_uploads);
  bool quic_bound = false;
  for (const std::string& address : listen_addresses()) {
    auto bound = quic.listen(address, config->port_https, {cert_path, key_path}, v6_only);
    if (!bound && bound.error().message == server::kQuicTlsConfigError)
      return std::unexpected(DaemonStop::failed(bound.error().message));
    if (!bound) {
      base::log(base::LogLevel::warning, "daemon", "HTTP/3 listener not started: " + bound.error().message);
      continue;
    }
    quic_bound = true;
  }
  if (quic_bound) {
    quic.start();
    server.advertise_http3(server::alt_svc_value(config->port_https));
  }
  // Every registered remote server is logged in again, and kept logged in, from here on.
  peer::spawn_remote_logins(inputs.remotes);
  // The servers live until the process ends; this thread has nothing left to do.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace vandrelle::daemon
