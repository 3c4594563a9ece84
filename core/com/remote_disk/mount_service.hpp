// Mounting and unmounting peer servers, and the three routes of the web page:
//   GET  "/api/mount"    every known server with its status
//   POST "/api/mount"    mounts the listed servers (and keeps auto-mount ones in the mount table)
//   POST "/api/unmount"  takes them out of the index and every table
// All three sit behind the login check and use the index ("core_data_arc_rwlock") and the mount
// table ("remote_mounts_state") of the route. A run asks every peer in parallel, then changes the
// index once, under one write lock, with one rebuild of the views.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/com/remote_disk/mount_drives.hpp"
#include "core/com/remote_disk/mount_state.hpp"
#include "core/com/remote_disk/remote_disk_error.hpp"
#include "core/http/router.hpp"
#include "core/settings_records/remote_mounts.hpp"
#include "core/settings_records/remote_servers.hpp"

namespace vandrelle::com::remote_disk {

struct MountReqJson {
  std::vector<settings_records::ServerEntry> server_names;
  settings_records::MonitorEntry call_back;
};
json::Status read_json(json::Reader& r, MountReqJson& out);

// What a run needs from outside: the login tokens, the peer calls and the content cache.
struct RemoteDiskDeps {
  std::shared_ptr<RemoteDiskTables> tables;
  std::function<std::optional<settings_records::RemoteServerToken>(const std::string& name)> token;
  // Why a server without a token is not logged in (the login keeper's last failure); may be empty.
  std::function<std::string(const std::string& name)> login_error;
  // Asks the peer for its drives; why it could not on failure.
  std::function<std::expected<RemoteMountResult, RemoteDiskError>(
      const settings_records::ServerEntry& entry, const settings_records::MonitorEntry& call_back,
      const settings_records::RemoteServerToken& login)>
      request_mount;
  // Tells the peer the session ended; its outcome is not used.
  std::function<void(const settings_records::RemoteServerToken& login, const std::string& name,
                     const std::optional<std::string>& mount_session_id)>
      request_unmount;
  std::function<void()> clear_content_cache;
  std::filesystem::path root;  // working folder of "config/remote_mounts.json"
};

// Why a server without a login is offline: "remote server is not logged in", followed by ": " and
// the login keeper's reason when it has one.
std::string logged_out_reason(const RemoteDiskDeps& deps, const std::string& name);

// Rows: not logged in, failed requests, drive-limit refusals, then mounted servers.
std::vector<records::MountStatus> mount_remote_servers(ntfs_cache::SharedCore& core,
                                                       settings_records::RemoteMountsState& mounts,
                                                       const MountReqJson& request, bool persist,
                                                       const RemoteDiskDeps& deps);

std::vector<records::MountStatus> unmount_remote_servers(ntfs_cache::SharedCore& core,
                                                         settings_records::RemoteMountsState& mounts,
                                                         const std::vector<std::string>& names,
                                                         const RemoteDiskDeps& deps);

std::vector<records::MountStatus> current_mount_rows(const ntfs_cache::SharedCore& core,
                                                     settings_records::RemoteMountsState& mounts,
                                                     const RemoteDiskTables& tables);

http::Handler get_mount_handler(RemoteDiskDeps deps);
http::Handler mount_handler(RemoteDiskDeps deps);
http::Handler unmount_handler(RemoteDiskDeps deps);

}  // namespace vandrelle::com::remote_disk
