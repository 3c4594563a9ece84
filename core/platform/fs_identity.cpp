#include "core/platform/fs_identity.hpp"

#include <cerrno>

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/platform/command.hpp"

namespace vandrelle::platform {

namespace {

// The raw system calls change the calling thread's credentials only; the C library's wrappers of
// setgroups would change every thread of the process.
int thread_setgroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

void restore_root(const std::vector<gid_t>& groups) {
  ::setfsuid(0);
  ::setfsgid(0);
  (void)thread_setgroups(groups);
}

}  // namespace

std::expected<FsIdentity, OsError> FsIdentity::enter(const RealUser& user) {
  FsIdentity guard;
  if (::geteuid() != 0 || user.uid == 0) return guard;
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return std::unexpected(os_error(errno));
  guard.saved_groups_.resize(static_cast<std::size_t>(count));
  if (count > 0 && ::getgroups(count, guard.saved_groups_.data()) < 0)
    return std::unexpected(os_error(errno));
  const std::vector<gid_t> groups = user_groups(user.name, user.gid);
  if (thread_setgroups(groups) != 0) {
    const int err = errno;
    restore_root(guard.saved_groups_);
    return std::unexpected(os_error(err));
  }
  ::setfsgid(user.gid);
  ::setfsuid(user.uid);
  // setfsuid answers the previous value and never an error: ask again to see that it took.
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != user.uid ||
      static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != user.gid) {
    restore_root(guard.saved_groups_);
    return std::unexpected(os_error(EPERM));
  }
  guard.switched_ = true;
  return guard;
}

std::expected<std::optional<RealUser>, OsError> FsIdentity::file_route_user() {
  if (::geteuid() != 0) return std::optional<RealUser>{};
  return resolve_real_user();
}

FsIdentity::FsIdentity(FsIdentity&& other) noexcept
    : switched_(other.switched_), saved_groups_(std::move(other.saved_groups_)) {
  other.switched_ = false;
}

FsIdentity::~FsIdentity() {
  if (switched_) restore_root(saved_groups_);
}

}  // namespace vandrelle::platform
