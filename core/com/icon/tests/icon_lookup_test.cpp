/*
 * Drives icon lookup from cache key to HTTP reply without a toolkit or a network. The fixture
 * installs an environment whose local fetch and peer post are lambdas that count their calls, so
 * tests judge how often work was done as well as what came back. Tests steer these fakes through
 * fixture members such as `missing_` and `peer_answer_`, set before the lookup starts. The cache
 * and the environment are shared by the whole process, so SetUp renews both and TearDown removes
 * the environment.
 */
#include "core/com/icon/icon_lookup.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/icon/icon_batch.hpp"
#include "core/com/icon/icon_routes.hpp"
#include "core/com/icon/icon_wire.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::icon {
namespace {

namespace fs = std::filesystem;
using settings_records::RemoteServerToken;

// The data is the path behind a prefix, not a real PNG, so a test can see which path an icon was
// fetched for. Width and height repeat the size that reached the fetch.
IconImage image_for(const std::string& path, std::uint32_t size) {
  return IconImage{"png:" + path, "png", size, size};
}

// The daemon's environment with a fake toolkit fetch that counts its calls and a fake peer client.
class IconServiceTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"vandrelle-icons-"};
  // Guards `fetches_` and `last_peer_body_`, which the fakes write from whichever thread calls
  // them. The steering members are read without it and may change only while no lookup is running.
  std::mutex mu_;
  std::map<std::string, int> fetches_;  // by path
  std::atomic<int> peer_posts_{0};
  std::string last_peer_body_;
  // When empty, the fake post returns a default PeerPostResult, which lookups treat as a request
  // that failed.
  std::function<PeerPostResult()> peer_answer_;
  std::set<std::string> missing_;
  bool placeholder_ok_ = true;
  std::string slow_path_;  // its fetch takes a while, so concurrent calls overlap

  void SetUp() override {
    // Every test starts from an empty cache: the cache is process-wide.
    LockedIconCache& c = icon_cache();
    std::lock_guard lock(c.mutex);
    // Room for 64 icons is more than the 40 types the largest test uses, so nothing there is
    // fetched twice because of eviction.
    c.cache = IconCache(64, std::chrono::seconds(300));
    install();
  }
  // The lambdas capture `this`, so they must be gone before the fixture is destroyed; a later
  // lookup would otherwise call into a dead object.
  void TearDown() override { set_icon_environment({}); }

  void install() {
    IconEnvironment env;
    env.local_server_name = "me";
    // Just two peers have a login, one on Windows and one on Linux, so that both sets of path
    // rules can be tried. Any other name counts as not logged in.
    env.peer_login = [](const std::string& name) -> std::optional<RemoteServerToken> {
      if (name == "winbox")
        return RemoteServerToken{"http://127.0.0.1:1", 0, "tok-w", settings_records::Platform::kWindows};
      if (name == "peer")
        return RemoteServerToken{"http://127.0.0.1:2", 0, "tok-p", settings_records::Platform::kLinux};
      return std::nullopt;
    };
    env.post = [this](const std::string&, const RemoteServerToken& login, const std::string& url,
                      const std::string& body, std::chrono::milliseconds limit) {
      ++peer_posts_;
      {
        std::lock_guard lock(mu_);
        // Address, token, time limit and body go into one string so that a test can compare the
        // whole request at once.
        last_peer_body_ = url + " " + login.token + " " + std::to_string(limit.count()) + " " + body;
      }
      return peer_answer_ ? peer_answer_() : PeerPostResult{};
    };
    env.local_fetch = [this](const std::string& path, std::uint32_t size) -> IconOutcome {
      {
        std::lock_guard lock(mu_);
        ++fetches_[path];
      }
      // Sleeps after counting and outside the lock, so overlapping fetches would really overlap
      // and each would show in the count.
      if (path == slow_path_) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // The placeholder is recognised by the end of its path and answered before the existence
      // check, since its folder depends on the working directory. The fixed label keeps expected
      // values independent of that folder.
      if (path.ends_with("no_icon")) {
        if (placeholder_ok_) return image_for("placeholder", size);
        return IconFailure{"no placeholder"};
      }
      if (missing_.contains(path) || !fs::exists(path))
        return IconFailure{"Failed to get icon and fallback: Path does not exist"};
      return image_for(path, size);
    };
    set_icon_environment(env);
  }
  // Leaves placeholder fetches out, so the total counts only the icons a test asked for.
  int total_fetches() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [path, count] : fetches_) n += path.ends_with("no_icon") ? 0 : count;
    return n;
  }
  // Creates the file below the temporary folder, with any parent folders, and returns its path.
  // The mode is set by chmod because a stream cannot create an executable file.
  std::string file(const std::string& name, bool exec = false) {
    const fs::path p = tmp_.path() / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << name;
    if (exec) ::chmod(p.c_str(), 0755);
    return p.string();
  }
};

