/*
 * Keeps what does not depend on how a directory stores its files: opening a slice through the
 * virtual `open_handle`, the plain-name test and the specs of the two lock files.
 */
#include "textrix/src/directory/directory.hpp"

namespace textrix {

std::expected<FileSlice, OpenReadError> Directory::open_slice(const Path& path) const {
  auto handle = open_handle(path);
  if (!handle) return std::unexpected(handle.error());
  return FileSlice(*std::move(handle));
}

std::expected<bool, OpenReadError> index_exists(const Directory& dir) {
  return dir.exists(Path(kMetaFileName));
}

bool is_plain_file_name(const Path& path) {
  const std::string& s = path.native();
  // `a/b`, `/a` and `a/` fail on the separator; `..a` passes.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

LockSpec writer_lock_spec() { return {".writer.lock", false}; }
LockSpec meta_lock_spec() { return {".meta.lock", true}; }

}  // namespace textrix
