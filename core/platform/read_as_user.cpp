#include "core/platform/read_as_user.hpp"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/platform/command.hpp"
#include "core/platform/real_user.hpp"

namespace vandrelle::platform {
namespace {

// The raw system call changes the calling thread only. The C library's setgroups() would carry the
// change to every thread of the process, which is exactly what a per-worker guard must not do.
int set_thread_groups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()));
}

std::vector<gid_t> thread_groups() {
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return {};
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  groups.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return groups;
}

}  // namespace

const std::optional<FileIdentity>& real_user_file_identity() {
  // Who the desktop user is does not change while the daemon runs, and the lookup consults the user
  // database, far too slow to repeat for every file.
  static const std::optional<FileIdentity> identity = []() -> std::optional<FileIdentity> {
    if (::geteuid() != 0) return std::nullopt;
    const auto user = resolve_real_user();
    if (!user || user->uid == 0) return std::nullopt;
    FileIdentity out{static_cast<uid_t>(user->uid), static_cast<gid_t>(user->gid), {}};
    out.groups = user_groups(user->name, out.gid);
    return out;
  }();
  return identity;
}

ReadAsUser::ReadAsUser() : ReadAsUser(real_user_file_identity()) {}

ReadAsUser::ReadAsUser(const std::optional<FileIdentity>& identity) {
  if (!identity || identity->uid == 0 || ::geteuid() != 0) return;
  // Groups and gid first: once the file-system uid is the user's, root's right to change them for
  // file access is gone.
  previous_groups_ = thread_groups();
  if (set_thread_groups(identity->groups) != 0) return;
  previous_gid_ = setfsgid(identity->gid);
  previous_uid_ = setfsuid(identity->uid);
  switched_ = true;
}

ReadAsUser::~ReadAsUser() {
  if (!switched_) return;
  // The uid first, in the reverse order of the switch.
  setfsuid(previous_uid_);
  setfsgid(previous_gid_);
  set_thread_groups(previous_groups_);
}

}  // namespace vandrelle::platform
