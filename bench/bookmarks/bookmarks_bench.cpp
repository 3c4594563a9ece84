// Times the bookmark search: bookmarks_bench FOLDER [COUNT]
//
// Writes COUNT bookmarks (default 100000) over five profiles under FOLDER/home (three Chromium
// "Bookmarks" files, two Firefox "places.sqlite" stores), then runs the search route's handler
// with highlighting for one word, three words and a regular expression, warm (cache files valid)
// and cold (cache removed before each run). Side by side in the same run, SQLite over one database
// holding the same titles and addresses: an FTS5 table (MATCH ordered by bm25, LIMIT 50; its build
// is not timed) and LIKE '%word%' on title or address; and the bare statements a cold Firefox read
// runs. Prints one figure per line: "name value". FOLDER is removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/com/bookmarks/bookmark_routes.hpp"
#include "core/com/bookmarks/discovery.hpp"
#include "core/com/bookmarks/tests/fixtures.hpp"
#include "core/settings/config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::com::bookmarks;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 21;
const char* kWords[] = {"news",   "daily",   "world",   "recipe", "travel",  "linux",
                        "kernel", "garden",  "music",   "review", "guide",   "photo",
                        "market", "science", "history", "sports", "weather", "code"};

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Bookmark {
  std::string title, url;
};

std::vector<Bookmark> generate(int count) {
  std::mt19937 gen(20261218);
  std::vector<Bookmark> out;
  for (int i = 0; i < count; ++i) {
    std::string title;
    for (int w = 0, n = 2 + static_cast<int>(gen() % 4); w < n; ++w)
      title += (w ? " " : "") + std::string(kWords[gen() % std::size(kWords)]);
    out.push_back({title + " " + std::to_string(i), fmt::format("https://site{}.example/{}/{}", gen() % 5000,
                                                                kWords[gen() % std::size(kWords)], i)});
  }
  return out;
}