// Files whose icon follows from their type share a key, while those that may carry an icon of
// their own are keyed by path. "a.TXT" becomes type "txt"; executables without an extension or
// named "run.sh" stay separate, yet an executable "notes.txt" is still plain text. An unknown kind
// can be settled by looking at the local disk, so the local folder gets a type key, but the same
// kind on the Windows peer falls back to the path.
TEST_F(IconServiceTest, CacheKeysShareIconsByTypeAndKeepOwnIconsByPath) {
  const std::string dir = (tmp_.path() / "folder").string();
  fs::create_directories(dir);
  struct Case {
    const char* what;
    std::string server;
    std::string path;
    IconItemKind kind;
    bool per_path;
    IconType type;
    std::string ext;
  } cases[] = {
      {"txt file", "me", file("a.TXT"), IconItemKind::kFile, false, IconType::kExtension, "txt"},
      {"executable without extension", "me", file("tool", true), IconItemKind::kFile, true, {}, ""},
      {"executable script", "me", file("run.sh", true), IconItemKind::kFile, true, {}, ""},
      {"executable named like text", "me", file("notes.txt", true), IconItemKind::kFile, false,
       IconType::kExtension, "txt"},
      {"plain file without extension", "me", file("plain"), IconItemKind::kFile, false,
       IconType::kNoExtension, ""},
      {"desktop entry", "me", file("x.desktop"), IconItemKind::kFile, true, {}, ""},
      {"unknown that is a folder", "me", dir, IconItemKind::kUnknown, false, IconType::kDirectory, ""},
      {"unknown that is missing", "me", dir + "/nope.txt", IconItemKind::kUnknown, true, {}, ""},
      {"windows exe", "winbox", "C:\\Users\\x\\app.exe", IconItemKind::kFile, true, {}, ""},
      {"windows pdf file", "winbox", "C:\\data\\report.pdf", IconItemKind::kFile, false, IconType::kExtension,
       "pdf"},
      {"windows pdf unknown", "winbox", "C:\\data\\report.pdf", IconItemKind::kUnknown, true, {}, ""},
      {"peer folder", "peer", "/srv/data", IconItemKind::kDirectory, false, IconType::kDirectory, ""},
      {"stranger's app bundle", "stranger", "/Applications/X.app", IconItemKind::kFile, true, {}, ""},
  };
  for (const Case& c : cases) {
    // Size 0 is passed on purpose: every key must come out with the default 32. The last argument
    // is true just for this machine's own paths.
    const IconKey key =
        icon_cache_key(c.server, server_platform(c.server), c.path, c.kind, 0, c.server == "me");
    EXPECT_EQ(key.per_path, c.per_path) << c.what;
    EXPECT_EQ(key.size, 32u) << c.what;
    // The type and extension in the path-keyed rows are fillers and are not compared.
    if (!c.per_path) {
      EXPECT_EQ(key.type, c.type) << c.what;
      EXPECT_EQ(key.extension, c.ext) << c.what;
    }
  }
  // Windows paths get backslashes and Linux paths are percent-decoded. If decoding would give
  // invalid UTF-8, the whole text stays as it was.
  EXPECT_EQ(normalize_icon_path("C:/Users/x/app.exe", Platform::kWindows), "C:\\Users\\x\\app.exe");
  EXPECT_EQ(normalize_icon_path("/tmp/a%20b.png", Platform::kLinux), "/tmp/a b.png");
  EXPECT_EQ(normalize_icon_path("/tmp/%ff%zz", Platform::kLinux), "/tmp/%ff%zz")
      << "invalid UTF-8: unchanged";
  EXPECT_EQ(server_platform("stranger"), Platform::kUnknown);
}

