#include "core/daemon/route_table.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "core/com/audio_search/audio_peer_search.hpp"
#include "core/com/audio_search/audio_routes.hpp"
#include "core/com/audio_search/audio_search_request.hpp"
#include "core/com/bookmarks/bookmark_routes.hpp"
#include "core/com/bookmarks/favicon.hpp"
#include "core/com/bookmarks/open_bookmark.hpp"
#include "core/com/clipboard/clipboard_routes.hpp"
#include "core/com/content/content_service.hpp"
#include "core/com/content_search/content_search_route.hpp"
#include "core/com/content_search/internal_route.hpp"
#include "core/com/content_search/match_preview.hpp"
#include "core/com/content_search/space_map_source.hpp"
#include "core/com/download/download_routes.hpp"
#include "core/com/duplicate/duplicate_routes.hpp"
#include "core/com/duplicate/peer_hash.hpp"
#include "core/com/hotkey/builtin_hotkeys.hpp"
#include "core/com/icon/icon_lookup.hpp"
#include "core/com/icon/icon_routes.hpp"
#include "core/com/launcher/launcher_routes.hpp"
#include "core/com/llm/llm_routes.hpp"
#include "core/com/login/first_start_routes.hpp"
#include "core/com/login/login_routes.hpp"
#include "core/com/openfile/openfile_routes.hpp"
#include "core/com/remote_disk/callbacks.hpp"
#include "core/com/remote_disk/service.hpp"
#include "core/com/search/drive_scope.hpp"
#include "core/com/search/search_routes.hpp"
#include "core/com/search_annotations/annotation_routes.hpp"
#include "core/com/search_annotations/annotation_state.hpp"
#include "core/com/search_space_map/space_map_route.hpp"
#include "core/com/settings_bundle/bundle_routes.hpp"
#include "core/com/share/share_routes.hpp"
#include "core/com/sync/routes.hpp"
#include "core/com/update/update_routes.hpp"
#include "core/com/upload/upload_route.hpp"
#include "core/com/visual_search/query_routes.hpp"
#include "core/com/visual_search/query_tasks.hpp"
#include "core/com/visual_search/remote_search.hpp"
#include "core/com/visual_search/visual_routes.hpp"
#include "core/daemon/audio_peer_calls.hpp"
#include "core/daemon/boot_autostart.hpp"
#include "core/daemon/drive_check.hpp"
#include "core/daemon/folder_checks.hpp"
#include "core/daemon/peer_calls.hpp"
#include "core/daemon/peer_feature_calls.hpp"
#include "core/daemon/program_version.hpp"
#include "core/daemon/system_routes.hpp"
#include "core/http/static_files.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/peer/forward.hpp"
#include "core/peer/login_routes.hpp"
#include "core/peer/registry.hpp"
#include "core/platform/work_folder.hpp"
#include "core/settings/config.hpp"
#include "core/settings/work_paths.hpp"
#include "core/settings_records/settings_bundle.hpp"

