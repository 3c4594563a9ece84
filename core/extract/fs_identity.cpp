#include "core/extract/fs_identity.hpp"

#include <optional>

#include <sys/fsuid.h>
#include <unistd.h>

#include "core/platform/real_user.hpp"

namespace vandrelle::extract {
namespace {

struct Identity {
  uid_t uid;
  gid_t gid;
};

// Resolved once per process: who the desktop user is does not change while the daemon runs, and
// the resolution consults the user database, which is too slow to ask for every file.
const std::optional<Identity>& real_user() {
  static const std::optional<Identity> user = []() -> std::optional<Identity> {
    if (geteuid() != 0) return std::nullopt;
    const auto resolved = platform::resolve_real_user();
    if (!resolved || resolved->uid == 0) return std::nullopt;
    return Identity{static_cast<uid_t>(resolved->uid), static_cast<gid_t>(resolved->gid)};
  }();
  return user;
}

}  // namespace
RealUserFsIdentity::RealUserFsIdentity() {
  const auto& user = real_user();
  if (!user) return;
  // The group first: once fsuid is the user's, changing fsgid would no longer be permitted.
  setfsgid(user->gid);
  setfsuid(user->uid);
  switched_ = true;
}

RealUserFsIdentity::~RealUserFsIdentity() {
  if (!switched_) return;
  setfsuid(0);
  setfsgid(getegid());
}

}  // namespace vandrelle::extract
