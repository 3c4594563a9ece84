#include "desktop/core/dropped_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "desktop/core/desktop_error.hpp"

namespace vandrelle::desktop {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// The final name of a path, or none for "/" and paths ending in "..".
std::optional<std::string> final_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == ".." || name == ".") return std::nullopt;
  return std::string(name);
}

struct Listings {
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> by_window;
};
Listings& listings() {
  static Listings l;
  return l;
}

}  // namespace

DroppedEntries collect_dropped_entries(const std::vector<std::string>& paths) {
  DroppedEntries out;
  std::vector<std::pair<std::string, std::string>> stack;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    if (it->empty() || it->front() != '/') {
      out.errors.push_back({*it, "Expected an absolute source path"});
      continue;
    }
    auto name = final_name(*it);
    if (!name) {
      out.errors.push_back({*it, "Drop a named file or folder"});
      continue;
    }
    stack.emplace_back(*it, *name);
  }
  while (!stack.empty()) {
    auto [path, relative] = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      out.errors.push_back({path, errno_text(errno)});
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      out.directories.push_back(relative);
      DIR* dir = ::opendir(path.c_str());
      if (!dir) {
        out.errors.push_back({path, errno_text(errno)});
        continue;
      }
      std::vector<std::string> names;
      errno = 0;
      while (dirent* d = ::readdir(dir)) {
        const std::string_view n = d->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      if (errno != 0) out.errors.push_back({path, errno_text(errno)});
      ::closedir(dir);
      const std::string base = path.back() == '/' ? path : path + "/";
      std::sort(names.begin(), names.end(),
                [&](const std::string& a, const std::string& b) { return base + a < base + b; });
      for (auto n = names.rbegin(); n != names.rend(); ++n)
        stack.emplace_back(base + *n, relative + "/" + *n);
    } else if (S_ISREG(st.st_mode)) {
      out.files.push_back({path, relative});
    } else if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (::stat(path.c_str(), &target) != 0) {
        out.errors.push_back({path, errno_text(errno)});
      } else if (S_ISREG(target.st_mode)) {
        out.files.push_back({path, relative});
      } else {
        out.errors.push_back({path, "Directory symlinks are not traversed"});
      }
    } else {
      out.errors.push_back({path, "Source is not a regular file or directory"});
    }
  }
  return out;
}

void remember_dropped_listing(const std::string& window_label, const DroppedEntries& entries) {
  std::set<std::string> admitted;
  for (const auto& f : entries.files) admitted.insert(f.full_path);
  std::lock_guard lock(listings().mutex);
  listings().by_window[window_label] = std::move(admitted);
}

bool dropped_path_admitted(const std::string& window_label, const std::string& full_path) {
  std::lock_guard lock(listings().mutex);
  auto it = listings().by_window.find(window_label);
  return it != listings().by_window.end() && it->second.contains(full_path);
}

std::expected<std::string, DesktopError> read_dropped_chunk(const std::string& path, std::uint64_t offset,
                                                            std::uint64_t length) {
  struct stat st {};
  if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return desktop_failure(DesktopError::Kind::arguments,
                           std::string("Expected an absolute path to a regular file"));
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return desktop_failure(DesktopError::Kind::file_system, errno_text(errno));
  length = std::min(length, kMaxDroppedChunk);
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd.get(), out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return desktop_failure(DesktopError::Kind::file_system, errno_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace vandrelle::desktop
