// The remote-disk feature as the daemon runs it: one set of tables per process, the daemon's peer
// calls, the logout cascade and the mount monitor.
//
// The monitor runs on a thread of its own: once a second it mounts every enabled, logged-in entry of
// the mount table that is due, checks every mounted server once its next check has come (the peer's
// instance id and the health of its callbacks), takes the drives of lost, replaced or failing
// servers out of the index, and remounts the auto-mount ones.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/com/remote_disk/mount_service.hpp"
#include "core/com/remote_disk/peer_protocol.hpp"
#include "core/peer/registry.hpp"

namespace vandrelle::com::remote_disk {

struct RemoteDiskService {
  std::shared_ptr<RemoteDiskTables> tables = std::make_shared<RemoteDiskTables>();
  std::shared_ptr<MountedSide> side = std::make_shared<MountedSide>();
};
RemoteDiskService& process_remote_disk();

// Token look-ups and peer calls through the registry (pinned certificates).
RemoteDiskDeps daemon_remote_disk_deps(std::shared_ptr<peer::RemoteRegistry> registry,
                                       std::function<void()> clear_content_cache);

// The logout of servers: out of the mount table, their registrations here, their tokens, statuses
// and sessions. Their drives stay in the index until the monitor's next look.
void forget_logged_out_servers(const std::vector<std::string>& names,
                               settings_records::RemoteMountsState& mounts, const RemoteDiskService& service,
                               const std::filesystem::path& root = {});

// One check of a mounted server; answers whether the monitor is to mount it now.
bool check_remote_instance(const std::string& name, ntfs_cache::SharedCore& core, bool remount_on_stale,
                           const RemoteDiskDeps& deps,
                           const std::function<std::expected<RemoteInstanceInfo, RemoteDiskError>(
                               const std::optional<std::string>& session)>& fetch);

// One tick of the monitor.
void monitor_tick(ntfs_cache::SharedCore& core, settings_records::RemoteMountsState& mounts,
                  const RemoteDiskDeps& deps,
                  const std::function<std::expected<RemoteInstanceInfo, RemoteDiskError>(
                      const std::string& name, const std::optional<std::string>& session)>& fetch);

// Starts the monitor once per process and hands `core` to the callback sender, which numbers the
// drives of its batches by it; later calls do nothing.
void start_remote_disk_service(std::shared_ptr<ntfs_cache::SharedCore> core,
                               std::shared_ptr<settings_records::RemoteMountsState> mounts,
                               std::shared_ptr<peer::RemoteRegistry> registry, RemoteDiskDeps deps);

}  // namespace vandrelle::com::remote_disk
