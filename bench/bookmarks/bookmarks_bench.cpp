// Times the bookmark search: bookmarks_bench FOLDER [COUNT]
//
// Writes COUNT bookmarks (default 100000) over five profiles under FOLDER/home (three Chromium
// "Bookmarks" files, two Firefox "places.sqlite" stores), then runs the search route's handler
// with highlighting for one word, three words and a regular expression, warm (cache files valid)
// and cold (cache removed before each run). The handler's memory is its own growth: the resident
// size after its runs less the size before them, with freed heap handed back to the system at both
// points, so the generated titles and the SQLite peer's tables are not counted.
//
// Then three more figures. One peer: a second instance over the same profiles, served by the
// daemon's HTTP server over TLS on loopback and asked through the peer client, as a mounted peer
// is asked; printed are the search with it, without it (runs interleaved) and the difference. A
// locked store: a Firefox profile whose places.sqlite is about 50 MB, held open by a writer in
// write-ahead-log mode with exclusive locking and an open write, searched cold (so read through the
// private copy), beside `cp` of the database and its log plus the two statements over the copy.
//
// Side by side in the same run, SQLite over one database holding the same titles and addresses:
// an FTS5 table (MATCH ordered by bm25, LIMIT 50; its build is not timed) and LIKE '%word%' on
// title or address; and the bare statements a cold Firefox read runs. Prints one figure per line:
// "name value". FOLDER is removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include "core/com/bookmarks/bookmark_routes.hpp"
#include "core/com/bookmarks/discovery.hpp"
#include "core/com/bookmarks/tests/fixtures.hpp"
#include "core/http/router.hpp"
#include "core/peer/peer_client.hpp"
#include "core/server/http_server.hpp"
#include "core/settings/config.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::com::bookmarks;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 21;
const char* kWords[] = {"news",   "daily",   "world",   "recipe", "travel",  "linux",
                        "kernel", "garden",  "music",   "review", "guide",   "photo",
                        "market", "science", "history", "sports", "weather", "code"};

// A "Vm...:" line of /proc/self/status, in KiB.
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return 0;
}

// The resident size with the heap's free pages handed back, and the peak (VmHWM) restarted from it,
// so that a later reading counts only what was allocated since and is still held. The anonymous
// share is the memory of the process's own; the rest are pages of files (code, ICU's data) that
// the first search touches and the system may drop.
struct Resident {
  long total_kib, anon_kib;
};
Resident settle_resident() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return {status_kib("VmRSS"), status_kib("RssAnon")};
}

struct Bookmark {
  std::string title, url;
};

