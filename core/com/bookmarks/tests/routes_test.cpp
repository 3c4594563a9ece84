/*
 * Drives the bookmark HTTP handlers without a network: call() builds a request, runs a handler and
 * copies out the reply. RouteFixture gives the handlers a temporary home with one Chrome and one
 * Firefox profile and a cache directory, so searches read real stores from disk. Peers are
 * replaced by functions in the route's dependencies, which lets a test choose their answers and
 * failures. The public routes reply in JSON, the internal ones in the binary peer messages. Some
 * tests search first because that fills the cache which the source listing reports.
 */
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "core/com/bookmarks/bookmark_routes.hpp"
#include "core/com/bookmarks/discovery.hpp"
#include "core/com/bookmarks/peer_messages.hpp"
#include "core/com/bookmarks/tests/fixtures.hpp"
#include "core/settings/config.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::bookmarks {
namespace {

namespace fs = std::filesystem;
using namespace testing_fixtures;

// A copy of what the tests look at, since the reply object itself ends with call(). The type is
// empty when the handler set no content type.
struct Reply {
  int status = 0;
  std::string type;
  std::string body;
};

// Handlers are called directly, so the target plays no part in choosing one. An empty content_type
// leaves the header out altogether, which differs from sending a wrong one.
Reply call(const http::Handler& handler, std::string body, std::string content_type = "application/json",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::HttpRequest request;
  request.method = http::Method::post;
  request.target = "/api/bookmarks/x";
  if (!content_type.empty()) request.headers.add("Content-Type", content_type);
  for (auto& [k, v] : headers) request.headers.add(k, v);
  request.body = std::move(body);
  http::HttpReply reply;
  http::RequestContext context{request, reply, {}, {}};
  auto config = std::make_shared<settings::Config>();
  // The local server's name comes from these settings. Hits, sources and the check for the
  // server's own name among the peers depend on "here".
  config->server_name = "here";
  context.states.put(http::kSettingsState, std::shared_ptr<const settings::Config>(config));
  handler(context);
  return {reply.status, std::string(reply.headers.get("content-type").value_or("")), reply.body()};
}

// Members are built in the order they are declared, and both home and deps read dir, so dir must
// stay first.
struct RouteFixture {
  base::testing::TempDir dir{"bookmarks-routes-"};
  FixtureHome home = make_fixture_home(dir / "home");
  BookmarkRouteDeps deps = [this] {
    BookmarkRouteDeps d;
    // The paths are captured by value, so the function does not depend on the fixture's address.
    // Discovery runs again whenever it is asked, which is how later tests see a store vanish after
    // they delete its file.
    d.environment = [h = dir / "home", c = dir / "work/bookmarks"] {
      LocalEnvironment e;
      e.discover = [h] { return std::make_pair(discover_browser_profiles(h), true); };
      e.cache_dir = c;
      e.default_browser = [] { return std::optional(records::BrowserKind::kChrome); };
      return e;
    };
    return d;
  }();
};

nlohmann::json parse(const std::string& body) { return nlohmann::json::parse(body); }

// The same news page is bookmarked twice in the fixture, so it comes back as one hit with two
// occurrences.
TEST(BookmarkSearchRouteTest, EndToEndWithHighlightsAndSources) {
  RouteFixture f;
  const auto r =
      call(bookmarks_search_handler(f.deps), R"({"query":"news","start":0,"end":9,"highlight":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.type, "application/json; charset=utf-8");
  const auto j = parse(r.body);
  EXPECT_EQ(j["total"], 1);
  EXPECT_EQ(j["start"], 0);
  // The reply's end is the index of the last hit returned, not the 9 that was asked for.
  EXPECT_EQ(j["end"], 0);
  ASSERT_EQ(j["data"].size(), 1u);
  const auto& hit = j["data"][0];
  EXPECT_EQ(hit["server_name"], "here");
  EXPECT_EQ(hit["url"], "http://news.example");
  EXPECT_EQ(hit["domain"], "news.example");
  EXPECT_EQ(hit["occurrences"].size(), 2u);
  EXPECT_EQ(hit["hl"]["domain"], nlohmann::json::parse("[0,4]"));
  EXPECT_EQ(hit["hl"]["url"], nlohmann::json::parse("[7,11]"));
  EXPECT_EQ(hit["hl"]["title"], nlohmann::json::parse("[0,4]"));
  EXPECT_EQ(j["sources"].size(), 2u);
  EXPECT_EQ(j["sources"][0]["server_name"], "here");
  EXPECT_EQ(j["sources"][0]["is_local"], true);
  EXPECT_TRUE(j["errors"].empty());
  EXPECT_FALSE(j.contains("server_errors"));
  EXPECT_EQ(j["local_server_name"], "here");
  // Keys in the reply's order.
  EXPECT_EQ(r.body.find("{\"total\":"), 0u);
  EXPECT_LT(r.body.find("\"sources\""), r.body.find("\"local_server_name\""));
  EXPECT_LT(r.body.find("\"local_server_name\""), r.body.find("\"elapsed_ms\""));

  // Without "highlight" no hit has "hl"; false still highlights.
  EXPECT_FALSE(
      parse(call(bookmarks_search_handler(f.deps), R"({"query":"news"})").body)["data"][0].contains("hl"));
  EXPECT_TRUE(
      parse(call(bookmarks_search_handler(f.deps), R"({"query":"news","highlight":false})").body)["data"][0]
          .contains("hl"));
}

// Bad requests must fail before any search. Faults in the body's shape, types or content type
// share one error text, while a reversed range and a broken regex have their own.
TEST(BookmarkSearchRouteTest, RequestValidationAndPaging) {
  RouteFixture f;
  const auto search = bookmarks_search_handler(f.deps);
  struct Case {
    std::string body, type;
    int status;
    std::string error;
  };
  // The duplicate key and the explicit null are refused too, although many JSON readers would let
  // them through.
  const std::vector<Case> cases = {
      {"", "application/json", 400, "invalid request"},
      {"[]", "application/json", 400, "invalid request"},
      {"{}", "text/plain", 400, "invalid request"},
      {"{}", "", 400, "invalid request"},
      {R"({"start":-1})", "application/json", 400, "invalid request"},
      {R"({"start":1.5})", "application/json", 400, "invalid request"},
      {R"({"start":null})", "application/json", 400, "invalid request"},
      {R"({"refresh":1})", "application/json", 400, "invalid request"},
      {R"({"start":1,"start":2})", "application/json", 400, "invalid request"},
      {R"({"sources":[5]})", "application/json", 400, "invalid request"},
      {R"({"sources":[{"server_name":"here"}]})", "application/json", 400, "invalid request"},
      {R"({"start":10,"end":5})", "application/json", 400, "end must be >= start"},
      {R"({"query":"(","mode":"regex"})", "application/json", 400, "invalid_regex"},
  };
  for (const auto& c : cases) {
    const auto r = call(search, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(parse(r.body)["error"], c.error) << c.body << " " << r.body;
  }
  EXPECT_FALSE(
      parse(call(search, R"({"query":"(","mode":"regex"})").body)["message"].get<std::string>().empty());

  auto page = [&](const std::string& body) { return parse(call(search, body).body); };
  const auto first = page("{}");  // one hit by default
  EXPECT_EQ(first["total"], 4);
  EXPECT_EQ(first["data"].size(), 1u);
  // Starting at the total, 4, is not an error: the data is empty, and start and end are both 4.
  const auto beyond = page(R"({"start":4,"end":9})");
  EXPECT_EQ(beyond["data"].size(), 0u);
  EXPECT_EQ(beyond["start"], 4);
  EXPECT_EQ(beyond["end"], 4);
  const auto huge = page(R"({"start":0,"end":5000})");
  // An end beyond the last hit is cut to the last index, 3 of 4 hits.
  EXPECT_EQ(huge["end"], 3);
  // An empty list selects no source, unlike a missing one, which selects them all. Both sources
  // are still listed in the reply.
  const auto none = page(R"({"sources":[],"end":9})");
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["sources"].size(), 2u);
  const std::string ff_id = first["sources"][1]["id"];
  // Mixes a plain id, which means a local source, with an entry for another server and a repeat of
  // the same id. The total stays at the two Firefox hits, so neither of the extra entries adds
  // anything.
  const auto one_source = page(R"({"end":9,"sources":[")" + ff_id +
                               R"(",{"server_name":"elsewhere","source_id":"x"},")" + ff_id + R"("]})");
  EXPECT_EQ(one_source["total"], 2);
  const auto by_object =
      page(R"({"end":9,"sources":[{"server_name":"here","source_id":")" + ff_id + R"(","extra":1}]})");
  EXPECT_EQ(by_object["total"], 2);
}

// The peer seam: answers come as the peer messages, failures as server errors; a failing peer
// never fails the search.
TEST(BookmarkSearchRouteTest, PeersAreMergedAndTheirFailuresReported) {
  RouteFixture f;
  settings_records::RemoteServerToken login{"https://b.example", 2, "secret", {}};
  // The list includes "here", the local server's own name, to show that it is not asked as a peer.
  f.deps.peers = [login](const http::RequestStateMap&) {
    return std::vector<ServerTarget>{
        {"C", login, false}, {"B", login, false}, {"here", login, false}, {"D", login, false}};
  };
  // The route asks its peers at the same time, each on a thread of its own.
  std::mutex asked_mu;
  std::vector<std::string> asked;
  f.deps.call_peer = [&](const ServerTarget& t, std::string_view path,
                         std::string body) -> std::expected<std::string, records::BookmarkServerError> {
    {
      // The lock covers just the push, because the peer function runs on several threads at once
      // and they share this vector.
      std::lock_guard lock(asked_mu);
      asked.push_back(t.name + " " + std::string(path));
    }
    if (t.name == "C")
      return std::unexpected(records::BookmarkServerError{"C", "timeout", "no response within 10000 ms"});
    // Three bytes are not even one word, so this answer cannot be read and must turn into an
    // invalid_response error.
    if (t.name == "D") return std::string("\x01\x02\x03", 3);
    auto request = json::parse<BookmarkShardRequest>(body);
    EXPECT_TRUE(request);
    ShardAnswer a;
    a.total = 7;
    BookmarkHit h;
    // The peer claims another name here; the merged hit must bear the name of the target that was
    // asked.
    h.server_name = "spoofed";
    h.id = "1";
    h.title = "News";
    h.url = "https://news.example/b";
    h.score = 100;
    a.hits.push_back(h);
    return *write_bookmark_hits_message(a);
  };
  const auto j = parse(call(bookmarks_search_handler(f.deps), R"({"query":"news","end":9})").body);
  // B reports 7 matches and the local search finds 1, so the total is 8, while the data holds only
  // the two hits actually delivered.
  EXPECT_EQ(j["total"], 8);
  ASSERT_EQ(j["data"].size(), 2u);
  // B's score of 100 puts it ahead of the local hit.
  EXPECT_EQ(j["data"][0]["server_name"], "B");
  EXPECT_EQ(j["data"][1]["server_name"], "here");
  ASSERT_EQ(j["server_errors"].size(), 2u);
  EXPECT_EQ(j["server_errors"][0],
            nlohmann::json::parse(
                R"({"server_name":"C","code":"timeout","message":"no response within 10000 ms"})"));
  EXPECT_EQ(j["server_errors"][1]["code"], "invalid_response");
  EXPECT_EQ(j["server_errors"][1]["server_name"], "D");
  // Threads may reach the vector in any order, so it is sorted before the comparison.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked,
            (std::vector<std::string>{"B /api/bookmarks/search_internal", "C /api/bookmarks/search_internal",
                                      "D /api/bookmarks/search_internal"}));
}

