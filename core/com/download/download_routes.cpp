#include "core/com/download/download_routes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text_case.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/com/download/file_responder.hpp"
#include "core/http/json_body.hpp"
#include "core/http/request_paths.hpp"
#include "core/http/text_codec.hpp"
#include "core/platform/fs_identity.hpp"
#include "core/records/file_action_records.hpp"
#include "core/settings/config.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::download {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDefaultPreviewLimit = 80;
constexpr std::size_t kMaxPreviewLimit = 200;

// The path as named (its links resolved) and the file as opened: a link swapped in between the
// check and the open is caught by the second.
bool is_private(const FileRouteOptions& options, const fs::path& path, int fd) {
  return options.work_folder.holds(path) || options.work_folder.holds_fd(fd);
}

void plain_text(http::HttpReply& reply, std::uint16_t status, std::string_view text) {
  reply.status = status;
  reply.headers.set("content-type", "text/plain; charset=utf-8");
  reply.write(text);
}

void json_error(http::HttpReply& reply, std::uint16_t status, std::string_view message) {
  http::refuse(reply, http::Refusal{http::RefusalStyle::json_error, message}, status);
}

// The request's path text: the route parameter decoded once more, kept as received when that is
// not UTF-8.
std::string decoded_route_path(const http::RequestContext& context) {
  const std::string param(context.params.get("path").value_or(""));
  std::string decoded = http::percent_decode(param);
  return base::is_valid_utf8(decoded) ? decoded : param;
}

std::string file_name_of(const std::string& path) {
  std::string_view view = path;
  while (view.size() > 1 && view.ends_with('/')) view.remove_suffix(1);
  const std::size_t slash = view.rfind('/');
  std::string_view name = slash == std::string_view::npos ? view : view.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return {};
  return std::string(name);
}

}  // namespace

FileRouteOptions daemon_file_route_options() { return {platform::WorkFolder::current()}; }

http::Handler download_handler(FileRouteOptions options) {
  return [options = std::move(options)](http::RequestContext& context) {
    const std::string path = decoded_route_path(context);
    auto user = platform::FsIdentity::file_route_user();
    if (!user) {
      context.reply.status = 403;
      return;
    }
    std::optional<platform::FsIdentity> identity;
    if (*user) {
      auto entered = platform::FsIdentity::enter(**user);
      if (!entered) {
        context.reply.status = 403;
        return;
      }
      identity.emplace(std::move(*entered));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Refused on the way in: the folder exists for someone else, not for this user.
      context.reply.status = errno == EACCES ? 403 : 404;
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      plain_text(context.reply, 400, "Path is not a file");
      return;
    }
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
      if (errno == EACCES || errno == EPERM) {
        context.reply.status = 403;
      } else {
        plain_text(context.reply, 500, "Failed to serve file");
      }
      return;
    }
    if (is_private(options, path, fd.get())) {
      context.reply.status = 403;
      return;
    }
    respond_with_file(context.request, context.reply, fd.release(), file_name_of(path));
  };
}

std::string lower_name(std::string_view name) {
  return base::unicode_lower(base::is_valid_utf8(name) ? name : http::utf8_lossy(name));
}

bool TopEntries::before(const Keyed& a, const Keyed& b) {
  if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
  if (const int c = a.key.compare(b.key); c != 0) return c < 0;
  return a.entry.order < b.entry.order;
}

namespace {

// The order of an ASCII name's lower case against a lower-cased key, without building the
// lower-cased name: negative, zero or positive.
int compare_ascii_lower(std::string_view name, std::string_view key) {
  const std::size_t n = std::min(name.size(), key.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char c = base::ascii_lower(name[i]);
    if (c != key[i]) return static_cast<unsigned char>(c) < static_cast<unsigned char>(key[i]) ? -1 : 1;
  }
  return name.size() < key.size() ? -1 : (name.size() > key.size() ? 1 : 0);
}

}  // namespace

