// One share's folder on this machine, as the WebDAV handler reaches it: every call resolves its
// path below a descriptor of the share's root folder with openat2 and RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS, so a symbolic link that stays inside the share works while one that leads
// out of it (or an absolute one, or a /proc magic link) fails with EXDEV or ELOOP and is never
// followed. Paths are relative texts without "." or ".." segments ("" is the root itself); the
// caller has checked them (dav_path.hpp).
//
// Nothing of the daemon's working folder is reached through a view (platform/work_folder.hpp): a
// root inside it does not open, and below a root that holds it every file or folder the view opens,
// and every entry it would remove or rename, is checked to lie outside it (EACCES otherwise).
//
// Errors are errno values. Files this view creates get mode 0600 and folders 0700, and both are
// handed to the real user behind sudo or pkexec when the daemon runs as root (the share would
// otherwise leave root-owned uploads in the user's folders). A view is cheap: one descriptor.
// Not shared between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "base/unique_fd.hpp"
#include "core/platform/work_folder.hpp"

namespace vandrelle::com::share {

struct LocalEntry {
  std::string name;
  struct stat st;        // of what a link leads to
  bool is_link = false;  // the entry itself is a symbolic link
};

class LocalView {
 public:
  // Opens the root folder (the configured path may itself be a link; it is the user's choice);
  // EACCES when it lies in `work_folder`.
  static std::expected<LocalView, int> open(const std::string& root, const platform::WorkFolder& work_folder);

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
  // Gives the file at `rel` a whole new content without ever leaving it half written: `fill` writes
  // the content into a new file beside it (unnamed where the file system allows, else under a
  // hidden temporary name) and answers 0 or an errno; only then is the new file flushed to disk
  // and renamed over the old one, which keeps its mode (and its owner, as root). On any failure
  // the old file is as it was and nothing is left behind. A link that stays inside the share is
  // followed: the file it leads to is replaced. Answers whether the file is new.
  std::expected<bool, int> replace_file(std::string_view rel, const std::function<int(int fd)>& fill) const;
  // Removes a file, a link, or a folder with everything in it (links are removed, not followed).
  std::expected<void, int> remove_tree(std::string_view rel) const;
  // Both paths below this root; the destination must not exist (callers remove it first).
  std::expected<void, int> rename(std::string_view from, std::string_view to) const;
  // Copies a file, or a folder with its contents when `deep` (else the folder alone). Links to
  // folders inside the copied tree are not followed (one leading to an ancestor would never end).
  std::expected<void, int> copy(std::string_view from, std::string_view to, bool deep) const;

 private:
  LocalView(base::UniqueFd root, platform::WorkFolder work_folder)
      : root_(std::move(root)), work_folder_(std::move(work_folder)) {}
  // openat2 below the root, refused (EACCES) when what it opened lies in the working folder.
  std::expected<base::UniqueFd, int> open_guarded(std::string_view rel, int flags, mode_t mode) const;
  // The folder holding `rel` (opened below the root) and the last segment.
  std::expected<base::UniqueFd, int> open_parent(std::string_view rel, std::string* name) const;
  // EACCES when the entry `name` of `parent` itself (not what a link leads to) is in the working
  // folder: the working folder itself, seen from a root that holds it.
  int guard_entry(int parent, const std::string& name) const;
  // The path of the file a link at `rel` leads to, relative to the root.
  std::expected<std::string, int> resolved_rel(std::string_view rel) const;

  base::UniqueFd root_;
  platform::WorkFolder work_folder_;
};

// Gives a file or folder this process just made to the real user when running as root; a no-op
// otherwise. Failures are ignored: the upload itself succeeded.
void hand_to_real_user(int fd);

}  // namespace vandrelle::com::share