TEST(IconCacheTest, LifetimeAndLeastRecentlyUsedPerKind) {
  using Clock = IconCache::Clock;
  IconCache cache(64, std::chrono::seconds(300));
  // The cache is handed the time with each call, so expiry is tested without waiting. An entry is
  // valid for less than 300 seconds, and the read at 299 does not prolong it.
  const Clock::time_point t0{};
  const IconKey path_key = IconKey::for_path("me", "/bin/x", 32);
  cache.put(path_key, IconImage{"p", "png", 1, 1}, t0);
  EXPECT_TRUE(cache.get(path_key, t0 + std::chrono::seconds(299))) << "299 s: served";
  EXPECT_FALSE(cache.get(path_key, t0 + std::chrono::seconds(300))) << "300 s: gone, however often read";

  // Stored again because the first copy has expired. It is older than the 64 type icons that
  // follow, so in a shared space it would be the first to be dropped.
  cache.put(path_key, IconImage{"p", "png", 1, 1}, t0);
  for (int i = 0; i < 64; ++i)
    cache.put(IconKey::for_type("me", IconType::kExtension, "e" + std::to_string(i), 32, 0), IconImage{}, t0);
  EXPECT_TRUE(
      cache.get(IconKey::for_type("me", IconType::kExtension, "e0", 32, 0), t0));  // e0 now most recent
  // Types e0 to e63 fill all 64 places. Reading e0 has made e1 the one unused for longest, so
  // adding e64 pushes out e1.
  cache.put(IconKey::for_type("me", IconType::kExtension, "e64", 32, 0), IconImage{}, t0);
  EXPECT_TRUE(cache.get(IconKey::for_type("me", IconType::kExtension, "e0", 32, 0), t0));
  EXPECT_FALSE(cache.get(IconKey::for_type("me", IconType::kExtension, "e1", 32, 0), t0))
      << "the LRU type icon left";
  EXPECT_TRUE(cache.get(path_key, t0)) << "path-keyed icons have their own room";
}

TEST_F(IconServiceTest, OneFetchPerKeyAndResultsInPathOrder) {
  EXPECT_TRUE(resolve_icons({}, {}, "me", 32).empty());
  EXPECT_EQ(total_fetches(), 0);
  const std::vector<std::string> texts = {file("a.txt"), file("b.txt"), file("c.txt")};
  auto out = resolve_icons(texts, {}, "me", 32);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(total_fetches(), 1) << "three .txt files share one type key";
  EXPECT_EQ(out[0], out[2]);

  // 1000 paths of 40 types: 40 toolkit fetches; again: none (all cached).
  std::vector<std::string> many;
  std::vector<IconItemKind> kinds;
  for (int i = 0; i < 1000; ++i) {
    // i % 40 spreads the files over the extensions t0 to t39, 25 files each, so one fetch per type
    // makes 40.
    many.push_back(file("many/f" + std::to_string(i) + ".t" + std::to_string(i % 40)));
    kinds.push_back(IconItemKind::kFile);
  }
  const int before = total_fetches();
  resolve_icons(many, kinds, "me", 0);
  EXPECT_EQ(total_fetches() - before, 40);
  resolve_icons(many, kinds, "me", 32);
  EXPECT_EQ(total_fetches() - before, 40) << "size 0 and 32 share entries";

  // A failure reaches its path only and is not cached.
  missing_.insert(tmp_.path().string() + "/gone.desktop");
  auto mixed = resolve_icons({file("x.md"), tmp_.path().string() + "/gone.desktop"}, {}, "me", 32);
  EXPECT_TRUE(is_image(mixed[0]));
  EXPECT_EQ(mixed[1], IconOutcome{IconFailure{"Failed to get icon and fallback: Path does not exist"}});
  // The second lookup of the failed path raises its count to 2, which shows that the failure was
  // not stored. Reading the map without the lock is fine here, as the lookups have returned.
  resolve_icons({tmp_.path().string() + "/gone.desktop"}, {}, "me", 32);
  EXPECT_EQ(fetches_[tmp_.path().string() + "/gone.desktop"], 2);
}