std::vector<Bookmark> generate(int count) {
  std::mt19937 gen(20261218);
  std::vector<Bookmark> out;
  for (int i = 0; i < count; ++i) {
    std::string title;
    for (int w = 0, n = 2 + static_cast<int>(gen() % 4); w < n; ++w) {
      if (w) title += ' ';
      title += kWords[gen() % std::size(kWords)];
    }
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
Stats stats_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {0, 0};
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

template <class Fn>
Stats time_runs(Fn&& fn, auto&& before) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    before();
    const auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return stats_of(std::move(ms));
}

void print(const std::string& name, Stats s) {
  std::printf("%s_p50_ms %.3f\n%s_p99_ms %.3f\n", name.c_str(), s.p50, name.c_str(), s.p99);
}

BookmarkRouteDeps deps_over(const fs::path& home, const fs::path& cache) {
  BookmarkRouteDeps deps;
  deps.environment = [home, cache] {
    LocalEnvironment e;
    e.discover = [home] { return std::make_pair(discover_browser_profiles(home), true); };
    e.cache_dir = cache;
    return e;
  };
  return deps;
}

// A Firefox profile under `home` as a running browser leaves it: places.sqlite of at least
// `min_bytes` (the bookmarks plus visited pages that are not bookmarked, which is what makes real
// stores large), the last `in_log` bookmarks committed to the write-ahead log and not checkpointed,
// and a write left open. The returned connection holds the store (exclusive locking, so no "-shm")
// until it is closed.
sqlite3* write_locked_store(const fs::path& home, const std::vector<Bookmark>& marks, std::size_t in_log,
                            std::int64_t min_bytes) {
  const fs::path dir = home / ".mozilla/firefox/locked";
  fs::create_directories(dir);
  vandrelle::com::bookmarks::testing_fixtures::write_file(
      home / ".mozilla/firefox/profiles.ini", "[Profile0]\nName=locked\nIsRelative=1\nPath=locked\n");
  sqlite3* db = nullptr;
  sqlite3_open((dir / "places.sqlite").c_str(), &db);
  sqlite3_exec(
      db,
      "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL;"
      "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT, title TEXT, last_visit_date "
      "INTEGER, frecency INTEGER);"
      "CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER, parent INTEGER, "
      "title TEXT, dateAdded INTEGER, guid TEXT);"
      "INSERT INTO moz_bookmarks (id, type, parent, title, guid) VALUES (1, 2, 0, '', 'root________'), "
      "(3, 2, 1, 'toolbar', 'toolbar_____');",
      nullptr, nullptr, nullptr);
  sqlite3_stmt* place = nullptr;
  sqlite3_stmt* mark = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO moz_places (url, title, last_visit_date, frecency) VALUES (?, ?, ?, 1)",
                     -1, &place, nullptr);
  sqlite3_prepare_v2(
      db,
      "INSERT INTO moz_bookmarks (type, fk, parent, title, dateAdded) VALUES (1, ?, 3, ?, 1600000000000000)",
      -1, &mark, nullptr);
  const auto add_place = [&](const std::string& url, const std::string& title) {
    sqlite3_bind_text(place, 1, url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(place, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(place, 3, 1700000000000000);
    sqlite3_step(place);
    sqlite3_reset(place);
    return sqlite3_last_insert_rowid(db);
  };
  const auto add_marks = [&](std::size_t from, std::size_t to) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::size_t i = from; i < to; ++i) {
      sqlite3_bind_int64(mark, 1, add_place(marks[i].url, marks[i].title));
      sqlite3_bind_text(mark, 2, marks[i].title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(mark);
      sqlite3_reset(mark);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  };
  const auto file_bytes = [&] {
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    return static_cast<std::int64_t>(fs::file_size(dir / "places.sqlite"));
  };
  add_marks(0, marks.size() - in_log);
  // History: long addresses with query strings and page titles, as visited pages have.
  std::mt19937 gen(20261219);
  for (int batch = 0; file_bytes() < min_bytes; ++batch) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < 20000; ++i)
      add_place(
          fmt::format("https://visited{}.example/articles/{}/{}?ref=feed&utm_source=home&session={:016x}",
                      gen() % 20000, kWords[gen() % std::size(kWords)], batch * 20000 + i,
                      (std::uint64_t{gen()} << 32) | gen()),
          fmt::format("{} {} {} - page {} of the archive", kWords[gen() % std::size(kWords)],
                      kWords[gen() % std::size(kWords)], kWords[gen() % std::size(kWords)], i));
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
  add_marks(marks.size() - in_log, marks.size());
  sqlite3_finalize(place);
  sqlite3_finalize(mark);
  sqlite3_exec(
      db, "BEGIN IMMEDIATE; INSERT INTO moz_places (url, title) VALUES ('https://open.example/', 'open')",
      nullptr, nullptr, nullptr);
  return db;
}

// Runs a program with its arguments (no shell) and waits for it; its exit status, or -1.
int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another instance on loopback: the daemon's HTTP server over TLS (a certificate made by the
// openssl program) with the route a peer search asks, over its own cache of the same profiles. The
// daemon's token check in front of the route is left out. The time the handler takes is recorded,
// so that the wire's share of a round trip can be told apart.
class LoopbackPeer {
 public:
  LoopbackPeer(const fs::path& dir, const fs::path& home) {
    fs::create_directories(dir);
    const fs::path cert = dir / "peer.crt", key = dir / "peer.key";
    if (run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-subj", "/CN=localhost", "-days", "1", "-keyout", key.string(), "-out",
                     cert.string()}) != 0)
      std::fprintf(stderr, "openssl could not make the peer's certificate\n");
    auto config = std::make_shared<vandrelle::settings::Config>();
    config->server_name = "bench-peer";
    std::shared_ptr<const vandrelle::settings::Config> settings = config;
    auto root = std::make_shared<vandrelle::http::Route>(vandrelle::http::Route::at(""));
    vandrelle::http::Route route = vandrelle::http::Route::at("api/bookmarks/search_internal");
    route.with(vandrelle::http::route_state_mw([settings](vandrelle::http::RequestStateMap& states) {
      states.put(vandrelle::http::kSettingsState, settings);
    }));
    route.child(vandrelle::http::Route::method_filter(
        vandrelle::http::Method::post,
        [this, inner = bookmarks_search_internal_handler(deps_over(home, dir / "bookmarks"))](
            vandrelle::http::RequestContext& c) {
          const auto t0 = Clock::now();
          inner(c);
          std::lock_guard lock(mu_);
          handler_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }));
    root->child(std::move(route));
    server_ = std::make_unique<vandrelle::server::HttpServer>(root, vandrelle::server::ServerLimits{});
    auto port = server_->listen_tls("127.0.0.1", 0, {cert, key});
    if (!port) std::fprintf(stderr, "the peer could not listen: %s\n", port.error().message.c_str());
    base_url_ = fmt::format("https://127.0.0.1:{}", port ? *port : 0);
    server_->start();
  }
  ~LoopbackPeer() { server_->stop(); }

  const std::string& base_url() const { return base_url_; }
  // The handler times recorded since the last call.
  std::vector<double> take_handler_ms() {
    std::lock_guard lock(mu_);
    return std::exchange(handler_ms_, {});
  }

 private:
  std::unique_ptr<vandrelle::server::HttpServer> server_;
  std::string base_url_;
  std::mutex mu_;
  std::vector<double> handler_ms_;
};

