// The daemon's working folder as a place that no file route may reach.
//
// The working folder holds what a client must never read or write through the routes that move
// files for it: the settings with the account's password verifier and the login-token key
// ("config"), the TLS key ("certs"), the public key that self-updates are checked with, the web
// pages the daemon serves, its indexes, and usually the program itself (the launch folder is the
// program's folder). Upload, download, folder preview, the WebDAV share and folder sync ask this
// one check before they touch a file, so that none of them can be used to plant a signing key or a
// page, or to read a key, whatever folder the client names.
//
// A path counts as inside when, with every symbolic link resolved, it is the folder itself or lies
// below it; so does a link elsewhere that leads into it, and a path through a bind mount of the
// whole folder. An open file or folder counts as inside when the kernel's own name for it lies
// below the folder, or it is the folder itself reached by another path. Both checks fail closed: a
// path or descriptor whose place cannot be read counts as inside.
//
// Thread-safe; a WorkFolder is a small value (the resolved path and the folder's device and inode).
#pragma once

#include <filesystem>
#include <optional>

#include <sys/types.h>

namespace vandrelle::platform {

class WorkFolder {
 public:
  // A guard of nothing: holds() answers false for every path (for callers that have no working
  // folder to keep, such as tests of a route alone).
  WorkFolder() = default;
  // `folder` resolved once; a folder that cannot be resolved guards its path as given.
  explicit WorkFolder(const std::filesystem::path& folder);
  // The current directory: the daemon runs in its working folder from its start on. Cheap (two
  // system calls). One that cannot be named guards everything.
  static WorkFolder current();

  bool guards_something() const { return !folder_.empty(); }
  const std::filesystem::path& path() const { return folder_; }

  // True when `path` (relative ones against the current directory) is the working folder or lies
  // below it once its links are resolved. The part of the path that does not exist yet is taken
  // as written (it holds no link to resolve).
  bool holds(const std::filesystem::path& path) const;
  // True when the open file or folder `fd` (O_PATH descriptors too) is the working folder or lies
  // below it.
  bool holds_fd(int fd) const;

 private:
  struct Id {
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::filesystem::path folder_;  // resolved; empty: guards nothing
  std::optional<Id> id_;          // the folder's own device and inode, when it could be read
};

}  // namespace vandrelle::platform
