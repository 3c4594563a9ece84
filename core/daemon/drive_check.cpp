#include "core/daemon/drive_check.hpp"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/http/json_body.hpp"
#include "core/platform/command.hpp"

namespace vandrelle::daemon {

namespace {

// The code point that ends at `end` (exclusive) and its length; 0 when the bytes are not valid.
std::pair<char32_t, std::size_t> last_code_point(std::string_view text, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  const std::size_t len = base::valid_utf8_sequence_length(text, start);
  if (len == 0 || start + len != end) return {0, 0};
  char32_t cp = static_cast<unsigned char>(text[start]);
  if (len > 1) {
    cp &= 0xFFu >> (len + 1);
    for (std::size_t i = 1; i < len; ++i)
      cp = (cp << 6) | (static_cast<unsigned char>(text[start + i]) & 0x3F);
  }
  return {cp, len};
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = base::valid_utf8_sequence_length(text, 0);
    if (len == 0) break;
    char32_t cp = static_cast<unsigned char>(text[0]);
    if (len > 1) {
      cp &= 0xFFu >> (len + 1);
      for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    if (!is_unicode_space(cp)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    const auto [cp, len] = last_code_point(text, text.size());
    if (len == 0 || !is_unicode_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

// Whether `user` may search (enter) a folder with these attributes.
bool may_enter(const struct stat& st, const platform::RealUser& user, const std::vector<gid_t>& groups) {
  if (user.uid == 0) return true;
  if (st.st_uid == user.uid) return (st.st_mode & S_IXUSR) != 0;
  if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

bool may_list(const struct stat& st, const platform::RealUser& user, const std::vector<gid_t>& groups) {
  if (user.uid == 0) return true;
  mode_t need = S_IROTH | S_IXOTH;
  if (st.st_uid == user.uid) {
    need = S_IRUSR | S_IXUSR;
  } else if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) {
    need = S_IRGRP | S_IXGRP;
  }
  return (st.st_mode & need) == need;
}

}  // namespace

std::vector<records::DriveCheckItem> check_drive_paths(const std::vector<std::string>& items) {
  std::vector<records::DriveCheckItem> out;
  out.reserve(items.size());
  for (const std::string& input : items) {
    records::DriveCheckItem item;
    item.input = input;
    const std::string_view trimmed = trim_unicode(input);
    if (trimmed.empty() || trimmed.front() != '/' || trimmed.find('\0') != std::string_view::npos) {
      item.value = std::string(trimmed);
      item.status = "invalid_format";
      out.push_back(std::move(item));
      continue;
    }
    std::string_view normalised = trimmed;
    while (!normalised.empty() && normalised.back() == '/') normalised.remove_suffix(1);
    item.value = normalised.empty() ? "/" : std::string(normalised);
    struct stat st;
    if (::stat(item.value.c_str(), &st) != 0) {
      item.status = errno == ENOENT ? "not_found" : "unsupported";
    } else {
      item.status = S_ISDIR(st.st_mode) ? "ok" : "not_directory";
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::expected<std::vector<std::string>, StepError> suggest_drive_paths(
    std::string_view query, const std::optional<platform::RealUser>& viewer) {
  std::vector<gid_t> groups;
  if (viewer) groups = platform::user_groups(viewer->name, viewer->gid);
  std::vector<std::string> out;
  if (query.empty()) {
    for (const char* start : {"/home/", "/mnt/", "/media/"}) {
      struct stat st;
      if (::stat(start, &st) == 0 && S_ISDIR(st.st_mode) && (!viewer || may_enter(st, *viewer, groups)))
        out.emplace_back(start);
    }
    return out;
  }
  if (query.front() != '/' || query.find('\0') != std::string_view::npos) return out;
  const std::size_t slash = query.rfind('/');
  const std::string parent(query.substr(0, slash + 1));
  const std::string_view prefix = query.substr(slash + 1);
  base::UniqueFd dir_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return step_failure(StepFailure::file_system, platform::errno_text(errno));
  }
  if (viewer) {
    struct stat st;
    if (::fstat(dir_fd.get(), &st) != 0)
      return step_failure(StepFailure::file_system, platform::errno_text(errno));
    if (!may_list(st, *viewer, groups))
      return step_failure(StepFailure::file_system, platform::errno_text(EACCES));
  }
  DIR* dir = ::fdopendir(dir_fd.get());
  if (!dir) return step_failure(StepFailure::file_system, platform::errno_text(errno));
  const int fd = dir_fd.release();
  std::vector<std::string> names;
  std::string error;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) error = platform::errno_text(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !name.starts_with(prefix) || !base::is_valid_utf8(name)) continue;
    // The entry type spares a stat for plain folders; links and unknown types are followed. A
    // viewer needs the mode bits in any case.
    if (!viewer && entry->d_type == DT_DIR) {
      names.emplace_back(name);
    } else if (entry->d_type == DT_DIR || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, entry->d_name, &st, 0) != 0) {
        if (errno == ENOENT) continue;  // vanished, or a dangling link
        error = platform::errno_text(errno);
        break;
      }
      if (S_ISDIR(st.st_mode) && (!viewer || may_enter(st, *viewer, groups))) names.emplace_back(name);
    }
    if (names.size() >= kMaxSuggestions) break;
  }
  ::closedir(dir);
  if (!error.empty()) return step_failure(StepFailure::file_system, error);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) out.push_back(parent + name + "/");
  return out;
}

void check_handler(http::RequestContext& context) {
  auto body = http::read_json_body<records::DriveCheckReq>(context);
  if (!body) return;
  bool too_large = body->items.size() > kMaxCheckItems;
  for (const auto& item : body->items) too_large = too_large || item.size() > kMaxDrivePathBytes;
  if (too_large) {
    http::refuse(context.reply, http::kBadRequest, 413);
    return;
  }
  http::reply_json(context.reply, records::write_drive_check_reply(check_drive_paths(body->items)));
}

void suggest_handler(http::RequestContext& context) {
  auto body = http::read_json_body<records::DriveSuggestReq>(context);
  if (!body) return;
  if (body->query.size() > kMaxDrivePathBytes) {
    http::refuse(context.reply, http::kBadRequest, 413);
    return;
  }
  // A root daemon answers for the person at the page: folders they could not open are not offered.
  std::optional<platform::RealUser> viewer;
  if (::geteuid() == 0) viewer = platform::resolve_real_user();
  const auto found = suggest_drive_paths(body->query, viewer);
  if (!found) {
    http::refuse(context.reply, http::kBadRequest, 503);
    return;
  }
  http::reply_json(context.reply, records::write_drive_suggestions(*found));
}

}  // namespace vandrelle::daemon