// How the daemon asks a peer (its bookmark peer call, which lives with the daemon's wiring): one
// POST through the peer client, HTTP/2 over TLS as a protocol-2 login is asked, the reply pulled
// to its end. The certificate is not pinned here; the digest check costs nothing measurable.
PeerCall peer_call(std::mutex& mu, std::vector<double>& round_trip_ms) {
  return [&mu, &round_trip_ms](
             const ServerTarget& target, std::string_view path,
             std::string body) -> std::expected<std::string, vandrelle::records::BookmarkServerError> {
    const auto t0 = Clock::now();
    const auto failure = [&](std::string message) {
      return std::unexpected(
          vandrelle::records::BookmarkServerError{target.name, "unreachable", std::move(message)});
    };
    vandrelle::peer::PeerRequest request;
    request.method = "POST";
    request.url = target.login->base_url + std::string(path);
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", target.login->token},
                       {"server_name", target.name}};
    request.body = std::move(body);
    request.total_limit = request.connect_limit = std::chrono::milliseconds(10'000);
    request.idle_limit = std::chrono::seconds(0);
    request.pin = {target.name, std::nullopt};
    auto started = vandrelle::peer::start_preferring_http3(std::move(request));
    if (!started) return failure(started.error().message);
    if ((*started)->status() != 200) return failure(fmt::format("status {}", (*started)->status()));
    std::string reply;
    for (;;) {
      auto piece = (*started)->next_chunk();
      if (!piece) return failure(piece.error().message);
      if (!*piece) break;
      reply += **piece;
    }
    std::lock_guard lock(mu);
    round_trip_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return reply;
  };
}

void run_sql(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
  }
  sqlite3_finalize(st);
}

// What a cold Firefox read runs at the least: its two statements over one store.
void run_firefox_statements(sqlite3* db) {
  run_sql(db, "SELECT id, parent, IFNULL(title, ''), IFNULL(guid, '') FROM moz_bookmarks WHERE type = 2");
  run_sql(db,
          "SELECT b.parent, IFNULL(b.title, ''), p.url, b.dateAdded, p.last_visit_date, p.frecency "
          "FROM moz_bookmarks b JOIN moz_places p ON p.id = b.fk WHERE b.type = 1");
}

// One call of a search handler as the server makes it; the reply body.
std::string run_search(const vandrelle::http::Handler& handler, const std::string& body) {
  vandrelle::http::HttpRequest request;
  request.headers.add("Content-Type", "application/json");
  request.body = body;
  vandrelle::http::HttpReply reply;
  vandrelle::http::RequestContext context{request, reply, {}, {}};
  context.states.put(vandrelle::http::kSettingsState, std::make_shared<const vandrelle::settings::Config>());
  handler(context);
  if (reply.status != 200) std::fprintf(stderr, "search failed: %s\n", reply.body().c_str());
  return reply.body();
}