void TopEntries::offer(std::string_view name, bool is_dir, std::uint64_t order) {
  ++seen_;
  if (limit_ == 0) return;
  if (heap_.size() == limit_) {
    const Keyed& worst = heap_.front();
    // Cheap rejections first: most entries of a huge folder lose to the kept ones. Entries come in
    // listing order, so a tie with the worst kept entry loses too.
    if (is_dir != worst.entry.is_dir) {
      if (!is_dir) return;
    } else if (base::is_ascii(name) && compare_ascii_lower(name, worst.key) >= 0) {
      return;
    }
  }
  Keyed keyed{PreviewEntry{std::string(name), is_dir, order}, lower_name(name)};
  if (heap_.size() < limit_) {
    heap_.push_back(std::move(keyed));
    std::push_heap(heap_.begin(), heap_.end(), before);
    return;
  }
  if (!before(keyed, heap_.front())) return;
  std::pop_heap(heap_.begin(), heap_.end(), before);
  heap_.back() = std::move(keyed);
  std::push_heap(heap_.begin(), heap_.end(), before);
}

std::vector<PreviewEntry> TopEntries::take_sorted() && {
  std::sort_heap(heap_.begin(), heap_.end(), before);
  std::vector<PreviewEntry> out;
  out.reserve(heap_.size());
  for (auto& keyed : heap_) out.push_back(std::move(keyed.entry));
  return out;
}

http::Handler folder_preview_handler(FileRouteOptions options) {
  return [options = std::move(options)](http::RequestContext& context) {
    const http::Refusal refusal{http::RefusalStyle::json_error, "Invalid JSON payload"};
    auto request = http::read_json_body<records::FolderPreviewReq>(context, refusal);
    if (!request) return;
    const std::string& path = request->path;
    if (http::trim_unicode(path).empty()) return json_error(context.reply, 400, "path is required");
    const std::size_t limit =
        !request->limit
            ? kDefaultPreviewLimit
            : (*request->limit == 0
                   ? 1
                   : static_cast<std::size_t>(std::min<std::uint64_t>(*request->limit, kMaxPreviewLimit)));
    auto user = platform::FsIdentity::file_route_user();
    if (!user) return json_error(context.reply, 403, user.error().message);
    std::optional<platform::FsIdentity> identity;
    if (*user) {
      auto entered = platform::FsIdentity::enter(**user);
      if (!entered) return json_error(context.reply, 403, "access denied");
      identity.emplace(std::move(*entered));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return json_error(context.reply, 404, "directory does not exist");
    if (!S_ISDIR(st.st_mode)) return json_error(context.reply, 400, "path points to a file");
    base::UniqueFd dir_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd && is_private(options, path, dir_fd.get()))
      return json_error(context.reply, 403, "access denied");
    DIR* dir = dir_fd ? ::fdopendir(dir_fd.get()) : nullptr;
    if (dir == nullptr) {
      const int err = errno;
      dir_fd.reset();
      return json_error(context.reply, 500, std::string("failed to read directory: ") + std::strerror(err));
    }
    dir_fd.release();  // the stream owns it now
    TopEntries top(limit);
    std::uint64_t order = 0;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat entry_st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &entry_st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_dir = S_ISDIR(entry_st.st_mode);
      }
      top.offer(name, is_dir, order++);
    }
    ::closedir(dir);
    const std::size_t total = top.seen();
    const std::vector<PreviewEntry> kept = std::move(top).take_sorted();
    const auto settings = context.states.get(http::kSettingsState);
    const std::string server_name = settings && *settings ? (*settings)->server_name : std::string();
    const std::string base = path.ends_with('/') ? path : path + "/";
    json::Writer w;
    w.begin_object();
    w.member("path", path);
    w.member("total_children", static_cast<std::uint64_t>(total));
    w.member("truncated", total > limit);
    w.key("children");
    w.begin_array();
    for (const PreviewEntry& entry : kept) {
      w.begin_object();
      w.member("server_name", server_name);
      w.member("name", http::utf8_lossy(entry.name));
      w.member("full_path", http::utf8_lossy(base + entry.name));
      w.member("is_dir", entry.is_dir);
      w.end_object();
    }
    w.end_array();
    w.end_object();
    http::reply_json(context.reply, std::move(w).take());
  };
}

}  // namespace vandrelle::com::download
