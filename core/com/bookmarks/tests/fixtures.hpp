// Test fixtures of the bookmark tests: a browser's "places.sqlite" written with SQLite (its two
// tables, the six root folders by guid, optional write-ahead logging), folder snapshots and small
// file helpers. Header-only; used by the test binary alone.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

namespace vandrelle::com::bookmarks::testing_fixtures {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
// Moves a file's modification time `age` into the past.
inline void age_file(const fs::path& p, std::chrono::seconds age) {
  const auto t =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()) -
      age;
  struct utimbuf times {
    static_cast<time_t>(t.count()), static_cast<time_t>(t.count())
  };
  ::utime(p.c_str(), &times);
}
// Every entry of a folder tree with its size and modification time in nanoseconds.
inline std::map<std::string, std::tuple<std::uintmax_t, long long>> snapshot_folder(const fs::path& dir) {
  std::map<std::string, std::tuple<std::uintmax_t, long long>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[fs::relative(e.path(), dir).string()] = {static_cast<std::uintmax_t>(st.st_size),
                                                 st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return out;
}
// Standard output of a shell command.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}
// Output of the sqlite3 program run over a database with one script.
inline std::string run_sqlite3(const fs::path& db, const std::string& sql) {
  const fs::path script = db.parent_path() / "oracle.sql";
  write_file(script, sql);
  const std::string cmd = fmt::format("sqlite3 -readonly '{}' < '{}'", db.string(), script.string());
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  fs::remove(script);
  return out;
}

inline constexpr std::int64_t kRootId = 1, kMenuId = 2, kToolbarId = 3, kTagsId = 4, kUnfiledId = 5,
                              kMobileId = 6;

class PlacesFixture {
 public:
  PlacesFixture(const fs::path& path, bool wal) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open places fixture");
    exec(wal ? "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" : "PRAGMA journal_mode=DELETE;");
    exec(
        "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, "
        "last_visit_date INTEGER, frecency INTEGER DEFAULT -1);"
        "CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER DEFAULT NULL, parent "
        "INTEGER, "
        "position INTEGER, title LONGVARCHAR, dateAdded INTEGER, lastModified INTEGER, guid TEXT);"
        "INSERT INTO moz_bookmarks (id, type, parent, title, guid) VALUES "
        "(1, 2, 0, '', 'root________'), (2, 2, 1, 'menu', 'menu________'), (3, 2, 1, 'toolbar', "
        "'toolbar_____'),"
        "(4, 2, 1, 'tags', 'tags________'), (5, 2, 1, 'unfiled', 'unfiled_____'), (6, 2, 1, 'mobile', "
        "'mobile______');");
  }
  ~PlacesFixture() { close(); }
  void close() {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  std::int64_t folder(std::int64_t parent, const std::string& title) {
    exec(fmt::format("INSERT INTO moz_bookmarks (type, parent, title, guid) VALUES (2, {}, {}, 'f{:011d}')",
                     parent, quote(title), ++guid_));
    return sqlite3_last_insert_rowid(db_);
  }
  void bookmark(std::int64_t parent, const std::string& title, const std::string& url,
                std::optional<std::int64_t> added, std::optional<std::int64_t> visited,
                std::optional<std::int64_t> frecency) {
    exec(fmt::format("INSERT INTO moz_places (url, last_visit_date, frecency) VALUES ({}, {}, {})",
                     quote(url), num(visited), frecency ? std::to_string(*frecency) : "-1"));
    if (!frecency)
      exec(
          fmt::format("UPDATE moz_places SET frecency = NULL WHERE id = {}", sqlite3_last_insert_rowid(db_)));
    const auto place = sqlite3_last_insert_rowid(db_);
    exec(fmt::format(
        "INSERT INTO moz_bookmarks (type, fk, parent, title, dateAdded, guid) VALUES (1, {}, {}, {}, {}, "
        "'b{:011d}')",
        place, parent, quote(title), num(added), ++guid_));
  }
  // `count` bookmarks in a random tree of folders under every root (tags and "place:" included,
  // which the reader must skip); skipped() counts those.
  void seed_random(std::uint32_t seed, int count) {
    std::mt19937 gen(seed);
    std::vector<std::int64_t> folders{kMenuId, kToolbarId, kTagsId, kUnfiledId, kMobileId, kRootId};
    exec("BEGIN");
    for (int i = 0; i < 120; ++i) {
      const auto parent = folders[gen() % folders.size()];
      folders.push_back(folder(parent, gen() % 7 == 0 ? "" : fmt::format("F{}", i)));
    }
    std::vector<std::int64_t> in_tags{kTagsId};
    for (int i = 0; i < count; ++i) {
      const auto parent = folders[gen() % folders.size()];
      const bool place = gen() % 50 == 0;
      const std::string url =
          place ? fmt::format("place:q={}", i) : fmt::format("https://h{}.example/p{}", gen() % 300, i);
      std::optional<std::int64_t> added, visited;
      if (gen() % 5) added = static_cast<std::int64_t>(1500000000000000 + gen() % 100000000000);
      if (gen() % 3) visited = static_cast<std::int64_t>(1600000000000000 + gen() % 100000000000);
      bookmark(parent, fmt::format("T{}", i), url, added, visited, gen() % 100);
      if (place || under_tags(parent)) ++skipped_;
    }
    exec("COMMIT");
  }
  int skipped() const { return skipped_; }
  // Keeps the store locked the way a running browser does: exclusive locking, an open write.
  void hold_exclusive_with_pending_write(const std::string& url) {
    exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN IMMEDIATE;");
    exec(fmt::format("INSERT INTO moz_places (url) VALUES ({})", quote(url)));
    exec(fmt::format(
        "INSERT INTO moz_bookmarks (type, fk, parent, title, guid) VALUES (1, {}, 3, 'p', 'pending_____')",
        sqlite3_last_insert_rowid(db_)));
  }

 private:
  bool under_tags(std::int64_t id) {
    for (int depth = 0; depth < 200; ++depth) {
      if (id == kTagsId) return true;
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db_, "SELECT parent FROM moz_bookmarks WHERE id = ?", -1, &st, nullptr);
      sqlite3_bind_int64(st, 1, id);
      const bool found = sqlite3_step(st) == SQLITE_ROW;
      id = found ? sqlite3_column_int64(st, 0) : 0;
      sqlite3_finalize(st);
      if (!found || id == 0) return false;
    }
    return false;
  }
  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'')
        out += "''";
      else
        out.push_back(c);
    }
    return out + "'";
  }
  static std::string num(std::optional<std::int64_t> v) { return v ? std::to_string(*v) : "NULL"; }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(e + " in " + sql);
    }
  }
  sqlite3* db_ = nullptr;
  int guid_ = 0;
  int skipped_ = 0;
};