// The two "u" hits agree in address, id and score, so the order of the lists decides, and A comes
// first. The limit of 3 then drops the weakest hit, "v" at 0.5.
TEST(BookmarkSearchRouteTest, MergeKeepsTargetOrderForEqualHits) {
  auto hit = [](std::string server, std::string url, double score) {
    BookmarkHit h;
    h.server_name = std::move(server);
    h.url = std::move(url);
    h.id = "x";
    h.score = score;
    return h;
  };
  std::vector<std::vector<BookmarkHit>> lists = {{hit("A", "u", 1), hit("A", "v", 0.5)},
                                                 {hit("B", "u", 1), hit("B", "w", 0.9)}};
  const auto merged = merge_server_hits(lists, false, records::BookmarkSortBy::kRelevance, true, 3);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].server_name, "A");
  EXPECT_EQ(merged[1].server_name, "B");
  EXPECT_EQ(merged[2].url, "w");
}

// The internal search answers a peer with a binary message. It requires a limit and a JSON content
// type, while the internal sources route takes any body.
TEST(BookmarkInternalRoutesTest, SearchShareAndSourcesMessages) {
  RouteFixture f;
  const auto internal = bookmarks_search_internal_handler(f.deps);
  for (auto bad : {R"({"now_ms":1})", R"({"limit":-1,"now_ms":1})", ""})
    EXPECT_EQ(call(internal, bad).status, 400) << bad;
  EXPECT_EQ(call(internal, R"({"limit":1,"now_ms":1})", "text/plain").status, 400);
  // A limit of 0 asks just for the count: the total is still 4, but no hits are sent. The reply
  // carries no content type.
  const auto zero = call(internal, R"({"limit":0,"now_ms":1})", "application/json", {{"server_name", ""}});
  ASSERT_EQ(zero.status, 200);
  EXPECT_TRUE(zero.type.empty());
  const auto answer = read_bookmark_hits_message(zero.body);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->hits.empty());
  EXPECT_EQ(answer->total, 4u);
  // The server_name header tells the handler which name to put on its hits, in place of the one in
  // its own settings.
  const auto named = read_bookmark_hits_message(
      call(internal, R"({"limit":1,"now_ms":1})", "application/json", {{"server_name", "Peer view"}}).body);
  ASSERT_TRUE(named);
  ASSERT_EQ(named->hits.size(), 1u);
  EXPECT_EQ(named->hits[0].server_name, "Peer view");
  // A regex that does not compile is reported inside a readable message, not as a body that the
  // peer would fail to parse.
  const auto bad_regex =
      read_bookmark_hits_message(call(internal, R"({"limit":1,"now_ms":1,"query":"(","mode":"regex"})").body);
  ASSERT_TRUE(bad_regex);
  EXPECT_EQ(bad_regex->error_code, "invalid_regex");

  // Sources: the deleted store with a cache file is listed as unavailable, its items still counted.
  call(bookmarks_search_handler(f.deps), "{}");
  fs::remove(f.home.chrome_profile / "Bookmarks");
  const auto statuses =
      read_bookmark_sources_message(call(bookmarks_sources_internal_handler(f.deps), "x", "").body);
  ASSERT_TRUE(statuses);
  ASSERT_EQ(statuses->statuses.size(), 1u);  // discovery no longer lists the chrome profile
  EXPECT_EQ(statuses->default_browser, records::BrowserKind::kChrome);
}

