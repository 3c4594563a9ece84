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
  // Both calls answer the identity they replace, which the destructor puts back: a guard made
  // inside another one (a route that reads as the user around an extractor that does the same)
  // must leave the outer one in force, not switch the thread back to root.
  previous_gid_ = setfsgid(user->gid);
  previous_uid_ = setfsuid(user->uid);
  switched_ = true;
}

RealUserFsIdentity::~RealUserFsIdentity() {
  if (!switched_) return;
  // The uid first: while fsuid is the user's, the group could not be changed back.
  setfsuid(previous_uid_);
  setfsgid(previous_gid_);
}

}  // namespace vandrelle::extract