TEST_F(IconServiceTest, ConcurrentCallsShareOneFetch) {
  const std::string p = file("shared.desktop");
  // The half second lets the eight calls meet one running fetch. A call that starts later finds
  // the icon in the cache, so the expected count is 1 either way.
  slow_path_ = p;
  std::vector<std::future<std::vector<IconOutcome>>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return resolve_icons({p}, {}, "me", 64); }));
  for (auto& c : calls) EXPECT_TRUE(is_image(c.get()[0]));
  EXPECT_EQ(fetches_[p], 1) << "eight calls while one fetch of the key runs: they all wait for it";
  resolve_icons({p}, {}, "me", 64);
  EXPECT_EQ(fetches_[p], 1) << "then served from the cache";
}

TEST_F(IconServiceTest, PeerFailuresNameTheirCause) {
  // A failure of the whole request is repeated for both paths. The last case differs: the reply
  // holds one icon for two paths, so the first keeps the peer's own message and the second is
  // reported as incomplete.
  struct Case {
    const char* what;
    std::string server;
    std::function<PeerPostResult()> answer;
    std::vector<std::string> want;
  } cases[] = {
      {"not logged in",
       "stranger",
       nullptr,
       {"Remote server is not connected", "Remote server is not connected"}},
      {"unsent",
       "peer",
       [] { return PeerPostResult{}; },
       {"Remote icon request failed", "Remote icon request failed"}},
      {"401",
       "peer",
       [] {
         return PeerPostResult{PeerPostResult::State::kComplete, 401, ""};
       },
       {"Remote icon request returned 401 Unauthorized", "Remote icon request returned 401 Unauthorized"}},
      {"body cut",
       "peer",
       [] {
         return PeerPostResult{PeerPostResult::State::kBodyFailed, 200, ""};
       },
       {"Invalid remote icon response", "Invalid remote icon response"}},
      {"no failed member",
       "peer",
       [] {
         return PeerPostResult{PeerPostResult::State::kComplete, 200,
                               R"({"icons":[],"total":0,"success":0})"};
       },
       {"Invalid remote icon response", "Invalid remote icon response"}},
      {"one icon for two",
       "peer",
       [] {
         return PeerPostResult{
             PeerPostResult::State::kComplete, 200,
             R"({"icons":[{"status":"error","message":"nope"}],"total":1,"success":0,"failed":1})"};
       },
       {"nope", "Remote icon response was incomplete"}},
  };
  int expected_posts = 0;
  for (const Case& c : cases) {
    peer_answer_ = c.answer;
    // The same two paths serve every case, which works because failures are not cached and each
    // case has to ask again.
    auto out =
        resolve_icons({"/srv/a", "/srv/b"}, {IconItemKind::kUnknown, IconItemKind::kUnknown}, c.server, 32);
    ASSERT_EQ(out.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(out[i], IconOutcome{IconFailure{c.want[i]}}) << c.what;
    // The post count runs on across the cases. The stranger adds nothing to it, since without a
    // login no request is sent.
    if (c.server == "peer") ++expected_posts;
    EXPECT_EQ(peer_posts_.load(), expected_posts) << c.what << ": one request per call, none without a login";
  }
  // Pins the whole request: the peer's address with the route, its token, a limit of 800 ms and
  // the body in the order write_json emits it. "raw_errors" is true so that the peer reports its
  // misses instead of sending its own placeholder.
  EXPECT_EQ(last_peer_body_,
            R"(http://127.0.0.1:2/api/icons_vec tok-p 800 {"paths":["/srv/a","/srv/b"],"size":32,)"
            R"("item_kinds":["unknown","unknown"],"raw_errors":true})");
}

TEST_F(IconServiceTest, PeerIconsAreCachedPerServer) {
  peer_answer_ = [] {
    return PeerPostResult{
        PeerPostResult::State::kComplete, 200,
        R"({"icons":[{"status":"success","data":"QQ==","width":32,"height":32,"format":"png"}],)"
        R"("total":1,"success":1,"failed":0})"};
  };
  auto out = resolve_icons({"/srv/x.md"}, {IconItemKind::kFile}, "peer", 32);
  EXPECT_EQ(out[0], (IconOutcome{IconImage{"QQ==", "png", 32, 32}}));
  // A different path, but the same server, type and size, and so the same key as "/srv/x.md".
  resolve_icons({"/srv/y.md"}, {IconItemKind::kFile}, "peer", 32);
  EXPECT_EQ(peer_posts_.load(), 1) << "the second .md of that peer comes from the cache";
}

TEST_F(IconServiceTest, BatchesGroupByServerAndFillMissesWithThePlaceholder) {
  peer_answer_ = [] {
    return PeerPostResult{
        PeerPostResult::State::kComplete, 200,
        R"({"icons":[{"status":"success","data":"UA==","width":9,"height":9,"format":"png"},)"
        R"({"status":"error","message":"x"}],"total":2,"success":1,"failed":1})"};
  };
  const std::string a1 = file("one.md"), a2 = file("two.csv");
  // The servers alternate so that grouping has to put each result back at its own index. Both peer
  // paths travel in a single post, and the peer's second icon is a miss.
  auto out = fetch_icons_batch({{"me", a1, IconItemKind::kFile},
                                {"peer", "/p/1.md", IconItemKind::kFile},
                                {"me", a2, IconItemKind::kFile},
                                {"peer", "/p/2.csv", IconItemKind::kFile}},
                               600);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]->data, "png:" + a1);
  EXPECT_EQ(out[1]->data, "UA==");
  EXPECT_EQ(out[2]->data, "png:" + a2);
  EXPECT_EQ(out[3]->data, "png:placeholder") << "the peer's miss gets this machine's placeholder";
  EXPECT_EQ(out[3]->width, 512u) << "600 is clamped";
  EXPECT_EQ(peer_posts_.load(), 1);
  EXPECT_TRUE(fetch_icons_batch({}, 32).empty());

  // Without a placeholder a miss stays empty.
  placeholder_ok_ = false;
  // With no placeholder to fall back on, the entry is an empty optional and not an error text.
  auto none = fetch_icons_batch({{"me", tmp_.path().string() + "/missing.desktop", IconItemKind::kFile}}, 40);
  EXPECT_FALSE(none[0]);
}

