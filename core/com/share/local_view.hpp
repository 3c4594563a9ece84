// One share's folder on this machine, as the WebDAV handler reaches it: every call resolves its
// path below a descriptor of the share's root folder with openat2 and RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS, so a symbolic link that stays inside the share works while one that leads
// out of it (or an absolute one, or a /proc magic link) fails with EXDEV or ELOOP and is never
// followed. Paths are relative texts without "." or ".." segments ("" is the root itself); the
// caller has checked them (dav_path.hpp).
//
// Errors are errno values. Files this view creates get mode 0600 and folders 0700, and both are
// handed to the real user behind sudo or pkexec when the daemon runs as root (the share would
// otherwise leave root-owned uploads in the user's folders). A view is cheap: one descriptor.
// Not shared between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "base/unique_fd.hpp"

namespace vandrelle::com::share {

struct LocalEntry {
  std::string name;
  struct stat st;        // of what a link leads to
  bool is_link = false;  // the entry itself is a symbolic link
};

class LocalView {
 public:
  // Opens the root folder (the configured path may itself be a link; it is the user's choice).
  static std::expected<LocalView, int> open(const std::string& root);

  // openat2 below the root with `flags`; created files get 0600 and the real user as owner.
  // `created` (when given) tells whether the call made the file.
  std::expected<base::UniqueFd, int> open_file(std::string_view rel, int flags,
                                               bool* created = nullptr) const;
  // Metadata, following links that stay inside the share.
  std::expected<struct stat, int> stat(std::string_view rel) const;
  // Metadata of the entry itself (a link is reported as a link).
  std::expected<struct stat, int> lstat(std::string_view rel) const;
  // The entries of a folder with their metadata, "." and ".." left out; entries that are links
  // leading out of the share are left out too, so a listing tells nothing about outside files.
  std::expected<std::vector<LocalEntry>, int> list(std::string_view rel) const;

  std::expected<void, int> make_folder(std::string_view rel) const;
  // Removes a file, a link, or a folder with everything in it (links are removed, not followed).
  std::expected<void, int> remove_tree(std::string_view rel) const;
  // Both paths below this root; the destination must not exist (callers remove it first).
  std::expected<void, int> rename(std::string_view from, std::string_view to) const;
  // Copies a file, or a folder with its contents when `deep` (else the folder alone). Links to
  // folders inside the copied tree are not followed (one leading to an ancestor would never end).
  std::expected<void, int> copy(std::string_view from, std::string_view to, bool deep) const;

 private:
  explicit LocalView(base::UniqueFd root) : root_(std::move(root)) {}
  // The folder holding `rel` (opened below the root) and the last segment.
  std::expected<base::UniqueFd, int> open_parent(std::string_view rel, std::string* name) const;

  base::UniqueFd root_;
};

// Gives a file or folder this process just made to the real user when running as root; a no-op
// otherwise. Failures are ignored: the upload itself succeeded.
void hand_to_real_user(int fd);

}  // namespace vandrelle::com::share
