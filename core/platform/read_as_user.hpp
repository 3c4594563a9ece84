// Opening files with the rights of the person at the desktop while the daemon runs as root.
//
// A root daemon that hashes, lists or reads files for the user must not reach files that user could
// not open. Linux checks file access against the calling thread's file-system uid, file-system gid
// and supplementary groups, and keeps all three per thread, so a guard can switch one worker for a
// while without touching the rest of the process. The kernel then makes the whole check itself:
// mode bits, ACLs and the search right on every folder of the path.
//
// Thread rule: a guard belongs to the thread that made it and must be destroyed on that thread. It
// restores the identity that was in force when it was made, so guards nest. Outside a root process,
// or when no real user other than root is known, a guard does nothing.
#pragma once

#include <optional>
#include <vector>

#include <sys/types.h>

namespace vandrelle::platform {

// Whose rights a guard takes: uid, base gid and every supplementary group of the account.
struct FileIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The real user's identity, resolved once per process (resolve_real_user and the account's groups);
// none when the process is not root or the real user is root itself.
const std::optional<FileIdentity>& real_user_file_identity();

class ReadAsUser {
 public:
  // Switches to the real user's identity when there is one to switch to.
  ReadAsUser();
  // Switches to `identity` when given and the process is root; none does nothing.
  explicit ReadAsUser(const std::optional<FileIdentity>& identity);
  ~ReadAsUser();
  ReadAsUser(const ReadAsUser&) = delete;
  ReadAsUser& operator=(const ReadAsUser&) = delete;

  // True while this guard holds the thread under another identity.
  bool active() const { return switched_; }

 private:
  bool switched_ = false;
  int previous_uid_ = 0;
  int previous_gid_ = 0;
  std::vector<gid_t> previous_groups_;
};

}  // namespace vandrelle::platform
