#include "core/com/bookmarks/store_reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <unordered_map>

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/text_case.hpp"
#include "base/thread_random.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/com/bookmarks/text_util.hpp"
#include "core/platform/real_user.hpp"
#include "core/search/matcher/text_options.hpp"
#include "core/util/json/json.hpp"
#include "core/util/pinyin/pinyin.hpp"

namespace vandrelle::com::bookmarks {

namespace fs = std::filesystem;
using records::BookmarkItem;
using records::FolderRoot;
using records::SourceErrorCode;

namespace {

constexpr std::int64_t kChromiumEpochOffsetMs = 11644473600000;
constexpr int kFolderDepthLimit = 65;

ReaderFailure file_failure(std::string_view what, int err) {
  return {fmt::format("{}: {}", what, system_error_text(err)), code_for_errno(err)};
}

// ---- Chromium ----

struct NodeFields {
  std::optional<std::string> type, name, url;
  std::optional<json::RawValue> children, date_added, date_last_used;
};

json::Status read_node_fields(json::Reader& r, NodeFields& f) {
  if (auto s = r.begin_object("bookmark node"); !s) return s;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (auto s = r.colon(); !s) return s;
    const std::string& k = **key;
    auto text_member = [&](std::optional<std::string>& out) -> json::Status {
      if (r.peek() != json::Kind::kString) {
        out.reset();
        return r.skip_value();
      }
      auto v = r.read_string();
      if (!v) return std::unexpected(v.error());
      out = std::move(*v);
      return {};
    };
    auto raw_member = [&](std::optional<json::RawValue>& out) -> json::Status {
      auto v = r.read_raw();
      if (!v) return std::unexpected(v.error());
      out = std::move(*v);
      return {};
    };
    json::Status s;
    if (k == "type")
      s = text_member(f.type);
    else if (k == "name")
      s = text_member(f.name);
    else if (k == "url")
      s = text_member(f.url);
    else if (k == "children")
      s = raw_member(f.children);
    else if (k == "date_added")
      s = raw_member(f.date_added);
    else if (k == "date_last_used")
      s = raw_member(f.date_last_used);
    else
      s = r.skip_value();
    if (!s) return s;
  }
  return r.end_object();
}

std::optional<std::string_view> raw_text(const std::optional<json::RawValue>& v) {
  if (!v) return std::nullopt;
  return std::string_view(v->text());
}

json::Status read_chromium_node(json::Reader& r, const std::string& parent_path,
                                std::vector<BookmarkItem>& items) {
  if (r.peek() != json::Kind::kObject) return r.skip_value();
  NodeFields f;
  if (auto s = read_node_fields(r, f); !s) return s;
  if (!f.type) return {};
  if (*f.type == "folder") {
    const std::string path = join_folder_path(parent_path, f.name ? *f.name : std::string());
    if (f.children && f.children->is_array()) {
      json::Reader cr = f.children->reader();
      if (auto s = cr.begin_array("children"); !s) return s;
      for (;;) {
        auto more = cr.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto s = read_chromium_node(cr, path, items); !s) return s;
      }
      return cr.end_array();
    }
    return {};
  }
  if (*f.type == "url") {
    std::string url(trim_unicode(f.url ? *f.url : std::string()));
    if (url.empty()) return {};
    BookmarkItem item;
    item.title = std::string(trim_unicode(f.name ? *f.name : std::string()));
    item.url = std::move(url);
    item.folder_path = parent_path;
    item.date_added_ms = chromium_time_to_ms(raw_text(f.date_added));
    item.last_used_ms = chromium_time_to_ms(raw_text(f.date_last_used));
    items.push_back(std::move(item));
  }
  return {};
}