double time_ms(auto&& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The same one-word search with and without one peer over the same profiles, interleaved run by run
// so that both see the same machine.
void bench_one_peer(const fs::path& root, const BookmarkRouteDeps& deps, const std::string& body) {
  LoopbackPeer peer(root / "peer-work", root / "home");
  std::mutex mu;
  std::vector<double> round_trip_ms;
  BookmarkRouteDeps with = deps;
  with.peers = [url = peer.base_url()](const vandrelle::http::RequestStateMap&) {
    return std::vector<ServerTarget>{
        {"bench-peer",
         vandrelle::settings_records::RemoteServerToken{url, 2, "bench-token",
                                                        vandrelle::settings_records::Platform::kLinux},
         false}};
  };
  with.call_peer = peer_call(mu, round_trip_ms);
  const auto alone = bookmarks_search_handler(deps);
  const auto together = bookmarks_search_handler(with);
  // The first call lets the peer read its stores and the client open its connection.
  const std::string first = run_search(together, body);
  if (first.find(R"("server_name":"bench-peer")") == std::string::npos ||
      first.find("server_errors") != std::string::npos)
    std::fprintf(stderr, "the peer did not answer: %.300s\n", first.c_str());
  peer.take_handler_ms();
  round_trip_ms.clear();
  std::vector<double> alone_ms, together_ms;
  for (int i = 0; i < kRuns; ++i) {
    alone_ms.push_back(time_ms([&] { run_search(alone, body); }));
    together_ms.push_back(time_ms([&] { run_search(together, body); }));
  }
  const std::vector<double> handler_ms = peer.take_handler_ms();
  std::vector<double> wire_ms;
  for (std::size_t i = 0; i < std::min(handler_ms.size(), round_trip_ms.size()); ++i)
    wire_ms.push_back(round_trip_ms[i] - handler_ms[i]);
  const Stats a = stats_of(alone_ms), t = stats_of(together_ms);
  print("warm_one_word_alone", a);
  print("warm_one_word_with_peer", t);
  std::printf("peer_added_p50_ms %.3f\n", t.p50 - a.p50);
  print("peer_round_trip", stats_of(round_trip_ms));
  print("peer_handler", stats_of(handler_ms));
  print("peer_wire", stats_of(wire_ms));
}

// A cold search of one locked ~50 MB store (its items come from the private copy) beside `cp` of
// the database and its log into a fresh folder plus the two statements over the copy. The copy's
// removal is the handler's work but is left out of the peer's time.
void bench_locked_store(const fs::path& root, const std::vector<Bookmark>& marks, const std::string& body) {
  const fs::path home = root / "locked-home";
  sqlite3* holder = write_locked_store(home, marks, marks.size() / 20, std::int64_t{50} << 20);
  const fs::path profile = home / ".mozilla/firefox/locked";
  std::printf("locked_store_kib %ju\nlocked_wal_kib %ju\nlocked_bookmarks %zu\n",
              fs::file_size(profile / "places.sqlite") / 1024,
              fs::file_size(profile / "places.sqlite-wal") / 1024, marks.size());
  const fs::path cache = root / "locked-work/bookmarks";
  const auto handler = bookmarks_search_handler(deps_over(home, cache));
  const std::string reply = run_search(handler, body);
  if (reply.find(R"("total":0,)") != std::string::npos || reply.find(R"("errors":[])") == std::string::npos)
    std::fprintf(stderr, "the locked store was not read: %.300s\n", reply.c_str());
  const Stats through = time_runs([&] { run_search(handler, body); }, [&] { fs::remove_all(cache); });
  const fs::path copy = root / "locked-copy";
  const Stats peer = time_runs(
      [&] {
        run_program({"cp", (profile / "places.sqlite").string(), (profile / "places.sqlite-wal").string(),
                     copy.string()});
        sqlite3* db = nullptr;
        sqlite3_open_v2((copy / "places.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        run_firefox_statements(db);
        sqlite3_close(db);
      },
      [&] {
        fs::remove_all(copy);
        fs::create_directories(copy);
      });
  print("cold_locked_store_one_word", through);
  print("cp_and_statements", peer);
  std::printf("locked_store_to_cp_and_statements %.2f\n", through.p50 / peer.p50);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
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
  const BookmarkRouteDeps deps = deps_over(root / "home", cache);
  const auto handler = bookmarks_search_handler(deps);
  auto search = [&](const std::string& body) { run_search(handler, body); };
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"one_word", R"({"query":"news","end":49,"highlight":true})"},
      {"three_words", R"({"query":"news<and>daily<and>world","end":49,"highlight":true})"},
      {"regex", R"({"query":"new[sz] ","mode":"regex","end":49,"highlight":true})"},
  };
  std::printf("bookmarks %d\n", count);
  const Resident before = settle_resident();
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
  const long peak_kib = status_kib("VmHWM");
  const Resident after = settle_resident();
  const double cache_kib = static_cast<double>(std::max<std::uintmax_t>(1, cache_bytes / 1024));
  std::printf("cache_files_kib %ju\n", cache_bytes / 1024);
  std::printf("handler_resident_growth_kib %ld\nhandler_anon_growth_kib %ld\nhandler_peak_growth_kib %ld\n",
              after.total_kib - before.total_kib, after.anon_kib - before.anon_kib,
              peak_kib - before.total_kib);
  std::printf("resident_growth_to_cache_files %.2f\nanon_growth_to_cache_files %.2f\n",
              static_cast<double>(after.total_kib - before.total_kib) / cache_kib,
              static_cast<double>(after.anon_kib - before.anon_kib) / cache_kib);

  bench_one_peer(root, deps, queries[0].second);
  bench_locked_store(root, {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 5)},
                     queries[0].second);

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
  sqlite3* ff = nullptr;
  sqlite3_open_v2((root / "home/.mozilla/firefox/p0/places.sqlite").c_str(), &ff, SQLITE_OPEN_READONLY,
                  nullptr);
  print("bare_firefox_statements", time_runs([&] { run_firefox_statements(ff); }, [] {}));
  sqlite3_close(ff);
  fs::remove_all(root);
  return 0;
}
