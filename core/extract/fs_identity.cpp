#include "core/extract/fs_identity.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <sys/fsuid.h>
#include <unistd.h>

namespace vandrelle::extract {
namespace {

struct RealUser {
  uid_t uid;
  gid_t gid;
};

std::optional<unsigned> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  unsigned value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc{} || ptr != end || ptr == text) return std::nullopt;
  return value;
}

// Read once per process: the variables are set before the daemon re-executes itself as root.
const std::optional<RealUser>& real_user() {
  static const std::optional<RealUser> user = []() -> std::optional<RealUser> {
    if (geteuid() != 0) return std::nullopt;
    const auto uid = env_number("VANDRELLE_REAL_UID");
    const auto gid = env_number("VANDRELLE_REAL_GID");
    if (!uid || !gid || *uid == 0) return std::nullopt;
    return RealUser{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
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
