// Touching the file system with the rights of the person at the desktop while the daemon runs as
// root: the calling thread (and only it) takes the user's file-system user and group ids and
// supplementary groups, so opens, listings and creations are checked against that user, and what
// is created belongs to them. The process keeps root for everything else.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/platform/os_error.hpp"
#include "core/platform/real_user.hpp"

namespace vandrelle::platform {

class FsIdentity {
 public:
  // Switches the calling thread to `user` when the process is root and the user is not; else does
  // nothing. The guard must be released on the thread that made it.
  static std::expected<FsIdentity, OsError> enter(const RealUser& user);
  // The user whose rights the daemon's file routes act with: the real user behind the elevation
  // when the process is root and that user is known; else none (act as the process: a root daemon
  // that no elevation started, as a system service, acts for root itself).
  static std::expected<std::optional<RealUser>, OsError> file_route_user();

  FsIdentity(FsIdentity&& other) noexcept;
  FsIdentity& operator=(FsIdentity&&) = delete;
  FsIdentity(const FsIdentity&) = delete;
  ~FsIdentity();

  bool switched() const { return switched_; }

 private:
  FsIdentity() = default;
  bool switched_ = false;
  std::vector<gid_t> saved_groups_;
};

}  // namespace vandrelle::platform