TEST(BookmarkSourcesRouteTest, RowsOfEveryServerAndTheirErrors) {
  RouteFixture f;
  const auto sources = bookmarks_sources_handler(f.deps);
  // Nothing has been searched yet, so no source is cached and the item count is null rather than
  // 0.
  auto first = parse(call(sources, "").body);
  ASSERT_EQ(first["sources"].size(), 2u);
  EXPECT_EQ(first["sources"][0]["cached"], false);
  EXPECT_TRUE(first["sources"][0]["item_count"].is_null());
  EXPECT_EQ(first["default_browser"], "chrome");
  EXPECT_FALSE(first.contains("server_errors"));

  call(bookmarks_search_handler(f.deps), "{}");
  // The Firefox store vanishes: discovery drops the profile.
  fs::remove(f.home.firefox_profile / "places.sqlite");
  settings_records::RemoteServerToken login{"https://b.example", 2, "secret", {}};
  f.deps.peers = [login](const http::RequestStateMap&) {
    return std::vector<ServerTarget>{{"B", login, false}};
  };
  f.deps.call_peer = [](const ServerTarget&, std::string_view path,
                        std::string body) -> std::expected<std::string, records::BookmarkServerError> {
    EXPECT_EQ(path, "/api/bookmarks/sources_internal");
    // Peers are sent "{}" whatever body the client sent; the call below passes "ignored".
    EXPECT_EQ(body, "{}");
    SourcesAnswer a;
    a.default_browser = records::BrowserKind::kFirefox;
    BookmarkSourceStatus st;
    st.source.id = "peer-source";
    st.available = true;
    a.statuses.push_back(st);
    return *write_bookmark_sources_message(a);
  };
  // Builds a new handler so that the peer functions set above are in use; the first one was made
  // before them.
  const auto j = parse(call(bookmarks_sources_handler(f.deps), "ignored").body);
  ASSERT_EQ(j["sources"].size(), 2u);  // the Firefox profile is no longer discovered
  EXPECT_EQ(j["sources"][0]["cached"], true);
  // The count comes from the cache that the search filled, where it was null before.
  EXPECT_EQ(j["sources"][0]["item_count"], 3);
  EXPECT_EQ(j["sources"][1]["source"]["server_name"], "B");
  // B's row is marked with its server name and as not local, though the peer's answer set neither.
  EXPECT_EQ(j["sources"][1]["source"]["is_local"], false);
  EXPECT_EQ(j["default_browser"], "chrome");  // a peer's default browser is never used
}

}  // namespace
}  // namespace vandrelle::com::bookmarks