// A home folder with one Chrome profile ("Default", a bookmark bar with a Work folder) and one
// Firefox profile ("main") whose store shares one address with Chrome. Returns the two profile
// folders.
struct FixtureHome {
  fs::path chrome_profile;
  fs::path firefox_profile;
};
inline FixtureHome make_fixture_home(const fs::path& home) {
  FixtureHome out;
  out.chrome_profile = home / ".config/google-chrome/Default";
  write_file(home / ".config/google-chrome/Local State",
             R"({"profile":{"info_cache":{"Default":{"name":"Me"}}}})");
  write_file(out.chrome_profile / "Bookmarks", R"({"roots":{
    "bookmark_bar":{"type":"folder","name":"Bookmarks bar","children":[
      {"type":"url","name":"Daily News","url":"https://news.example/","date_added":"13300000000000000"},
      {"type":"folder","name":"Work","children":[
        {"type":"url","name":"Tracker","url":"https://tracker.example/issues","date_added":"13300000100000000"}]}]},
    "other":{"type":"folder","name":"Other","children":[
      {"type":"url","name":"Recipes","url":"https://food.example/recipes"}]}}})");
  const fs::path ff = home / ".mozilla/firefox";
  write_file(ff / "profiles.ini", "[Profile0]\nName=main\nIsRelative=1\nPath=abc.main\nDefault=1\n");
  out.firefox_profile = ff / "abc.main";
  fs::create_directories(out.firefox_profile);
  PlacesFixture places(out.firefox_profile / "places.sqlite", false);
  const auto folder = places.folder(kToolbarId, "Reading");
  places.bookmark(folder, "News front page", "http://news.example", 1700000000000000, 1700000500000000, 100);
  places.bookmark(kMenuId, "Weather", "https://weather.example/today", 1690000000000000, std::nullopt, 5);
  places.close();
  return out;
}

}  // namespace vandrelle::com::bookmarks::testing_fixtures
