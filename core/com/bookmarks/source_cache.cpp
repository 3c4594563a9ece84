#include "core/com/bookmarks/source_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/thread_random.hpp"
#include "base/unique_fd.hpp"
#include "core/com/bookmarks/text_util.hpp"
#include "core/platform/real_user.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::bookmarks {

namespace fs = std::filesystem;
using records::FingerprintEntry;

namespace {

constexpr auto kStaleAfter = std::chrono::seconds(3600);

std::int64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

__int128 mtime_ns_of(const struct stat& st) {
  const __int128 ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return ns < 0 ? 0 : ns;
}

json::Status read_cache_record(json::Reader& r, CacheFile& out) {
  return json::read_record(
      r, "CacheFile",
      {json::required("schema", out.schema), json::required("source", out.source),
       json::required("origin_paths", out.origin_paths), json::required("fingerprint", out.fingerprint),
       json::required("built_at_ms", out.built_at_ms), json::required("items", out.items)});
}

// Older than an hour by modification time; a time in the future never is.
bool older_than_an_hour(const fs::path& p, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  const auto mtime =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return mtime < now && now - mtime > kStaleAfter;
}

std::uint32_t random_u32() { return static_cast<std::uint32_t>(base::thread_random()()); }

}  // namespace

fs::path bookmark_cache_dir() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return fs::path("bookmarks");
  return cwd / "bookmarks";
}

std::expected<void, BookmarkError> ensure_cache_dir(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // The cache holds browsing history; keep the folder private even when something widened it.
    if ((st.st_mode & 07777) != 0700) (void)::chmod(dir.c_str(), 0700);
    return {};
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return bookmark_failure(BookmarkFailure::cache, ec.message());
  (void)::chmod(dir.c_str(), 0700);
  (void)platform::chown_to_real_user(dir);
  return {};
}

std::vector<fs::path> list_source_files(const records::BookmarkSource& source) {
  const fs::path p(source.profile_path);
  switch (source.browser) {
    case records::BrowserKind::kFirefox:
      return {p / "places.sqlite", p / "places.sqlite-wal"};
    case records::BrowserKind::kSafari:
      return {p / "Bookmarks.plist"};
    default:
      return {p / "Bookmarks"};
  }
}

std::expected<std::vector<FingerprintEntry>, ReaderFailure> fingerprint_source_files(
    const records::BookmarkSource& source) {
  std::vector<FingerprintEntry> out;
  const auto files = list_source_files(source);
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat st {};
    FingerprintEntry e;
    e.path = path_text(files[i]);
    if (::stat(files[i].c_str(), &st) != 0) {
      const int err = errno;
      if (i == 0)
        return std::unexpected(
            ReaderFailure{fmt::format("{}: {}", path_text(files[i].filename()), system_error_text(err)),
                          code_for_errno(err)});
      out.push_back(std::move(e));
      continue;
    }
    e.mtime_ns = mtime_ns_of(st);
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.exists = true;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<CacheFile> read_cache_file(const fs::path& dir, std::string_view id) {
  std::ifstream in(dir / fmt::format("{}.json", id), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = std::move(ss).str();
  CacheFile file;
  json::Reader r(text);
  if (!read_cache_record(r, file) || !r.finish()) return std::nullopt;
  if (file.schema != kCacheSchema) return std::nullopt;
  return file;
}

namespace {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  __int128 mtime_ns = 0;
  __int128 ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                      static_cast<__int128>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

struct ParsedCacheMemo {
  std::mutex mu;
  std::map<std::string, std::pair<FileIdentity, std::shared_ptr<const CacheFile>>> files;  // GUARDED_BY(mu)
};
ParsedCacheMemo& parsed_cache_memo() {
  static ParsedCacheMemo memo;
  return memo;
}

}  // namespace

std::shared_ptr<const CacheFile> read_cache_file_shared(const fs::path& dir, std::string_view id) {
  const fs::path path = dir / fmt::format("{}.json", id);
  auto& memo = parsed_cache_memo();
  const auto before = identity_of(path);
  if (!before) {
    std::lock_guard lock(memo.mu);
    memo.files.erase(path.native());
    return nullptr;
  }
  {
    std::lock_guard lock(memo.mu);
    if (auto it = memo.files.find(path.native()); it != memo.files.end() && it->second.first == *before)
      return it->second.second;
  }
  auto parsed = read_cache_file(dir, id);
  if (!parsed) return nullptr;
  auto shared = std::make_shared<const CacheFile>(std::move(*parsed));
  // Kept only when the file did not change while it was read.
  if (identity_of(path) == before) {
    std::lock_guard lock(memo.mu);
    memo.files[path.native()] = {*before, shared};
  }
  return shared;
}

std::string serialize_cache_file(const CacheFile& file) {
  json::Writer w;
  w.begin_object();
  w.member("schema", file.schema);
  w.key("source");
  records::write_json(w, file.source);
  w.member("origin_paths", file.origin_paths);
  w.key("fingerprint");
  w.begin_array();
  for (const auto& e : file.fingerprint) records::write_json(w, e);
  w.end_array();
  w.member("built_at_ms", file.built_at_ms);
  w.key("items");
  w.begin_array();
  for (const auto& item : file.items) records::write_json(w, item);
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

std::expected<CacheFile, ReaderFailure> load_bookmark_source(const records::BookmarkSource& source,
                                                             std::vector<FingerprintEntry> fingerprint,
                                                             const fs::path& dir) {
  auto items = read_source_store(source, dir);
  if (!items) return std::unexpected(items.error());
  fill_title_pinyin(*items);
  CacheFile file;
  file.source = source;
  for (const auto& p : list_source_files(source)) file.origin_paths.push_back(path_text(p));
  file.fingerprint = std::move(fingerprint);
  file.built_at_ms = now_ms();
  file.items = std::move(*items);
  write_bookmark_cache(dir, file);
  return file;
}

void write_bookmark_cache(const fs::path& dir, const CacheFile& file) {
  auto fail = [&](std::string_view why) {
    base::log(base::LogLevel::warning, "bookmarks",
              fmt::format("bookmarks: failed to write cache for {}: {}", file.source.id, why));
  };
  if (auto ok = ensure_cache_dir(dir); !ok) return fail(ok.error().message);
  const fs::path final_path = dir / fmt::format("{}.json", file.source.id);
  const fs::path tmp = dir / fmt::format("{}.json.tmp.{}{:08x}", file.source.id, ::getpid(), random_u32());
  const std::string bytes = serialize_cache_file(file);
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(system_error_text(errno));
  (void)::fchmod(fd.get(), 0600);
  (void)platform::chown_to_real_user(tmp);
  auto cleanup = [&](int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    fail(system_error_text(err));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return cleanup(errno);
  fd.reset();
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(system_error_text(err));
  }
}

void prune_bookmark_cache(const fs::path& dir, const std::vector<std::string>& ids) {
  const auto now = std::chrono::system_clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    std::error_code rm;
    if (name.find(".json.tmp.") != std::string::npos) {
      if (older_than_an_hour(it->path(), now)) fs::remove(it->path(), rm);
    } else if (name.ends_with(".json")) {
      const std::string stem = name.substr(0, name.size() - 5);
      if (std::find(ids.begin(), ids.end(), stem) == ids.end()) fs::remove(it->path(), rm);
    }
  }
  std::error_code tec;
  for (fs::directory_iterator it(dir / ".tmp", tec), end; !tec && it != end; it.increment(tec)) {
    std::error_code rm;
    if (older_than_an_hour(it->path(), now)) fs::remove_all(it->path(), rm);
  }
}

}  // namespace vandrelle::com::bookmarks