TEST_F(IconServiceTest, IconsVecRoute) {
  const auto handler = icons_vec_handler();
  // Calls the handler directly, without a socket, and returns status and body. An empty `proxy`
  // sends no header, which leaves the request with this machine.
  auto call = [&](std::string body, std::string proxy = {}) {
    http::HttpRequest request;
    request.method = http::Method::post;
    request.target = "/api/icons_vec";
    request.headers.set("content-type", "application/json");
    if (!proxy.empty()) request.headers.set("x-proxy", proxy);
    request.body = std::move(body);
    http::HttpReply reply;
    http::RequestContext context{request, reply, {}, {}};
    handler(context);
    return std::make_pair(reply.status, reply.body());
  };
  std::string thousand = R"({"paths":[)", thousand_one;
  for (int i = 0; i < 1000; ++i) thousand += (i ? ",\"/" : "\"/") + std::to_string(i) + "\"";
  // Built before `thousand` is closed, because both start from the same open array: 1000 paths are
  // accepted and one more is refused.
  thousand_one = thousand + R"(,"/x"]})";
  thousand += "]}";
  // The row with "(max 1000)" needs the raw-string delimiter j, because a parenthesis followed by
  // a quote inside its text would end a plain raw string.
  struct Case {
    std::string body;
    std::uint16_t status;
    std::string starts;
  } cases[] = {
      {R"({"paths":[]})", 400, R"({"error":"No paths provided"})"},
      {thousand_one, 400, R"j({"error":"Too many paths (max 1000)"})j"},
      {thousand, 200, R"({"icons":[)"},
      {R"({"paths":["/a"],"item_kinds":["folder"]})", 400, R"({"error":"Invalid request body: )"},
      {R"({"paths":["/a"],"size":-1})", 400, R"({"error":"Invalid request body: )"},
      {R"({"paths":["/a"],"size":2.5})", 400, R"({"error":"Invalid request body: )"},
      {R"({"paths":[1]})", 400, R"({"error":"Invalid request body: )"},
  };
  for (const Case& c : cases) {
    auto [status, body] = call(c.body);
    EXPECT_EQ(status, c.status) << c.body.substr(0, 60);
    EXPECT_TRUE(body.starts_with(c.starts)) << body.substr(0, 200);
  }
  const std::string missing = tmp_.path().string() + "/missing.desktop";
  missing_.insert(missing);
  // This path is asked for twice. With "raw_errors" its miss stays an error and counts as failed;
  // without it the reply carries the placeholder and counts as a success.
  EXPECT_EQ(
      call(R"({"paths":[")" + missing + R"("],"raw_errors":true})").second,
      R"({"icons":[{"status":"error","message":"Failed to get icon and fallback: Path does not exist"}],)"
      R"("total":1,"success":0,"failed":1})");
  EXPECT_EQ(
      call(R"({"paths":[")" + missing + R"("]})").second,
      R"({"icons":[{"status":"success","data":"png:placeholder","width":32,"height":32,"format":"png"}],)"
      R"("total":1,"success":1,"failed":0})");
  EXPECT_EQ(
      call(R"({"paths":["/a"],"raw_errors":true})", "stranger").second,
      R"({"icons":[{"status":"error","message":"Remote server is not connected"}],"total":1,"success":0,"failed":1})");
}