namespace vandrelle::daemon {

namespace {

// The name index of a request, from the route state that every index route receives.
com::search::CoreHandle core_of_request(http::RequestContext& context) {
  auto shared = context.states.get(http::kCoreDataState);
  if (!shared || !*shared) return {};
  ntfs_cache::SharedCore& core = **shared;
  return {*shared, &core.lock, &core.data};
}

// The annotation state in force, as the name search asks it.
com::search::AnnotationLookup annotation_lookup() {
  const std::uint64_t generation = com::search_annotations::process_annotation_store().generation();
  std::shared_ptr<const com::search_annotations::AnnotationState> state =
      com::search_annotations::current_annotation_state();
  com::search::AnnotationLookup lookup;
  if (!state) return lookup;
  lookup.enabled = state->enabled;
  lookup.version = generation + 1;
  lookup.is_pinned = [state](std::uint8_t drive, std::uint64_t inode) {
    return state->is_pinned(drive, inode);
  };
  lookup.group_of = [state](std::uint8_t drive, std::uint64_t inode) -> std::optional<records::GroupMeta> {
    return state->find_annotation_by_inode(inode, drive);
  };
  return lookup;
}

// The same for the routes that take the lock and the index as two pointers.
std::optional<ntfs_cache::CoreAccess> core_access(http::RequestContext& context) {
  auto shared = context.states.get(http::kCoreDataState);
  if (!shared || !*shared || !(*shared)->data) return std::nullopt;
  return ntfs_cache::CoreAccess{&(*shared)->lock, (*shared)->data.get()};
}

// What the settings bundle routes need of the login (the token and the account password) and of
// the annotations (the rebuild after an import); features do not include each other, so the daemon
// hands these over.
com::settings_bundle::BundleRouteInputs bundle_inputs(const RouterInputs& inputs) {
  com::settings_bundle::BundleRouteInputs bundle;
  bundle.check_token = [accounts = inputs.accounts](const http::HttpRequest& request) {
    return com::login::check_request_token(request, *accounts);
  };
  // The entered password arrives trimmed. The stored form is a hash, checked as the login checks it;
  // a legacy clear value is trimmed the same way and compared in constant time.
  bundle.verify_password = [accounts = inputs.accounts](std::string_view password) {
    const std::string stored = accounts->account().password;
    if (com::login::account_password_matches(stored, password)) return true;
    return !stored.empty() && !stored.starts_with("$argon2") &&
           http::constant_time_equals(password, settings_records::normalize_entered_password(stored));
  };
  bundle.rebuild_annotations =
      [](http::RequestContext& context) -> std::expected<void, settings_records::Error> {
    auto shared = context.states.get(http::kCoreDataState);
    if (!shared || !*shared || !(*shared)->data)
      return std::unexpected(settings_records::Error::read("name index is not available"));
    return com::search_annotations::load_search_annotations(*(*shared)->data, (*shared)->lock);
  };
  bundle.adopt_imported_settings = [accounts = inputs.accounts] {
    if (auto reloaded = accounts->reload(); !reloaded)
      base::log(base::LogLevel::warning, "settings",
                "Imported settings are applied at the next start: " + reloaded.error().message);
  };
  return bundle;
}

// The share settings routes check the login token and the account password as the bundle does.
com::share::ShareRouteInputs share_inputs(const RouterInputs& inputs) {
  const com::settings_bundle::BundleRouteInputs bundle = bundle_inputs(inputs);
  com::share::ShareRouteInputs share;
  share.check_token = bundle.check_token;
  share.verify_password = bundle.verify_password;
  share.work_folder = platform::WorkFolder::current();
  return share;
}

// The folder-sync routes check the login token and the account password as the bundle does.
com::sync::SyncRouteInputs sync_inputs(const RouterInputs& inputs) {
  const com::settings_bundle::BundleRouteInputs bundle = bundle_inputs(inputs);
  com::sync::SyncRouteInputs sync;
  sync.check_token = bundle.check_token;
  sync.verify_password = bundle.verify_password;
  sync.server_name = [settings = inputs.settings] { return settings->server_name; };
  return sync;
}

// The update routes: the running version, the maker's service, the pinned key, and what ends the
// process after an apply (at once, without the orderly shutdown: the script is already waiting).
com::update::UpdateRouteInputs update_inputs() {
  com::update::UpdateRouteInputs update;
  update.program_version = std::string(kProgramVersion);
  update.service = com::update::build_update_service();
  update.signing_key = settings::work_paths::kUpdateSigningKeyPath;
  update.exit_process = [] { std::_Exit(0); };
  update.restart_desktop = com::update::restart_desktop_as_real_user;
  return update;
}

// The icon service learns this instance's name, how to find a peer's login and the peer client.
void install_icon_environment(const RouterInputs& inputs) {
  com::icon::IconEnvironment env;
  if (inputs.remotes) env.post = icon_peer_post(inputs.remotes);
  env.local_server_name = inputs.settings ? inputs.settings->server_name : std::string();
  if (auto tokens = inputs.settings_states.remote_tokens) {
    env.peer_login = [tokens](const std::string& name) -> std::optional<settings_records::RemoteServerToken> {
      const settings_records::RemoteTokens table = tokens->snapshot();
      const auto found = table.find(name);
      if (found == table.end()) return std::nullopt;
      return found->second;
    };
  }
  com::icon::set_icon_environment(std::move(env));
}

// The bookmark routes ask the logged-in peers whose drives are mounted here.
com::bookmarks::BookmarkRouteDeps bookmark_deps(const RouterInputs& inputs) {
  com::bookmarks::BookmarkRouteDeps deps;
  if (inputs.remotes) {
    deps.peers = bookmark_peer_targets(inputs.remotes);
    deps.call_peer = bookmark_peer_call(inputs.remotes);
  }
  return deps;
}

// Content search asks the peers through the peer client once remote logins exist; the space map
// asks only the owners of mounted drives (rows of other peers have no place in its tree).
com::content_search::PeerContentSearch content_peers(const RouterInputs& inputs, bool unmounted_too) {
  if (!inputs.remotes || !inputs.core) return {};
  const com::search::CoreHandle core{inputs.core, &inputs.core->lock, &inputs.core->data};
  return com::content_search::peer_content_search(
      core, content_peer_exchange(inputs.remotes),
      unmounted_too ? logged_in_peer_names(inputs.remotes) : com::content_search::PeerNames());
}

// Files on drives mounted from peers are hashed by those peers.
com::duplicate::PeerHasher duplicate_peers(const RouterInputs& inputs) {
  if (!inputs.remotes) return {};
  return com::duplicate::peer_hasher(duplicate_hash_exchange(inputs.remotes));
}

com::content_search::ContentSearchDeps content_search_deps(const RouterInputs& inputs) {
  com::content_search::ContentSearchDeps deps{inputs.content, core_of_request, annotation_lookup,
                                              content_peers(inputs, true)};
  if (inputs.remotes) deps.logged_in_peers = logged_in_peer_names(inputs.remotes);
  return deps;
}

com::upload::UploadOptions upload_options(const com::download::FileRouteOptions& files) {
  com::upload::UploadOptions options;
  options.work_folder = files.work_folder;
  return options;
}

}  // namespace

std::vector<http::ApiRoute> builtin_api_routes(const RouterInputs& inputs) {
  using http::ApiRoute;
  using http::RouteState;
  const com::search_annotations::AnnotationRoutes notes{
      // The store lives for the whole process; the routes only borrow it.
      std::shared_ptr<com::search_annotations::AnnotationStore>(
          &com::search_annotations::process_annotation_store(), [](auto*) {}),
      inputs.settings->server_name, core_access};
  const com::download::FileRouteOptions file_routes = com::download::daemon_file_route_options();
  const auto scope_check = [](records::SearchReqJson& query, const ntfs_cache::CoreData& core) {
    return !com::search::check_drive_scope(query.drive_scope, core.drive_count(), core.local_flags);
  };
  std::vector<ApiRoute> routes{
      ApiRoute::post("login", com::login::login_handler(inputs.accounts, inputs.settings->server_name))
          .open(),
      ApiRoute::post("change_password", com::login::change_password_handler(inputs.accounts)),
      ApiRoute::get("first_start/status", com::login::first_start_status_handler(inputs.accounts)).open(),
      ApiRoute::post("first_start/password", com::login::first_start_password_handler(inputs.accounts)),
      ApiRoute::post("update_config",
                     checking_drive_lines(com::login::update_config_handler(inputs.accounts))),
      ApiRoute::get("get_config", com::login::get_config_handler(inputs.accounts)),
      ApiRoute::get("agreement", agreement_handler).open(),
      ApiRoute::get("ver", version_handler).open(),
      ApiRoute::get("relaunch", relaunch_handler).forwarded(),
      ApiRoute::get("macos/permissions", status_handler),
      ApiRoute::post("internal/shutdown", shutdown_handler),
      ApiRoute::post("search", com::search::search_handler(core_of_request, annotation_lookup))
          .with(RouteState::core_data),
      ApiRoute::post(
          "search_cache/reset",
          com::search::reset_handler(inputs.content ? std::function<void()>([content = inputs.content] {
            com::content::clear_content_search_cache(content->shared());
          })
                                                    : std::function<void()>())),
      ApiRoute::get("search_scope_targets", com::search::search_scope_targets_handler(core_of_request))
          .with(RouteState::core_data),
      ApiRoute::get("search_live_status",
                    com::search::live_status_handler(inputs.core ? inputs.core->watch_status : nullptr)),
      ApiRoute::post("search_space_map",
                     com::search_space_map::search_space_map_handler(
                         core_access,
                         inputs.content ? com::content_search::content_space_map_runner(
                                              inputs.content,
                                              com::search_space_map::name_index_match_runner(scope_check),
                                              content_peers(inputs, false))
                                        : com::search_space_map::name_index_match_runner(scope_check),
                         inputs.content ? com::content_search::content_space_map_stamp(inputs.content)
                                        : com::search_space_map::SourceStamp()))
          .with(RouteState::core_data),
      ApiRoute::get("search_annotations/state",
                    com::search_annotations::search_annotations_state_handler(notes))
          .with(RouteState::core_data),
      ApiRoute::get("search_annotations/entries",
                    com::search_annotations::search_annotations_entries_handler(notes))
          .with(RouteState::core_data),
      ApiRoute::post("search_annotations/enabled",
                     com::search_annotations::search_annotations_enabled_handler(notes))
          .with(RouteState::core_data),
      ApiRoute::post("search_annotations/pin", com::search_annotations::search_annotations_pin_handler(notes))
          .with(RouteState::core_data),
      ApiRoute::post("search_annotations/group/assign",
                     com::search_annotations::search_annotations_group_assign_handler(notes))
          .with(RouteState::core_data),
      ApiRoute::post("search_annotations/group/create",
                     com::search_annotations::search_annotations_group_create_handler(notes))
          .with(RouteState::core_data),
      ApiRoute::post("search_annotations/group/update",
                     com::search_annotations::search_annotations_group_update_handler(notes))
          .with(RouteState::core_data),
      ApiRoute::post("search_annotations/group/delete",
                     com::search_annotations::search_annotations_group_delete_handler(notes))
          .with(RouteState::core_data),
      ApiRoute::post("duplicate_search", com::duplicate::duplicate_search_handler(
                                             {nullptr, scope_check, duplicate_peers(inputs), true, {}}))
          .with(RouteState::core_data),
      ApiRoute::post("duplicate_hash_internal", com::duplicate::duplicate_hash_internal_handler())
          .with(RouteState::core_data),
      ApiRoute::get("duplicate_progress", com::duplicate::duplicate_progress_handler({})),
      ApiRoute::post("duplicate_page", com::duplicate::duplicate_page_handler({})),
      ApiRoute::post("duplicate_clear", com::duplicate::duplicate_clear_handler({})),
      ApiRoute::post("drive_list/check", check_handler),
      ApiRoute::post("drive_list/suggest", suggest_handler),
      ApiRoute::get("boot_autostart/status", boot_autostart_status_handler(inputs.accounts)),
      ApiRoute::post("boot_autostart/apply", boot_autostart_apply_handler(inputs.accounts)),
      ApiRoute::get("update/status", com::update::update_status_handler(update_inputs())),
      ApiRoute::post("update/download", com::update::update_download_handler(update_inputs())),
      ApiRoute::get("update/package", com::update::update_package_handler(update_inputs())).query_token(),
      ApiRoute::post("update/apply", com::update::update_apply_handler(update_inputs())),
      ApiRoute::post("settings_bundle/export",
                     com::settings_bundle::settings_bundle_export_handler(bundle_inputs(inputs)))
          .with(RouteState::llm_config)
          .with(RouteState::content_rules)
          .with(RouteState::remote_servers)
          .with(RouteState::remote_tokens)
          .with(RouteState::remote_mounts),
      ApiRoute::post("settings_bundle/import",
                     com::settings_bundle::settings_bundle_import_handler(bundle_inputs(inputs)))
          .with(RouteState::core_data)
          .with(RouteState::llm_config)
          .with(RouteState::content_rules)
          .with(RouteState::remote_servers)
          .with(RouteState::remote_tokens)
          .with(RouteState::remote_mounts),
      ApiRoute::get("share_config", com::share::get_share_config_handler(share_inputs(inputs))),
      ApiRoute::post("share_config",
                     checking_share_folders(com::share::update_share_config_handler(share_inputs(inputs)))),
      // Folder sync: the page's routes and the routes peers call with their login token.
      ApiRoute::get("sync/config", com::sync::get_sync_config_handler(sync_inputs(inputs))),
      ApiRoute::post("sync/config", com::sync::update_sync_config_handler(sync_inputs(inputs))),
      ApiRoute::get("sync/roots", com::sync::get_sync_roots_handler(sync_inputs(inputs))).forwarded(),
      ApiRoute::post("sync/run", com::sync::sync_run_handler(sync_inputs(inputs))),
      ApiRoute::get("sync/status", com::sync::sync_status_handler(sync_inputs(inputs))),
      ApiRoute::get("sync/conflicts", com::sync::sync_conflicts_handler(sync_inputs(inputs))),
      ApiRoute::post("sync/conflicts", com::sync::sync_conflicts_resolve_handler(sync_inputs(inputs))),
      ApiRoute::get("sync/work_dir", com::sync::sync_work_dir_handler(sync_inputs(inputs))),
      ApiRoute::post("sync/work_dir/clear", com::sync::sync_work_dir_clear_handler(sync_inputs(inputs))),
      ApiRoute::post("sync/hello", com::sync::sync_hello_handler(sync_inputs(inputs))),
      ApiRoute::post("sync/records/pull", com::sync::sync_records_pull_handler(sync_inputs(inputs))),
      ApiRoute::post("sync/records/push", com::sync::sync_records_push_handler(sync_inputs(inputs))),
      ApiRoute::get("sync/chunks/manifest", com::sync::sync_chunks_manifest_handler(sync_inputs(inputs))),
      ApiRoute::post("sync/chunks/pull", com::sync::sync_chunks_pull_handler(sync_inputs(inputs))),
      ApiRoute::post("sync/chunks/push", com::sync::sync_chunks_push_handler(sync_inputs(inputs))),
      ApiRoute::get("llm_config", com::llm::get_llm_config_handler()).with(RouteState::llm_config),
      ApiRoute::post("llm_config", com::llm::update_llm_config_handler({})).with(RouteState::llm_config),
      ApiRoute::post("llm_chat", com::llm::llm_chat_handler()).with(RouteState::llm_config),
      ApiRoute::post("file_extract_text",
                     com::llm::file_extract_text_handler(com::llm::daemon_file_extract_inputs()))
          .forwarded(),
      // The page opens download links itself (a tab, a thumbnail's first bytes), so the token may
      // come in the query; HEAD answers the same headers without the bytes.
      ApiRoute::get("download/{**path}", com::download::download_handler(file_routes))
          .query_token()
          .forwarded(),
      ApiRoute::make(http::Method::head, "download/{**path}", com::download::download_handler(file_routes))
          .query_token()
          .forwarded(),
      ApiRoute::post("folder_preview", com::download::folder_preview_handler(file_routes)).forwarded(),
      ApiRoute::post("upload/{**path}", com::upload::upload_handler(upload_options(file_routes))).forwarded(),
      ApiRoute::post("openfile", com::openfile::openfile_handler()).with(RouteState::core_data).forwarded(),
      ApiRoute::get("locate", com::openfile::locate_handler()).forwarded(),
      ApiRoute::post("quick_launcher",
                     com::launcher::quick_launcher_handler(core_of_request, annotation_lookup))
          .with(RouteState::core_data),
      ApiRoute::get("launcher_groups", com::launcher::launcher_groups_get_handler(
                                           std::string(settings::work_paths::kLauncherGroupsPath))),
      ApiRoute::post("launcher_groups", com::launcher::launcher_groups_post_handler(
                                            std::string(settings::work_paths::kLauncherGroupsPath))),
      ApiRoute::get("hotkeys/status", com::hotkey::hotkey_status_handler()),
      // The desktop clipboard of this computer: never forwarded to a remote server.
      ApiRoute::post("clipboard", com::clipboard::clipboard_handler()),
      ApiRoute::get("clipboard/image", com::clipboard::clipboard_image_handler()),
      ApiRoute::get("clipboard/status", com::clipboard::clipboard_status_handler()),
      ApiRoute::get("icon", com::icon::icon_handler()),
      ApiRoute::post("icons_vec", com::icon::icons_vec_handler()),
      // Browser bookmarks. The favicon route takes the token from the header only: the page fetches
      // icons itself, never as plain links.
      ApiRoute::get("bookmarks/favicon", com::bookmarks::bookmarks_favicon_handler()),
      ApiRoute::post("bookmarks/sources", com::bookmarks::bookmarks_sources_handler(bookmark_deps(inputs)))
          .with(RouteState::core_data),
      ApiRoute::post("bookmarks/sources_internal", com::bookmarks::bookmarks_sources_internal_handler()),
      ApiRoute::post("bookmarks/search", com::bookmarks::bookmarks_search_handler(bookmark_deps(inputs)))
          .with(RouteState::core_data),
      ApiRoute::post("bookmarks/search_internal", com::bookmarks::bookmarks_search_internal_handler()),
      ApiRoute::post("bookmarks/open", com::bookmarks::bookmarks_open_handler()).forwarded(),
      ApiRoute::get("visual_status", com::visual_search::visual_status_handler()),
      ApiRoute::post("visual_index_stop", com::visual_search::visual_index_stop_handler()),
      ApiRoute::post("visual_rules", com::visual_search::visual_rules_write_handler())
          .with(RouteState::core_data),
      // Second: a path's route states come from its first route, and the save needs the index.
      ApiRoute::get("visual_rules", com::visual_search::visual_rules_get_handler()),
      ApiRoute::post("visual_rules/matches", com::visual_search::visual_rules_matches_handler())
          .with(RouteState::core_data),
      ApiRoute::post("visual_search", com::visual_search::visual_search_handler(inputs.remotes))
          .with(RouteState::core_data),
      ApiRoute::post("visual_search_internal", com::visual_search::visual_search_internal_handler())
          .with(RouteState::core_data),
      ApiRoute::get("visual_query_task/{query_id}", com::visual_search::visual_query_task_status_handler()),
      ApiRoute::del("visual_query_task/{query_id}", com::visual_search::visual_query_task_cancel_handler()),
      ApiRoute::post("visual_query_upload_internal",
                     com::visual_search::visual_query_upload_internal_handler()),
      ApiRoute::del("visual_query_upload_internal/{upload_id}",
                    com::visual_search::visual_query_delete_internal_handler()),
  };
  install_icon_environment(inputs);
  if (inputs.remotes) {
    routes.push_back(ApiRoute::post("login_remote", peer::login_remote_handler(inputs.remotes)));
    routes.push_back(ApiRoute::get("login_remote", peer::get_login_remote_handler(inputs.remotes)));
    routes.push_back(ApiRoute::del("login_remote", peer::logout_remote_handler(inputs.remotes)));
    // Remote disks: the page's mount routes, and the peer routes another instance mounts us by.
    const com::remote_disk::RemoteDiskDeps disks = com::remote_disk::daemon_remote_disk_deps(
        inputs.remotes, inputs.content ? std::function<void()>([content = inputs.content] {
          com::content::clear_content_search_cache(content->shared());
        })
                                       : std::function<void()>());
    const com::remote_disk::PeerSideDeps mounted{
        com::remote_disk::process_remote_disk().side,
        [settings = inputs.settings] { return settings->server_name; }};
    routes.push_back(ApiRoute::get("mount", com::remote_disk::get_mount_handler(disks))
                         .with(RouteState::core_data)
                         .with(RouteState::remote_mounts));
    routes.push_back(ApiRoute::post("mount", com::remote_disk::mount_handler(disks))
                         .with(RouteState::core_data)
                         .with(RouteState::remote_mounts));
    routes.push_back(ApiRoute::post("unmount", com::remote_disk::unmount_handler(disks))
                         .with(RouteState::core_data)
                         .with(RouteState::remote_mounts));
    routes.push_back(
        ApiRoute::post("remote_disk_internal", com::remote_disk::remote_disk_internal_handler(mounted))
            .with(RouteState::core_data));
    routes.push_back(
        ApiRoute::post("unremote_disk_internal", com::remote_disk::unremote_disk_internal_handler(mounted)));
    routes.push_back(ApiRoute::get("remote_instance_internal",
                                   com::remote_disk::remote_instance_internal_handler(mounted)));
    // A peer's change callback proves itself with the session's token and signature, not a login.
    routes.push_back(
        ApiRoute::post("change_call_back_internal", com::remote_disk::change_call_back_internal_handler(
                                                        {disks.tables, disks.clear_content_cache, {}}))
            .open()
            .with(RouteState::core_data));
  }
  if (inputs.content) {
    const std::shared_ptr<com::content::ContentService>& content = inputs.content;
    routes.push_back(ApiRoute::post("content_status", com::content::content_status_handler(content)));
    routes.push_back(
        ApiRoute::get("write_rules_progress", com::content::write_rules_progress_handler(content)));
    routes.push_back(ApiRoute::post("content_index_stop", com::content::content_index_stop_handler(content)));
    routes.push_back(ApiRoute::get("get_rules", com::content::get_rules_handler(content)));
    routes.push_back(ApiRoute::post("write_rules", com::content::write_rules_handler())
                         .with(RouteState::core_data)
                         .with(RouteState::data_transmit));
    routes.push_back(ApiRoute::post("content_rules/matches", com::content::content_rules_matches_handler())
                         .with(RouteState::core_data));
    routes.push_back(ApiRoute::post("content_search",
                                    com::content_search::content_search_handler(content_search_deps(inputs)))
                         .with(RouteState::core_data)
                         .with(RouteState::data_transmit));
    routes.push_back(ApiRoute::post("content_search_data_internal",
                                    com::content_search::content_search_data_internal_handler(
                                        {content, core_of_request, annotation_lookup, {}}))
                         .with(RouteState::core_data)
                         .with(RouteState::data_transmit));
    routes.push_back(
        ApiRoute::post("content_match_preview", com::content_search::content_match_preview_handler(
                                                    {content, core_of_request, annotation_lookup, {}}))
            .with(RouteState::core_data)
            .with(RouteState::data_transmit)
            .forwarded());
  }
  // Audio search: the index's rules, status and stop, and the peers' query upload cache.
  for (ApiRoute route : {
           ApiRoute::get("audio_rules", com::audio_search::audio_rules_get_handler()),
           ApiRoute::post("audio_rules", com::audio_search::audio_rules_write_handler()),
           ApiRoute::post("audio_rules/matches", com::audio_search::audio_rules_matches_handler()),
           ApiRoute::get("audio_status", com::audio_search::audio_status_handler()),
           ApiRoute::post("audio_index_stop", com::audio_search::audio_index_stop_handler()),
           ApiRoute::post("audio_query_upload_internal",
                          com::audio_search::audio_query_upload_internal_handler()),
           ApiRoute::del("audio_query_upload_internal/{upload_id}",
                         com::audio_search::audio_query_delete_internal_handler()),
           ApiRoute::post("audio_search",
                          com::audio_search::audio_search_handler(audio_peer_send(inputs.remotes))),
           ApiRoute::post("audio_search_internal", com::audio_search::audio_search_internal_handler()),
       })
    routes.push_back(std::move(route.with(RouteState::core_data)));
  return routes;
}

http::Route build_router(const RouterInputs& inputs, const std::vector<http::ApiRoute>& api_routes) {
  http::ApiSteps steps;
  steps.fill_states = [settings = inputs.settings, core = inputs.core, kept = inputs.settings_states,
                       content = inputs.content](const std::vector<http::RouteState>& states,
                                                 http::RequestStateMap& map) {
    map.put(http::kSettingsState, settings);
    for (const http::RouteState state : states) {
      switch (state) {
        case http::RouteState::core_data:
          map.put(http::kCoreDataState, core);
          break;
        case http::RouteState::llm_config:
          map.put(http::kLlmConfigState, kept.llm_config);
          break;
        case http::RouteState::content_rules:
          map.put(http::kContentRulesState, kept.content_rules);
          break;
        case http::RouteState::remote_servers:
          map.put(http::kRemoteServersState, kept.remote_servers);
          break;
        case http::RouteState::remote_tokens:
          map.put(http::kRemoteTokensState, kept.remote_tokens);
          break;
        case http::RouteState::remote_mounts:
          map.put(http::kRemoteMountsState, kept.remote_mounts);
          break;
        case http::RouteState::data_transmit:
          map.put(http::kDataTransmitState, content);
          break;
      }
    }
  };
  steps.token_check = com::login::jwt_auth_check_mw(inputs.accounts);
  if (inputs.remotes) steps.forward = peer::x_proxy_check_mw(inputs.remotes, inputs.settings->server_name);
  http::Route root = http::Route::at("");
  // Pages of other sites in the owner's browser reach nothing; the daemon's own pages and the
  // clients that are no browser (peers, WebDAV clients) send an admitted origin or none.
  root.origins = std::make_shared<const http::OriginPolicy>(
      http::OriginPolicy::own({inputs.settings->port_http, inputs.settings->port_https}));
  root.child(http::build_api_tree(api_routes, steps));
  if (inputs.share_config && inputs.share_config->enabled) {
    root.child(com::share::share_route(inputs.share_config,
                                       settings_records::share_base_path(inputs.share_config->base_path),
                                       platform::WorkFolder::current()));
  }
  root.child(http::Route::at("{**path}")
                 .child(http::Route::method_filter(http::Method::get,
                                                   http::precompressed_static_handler(inputs.static_dir))));
  return root;
}

bool is_light_path(std::string_view path, std::string_view share_base) {
  if (!share_base.empty() && com::share::is_share_path(path, share_base)) return false;
  if (path == "/api/ver") return true;
  // A name search repeated while nothing changed is answered from memory on the network thread;
  // any other search asks for a worker itself (HttpReply::run_on_worker).
  if (path == "/api/search") return true;
  if (path.find('%') != std::string_view::npos) return false;
  // Empty segments are dropped when routing, so "//api/x" reaches the API as well.
  const std::size_t first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return true;
  const std::string_view rest = path.substr(first);
  return rest != "api" && !rest.starts_with("api/");
}

bool is_peer_path(std::string_view path) {
  return path.starts_with("/api/") && (path.ends_with("_internal") || path.starts_with("/api/sync/") ||
                                       path.find("_internal/") != std::string_view::npos);
}

std::function<bool(http::Method, std::string_view)> peer_route_test(
    const std::vector<http::ApiRoute>& routes) {
  // The patterns are matched as the router matches them (parameters, empty segments, escapes), on
  // a tree of their own whose handlers are never run.
  auto tree = std::make_shared<http::Route>(http::Route::at("api"));
  for (const http::ApiRoute& route : routes) {
    if (!is_peer_path("/api/" + route.path)) continue;
    tree->child(http::Route::at(route.path).child(http::Route::method_filter(route.method, [](auto&) {})));
  }
  return [tree = std::shared_ptr<const http::Route>(std::move(tree))](http::Method method,
                                                                      std::string_view path) {
    return http::find_route(*tree, method, path).handler != nullptr;
  };
}

}  // namespace vandrelle::daemon