std::expected<std::vector<BookmarkItem>, ReaderFailure> read_chromium(const fs::path& profile) {
  std::ifstream in(profile / "Bookmarks", std::ios::binary);
  if (!in) return std::unexpected(file_failure("Bookmarks", errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(file_failure("Bookmarks", errno ? errno : EIO));
  const std::string text = std::move(ss).str();

  // The whole document must be JSON before any of it is used.
  json::Reader top(text);
  auto doc = top.read_raw();
  if (doc) {
    if (auto fin = top.finish(); !fin) doc = std::unexpected(fin.error());
  }
  if (!doc)
    return std::unexpected(
        ReaderFailure{fmt::format("Bookmarks JSON: {}", doc.error().text()), SourceErrorCode::kParseFailed});
  const ReaderFailure missing_roots{"Bookmarks JSON: missing roots", SourceErrorCode::kParseFailed};
  if (!doc->is_object()) return std::unexpected(missing_roots);

  std::optional<json::RawValue> roots;
  json::Reader r = doc->reader();
  auto find_roots = [&]() -> json::Status {
    if (auto s = r.begin_object("Bookmarks"); !s) return s;
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (auto s = r.colon(); !s) return s;
      auto v = r.read_raw();
      if (!v) return std::unexpected(v.error());
      if (**key == "roots") roots = std::move(*v);
    }
    return r.end_object();
  };
  if (auto s = find_roots(); !s)
    return std::unexpected(
        ReaderFailure{fmt::format("Bookmarks JSON: {}", s.error().text()), SourceErrorCode::kParseFailed});
  if (!roots || !roots->is_object()) return std::unexpected(missing_roots);

  std::map<std::string, json::RawValue> members;  // by byte order of the names
  json::Reader rr = roots->reader();
  auto collect = [&]() -> json::Status {
    if (auto s = rr.begin_object("roots"); !s) return s;
    for (;;) {
      auto key = rr.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (auto s = rr.colon(); !s) return s;
      auto v = rr.read_raw();
      if (!v) return std::unexpected(v.error());
      members[**key] = std::move(*v);
    }
    return rr.end_object();
  };
  if (auto s = collect(); !s)
    return std::unexpected(
        ReaderFailure{fmt::format("Bookmarks JSON: {}", s.error().text()), SourceErrorCode::kParseFailed});

  std::vector<BookmarkItem> items;
  auto walk = [&](const json::RawValue& node) {
    json::Reader nr = node.reader();
    // The document already parsed, so a fault here is a shape no Chromium writes; the node is
    // then cut short and the rest of the store still counts.
    (void)read_chromium_node(nr, std::string(), items);
  };
  constexpr std::array<std::string_view, 3> kFirst{"bookmark_bar", "other", "synced"};
  for (auto name : kFirst)
    if (auto it = members.find(std::string(name)); it != members.end()) walk(it->second);
  for (const auto& [name, node] : members)
    if (std::find(kFirst.begin(), kFirst.end(), name) == kFirst.end()) walk(node);
  return items;
}

// ---- Firefox ----

struct Db {
  sqlite3* handle = nullptr;
  ~Db() {
    if (handle) sqlite3_close_v2(handle);
  }
};

struct DbError {
  std::string text;
  int code = SQLITE_ERROR;
};

struct FolderEntry {
  std::int64_t parent = 0;
  std::string title;
  std::string guid;
};

struct ResolvedFolder {
  bool excluded = false;
  std::optional<FolderRoot> root;
  std::string path;
};

ResolvedFolder resolve_folder(std::int64_t id, const std::unordered_map<std::int64_t, FolderEntry>& folders,
                              std::unordered_map<std::int64_t, ResolvedFolder>& memo, int depth) {
  if (auto it = memo.find(id); it != memo.end()) return it->second;
  const auto f = folders.find(id);
  if (f == folders.end() || depth >= kFolderDepthLimit) return {};
  ResolvedFolder result;
  const std::string& g = f->second.guid;
  if (g == "root________") {
  } else if (g == "menu________") {
    result.root = FolderRoot::kMenu;
  } else if (g == "toolbar_____") {
    result.root = FolderRoot::kBookmarkBar;
  } else if (g == "unfiled_____") {
    result.root = FolderRoot::kOther;
  } else if (g == "mobile______") {
    result.root = FolderRoot::kMobile;
  } else if (g == "tags________") {
    result.excluded = true;
  } else {
    const ResolvedFolder p = resolve_folder(f->second.parent, folders, memo, depth + 1);
    if (p.excluded) {
      result.excluded = true;
    } else {
      result.root = p.root;
      result.path = join_folder_path(p.path, f->second.title);
    }
  }
  memo[id] = result;
  return result;
}

DbError db_error(sqlite3* db, int rc) { return {db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc}; }

// Column readers that refuse a value of another storage class, as the store's schema promises.
bool column_int(sqlite3_stmt* st, int col, std::int64_t& out) {
  if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(st, col);
  return true;
}
bool column_opt_int(sqlite3_stmt* st, int col, std::optional<std::int64_t>& out) {
  const int t = sqlite3_column_type(st, col);
  if (t == SQLITE_NULL) {
    out.reset();
    return true;
  }
  if (t != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(st, col);
  return true;
}
bool column_text(sqlite3_stmt* st, int col, std::optional<std::string>& out) {
  const int t = sqlite3_column_type(st, col);
  if (t == SQLITE_NULL) {
    out.reset();
    return true;
  }
  if (t != SQLITE_TEXT) return false;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  out = std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
  return true;
}

std::expected<std::vector<BookmarkItem>, DbError> read_firefox_bookmarks(sqlite3* db) {
  auto run = [&](const char* sql, auto&& on_row) -> std::expected<void, DbError> {
    sqlite3_stmt* st = nullptr;
    if (int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr); rc != SQLITE_OK)
      return std::unexpected(db_error(db, rc));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    for (;;) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return std::unexpected(db_error(db, rc));
      if (!on_row(st))
        return std::unexpected(
            DbError{"unexpected column type in moz_bookmarks or moz_places", SQLITE_MISMATCH});
    }
  };
  std::unordered_map<std::int64_t, FolderEntry> folders;
  auto folder_rows =
      run("SELECT id, parent, IFNULL(title, ''), IFNULL(guid, '') FROM moz_bookmarks WHERE type = 2",
          [&](sqlite3_stmt* st) {
            std::int64_t id = 0;
            FolderEntry e;
            std::optional<std::string> title, guid;
            if (!column_int(st, 0, id) || !column_int(st, 1, e.parent) || !column_text(st, 2, title) ||
                !column_text(st, 3, guid) || !title || !guid)
              return false;
            e.title = std::move(*title);
            e.guid = std::move(*guid);
            folders[id] = std::move(e);
            return true;
          });
  if (!folder_rows) return std::unexpected(folder_rows.error());

  std::unordered_map<std::int64_t, ResolvedFolder> memo;
  std::vector<BookmarkItem> items;
  auto rows =
      run("SELECT b.parent, IFNULL(b.title, ''), p.url, b.dateAdded, p.last_visit_date, p.frecency FROM "
          "moz_bookmarks b "
          "JOIN moz_places p ON p.id = b.fk WHERE b.type = 1",
          [&](sqlite3_stmt* st) {
            std::int64_t parent = 0;
            std::optional<std::string> title, url;
            std::optional<std::int64_t> added, visited, frecency;
            if (!column_int(st, 0, parent) || !column_text(st, 1, title) || !title ||
                !column_text(st, 2, url) || !column_opt_int(st, 3, added) ||
                !column_opt_int(st, 4, visited) || !column_opt_int(st, 5, frecency))
              return false;
            if (!url || url->empty() || url->starts_with("place:")) return true;
            const ResolvedFolder where = resolve_folder(parent, folders, memo, 0);
            if (where.excluded) return true;
            BookmarkItem item;
            item.title = std::string(trim_unicode(*title));
            item.url = std::move(*url);
            item.folder_root = where.root;
            item.folder_path = where.path;
            if (added && *added > 0) item.date_added_ms = *added / 1000;
            if (visited && *visited > 0) item.last_used_ms = *visited / 1000;
            item.frecency = frecency;
            items.push_back(std::move(item));
            return true;
          });
  if (!rows) return std::unexpected(rows.error());
  return items;
}