// A usable header wins over the query. An empty header falls through to the query, and one with a
// control character is ignored, which here leaves the local name. A query parameter that is
// present but empty is returned as the empty string, not replaced by "me".
TEST_F(IconServiceTest, RequestServerName) {
  struct Case {
    std::optional<std::string> header;
    std::string target;
    std::string want;
  } cases[] = {
      {"peer", "/api/icon?x-proxy=other", "peer"},
      {"", "/api/icon?x-proxy=other", "other"},
      {"bad\x01", "/api/icon", "me"},
      {std::nullopt, "/api/icon?x-proxy=", ""},
      {std::nullopt, "/api/icon", "me"},
  };
  for (const Case& c : cases) {
    http::HttpRequest request;
    request.target = c.target;
    if (c.header) request.headers.set("x-proxy", *c.header);
    EXPECT_EQ(request_server_name(request), c.want) << c.target;
  }
}

TEST(IconWireTest, RequestDefaultsAndKindsPairing) {
  // Two paths with one kind parse without an error: the reader does not compare the lengths of the
  // two lists.
  auto r = json::parse<IconsRequest>(R"({"paths":["/a","/b"],"item_kinds":["directory"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 32u);
  EXPECT_FALSE(r->raw_errors);
  EXPECT_EQ(r->item_kinds.size(), 1u);
  EXPECT_FALSE(json::parse<IconsRequest>(R"({"paths":["/a"],"paths":["/b"]})")) << "a member given twice";
  auto reply = json::parse<IconsVecResponse>(R"({"icons":[],"total":0,"success":0,"failed":0,"extra":1})");
  EXPECT_TRUE(reply) << "unknown members are skipped";
  // Counts are unsigned, so -1 makes the whole reply invalid.
  EXPECT_FALSE(json::parse<IconsVecResponse>(R"({"icons":[],"total":-1,"success":0,"failed":0})"));
}

}  // namespace
}  // namespace vandrelle::com::icon