void write_profiles(const fs::path& home, const std::vector<Bookmark>& all) {
  using namespace vandrelle::com::bookmarks::testing_fixtures;
  const std::size_t per = all.size() / 5;
  for (int p = 0; p < 3; ++p) {
    std::string json = R"({"roots":{"bookmark_bar":{"type":"folder","name":"Bar","children":[)";
    for (std::size_t i = p * per; i < (p + 1) * per; ++i)
      json += fmt::format(R"({}{{"type":"url","name":"{}","url":"{}","date_added":"13300000000000000"}})",
                          i == p * per ? "" : ",", all[i].title, all[i].url);
    json += "]}}}";
    write_file(home / ".config/google-chrome" /
                   (p == 0 ? std::string("Default") : fmt::format("Profile {}", p)) / "Bookmarks",
               json);
  }
  std::string ini;
  for (int p = 0; p < 2; ++p) {
    const fs::path dir = home / ".mozilla/firefox" / fmt::format("p{}", p);
    fs::create_directories(dir);
    ini += fmt::format("[Profile{}]\nName=ff{}\nIsRelative=1\nPath=p{}\n", p, p, p);
    sqlite3* db = nullptr;
    sqlite3_open((dir / "places.sqlite").c_str(), &db);
    sqlite3_exec(
        db,
        "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT, title TEXT, last_visit_date INTEGER, "
        "frecency INTEGER);"
        "CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER, parent INTEGER, title "
        "TEXT, "
        "dateAdded INTEGER, guid TEXT);"
        "INSERT INTO moz_bookmarks (id, type, parent, title, guid) VALUES (1, 2, 0, '', 'root________'), "
        "(3, 2, 1, 'toolbar', 'toolbar_____'); BEGIN;",
        nullptr, nullptr, nullptr);
    sqlite3_stmt* place = nullptr;
    sqlite3_stmt* mark = nullptr;
    sqlite3_prepare_v2(
        db, "INSERT INTO moz_places (url, last_visit_date, frecency) VALUES (?, 1700000000000000, 1)", -1,
        &place, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO moz_bookmarks (type, fk, parent, title, dateAdded) VALUES (1, ?, 3, ?, "
                       "1600000000000000)",
                       -1, &mark, nullptr);
    for (std::size_t i = (3 + p) * per; i < (4 + p) * per; ++i) {
      sqlite3_bind_text(place, 1, all[i].url.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(place);
      sqlite3_reset(place);
      sqlite3_bind_int64(mark, 1, sqlite3_last_insert_rowid(db));
      sqlite3_bind_text(mark, 2, all[i].title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(mark);
      sqlite3_reset(mark);
    }
    sqlite3_finalize(place);
    sqlite3_finalize(mark);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  write_file(home / ".mozilla/firefox/profiles.ini", ini);
}

struct Stats {
  double p50, p99;
};
template <class Fn>
Stats time_runs(Fn&& fn, auto&& before) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    before();
    const auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void print(const std::string& name, Stats s) {
  std::printf("%s_p50_ms %.3f\n%s_p99_ms %.3f\n", name.c_str(), s.p50, name.c_str(), s.p99);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bookmarks_bench FOLDER [COUNT]\n");
    return 2;
  }
  const fs::path root = fs::path(argv[1]) / "bookmarks-bench";
  const int count = argc > 2 ? std::stoi(argv[2]) : 100000;
  fs::remove_all(root);
  const auto all = generate(count);
  write_profiles(root / "home", all);
  const fs::path cache = root / "work/bookmarks";
  BookmarkRouteDeps deps;
  deps.environment = [h = root / "home", cache] {
    LocalEnvironment e;
    e.discover = [h] { return std::make_pair(discover_browser_profiles(h), true); };
    e.cache_dir = cache;
    return e;
  };
  const auto handler = bookmarks_search_handler(deps);
  auto search = [&](const std::string& body) {
    vandrelle::http::HttpRequest request;
    request.headers.add("Content-Type", "application/json");
    request.body = body;
    vandrelle::http::HttpReply reply;
    vandrelle::http::RequestContext context{request, reply, {}, {}};
    context.states.put(vandrelle::http::kSettingsState,
                       std::make_shared<const vandrelle::settings::Config>());
    handler(context);
    if (reply.status != 200) std::fprintf(stderr, "search failed: %s\n", reply.body().c_str());
  };
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"one_word", R"({"query":"news","end":49,"highlight":true})"},
      {"three_words", R"({"query":"news<and>daily<and>world","end":49,"highlight":true})"},
      {"regex", R"({"query":"new[sz] ","mode":"regex","end":49,"highlight":true})"},
  };
  std::printf("bookmarks %d\n", count);
  for (const auto& [name, body] : queries) {
    // BOOKMARKS_BENCH_WARM_ONLY=1 skips the cold runs (for a profiler).
    if (!std::getenv("BOOKMARKS_BENCH_WARM_ONLY"))
      print("cold_" + name, time_runs([&] { search(body); }, [&] { fs::remove_all(cache); }));
    search(body);
    print("warm_" + name, time_runs([&] { search(body); }, [] {}));
  }
  std::uintmax_t cache_bytes = 0;
  for (const auto& e : fs::directory_iterator(cache))
    if (e.is_regular_file()) cache_bytes += e.file_size();
  std::printf("cache_files_kib %ju\nresident_kib %ld\n", cache_bytes / 1024, rss_kib());

  // The peer: one database with the same titles and addresses.
  sqlite3* db = nullptr;
  sqlite3_open((root / "peer.sqlite").c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE b (title TEXT, url TEXT); CREATE VIRTUAL TABLE f USING fts5(title, url); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO b VALUES (?, ?)", -1, &ins, nullptr);
  for (const auto& b : all) {
    sqlite3_bind_text(ins, 1, b.title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, b.url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "INSERT INTO f SELECT title, url FROM b; COMMIT;", nullptr, nullptr, nullptr);
  auto run_sql = [&](sqlite3* d, const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(d, sql, -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
  };
  print("fts5_one_word",
        time_runs(
            [&] { run_sql(db, "SELECT title, url FROM f WHERE f MATCH 'news' ORDER BY bm25(f) LIMIT 50"); },
            [] {}));
  print("fts5_three_words",
        time_runs(
            [&] {
              run_sql(db,
                      "SELECT title, url FROM f WHERE f MATCH 'news daily world' ORDER BY bm25(f) LIMIT 50");
            },
            [] {}));
  print("like_one_word",
        time_runs(
            [&] { run_sql(db, "SELECT title, url FROM b WHERE title LIKE '%news%' OR url LIKE '%news%'"); },
            [] {}));
  sqlite3_close(db);
  // What a cold Firefox read runs at the least: its two statements over one store.
  sqlite3* ff = nullptr;
  sqlite3_open_v2((root / "home/.mozilla/firefox/p0/places.sqlite").c_str(), &ff, SQLITE_OPEN_READONLY,
                  nullptr);
  print("bare_firefox_statements",
        time_runs(
            [&] {
              run_sql(
                  ff,
                  "SELECT id, parent, IFNULL(title, ''), IFNULL(guid, '') FROM moz_bookmarks WHERE type = 2");
              run_sql(
                  ff,
                  "SELECT b.parent, IFNULL(b.title, ''), p.url, b.dateAdded, p.last_visit_date, p.frecency "
                  "FROM moz_bookmarks b JOIN moz_places p ON p.id = b.fk WHERE b.type = 1");
            },
            [] {}));
  sqlite3_close(ff);
  fs::remove_all(root);
  return 0;
}