std::expected<void, DbError> open_db(Db& db, const std::string& name, int flags, int busy_ms) {
  const int rc = sqlite3_open_v2(name.c_str(), &db.handle, flags, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db.handle, rc));
  sqlite3_extended_result_codes(db.handle, 1);
  sqlite3_busy_timeout(db.handle, busy_ms);
  return {};
}

// A file: URI of an absolute path; every byte outside the unreserved set and "/" is escaped so
// that "?", "#" and "%" in folder names stay part of the path.
std::string file_uri(const fs::path& p) {
  std::string out = "file:";
  for (unsigned char c : p.native()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::optional<int> copy_file_private(const fs::path& from, const fs::path& to) {
  base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  base::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return errno;
  (void)::fchmod(out.get(), 0600);
  std::array<char, 1 << 16> buf;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
  (void)platform::chown_to_real_user(to);
  return std::nullopt;
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint32_t random_u32() { return static_cast<std::uint32_t>(base::thread_random()()); }

std::expected<std::vector<BookmarkItem>, ReaderFailure> read_firefox_copy(const fs::path& profile,
                                                                          const fs::path& cache_dir) {
  const fs::path tmp_root = cache_dir / ".tmp";
  const fs::path folder = tmp_root / fmt::format("ff-{}-{:08x}", ::getpid(), random_u32());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(
        ReaderFailure{fmt::format("create temp dir: {}", ec.message()), code_for_errno(ec.value())});
  // The copy holds browsing history: only its owner may enter.
  (void)::chmod(tmp_root.c_str(), 0700);
  (void)::chmod(folder.c_str(), 0700);
  (void)platform::chown_to_real_user(tmp_root);
  (void)platform::chown_to_real_user(folder);

  auto result = [&]() -> std::expected<std::vector<BookmarkItem>, ReaderFailure> {
    if (auto err = copy_file_private(profile / "places.sqlite", folder / "places.sqlite"))
      return std::unexpected(file_failure("copy places.sqlite", *err));
    if (is_regular(profile / "places.sqlite-wal"))
      if (auto err = copy_file_private(profile / "places.sqlite-wal", folder / "places.sqlite-wal"))
        return std::unexpected(file_failure("copy places.sqlite-wal", *err));
    Db db;
    if (auto o =
            open_db(db, (folder / "places.sqlite").native(),
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, 5000);
        !o)
      return std::unexpected(
          ReaderFailure{fmt::format("open places copy: {}", o.error().text), SourceErrorCode::kReadFailed});
    auto items = read_firefox_bookmarks(db.handle);
    if (!items)
      return std::unexpected(ReaderFailure{fmt::format("query places copy: {}", items.error().text),
                                           SourceErrorCode::kParseFailed});
    return std::move(*items);
  }();
  fs::remove_all(folder, ec);
  return result;
}

std::expected<std::vector<BookmarkItem>, ReaderFailure> read_firefox(const fs::path& profile,
                                                                     const fs::path& cache_dir) {
  const fs::path db_path = profile / "places.sqlite";
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0) return std::unexpected(file_failure("places.sqlite", errno));
  // With a write-ahead log beside it, the database alone is not the store's content, and any open
  // of it from here would add files to the profile: go straight to the copy.
  if (is_regular(profile / "places.sqlite-wal")) return read_firefox_copy(profile, cache_dir);
  Db db;
  auto direct = open_db(db, file_uri(db_path) + "?immutable=1",
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, 100);
  std::expected<std::vector<BookmarkItem>, DbError> items =
      direct ? read_firefox_bookmarks(db.handle) : std::unexpected(direct.error());
  if (items) return std::move(*items);
  const int primary = items.error().code & 0xFF;
  if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED)
    base::log(base::LogLevel::debug, "bookmarks",
              fmt::format("firefox direct read failed, falling back to copy: {}", items.error().text));
  return read_firefox_copy(profile, cache_dir);
}

}  // namespace

SourceErrorCode code_for_errno(int err) {
  if (err == ENOENT) return SourceErrorCode::kNotFound;
  if (err == EACCES || err == EPERM) return SourceErrorCode::kPermissionDenied;
  return SourceErrorCode::kReadFailed;
}

std::string join_folder_path(std::string_view path, std::string_view name) {
  const std::string_view n = trim_unicode(name);
  if (path.empty()) return std::string(n);
  if (n.empty()) return std::string(path);
  return fmt::format("{} / {}", path, n);
}

std::optional<std::int64_t> chromium_time_to_ms(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  std::optional<std::int64_t> v;
  json::Reader r(*raw);
  if (raw->starts_with('"')) {
    auto s = r.read_string();
    if (!s) return std::nullopt;
    std::string_view t = *s;
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    __int128 acc = 0;
    for (char c : t) {
      acc = acc * 10 + (c - '0');
      if (acc > static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    }
    if (negative) acc = -acc;
    if (acc > std::numeric_limits<std::int64_t>::max() || acc < std::numeric_limits<std::int64_t>::min())
      return std::nullopt;
    v = static_cast<std::int64_t>(acc);
  } else if (r.peek() == json::Kind::kNumber) {
    auto n = r.read_number();
    if (!n) return std::nullopt;
    if (n->type == json::Number::Type::kSigned)
      v = n->i;
    else if (n->type == json::Number::Type::kUnsigned &&
             n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      v = static_cast<std::int64_t>(n->u);
    else
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (*v < 1) return std::nullopt;
  return *v / 1000 - kChromiumEpochOffsetMs;
}

std::expected<std::vector<BookmarkItem>, ReaderFailure> read_source_store(
    const records::BookmarkSource& source, const fs::path& cache_dir) {
  const fs::path profile(source.profile_path);
  switch (source.browser) {
    case records::BrowserKind::kSafari:
      return std::unexpected(ReaderFailure{"Safari is only supported on macOS", SourceErrorCode::kNotFound});
    case records::BrowserKind::kFirefox:
      return read_firefox(profile, cache_dir);
    default:
      return read_chromium(profile);
  }
}

void fill_title_pinyin(std::vector<BookmarkItem>& items) {
  for (auto& item : items) {
    if (base::is_ascii(item.title)) {
      item.title_pinyin.reset();
      item.title_initials.reset();
      continue;
    }
    item.title_pinyin = base::unicode_lower(pinyin::to_pinyin(item.title));
    item.title_initials = base::unicode_lower(pinyin::to_pinyin_initials(item.title));
  }
}

}  // namespace vandrelle::com::bookmarks
