// Content search over a real tree, indexed by the real content service: query construction by
// mode, the drive filter, ordering, the route's paging and cache, and the rows with snippets.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/testing/temp_dir.hpp"
#include "base/text_case.hpp"
#include "core/com/content/content_service.hpp"
#include "core/com/content_search/content_query.hpp"
#include "core/com/content_search/content_search_route.hpp"
#include "core/com/content_search/internal_route.hpp"
#include "core/com/content_search/match_preview.hpp"
#include "core/com/content_search/peer_reply.hpp"
#include "core/com/content_search/snippet_finder.hpp"
#include "core/com/content_search/snippets.hpp"
#include "core/com/content_search/space_map_source.hpp"
#include "core/extract/extract.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::content_search {
namespace {

namespace fs = std::filesystem;

class ContentSearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {}
  virtual void write_tree() {
    fs::create_directories(root_ / "docs");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"invoice.txt", "The Invoice for March: tax report attached."},
        {"notes.txt", "Meeting notes. The tax was paid; no invoice needed."},
        {"draft.txt", "A draft of the annual report <script>alert(1)</script>"},
        {"docs/quote.txt", "He said \"hello world\" and left."},
        {"docs/colour.txt", "the color red is a colour"},
    };
    for (const auto& [name, text] : files) std::ofstream(root_ / name) << text;
    for (int i = 0; i < 25; ++i)
      std::ofstream(root_ / "docs" / fmt::format("many{:02}.txt", i)) << "common word number " << i;
  }
  std::size_t expected_files_ = 30;

  void SetUp() override {
    root_ = tmp_.path() / "drive";
    write_tree();
    auto scan = ntfs_cache::scan_drive(root_.string(), [](std::string_view) {});
    ASSERT_TRUE(scan.has_value());
    data_ = std::make_unique<ntfs_cache::CoreData>();
    data_->add_drive(std::move(*scan), root_.string(), "box", true);
    data_->build_views();

    auto rules = json::parse<settings_records::RulesExtHandler>(
        R"({"rules":[{"mode":"wildcard","search_content":"*.txt","case_sensitive":false,"search_by":"name",)"
        R"("sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0}],)"
        R"("ext_handler_map":[{"ext":"txt","handler":"text_handler"}]})");
    ASSERT_TRUE(rules.has_value());
    rules_ = std::make_shared<settings_records::ContentRulesState>();
    rules_->replace(settings_records::normalize_content_rules(std::move(*rules)));
    content::ContentServiceOptions options;
    options.root = tmp_.path();
    options.max_batch = 50;
    options.extract = [](std::string_view path, std::string_view) {
      std::ifstream in{std::string(path)};
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto service = content::ContentService::start({&lock_, data_.get()}, rules_, options);
    ASSERT_TRUE(service.has_value()) << service.error().message;
    service_ = *service;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until &&
           (service_->shared().indexed_count() < expected_files_ ||
            service_->shared().progress.snapshot().is_running))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(service_->shared().indexed_count(), expected_files_);
    // The run goes on after its last commit: the writer's end-of-run cleanup and the run's own
    // exit each clear the content caches, and a query that spans such a clear answers 409. The
    // run holds its lock to the very end, so taking it here waits for a settled index.
    { std::lock_guard settled(service_->shared().run_lock); }
    handler_ = content_search_handler({service_, local_core(), {}, {}});
  }
  void TearDown() override { service_.reset(); }

  // The core of the fixture's index, as the route asks for it.
  search::CoreSource local_core() {
    return [this](http::RequestContext&) { return search::CoreHandle{nullptr, &lock_, &data_}; };
  }
  // Annotations that pin drive 0's file `inode` and group nothing, switched on while `*enabled`
  // holds (always without it).
  static search::AnnotationSource pins(std::uint64_t inode, const bool* enabled = nullptr) {
    return [inode, enabled] {
      search::AnnotationLookup notes;
      notes.enabled = enabled == nullptr || *enabled;
      notes.version = 1;
      notes.is_pinned = [=](std::uint8_t drive, std::uint64_t pinned) {
        return drive == 0 && pinned == inode;
      };
      notes.group_of = [](std::uint8_t, std::uint64_t) { return std::nullopt; };
      return notes;
    };
  }

  records::ContentSearchReqJson request(std::string mode, std::string text, std::string sort_by = "none") {
    records::ContentSearchReqJson r;
    r.mode = std::move(mode);
    r.search_content = std::move(text);
    r.sort_by = std::move(sort_by);
    r.sort_asc = true;
    r.end = 100;
    return r;
  }
  std::expected<std::set<std::string>, ContentQueryError> names(const records::ContentSearchReqJson& r) {
    auto searcher = service_->reader().searcher();
    auto hits = run_content_query(r, service_->index(), searcher, *data_, lock_);
    if (!hits) return std::unexpected(hits.error());
    std::set<std::string> out;
    auto rows = build_content_rows(*hits, r, *data_, lock_, *service_, searcher, {});
    for (const auto& row : rows) out.insert(row.name);
    return out;
  }
  struct Answer {
    std::uint16_t status;
    nlohmann::json body;
    std::string raw;
  };
  Answer post(const std::string& body, std::string type = "application/json") {
    http::HttpRequest req;
    req.method = http::Method::post;
    req.headers.set("content-type", std::move(type));
    req.body = body;
    http::HttpReply reply;
    http::RequestContext context{req, reply, {}, {}};
    handler_(context);
    return {reply.status, nlohmann::json::parse(reply.body(), nullptr, false), std::string(reply.body())};
  }

  base::testing::TempDir tmp_{"vandrelle-csearch-"};
  fs::path root_;
  std::shared_mutex lock_;
  std::unique_ptr<ntfs_cache::CoreData> data_;
  std::shared_ptr<settings_records::ContentRulesState> rules_;
  std::shared_ptr<content::ContentService> service_;
  http::Handler handler_;
};

using Names = std::set<std::string>;

TEST_F(ContentSearchTest, ModesFindTheirFiles) {
  struct Case {
    std::string mode, text;
    Names want;
  };
  const std::vector<Case> cases = {
      {"regular", "tax report", {"invoice.txt"}},
      {"regular", "invoice", {"invoice.txt", "notes.txt"}},
      {"prefix", "annual rep*", {"draft.txt"}},
      {"prefix", "invo", {"invoice.txt", "notes.txt"}},
      {"regex", "rep.rt", {"invoice.txt", "draft.txt"}},
      {"fuzzy", "Invoise", {"invoice.txt", "notes.txt"}},  // analysed: case folded, 1 edit
      {"regular", "tax<and>report", {"invoice.txt"}},
      {"regular", "draft<or>meeting", {"draft.txt", "notes.txt"}},
      {"regular", "colour<and><not>red", {}},
      // A quote in the text is text: it cannot close the phrase and add query syntax.
      {"regular", R"(hello world" OR "tax)", {}},
      {"regular", R"("hello world")", {"quote.txt"}},
      {"regular", R"(body:tax OR report\)", {}},
      {"regular", "Tax Report", {"invoice.txt"}},
      {"regular", "tax\treport", {"invoice.txt"}},  // any blank between the words
      {"regular", "the annual report", {"draft.txt"}},
      {"regular", "", {}},
      {"regular", "...", {}},
      {"prefix", "inv*", {"invoice.txt", "notes.txt"}},
      {"prefix", "tax rep", {"invoice.txt"}},
      {"prefix", "annual rep<or>meet", {"draft.txt", "notes.txt"}},
      {"fuzzy", "colr<and>rad", {"colour.txt", "invoice.txt"}},  // "for" and "tax" are two edits away
      // Words are stored lower-cased; so is the pattern, except what follows a backslash.
      {"regex", "Rep.rt", {"invoice.txt", "draft.txt"}},
      {"regex", "[A-Z]nvoice", {"invoice.txt", "notes.txt"}},
      {"regex", R"(\D+VOICE)", {"invoice.txt", "notes.txt"}},
  };
  for (const Case& c : cases) {
    auto got = names(request(c.mode, c.text));
    ASSERT_TRUE(got.has_value()) << c.mode << " " << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.mode << " " << c.text;
  }
  EXPECT_EQ(names(request("wildcard", "x")).error(),
            (ContentQueryError{ContentQueryFailure::request, "Unsupported mode wildcard"}));
  EXPECT_EQ(names(request("regular", "a<and>")).error(),
            (ContentQueryError{ContentQueryFailure::request, "And missing right child"}));
}

TEST_F(ContentSearchTest, LinearScanFindsPatternsAcrossWords) {
  struct Case {
    std::string mode, text;
    Names want;
  };
  const std::vector<Case> cases = {
      {"regex", "inv.*march", {"invoice.txt"}},  // spans words, caseless
      {"regex", "paid; no", {"notes.txt"}},
      {"wildcard", "colo?r", {"colour.txt"}},
      {"wildcard", "re?ort", {"invoice.txt", "draft.txt"}},
      {"wildcard", "tax<and>meeting", {"notes.txt"}},
      {"wildcard", "a.b", {}},  // the dot is itself
      {"wildcard", "<and>", {}},
  };
  for (const Case& c : cases) {
    auto r = request(c.mode, c.text);
    r.linear = true;
    auto got = names(r);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.mode << " " << c.text;
  }
  auto bad = request("regular", "tax");
  bad.linear = true;
  EXPECT_EQ(names(bad).error(), (ContentQueryError{ContentQueryFailure::request,
                                                   "Linear search only supports regex and wildcard modes"}));
  EXPECT_EQ(content_wildcard_to_regex("a*b?c.(50%)\\"), "a.*b.c\\.\\(50%\\)\\\\");
  // Snippets of a linear search mark the pattern's first match.
  auto r = request("regex", "inv.*march");
  r.linear = true;
  r.snippet = true;
  auto searcher = service_->reader().searcher();
  auto rows = build_content_rows(*run_content_query(r, service_->index(), searcher, *data_, lock_), r, *data_,
                                 lock_, *service_, searcher, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0].snippet, "The <span style=\"color:red\">Invoice for March</span>: tax report attached.");
}

TEST_F(ContentSearchTest, DriveFilterAndScoreOrder) {
  auto r = request("regular", "invoice", "score");
  r.drive_scope = records::DriveScopeJson{{}, false};
  EXPECT_EQ(*names(r), Names{});
  r.drive_scope = records::DriveScopeJson{{0}, false};
  EXPECT_EQ(*names(r), (Names{"invoice.txt", "notes.txt"}));
  r.drive_scope.reset();
  auto searcher = service_->reader().searcher();
  r.sort_asc = false;
  auto best_first = *run_content_query(r, service_->index(), searcher, *data_, lock_);
  r.sort_asc = true;
  auto worst_first = *run_content_query(r, service_->index(), searcher, *data_, lock_);
  ASSERT_EQ(best_first.size(), 2u);
  EXPECT_GE(best_first[0].score, best_first[1].score);
  EXPECT_EQ(worst_first[0], best_first[1]);
  r.score_top_k = 1;
  EXPECT_EQ(run_content_query(r, service_->index(), searcher, *data_, lock_)->size(), 1u);
}

TEST_F(ContentSearchTest, SnippetsAreEscapedAndHighlightTheTerm) {
  auto r = request("regular", "annual report");
  r.snippet = true;
  r.snippet_radius = 100;
  auto searcher = service_->reader().searcher();
  auto hits = *run_content_query(r, service_->index(), searcher, *data_, lock_);
  auto rows = build_content_rows(hits, r, *data_, lock_, *service_, searcher, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0].snippet,
            "A draft of the <span style=\"color:red\">annual report</span> "
            "&lt;script&gt;alert(1)&lt;/script&gt;");
  EXPECT_EQ(rows[0].server_name, "box");
  EXPECT_EQ(rows[0].full_path, (root_ / "draft.txt").string());
  EXPECT_EQ(rows[0].modified_raw, std::to_string(rows[0].modified));
  EXPECT_FALSE(rows[0].score.has_value());  // "none" collects no scores
  // Fuzzy: the approximate window is shown when the typed word does not occur.
  auto f = request("fuzzy", "colur");
  f.snippet = true;
  rows = build_content_rows(*run_content_query(f, service_->index(), searcher, *data_, lock_), f, *data_,
                            lock_, *service_, searcher, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].snippet->find("<span style=\"color:red\">"), std::string::npos) << *rows[0].snippet;
  // Regex: an invalid snippet pattern costs only the snippet.
  auto x = request("regex", "rep.rt");
  x.snippet = true;
  rows = build_content_rows(*run_content_query(x, service_->index(), searcher, *data_, lock_), x, *data_,
                            lock_, *service_, searcher, {});
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_NE(row.snippet->find(">report</span>"), std::string::npos);
  // A pattern's hit is its whole match, not the first end the scanner reports.
  auto w = request("regex", "colo\\w+");
  w.snippet = true;
  rows = build_content_rows(*run_content_query(w, service_->index(), searcher, *data_, lock_), w, *data_,
                            lock_, *service_, searcher, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0].snippet, "the <span style=\"color:red\">color</span> red is a colour");
}

std::string body(std::string_view text, std::uint64_t start, std::uint64_t end, std::string_view extra = "") {
  return fmt::format(R"({{"mode":"regular","search_content":"{}","sort_by":"none","sort_asc":true,)"
                     R"("snippet":false,"start":{},"end":{}{}}})",
                     text, start, end, extra);
}

TEST_F(ContentSearchTest, RoutePagesFromTheCacheAndRefusesBadRequests) {
  // A commit clears the caches, and live updates of the fixture's own files may still commit on a
  // busy machine: the query counts are compared only while no clearing came in between.
  const auto generation = [&] { return service_->shared().hit_cache_generation.load(); };
  const std::uint64_t before_pages = generation();
  const std::uint64_t runs = content_queries_run();
  auto first = post(body("common", 0, 9));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["total"].template get<std::uint64_t>(), 25u);
  EXPECT_EQ(first.body["data_len"].template get<std::uint64_t>(), 10u);
  EXPECT_EQ(first.body["end"].template get<std::uint64_t>(), 9u);
  auto last = post(body("common", 20, 29));
  EXPECT_EQ(last.body["data_len"].template get<std::uint64_t>(), 5u);
  EXPECT_EQ(last.body["start"].template get<std::uint64_t>(), 20u);
  EXPECT_EQ(last.body["end"].template get<std::uint64_t>(), 24u);
  // Past the end: no rows, the real total, start and end at the count.
  auto past = post(body("common", 30, 39));
  EXPECT_EQ(past.body["total"].template get<std::uint64_t>(), 25u);
  EXPECT_EQ(past.body["start"].template get<std::uint64_t>(), 25u);
  EXPECT_EQ(past.body["data_len"].template get<std::uint64_t>(), 0u);
  EXPECT_FALSE(past.body.contains("icons"));

  // The pages came from one query; inline icons and the page bounds are not part of the key.
  EXPECT_EQ(post(body("common", 10, 19, R"(,"inline_icon":{"size":16})"))
                .body["data_len"]
                .template get<std::uint64_t>(),
            10u);
  if (generation() == before_pages) {
    EXPECT_EQ(content_queries_run(), runs + 1);
  }
  // After a clearing of the caches (every commit clears them) the next page is computed again.
  content::clear_content_search_cache(service_->shared());
  const std::uint64_t after_clear = generation();
  const std::uint64_t runs_after_clear = content_queries_run();
  EXPECT_EQ(post(body("common", 0, 9)).body["total"].template get<std::uint64_t>(), 25u);
  EXPECT_EQ(content_queries_run(), runs_after_clear + 1);
  EXPECT_EQ(post(body("common", 0, 9, R"(,"snippet_radius":5)")).status, 200);  // another request
  if (generation() == after_clear) {
    EXPECT_EQ(content_queries_run(), runs_after_clear + 2);
  }

  EXPECT_EQ(post(body("common", 5, 4)).status, 400);
  EXPECT_EQ(post(body("common", 0, 9), "text/plain").status, 400);
  EXPECT_EQ(post("").status, 400);
  EXPECT_EQ(post(body("common", 0, 9, R"(,"drive_scope":{"drive_indices":[3]})")).status, 400);
  EXPECT_EQ(
      post(R"({"mode":"regular","search_content":"x","sort_by":"score","sort_asc":false,"snippet":false,)"
           R"("start":0,"end":9,"score_top_k":0})")
          .status,
      400);
}

// What the request gets wrong in its query is answered 400 with the parser's or the bound's own
// words, before a costly pattern compiles; a linear scan that runs past its budget stops and says so.
TEST_F(ContentSearchTest, QueriesTheRequestGetsWrongAre400WithTheReason) {
  const auto ask = [&](const std::string& mode, const std::string& text, bool linear) {
    nlohmann::json body = {{"mode", mode},      {"search_content", text}, {"sort_by", "none"},
                           {"sort_asc", false}, {"snippet", true},        {"start", 0},
                           {"end", 9},          {"linear", linear}};
    return post(body.dump());
  };
  struct Case {
    std::string mode, text;
    bool linear;
    std::string error_starts;
  } cases[] = {
      {"nope", "x", false, "Unsupported mode nope"},
      {"regex", "(unclosed", false, "An invalid argument was passed: 'RegexQueryError: "},
      {"regular", "a<and>", false, "And missing right child"},
      {"regular", "tax", true, "Linear search only supports regex and wildcard modes"},
      {"regex", "(unclosed", true, "Pattern comilation failed"},
      {"wildcard", std::string(5000, '?'), true, "Pattern too long: 5000 bytes, at most 1024"},
      {"wildcard", std::string(100, '?'), true, "Pattern has too many wildcards: 100, at most 64"},
      {"regex", "(?:.{99}){99}", true, "Pattern repeats too much: 9900 positions, at most 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (c.linear ? " linear " : " ") + c.text.substr(0, 20));
    const auto started = std::chrono::steady_clock::now();
    const Answer answer = ask(c.mode, c.text, c.linear);
    EXPECT_EQ(answer.status, 400);
    ASSERT_TRUE(answer.body.is_object()) << answer.raw;
    EXPECT_TRUE(answer.body["error"].get<std::string>().starts_with(c.error_starts)) << answer.raw;
    // Refused before anything costly compiled (the 5000 wildcards took half a minute to compile).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
  EXPECT_EQ(ask("wildcard", "re?ort", true).status, 200);

  auto r = request("wildcard", "re?ort");
  r.linear = true;
  auto searcher = service_->reader().searcher();
  const auto spent =
      linear_content_scan(r, service_->index(), searcher, *data_, lock_, std::chrono::milliseconds(0));
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error(),
            (ContentQueryError{ContentQueryFailure::request, "Search took longer than its budget of 0 ms"}));
  // The budget counts from when the search was asked: one that waited it out for its turn is
  // refused at once; one that waited less scans.
  const auto now = std::chrono::steady_clock::now();
  const auto waited_out = linear_content_scan(r, service_->index(), searcher, *data_, lock_, std::nullopt,
                                              now - kLinearScanBudget - std::chrono::seconds(1));
  ASSERT_FALSE(waited_out);
  EXPECT_EQ(waited_out.error().message, "Search took longer than its budget of 10000 ms");
  EXPECT_TRUE(linear_content_scan(r, service_->index(), searcher, *data_, lock_, std::nullopt,
                                  now - kLinearScanBudget / 2)
                  .has_value());
}

// Linear searches are told by their body, in every form the request reader takes, so that they
// queue on their own pool; anything else (another body, or one that does not read) is not one.
TEST(LinearSearchBodyTest, LinearSearchesAreToldByTheirBody) {
  const std::string rest =
      R"("mode":"wildcard","search_content":"a?b","sort_by":"none","sort_asc":false,"snippet":false,)"
      R"("start":0,"end":9)";
  struct Case {
    std::string body;
    std::string content_type;
    bool linear;
  } cases[] = {
      {"{" + rest + R"(,"linear":true})", "application/json", true},
      {"{" + rest + R"(,"linear":false})", "application/json", false},
      {"{" + rest + R"(,"linear":null})", "application/json", false},
      {"{" + rest + "}", "application/json", false},
      {"{" + rest + R"(,"li\u006eear":true})", "application/json", true},  // the name with an escape
      {R"(  [true,"wildcard",null,null,"a?b","none",false,false,null,null,0,9,null,null,null,null])",
       "application/json; charset=utf-8", true},
      {R"([false,"wildcard",null,null,"a?b","none",false,false,null,null,0,9,null,null,null,null])",
       "application/json", false},
      {"{" + rest + R"(,"linear":true})", "text/plain", false},  // the route refuses it anyway
      {"{" + rest + R"(,"linear":true)", "application/json", false},
      {R"({"search_content":"linear","linear":true})", "application/json", false},  // not the record
      {"{" + rest + "," + std::string(70'000, ' ') + "}", "application/json",
       true},  // too large to read here
  };
  for (const Case& c : cases) {
    http::HttpRequest request;
    request.method = http::Method::post;
    request.target = "/api/content_search";
    request.body = c.body;
    request.headers.add("Content-Type", c.content_type);
    EXPECT_EQ(is_linear_content_search(request), c.linear) << c.body << " as " << c.content_type;
  }
}

// The request table of the route: every body the reader refuses gets a bare 400, whatever the
// reason; the positional form holds exactly the sixteen members in their declared order.
TEST_F(ContentSearchTest, RouteReadsTheRequestTable) {
  // linear, mode, fuzzy_distance, score_top_k, search_content, sort_by, sort_asc, snippet,
  // snippet_radius, file_search_condition, start, end, pin_priority, use_groups, inline_icon,
  // drive_scope
  const std::string fifteen =
      R"([null,"regular",null,null,"common","none",true,false,null,null,0,9,null,null,null)";
  const std::string members =
      R"("mode":"regular","search_content":"common","sort_by":"none","sort_asc":true,)"
      R"("snippet":false)";
  struct Case {
    const char* what;
    std::string body;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"sixteen positions", fifteen + ",null]", 200},
      {"fifteen positions", fifteen + "]", 400},
      {"seventeen positions", fifteen + ",null,null]", 400},
      {"a member twice", "{" + members + R"(,"start":0,"end":9,"mode":"prefix"})", 400},
      {"a null member twice", "{" + members + R"(,"linear":null,"start":0,"end":9,"linear":null})", 400},
      {"start -1", "{" + members + R"(,"start":-1,"end":9})", 400},
      {"start -0", "{" + members + R"(,"start":-0,"end":9})", 400},
      {"start 1.5", "{" + members + R"(,"start":1.5,"end":9})", 400},
      {"end missing", "{" + members + R"(,"start":0})", 400},
      {"text after the record", "{" + members + R"(,"start":0,"end":9} x)", 400},
      {"an unknown member", "{" + members + R"(,"start":0,"end":9,"load_icons":true})", 200},
  };
  for (const Case& c : cases) {
    const Answer answer = post(c.body);
    EXPECT_EQ(answer.status, c.status) << c.what;
    if (c.status == 400) {
      EXPECT_EQ(answer.raw, "") << c.what;
    } else {
      EXPECT_EQ(answer.body["total"], 25u) << c.what;
    }
  }
}

// A search that overlaps a clearing of the content caches (every commit clears them) is the stale
// one: it stores nothing, its hits belonging to the index before the commit, and its look into the
// cache leaves the entry of a search made after the commit alone. Either slip would lose that
// entry, and every further page of the newer search would cost a query.
TEST_F(ContentSearchTest, ASearchSpanningACommitStoresNothing) {
  std::function<void()> in_flight;
  std::uint64_t after_commit = 0;
  for (const bool with_peers : {false, true}) {
    SCOPED_TRACE(with_peers ? "rows gathered with peers" : "local hits");
    const auto generation = [&] {
      return with_peers ? service_->shared().row_cache_generation.load()
                        : service_->shared().hit_cache_generation.load();
    };
    PeerContentSearch peers;
    if (with_peers) peers = [](const records::ContentSearchReqJson&) { return std::vector<GatheredRows>{}; };
    handler_ = content_search_handler({service_,
                                       [&](http::RequestContext&) {
                                         // The route asks for the core after it has read the
                                         // caches' generations: a commit here is a commit
                                         // during the search.
                                         if (auto during = std::exchange(in_flight, nullptr)) during();
                                         return search::CoreHandle{nullptr, &lock_, &data_};
                                       },
                                       {},
                                       peers});
    data_->local_flags[0] = with_peers ? 0 : 1;
    in_flight = [&] {
      content::clear_content_search_cache(service_->shared());
      after_commit = generation();
      EXPECT_EQ(post(body("common", 0, 9)).status, 200);  // made after the commit, and stored
    };
    const Answer spanning = post(body("tax", 0, 9));
    ASSERT_EQ(spanning.status, 200);
    EXPECT_EQ(spanning.body["total"], 2u);  // its own answer is whole
    ASSERT_NE(after_commit, 0u);

    const std::uint64_t runs = content_queries_run();
    EXPECT_EQ(post(body("common", 10, 19)).body["data_len"], 10u);
    // Live updates of the fixture's own files may still commit on a busy machine.
    if (generation() == after_commit) {
      EXPECT_EQ(content_queries_run(), runs);
    }
    // The spanning search itself is computed again.
    const std::uint64_t before_again = content_queries_run();
    EXPECT_EQ(post(body("tax", 0, 9)).body["total"], 2u);
    EXPECT_EQ(content_queries_run(), before_again + 1);
    after_commit = 0;
  }
  data_->local_flags[0] = 1;
}

records::ContentSearchItemJson row(std::string name, float score, std::uint64_t size = 0) {
  records::ContentSearchItemJson r;
  r.name = std::move(name);
  r.score = score;
  r.size = size;
  return r;
}

TEST(ContentMergeTest, ListsMergeByTheRequestedOrder) {
  records::ContentSearchReqJson req;
  req.sort_by = "score";
  const std::vector<GatheredRows> lists = {{{row("a", 0.9f), row("b", 0.5f)}, true},
                                           {{row("c", 0.7f), row("d", 0.5f)}, false}};
  auto names_of = [](const auto& merged) {
    std::vector<std::string> out;
    for (const auto& [r, local] : merged) out.push_back(r.name + (local ? "+" : "-"));
    return out;
  };
  EXPECT_EQ(names_of(merge_gathered_rows(lists, req)), (std::vector<std::string>{"a+", "c-", "b+", "d-"}));
  req.sort_by = "none";
  EXPECT_EQ(names_of(merge_gathered_rows(lists, req)), (std::vector<std::string>{"a+", "b+", "c-", "d-"}));
  req.sort_by = "file";
  req.sort_asc = true;
  records::SearchReqJson condition;
  condition.sort_by = "ext";
  condition.sort_asc = true;
  req.file_search_condition = condition;
  const std::vector<GatheredRows> files = {{{row("x.a", 0), row("README", 0)}, true},
                                           {{row("b.", 0), row("y.txt", 0)}, false}};
  // Keys: "a", "README" | "", "txt": ascending byte order.
  EXPECT_EQ(names_of(merge_gathered_rows(files, req)),
            (std::vector<std::string>{"b.-", "x.a+", "README+", "y.txt-"}));
  // A descending request lists each instance's rows the other way, and the merge follows.
  req.sort_asc = false;
  const std::vector<GatheredRows> reversed = {{{row("README", 0), row("x.a", 0)}, true},
                                              {{row("y.txt", 0), row("b.", 0)}, false}};
  EXPECT_EQ(names_of(merge_gathered_rows(reversed, req)),
            (std::vector<std::string>{"y.txt-", "README+", "x.a+", "b.-"}));
}

TEST_F(ContentSearchTest, PeersAreAskedOnlyWhenTheScopeReachesTheirDrives) {
  int asked = 0;
  handler_ = content_search_handler({service_, local_core(), {}, [&](const records::ContentSearchReqJson&) {
                                       ++asked;
                                       GatheredRows peer;
                                       peer.rows.push_back(row("far.txt", 0.0f));
                                       peer.rows.back().server_name = "peer";
                                       return std::vector<GatheredRows>{peer};
                                     }});
  EXPECT_EQ(post(body("invoice", 0, 9)).body["total"].template get<std::uint64_t>(), 2u);
  EXPECT_EQ(asked, 0);
  data_->local_flags[0] = 0;  // the drive now counts as mounted from a peer
  EXPECT_TRUE(scope_has_remote_drive(request("regular", "x"), *data_));
  auto mixed = post(body("invoice", 0, 9));
  data_->local_flags[0] = 1;
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(mixed.body["total"].template get<std::uint64_t>(), 3u);
  EXPECT_EQ(mixed.body["data"][2]["server_name"], "peer");
  // A page past the end of a merged result reports the real total; paging through it asks the
  // peers no more (unless a commit cleared the caches meanwhile), a clearing does.
  const auto generation = [&] { return service_->shared().row_cache_generation.load(); };
  data_->local_flags[0] = 0;
  const std::uint64_t before = generation();
  auto past = post(body("invoice", 5, 9));
  EXPECT_EQ(past.body["total"].template get<std::uint64_t>(), 3u);
  EXPECT_EQ(past.body["start"].template get<std::uint64_t>(), 3u);
  auto second = post(body("invoice", 1, 2));
  EXPECT_EQ(second.body["data"][1]["server_name"], "peer");
  if (generation() == before) {
    EXPECT_EQ(asked, 1);
  }
  content::clear_content_search_cache(service_->shared());
  EXPECT_EQ(post(body("invoice", 0, 9)).body["total"].template get<std::uint64_t>(), 3u);
  data_->local_flags[0] = 1;
  EXPECT_GE(asked, 2);
}

// The merged rows of an unscoped search stand for the peers logged in when they were gathered.
TEST_F(ContentSearchTest, ALoginOrLogoutAsksThePeersAgain) {
  int asked = 0;
  std::vector<std::string> logged_in{"peer"};
  handler_ = content_search_handler({service_,
                                     local_core(),
                                     {},
                                     [&](const records::ContentSearchReqJson&) {
                                       ++asked;
                                       GatheredRows peer;
                                       peer.rows.push_back(row("far.txt", 0.0f));
                                       peer.rows.back().server_name = "peer";
                                       return std::vector<GatheredRows>{peer};
                                     },
                                     [&] { return logged_in; }});
  const auto generation = [&] { return service_->shared().row_cache_generation.load(); };
  const std::uint64_t before = generation();
  EXPECT_EQ(post(body("invoice", 0, 9)).body["total"].template get<std::uint64_t>(), 3u);
  EXPECT_EQ(post(body("invoice", 0, 9)).body["total"].template get<std::uint64_t>(), 3u);
  if (generation() == before) {
    EXPECT_EQ(asked, 1);
  }
  const int after_first = asked;
  logged_in = {"other", "peer"};
  post(body("invoice", 0, 9));
  EXPECT_EQ(asked, after_first + 1);
  logged_in = {"peer"};
  post(body("invoice", 0, 9));
  EXPECT_EQ(asked, after_first + 2);
}

TEST_F(ContentSearchTest, PinnedFilesComeFirstWhenAnnotationsAreOn) {
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "docs" / "many17.txt").c_str(), &st), 0);
  const std::uint64_t pinned_inode = st.st_ino;
  bool enabled = true;
  auto handler = content_search_handler({service_, local_core(), pins(pinned_inode, &enabled), {}});
  handler_ = handler;
  auto pinned = post(body("common", 0, 4, R"(,"pin_priority":true)"));
  ASSERT_EQ(pinned.status, 200);
  EXPECT_EQ(pinned.body["data"][0]["name"], "many17.txt");
  EXPECT_EQ(pinned.body["data"][0]["pinned"], true);
  EXPECT_EQ(pinned.body["data"][1]["pinned"], false);
  EXPECT_EQ(pinned.body["data"][1]["is_local"], true);
  enabled = false;
  auto plain = post(body("common", 0, 24, R"(,"pin_priority":true)"));
  EXPECT_FALSE(plain.body["data"][0].contains("pinned"));
  EXPECT_FALSE(plain.body["data"][0].contains("is_local"));
}

// The body of a "file" ordering of `text`: the name condition sorts by name in its direction, the
// request keeps (true) or reverses (false) the condition's order.
std::string file_order_body(std::string_view text, bool condition_asc, bool request_asc) {
  const std::string condition = fmt::format(
      R"(,"file_search_condition":{{"mode":"wildcard","search_content":"*.txt","search_by":"name",)"
      R"("sort_by":"name","case_sensitive":false,"kind":0,"sort_asc":{},"start":0,"end":0}})",
      condition_asc);
  std::string b = body(text, 0, 9, condition);
  b.replace(b.find(R"("sort_by":"none")"), 16, R"("sort_by":"file")");
  b.replace(b.find(R"("sort_asc":true,"snippet")"), 15, fmt::format(R"("sort_asc":{})", request_asc));
  return b;
}

// Asking peers changes nothing of this instance's own part: a "file" ordering still lists its files
// the name condition finds (in the condition's order, merged with the peer's rows), and with pins
// on its pinned file comes first while no peer row is pinned.
TEST_F(ContentSearchTest, WithPeersThisInstanceKeepsItsFileOrderAndItsPins) {
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "notes.txt").c_str(), &st), 0);
  const std::uint64_t pinned_inode = st.st_ino;
  bool peer_ascending = true;
  handler_ = content_search_handler({service_, local_core(), pins(pinned_inode),
                                     [&](const records::ContentSearchReqJson&) {
                                       GatheredRows peer;
                                       const std::vector<const char*> names =
                                           peer_ascending ? std::vector{"aaa.txt", "mmm.txt"}
                                                          : std::vector{"mmm.txt", "aaa.txt"};
                                       for (const char* name : names) {
                                         peer.rows.push_back(row(name, 0.0f));
                                         peer.rows.back().server_name = "peer";
                                         peer.rows.back().pinned = true;  // the peer's own pin
                                       }
                                       return std::vector<GatheredRows>{peer};
                                     },
                                     [] { return std::vector<std::string>{"peer"}; }});
  // Each instance lists its rows in the order asked (the peer's come as the fake gives them), and
  // the merge keeps that order.
  struct Case {
    bool condition_asc, request_asc;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {true, true, {"aaa.txt", "invoice.txt", "mmm.txt", "notes.txt"}},
      {false, true, {"notes.txt", "mmm.txt", "invoice.txt", "aaa.txt"}},
      {true, false, {"notes.txt", "mmm.txt", "invoice.txt", "aaa.txt"}},
  };
  for (const Case& c : cases) {
    peer_ascending = c.condition_asc == c.request_asc;
    auto by_name = post(file_order_body("tax", c.condition_asc, c.request_asc));
    ASSERT_EQ(by_name.status, 200) << by_name.raw;
    std::vector<std::string> names;
    for (const auto& r : by_name.body["data"]) names.push_back(r["name"].get<std::string>());
    EXPECT_EQ(names, c.names) << "condition ascending " << c.condition_asc << ", request ascending "
                              << c.request_asc;
  }

  auto pinned = post(body("tax", 0, 9, R"(,"pin_priority":true)"));
  ASSERT_EQ(pinned.status, 200) << pinned.raw;
  ASSERT_EQ(pinned.body["data_len"].get<std::uint64_t>(), 4u);
  EXPECT_EQ(pinned.body["data"][0]["name"], "notes.txt");
  EXPECT_EQ(pinned.body["data"][0]["pinned"], true);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(pinned.body["data"][i]["pinned"], false) << i;
}

TEST_F(ContentSearchTest, FileOrderFollowsTheNameSearchAndTheSpaceMapGetsTheFiles) {
  // "file": only files the name condition finds, in its order, reversed by a descending request.
  struct Case {
    bool condition_asc, request_asc;
    std::vector<std::string> names;
  };
  const Case cases[] = {{true, true, {"invoice.txt", "notes.txt"}},
                        {false, true, {"notes.txt", "invoice.txt"}},
                        {true, false, {"notes.txt", "invoice.txt"}},
                        {false, false, {"invoice.txt", "notes.txt"}}};
  for (const Case& c : cases) {
    auto answer = post(file_order_body("tax", c.condition_asc, c.request_asc));
    ASSERT_EQ(answer.status, 200) << answer.raw;
    std::vector<std::string> names;
    for (const auto& r : answer.body["data"]) names.push_back(r["name"].get<std::string>());
    EXPECT_EQ(names, c.names) << "condition ascending " << c.condition_asc << ", request ascending "
                              << c.request_asc;
  }

  auto runner = content_space_map_runner(service_, {});
  auto r = request("regular", "invoice");
  r.snippet = true;
  r.start = 3;
  auto matches = runner(records::SearchSource::kContentSearch, r, *data_, lock_);
  ASSERT_TRUE(matches.has_value());
  EXPECT_EQ(matches->size(), 2u);
  r.drive_scope = records::DriveScopeJson{{7}, false};
  EXPECT_EQ(runner(records::SearchSource::kContentSearch, r, *data_, lock_).error(), 400);
  EXPECT_EQ(runner(records::SearchSource::kSearch, r, *data_, lock_).error(), 400);
  r.drive_scope.reset();
  r.mode = "nope";
  EXPECT_EQ(runner(records::SearchSource::kContentSearch, r, *data_, lock_).error(), 400);
}

// Opening folders of a content map reuses its match set; a commit of the content index (which
// clears the content caches) makes the next request gather again.
TEST_F(ContentSearchTest, SpaceMapSetIsReusedUntilTheContentIndexCommits) {
  handler_ = search_space_map::search_space_map_handler(
      [this](http::RequestContext&) {
        return std::optional<search_space_map::CoreAccess>({&lock_, data_.get()});
      },
      content_space_map_runner(service_, {}), content_space_map_stamp(service_));
  // Live updates of the fixture's own files may still commit on a busy machine: a commit while a
  // set is gathered answers 409 (asked again), and the counts are compared only without one.
  const auto generation = [&] { return service_->shared().hit_cache_generation.load(); };
  auto map_of = [&](const records::ContentSearchReqJson& query) {
    nlohmann::json body = {
        {"source", "content_search"}, {"query", nlohmann::json::parse(json::to_text(query))}, {"depth", 2}};
    Answer answer = post(body.dump());
    for (int again = 0; again < 5 && answer.status == 409; ++again) answer = post(body.dump());
    EXPECT_EQ(answer.status, 200) << body.dump();
    return answer.body.value("total_bytes", std::uint64_t{0});
  };
  const std::uint64_t quiet = generation();
  const std::uint64_t before = search_space_map::space_map_sets_gathered();
  auto tax = request("regular", "tax");
  const std::uint64_t bytes = map_of(tax);
  EXPECT_EQ(bytes, fs::file_size(root_ / "invoice.txt") + fs::file_size(root_ / "notes.txt"));
  tax.snippet = true;
  tax.snippet_radius = 5;
  tax.start = 1;
  tax.pin_priority = true;
  EXPECT_EQ(map_of(tax), bytes);
  if (generation() == quiet) {
    EXPECT_EQ(search_space_map::space_map_sets_gathered() - before, 1u);
  }
  content::clear_content_search_cache(service_->shared());
  const std::uint64_t cleared = search_space_map::space_map_sets_gathered();
  EXPECT_EQ(map_of(tax), bytes);
  EXPECT_GE(search_space_map::space_map_sets_gathered() - cleared, 1u);
}

// A content map over a drive mounted from a peer: the peer's rows are placed on that drive by
// path; rows that find no entry (another owner, a path not here) count as skipped.
TEST_F(ContentSearchTest, SpaceMapPlacesPeerRowsOnTheirMountedDrives) {
  auto scan = ntfs_cache::scan_drive(root_.string(), [](std::string_view) {});
  ASSERT_TRUE(scan.has_value());
  {
    std::unique_lock write(lock_);
    data_->add_drive(std::move(*scan), root_.string(), "laptop", /*local=*/false);
    data_->build_views();
  }
  int asked = 0;
  auto peer_row = [](std::string server, fs::path path) {
    records::ContentSearchItemJson row;
    row.server_name = std::move(server);
    row.name = path.filename().string();
    row.full_path = path.string();
    return row;
  };
  const auto runner = content_space_map_runner(service_, {}, [&](const records::ContentSearchReqJson&) {
    ++asked;
    GatheredRows peer;
    peer.rows = {peer_row("laptop", root_ / "notes.txt"), peer_row("laptop", root_ / "nowhere.txt"),
                 peer_row("elsewhere", root_ / "draft.txt"), peer_row("laptop", root_ / "docs")};
    return std::vector<GatheredRows>{peer};
  });
  auto matches = runner(records::SearchSource::kContentSearch, request("regular", "invoice"), *data_, lock_);
  ASSERT_TRUE(matches.has_value());
  EXPECT_EQ(asked, 1);
  std::set<std::string> placed;
  int skipped = 0;
  for (const auto& m : *matches) {
    if (m.drive >= data_->drive_count()) {
      ++skipped;
      continue;
    }
    placed.insert(std::to_string(m.drive) + ":" +
                  *ntfs_cache::entry_full_path(data_->slots, m.drive, m.slot));
  }
  const std::string r = root_.string();
  EXPECT_EQ(placed, (std::set<std::string>{"0:" + r + "/invoice.txt", "0:" + r + "/notes.txt",
                                           "1:" + r + "/notes.txt"}));
  EXPECT_EQ(skipped, 3);  // another owner's path, a path not here, a folder

  // A scope of this instance's drive alone asks no peer.
  auto local = request("regular", "invoice");
  local.drive_scope = records::DriveScopeJson{{0}, false};
  ASSERT_TRUE(runner(records::SearchSource::kContentSearch, local, *data_, lock_).has_value());
  EXPECT_EQ(asked, 1);
}

// The route a peer calls: every hit (no paging), rows stamped with the name the caller knows this
// instance by, in the reply message the caller's reader takes.
TEST_F(ContentSearchTest, InternalRouteAnswersEveryHitAsAReplyMessage) {
  const http::Handler internal =
      content_search_data_internal_handler({service_,
                                            [this](http::RequestContext&) {
                                              return search::CoreHandle{nullptr, &lock_, &data_};
                                            },
                                            {},
                                            {}});
  auto call = [&](const std::string& body, std::optional<std::string> name) {
    http::HttpRequest req;
    req.method = http::Method::post;
    req.headers.set("content-type", "application/json");
    if (name) req.headers.set("server_name", *name);
    req.body = body;
    http::HttpReply reply;
    http::RequestContext context{req, reply, {}, {}};
    internal(context);
    return std::make_pair(reply.status, reply.body());
  };
  auto snippets = [](std::string b) {
    return b.replace(b.find(R"("snippet":false)"), 15, R"("snippet":true)");
  };
  auto rows_of = [](const std::string& bytes) {
    return read_peer_content_reply(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };

  // "common" is in 25 files; the caller's page (0..4) does not cut what a peer answers.
  auto [status, bytes] = call(snippets(body("common", 0, 4)), "laptop");
  ASSERT_EQ(status, 200);
  auto rows = rows_of(bytes);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->size(), 25u);
  for (const auto& row : *rows) {
    EXPECT_EQ(row.server_name, "laptop");
    EXPECT_TRUE(row.name.starts_with("many")) << row.name;
    ASSERT_TRUE(row.snippet);
    EXPECT_NE(row.snippet->find("common"), std::string::npos) << *row.snippet;
  }

  // Without the header (or with an empty one) rows carry the drive's own name; text that looks
  // like markup arrives escaped inside the snippet.
  for (const std::optional<std::string>& name :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    std::tie(status, bytes) = call(snippets(body("script", 0, 9)), name);
    ASSERT_EQ(status, 200);
    rows = rows_of(bytes);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].server_name, "box");
    EXPECT_EQ((*rows)[0].snippet->find("<script>"), std::string::npos) << *(*rows)[0].snippet;
    EXPECT_NE((*rows)[0].snippet->find("&lt;"), std::string::npos) << *(*rows)[0].snippet;
  }

  EXPECT_EQ(call(body("common", 0, 4, R"(,"drive_scope":{"drive_indices":[3]})"), "laptop").first, 400);
  EXPECT_EQ(call("{", "laptop").first, 400);
  std::tie(status, bytes) = call(body("zzzzzz", 0, 4), "laptop");
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(rows_of(bytes)->empty());
}

// A generated corpus checked against grep over the same texts: the files a word finds in mode
// "regular", and a pattern in linear mode "regex", are the files `grep -l -i` (-P) lists.
class ContentOracleTest : public ContentSearchTest {
 protected:
  void write_tree() override {
    std::mt19937 gen(7);
    const std::vector<std::string> words = {"apple", "Birch", "cedar", "DELTA", "ember", "fjord", "grove",
                                            "haven", "Ivory", "jumbo", "kelps", "lemon", "Ärger", "niño"};
    fs::create_directories(root_ / "gen");
    for (int f = 0; f < 120; ++f) {
      std::string text;
      const int n = 3 + static_cast<int>(gen() % 12);
      for (int w = 0; w < n; ++w) text += words[gen() % words.size()] + (gen() % 5 == 0 ? ".\n" : " ");
      std::ofstream(root_ / "gen" / fmt::format("f{:03}.txt", f)) << text;
    }
    expected_files_ = 120;
  }
  static Names grep(const std::string& flags, const std::string& pattern, const fs::path& dir) {
    Names out;
    const std::string cmd = fmt::format("grep -rl {} -e '{}' '{}'", flags, pattern, dir.string());
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string path(line);
      if (!path.empty() && path.back() == '\n') path.pop_back();
      out.insert(fs::path(path).filename().string());
    }
    ::pclose(pipe);
    return out;
  }
};

TEST_F(ContentOracleTest, RegularAndLinearRegexAgreeWithGrep) {
  for (const std::string word : {"apple", "birch", "delta", "ivory", "ärger", "NIÑO", "lemon"}) {
    auto got = names(request("regular", word));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, grep("-i", word, root_)) << word;
  }
  // Anchors are left out: the scanner reads a file's text as one block, grep line by line.
  for (const std::string pattern :
       {"apple [a-z]+ cedar", "grove\\.", "em.er\\s+fjord", "kelps [a-z]+ [a-z]"}) {
    auto r = request("regex", pattern);
    r.linear = true;
    auto got = names(r);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, grep("-i -P", pattern, root_)) << pattern;
    EXPECT_FALSE(got->empty()) << pattern;
  }
}

TEST_F(ContentSearchTest, MatchPreviewMarksEveryHitOrSaysWhyNot) {
  const std::string path = (root_ / "docs" / "colour.txt").string();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const std::uint64_t modified = service_->shared().indexed_modified({0, st.st_ino}).value_or(0);
  auto preview = [&](std::string mode, std::string text, std::string p, std::uint64_t m,
                     bool linear = false) {
    ContentMatchPreviewReqJson r{std::move(p), m, std::move(text), std::move(mode), linear, std::nullopt};
    return build_match_preview(r, *service_, *data_, lock_);
  };
  // "the color red is a colour": fuzzy marks the exact occurrence only; prefix is a literal.
  auto fuzzy = preview("fuzzy", "Colour", path, modified);
  EXPECT_EQ(fuzzy.kind, "text");
  EXPECT_EQ(*fuzzy.html, "the color red is a <span class=\"content-hit\">colour</span>");
  EXPECT_EQ(*fuzzy.match_count, 1u);
  EXPECT_EQ(*fuzzy.char_count, 25u);
  EXPECT_EQ(*fuzzy.truncated, false);
  EXPECT_FALSE(fuzzy.message.has_value());
  auto prefix = preview("prefix", "col*", path, modified);
  EXPECT_EQ(*prefix.match_count, 2u);
  EXPECT_EQ(preview("regular", "a+b", path, modified).message,
            "Unable to derive highlight positions for the current query.");
  EXPECT_EQ(*preview("regex", "C[O]L\\w+", path, modified).match_count, 2u);
  EXPECT_EQ(preview("regex", "(", path, modified)
                .message.value_or("")
                .rfind("Failed to prepare indexed preview highlights: ", 0),
            0u);
  EXPECT_EQ(*preview("wildcard", "red<and>col?r", path, modified, true).match_count, 2u);
  EXPECT_EQ(preview("wildcard", "red<and>blue", path, modified, true).message,
            "Unable to derive highlight positions for the current query.");
  // Stale answers.
  EXPECT_EQ(preview("fuzzy", "colour", path, modified + 1).message,
            "The indexed content changed after the search results were generated.");
  EXPECT_EQ(preview("fuzzy", "colour", (root_ / "gone.txt").string(), modified).message,
            "Indexed file was not found. Please refresh the search results.");
  EXPECT_EQ(preview("fuzzy", "colour", "   ", modified).kind, "stale");
  ContentMatchPreviewReply stale;
  stale.kind = "stale";
  stale.message = "m";
  EXPECT_EQ(write_preview_reply(stale), R"({"kind":"stale","message":"m"})");
}

// Sets ICU's default locale for the life of the guard: it is read once per process, so setting
// LANG in a test would not reach it.
class DefaultLocale {
 public:
  explicit DefaultLocale(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(name), status);
  }
  ~DefaultLocale() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(saved_, status);
  }
  DefaultLocale(const DefaultLocale&) = delete;
  DefaultLocale& operator=(const DefaultLocale&) = delete;

 private:
  icu::Locale saved_ = icu::Locale::getDefault();
};

// The preview marks what the search found, whatever the user's language: a backslash escape keeps
// its case (\W is not \w), and a capital I is a dotted i in every locale, Turkish included.
TEST_F(ContentSearchTest, MatchPreviewMarksWhatTheSearchFound) {
  struct Case {
    std::string mode, text;
    bool linear;
    std::string file, html;
  };
  const std::string open = "<span class=\"content-hit\">", close = "</span>";
  const std::vector<Case> cases = {
      {"regex", R"(INV\S+)", false, "invoice.txt",
       "The " + open + "Invoice" + close + " for March: tax report attached."},
      {"regex", R"(March\W+TAX)", true, "invoice.txt",
       "The Invoice for " + open + "March: tax" + close + " report attached."},
      {"regex", R"(NUMBER\D\d+)", true, "docs/many10.txt", "common word " + open + "number 10" + close},
      {"regex", "INVOICE", false, "notes.txt",
       "Meeting notes. The tax was paid; no " + open + "invoice" + close + " needed."},
      {"wildcard", "INVO?CE", true, "invoice.txt",
       "The " + open + "Invoice" + close + " for March: tax report attached."},
  };
  for (const char* locale : {"en_US", "tr_TR"}) {
    const DefaultLocale in_locale(locale);
    for (const Case& c : cases) {
      const std::string what = std::string(locale) + " " + c.mode + (c.linear ? " (linear) " : " ") + c.text;
      auto search = request(c.mode, c.text);
      search.linear = c.linear;
      auto found = names(search);
      ASSERT_TRUE(found.has_value()) << what << ": " << found.error().message;
      EXPECT_TRUE(found->contains(fs::path(c.file).filename().string())) << what;

      const std::string path = (root_ / c.file).string();
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      const std::uint64_t modified = service_->shared().indexed_modified({0, st.st_ino}).value_or(0);
      const ContentMatchPreviewReqJson r{path, modified, c.text, c.mode, c.linear, std::nullopt};
      const ContentMatchPreviewReply reply = build_match_preview(r, *service_, *data_, lock_);
      EXPECT_EQ(reply.html.value_or(reply.message.value_or("")), c.html) << what;
    }
  }
}

// One file with 300,000 occurrences of a word: a preview marks the first 250,000 and says the
// rest is not marked, in every mode. A pattern's matches count once per start: the scanner
// reports "colou" and "colour" for colo\w+, and counting those stopped at half the limit, silently.
class ContentPreviewLimitTest : public ContentSearchTest {
 protected:
  static constexpr std::size_t kOccurrences = 300'000;
  void write_tree() override {
    fs::create_directories(root_);
    std::string text;
    text.reserve(kOccurrences * 7);
    for (std::size_t i = 0; i < kOccurrences; ++i) text += "colour ";
    std::ofstream(root_ / "many.txt") << text;
    expected_files_ = 1;
  }
};

TEST_F(ContentPreviewLimitTest, MarksTheFirstHitsUpToTheLimitAndSaysSo) {
  const std::string path = (root_ / "many.txt").string();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const std::uint64_t modified = service_->shared().indexed_modified({0, st.st_ino}).value_or(0);
  struct Case {
    std::string mode, text;
    bool linear;
    std::size_t marked;  // bytes of each "colour" inside the mark
  };
  const std::vector<Case> cases = {
      {"regular", "colour", false, 6}, {"fuzzy", "colour", false, 6},  {"prefix", "colo*", false, 4},
      {"regex", "colo\\w+", false, 6}, {"regex", "colo\\w+", true, 6}, {"wildcard", "col?ur", true, 6},
  };
  for (const Case& c : cases) {
    const ContentMatchPreviewReqJson request{path, modified, c.text, c.mode, c.linear, std::nullopt};
    const ContentMatchPreviewReply reply = build_match_preview(request, *service_, *data_, lock_);
    const std::string what = c.mode + (c.linear ? " (linear) " : " ") + c.text;
    ASSERT_EQ(reply.kind, "text") << what << ": " << reply.message.value_or("");
    EXPECT_EQ(reply.match_count, kPreviewHitLimit) << what;
    EXPECT_EQ(reply.char_count, kOccurrences * 7) << what;
    EXPECT_EQ(reply.truncated, false) << what;
    EXPECT_EQ(reply.message,
              "Too many matches are present in the visible window, so only the first portion is highlighted.")
        << what;
    // The marked hits are the first ones, a regex hit its whole match; the text is never cut.
    const std::string word = "colour";
    const std::string mark =
        "<span class=\"content-hit\">" + word.substr(0, c.marked) + "</span>" + word.substr(c.marked) + " ";
    const std::string& html = *reply.html;
    EXPECT_EQ(html.rfind(mark), (kPreviewHitLimit - 1) * mark.size()) << what;
    EXPECT_EQ(html.size(), kPreviewHitLimit * mark.size() + (kOccurrences - kPreviewHitLimit) * 7) << what;
  }
}

// Text as people write it: words spaced and broken across lines in any way, accented words, and
// one name written with a combining mark in one file and precomposed in another.
class ContentTextFormsTest : public ContentSearchTest {
 protected:
  void write_tree() override {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"single.txt", "the annual report of 2025"},
        {"double.txt", "the annual  report of 2025"},
        {"indent.txt", "the annual\n      report of 2025"},
        {"comma.txt", "annual, report, budget"},
        {"tab.txt", "Annual\tReport"},
        {"other.txt", "the report was annual"},
        {"koeln.txt", "Grüße aus Köln"},
        {"cafe.txt", "un café crème"},
        {"naive.txt", "a naïve idea"},
        {"link.txt", "ln -s target name"},
        {"nfd.txt", "Herr Bu\xCC\x88nemann"},
        {"nfc.txt", "Frau Bünemann"},
        {"locale.txt", "export LANG=en_US.UTF-8"},
        {"kodiert.txt", "Die Datei ist UTF-8-kodiert."},
        {"encoding.txt", "Encoding: UTF-8 only"},
        {"spaced.txt", "utf 8 or UTF-16"},
        {"release.txt", "release v1.2.3 of 2024-01-02"},
    };
    fs::create_directories(root_);
    for (const auto& [name, text] : files) std::ofstream(root_ / name) << text;
    expected_files_ = files.size();
  }
};

TEST_F(ContentTextFormsTest, PhrasesAndAccentedWordsAreFoundAsWritten) {
  struct Case {
    std::string mode, text;
    Names want;
  };
  const Names annual = {"single.txt", "double.txt", "indent.txt", "comma.txt", "tab.txt"};
  const std::vector<Case> cases = {
      {"regular", "annual report", annual},
      {"regular", "annual  report", annual},
      {"regular", "Annual, report", annual},
      {"prefix", "annual rep*", annual},
      {"regular", "Köln", {"koeln.txt"}},
      {"regular", "KÖLN", {"koeln.txt"}},
      {"regular", "grüße aus köln", {"koeln.txt"}},
      {"regular", "café", {"cafe.txt"}},
      {"prefix", "caf*", {"cafe.txt"}},
      {"regular", "naïve", {"naive.txt"}},
      // Pieces of accented words are no words of their own.
      {"regular", "ln", {"link.txt"}},
      {"regular", "caf", {}},
      {"regular", "na", {}},
      // One name, composed or not, in the query as in the files.
      {"regular", "Bünemann", {"nfd.txt", "nfc.txt"}},
      {"regular", "Bu\xCC\x88nemann", {"nfd.txt", "nfc.txt"}},
      {"fuzzy", "Bunemann", {"nfd.txt", "nfc.txt"}},
      // Every piece of a word joined by dots, hyphens or underscores that a person types, alone or
      // joined as written; spaced apart it is another text.
      {"regular", "UTF-8", {"locale.txt", "kodiert.txt", "encoding.txt"}},
      {"regular", "utf-8", {"locale.txt", "kodiert.txt", "encoding.txt"}},
      {"regular", "8", {"locale.txt", "kodiert.txt", "encoding.txt", "spaced.txt"}},
      {"regular", "en_US", {"locale.txt"}},
      {"regular", "kodiert", {"kodiert.txt"}},
      {"regular", "US.UTF", {"locale.txt"}},
      {"regular", "en_US.UTF-8", {"locale.txt"}},
      {"regular", "LANG=en_US.UTF-8", {"locale.txt"}},
      {"regular", "UTF-8-kodiert", {"kodiert.txt"}},
      {"regular", "UTF-16", {"spaced.txt"}},
      {"regular", "utf 8", {"locale.txt", "kodiert.txt", "encoding.txt", "spaced.txt"}},
      {"regular", "2", {"release.txt"}},
      {"regular", "v1.2", {"release.txt"}},
      {"regular", "2.3", {"release.txt"}},
      {"regular", "01-02", {"release.txt"}},
      {"regular", "v1.2.4", {}},
      {"prefix", "UTF-8-kod*", {"kodiert.txt"}},
      {"prefix", "en_US.UT*", {"locale.txt"}},
      {"prefix", "v1.2*", {"release.txt"}},
      {"regex", "utf-[0-9]+", {"locale.txt", "kodiert.txt", "encoding.txt", "spaced.txt"}},
  };
  for (const Case& c : cases) {
    auto got = names(request(c.mode, c.text));
    ASSERT_TRUE(got.has_value()) << c.mode << " " << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.mode << " " << c.text;
  }
}

// Snippets are cut where the query matched, its words marked whole: a phrase across a line break
// or several spaces, a word and not the start of a longer one, a piece of a joined word, a word
// written with a combining mark, and a phrase at the end of a text of megabytes.
class ContentSnippetTest : public ContentSearchTest {
 protected:
  void write_tree() override {
    std::string big;
    for (int i = 0; big.size() < (3u << 20); ++i) {
      big += fmt::format("ligne {} : un texte de remplissage sans rien de notable", i);
      big += i % 20000 == 7 ? " et un dépôt vide\n" : "\n";
    }
    big += "À la fin, le paquet\n\t\tdepuis le dépôt officiel.\n";
    // A text read a longer head at a time, with a phrase across the end of the first head (8 KiB)
    // and one across the end of the second (32 KiB), and a word of its first line.
    std::string seam = "ouverture\n";
    const auto fill_to = [&](std::size_t size) {
      for (int i = 0; seam.size() + 32 < size; ++i) seam += fmt::format("remblai {}\n", i);
      seam.append(size - 12 - seam.size(), ' ');
    };
    fill_to(8 * 1024);
    seam += "jointure\n   entre deux lectures\n";
    fill_to(32 * 1024);
    seam += "couture\n   entre deux pages\n";
    fill_to(40 * 1024);
    // A text whose words are looked for a stretch at a time (the first 1 KiB, then twice as much
    // each time): a word across the first stretch's end, and a phrase a few stretches later.
    std::string stretch;
    for (int i = 0; stretch.size() + 16 < 1019; ++i) stretch += fmt::format("remblai {}\n", i);
    stretch.resize(1019, ' ');
    stretch += "Charnière\n";
    for (int i = 0; stretch.size() < 9000; ++i) stretch += fmt::format("remblai {}\n", i);
    stretch += "Gond\n  tournant\n";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"split.txt", "Vous pouvez installer le paquet\n      depuis le dépôt officiel."},
        {"spaces.txt", "Le paquet    depuis   le dépôt : voir plus haut."},
        {"plural.txt", "Les paquets installés dépendent d'un autre paquet depuis longtemps."},
        {"locale.txt", "export LANG=en_US.UTF-8 dans le fichier"},
        {"nfd.txt", "Herr Bu\xCC\x88nemann und der Paketverwalter"},
        {"big.txt", big},
        {"seam.txt", seam},
        {"stretch.txt", stretch},
    };
    fs::create_directories(root_);
    for (const auto& [name, text] : files) std::ofstream(root_ / name) << text;
    expected_files_ = files.size();
  }

  // Every row's snippet by file name; a row without one is a failure.
  std::map<std::string, std::string> snippets(const std::string& mode, const std::string& text) {
    auto r = request(mode, text);
    r.snippet = true;
    auto searcher = service_->reader().searcher();
    auto hits = run_content_query(r, service_->index(), searcher, *data_, lock_);
    EXPECT_TRUE(hits.has_value());
    std::map<std::string, std::string> out;
    if (!hits) return out;
    for (const auto& row : build_content_rows(*hits, r, *data_, lock_, *service_, searcher, {})) {
      EXPECT_TRUE(row.snippet.has_value()) << mode << " " << text << ": " << row.name << " has no snippet";
      out[row.name] = row.snippet.value_or("");
    }
    return out;
  }
};

// The text of every hit mark of a snippet, in order.
std::vector<std::string> marked(std::string_view snippet) {
  std::vector<std::string> out;
  for (std::size_t at = snippet.find(kSnippetHitOpen); at != std::string_view::npos;
       at = snippet.find(kSnippetHitOpen, at + 1)) {
    const std::size_t from = at + kSnippetHitOpen.size();
    out.emplace_back(snippet.substr(from, snippet.find(kHitClose, from) - from));
  }
  return out;
}

TEST_F(ContentSnippetTest, EveryHitShowsItsMatchMarkedAsWholeWords) {
  struct Case {
    std::string mode, text;
    std::map<std::string, std::vector<std::string>> marks;  // every row: its file and its marks
  };
  const std::string phrase = "paquet depuis le dépôt";
  const std::vector<Case> cases = {
      {"regular",
       phrase,
       {{"split.txt", {"paquet\n      depuis le dépôt"}},
        {"spaces.txt", {"paquet    depuis   le dépôt"}},
        {"big.txt", {"paquet\n\t\tdepuis le dépôt"}}}},
      {"regular",
       "paquet",
       {{"split.txt", {"paquet"}},
        {"spaces.txt", {"paquet"}},
        {"plural.txt", {"paquet"}},
        {"big.txt", {"paquet"}}}},
      {"prefix",
       "paquet dep*",
       {{"split.txt", {"paquet\n      depuis"}},
        {"spaces.txt", {"paquet    depuis"}},
        {"plural.txt", {"paquet depuis"}},
        {"big.txt", {"paquet\n\t\tdepuis"}}}},
      {"prefix",
       "paq*",
       {{"split.txt", {"paquet"}},
        {"spaces.txt", {"paquet"}},
        {"plural.txt", {"paquets"}},
        {"big.txt", {"paquet"}}}},
      // Written capitalised in a short text, and in the long one only at its end.
      {"regular",
       "le paquet",
       {{"split.txt", {"le paquet"}}, {"spaces.txt", {"Le paquet"}}, {"big.txt", {"le paquet"}}}},
      {"regular", "UTF-8", {{"locale.txt", {"UTF-8"}}}},
      {"regular", "en_US", {{"locale.txt", {"en_US"}}}},
      {"regular", "Bünemann", {{"nfd.txt", {"Bu\xCC\x88nemann"}}}},
      {"regular", "officiel<and><not>voir", {{"split.txt", {"officiel"}}, {"big.txt", {"officiel"}}}},
      {"regular", "longtemps<or>haut", {{"plural.txt", {"longtemps"}}, {"spaces.txt", {"haut"}}}},
      // In the long text: a word of its first lines, and one there with one of its last lines.
      {"regular", "remplissage", {{"big.txt", {"remplissage"}}}},
      {"regular", "vide<and>officiel", {{"big.txt", {"vide", "officiel"}}}},
      {"regular",
       "ouverture<and>jointure entre deux lectures",
       {{"seam.txt", {"ouverture", "jointure\n   entre deux lectures"}}}},
      {"prefix",
       "ouverture<and>couture entre deux pag*",
       {{"seam.txt", {"ouverture", "couture\n   entre deux pages"}}}},
      {"regex",
       "paquets?",
       {{"split.txt", {"paquet"}},
        {"spaces.txt", {"paquet"}},
        {"plural.txt", {"paquets"}},
        {"big.txt", {"paquet"}}}},
      // A branch that matches only the start of a word ("paquet" of "paquets") does not make it
      // whole: the next "paquet" is marked, and in the long text the "dépôt" of its first lines.
      {"regex",
       "paquet|dépôt",
       {{"split.txt", {"paquet"}},
        {"spaces.txt", {"paquet"}},
        {"plural.txt", {"paquet"}},
        {"big.txt", {"dépôt"}}}},
      {"fuzzy", "Paketverwalten", {{"nfd.txt", {"Paketverwalter"}}}},
      {"regular", "charnière", {{"stretch.txt", {"Charnière"}}}},
      {"prefix", "charn*", {{"stretch.txt", {"Charnière"}}}},
      {"regular", "gond tournant", {{"stretch.txt", {"Gond\n  tournant"}}}},
      {"prefix", "gond tour*", {{"stretch.txt", {"Gond\n  tournant"}}}},
      // The first word looked for lies across the first stretch's end; the scan must find it, as a
      // text where it finds the other is not then cut into words.
      {"regular", "charnière<and>tournant", {{"stretch.txt", {"Charnière", "tournant"}}}},
  };
  for (const Case& c : cases) {
    const auto got = snippets(c.mode, c.text);
    std::map<std::string, std::vector<std::string>> marks;
    for (const auto& [name, snippet] : got) {
      marks[name] = marked(snippet);
      EXPECT_LT(snippet.size(), 400u) << name << ": a window around the match, not the text";
    }
    EXPECT_EQ(marks, c.marks) << c.mode << " " << c.text;
  }
  // The word itself, not the start of "paquets" before it.
  EXPECT_NE(
      snippets("regular", "paquet")["plural.txt"].find(std::string(kSnippetHitOpen) + "paquet</span> depuis"),
      std::string::npos);
}

// A page's rows are shared out among the threads there are: built by one thread alone, by two, or
// by as many as the machine has, every row gets the same snippet and the rows keep their order.
TEST_F(ContentSnippetTest, RowsGetTheSameSnippetsWhateverTheThreads) {
  auto r = request("prefix", "paq*");
  r.snippet = true;
  auto searcher = service_->reader().searcher();
  auto hits = run_content_query(r, service_->index(), searcher, *data_, lock_);
  ASSERT_TRUE(hits.has_value());
  ASSERT_GE(hits->size(), 4u);
  // The hits over and over: more rows than threads, the long text among them.
  std::vector<ContentHit> page;
  for (int k = 0; k < 8; ++k) page.insert(page.end(), hits->begin(), hits->end());
  const auto build = [&] { return build_content_rows(page, r, *data_, lock_, *service_, searcher, {}); };
  const auto alone = tbb::task_arena(1).execute(build);
  ASSERT_EQ(alone.size(), page.size());
  for (const auto& row : alone) EXPECT_TRUE(row.snippet.has_value()) << row.name;
  for (const int threads : {2, tbb::info::default_concurrency()}) {
    tbb::task_arena arena(threads);
    for (int round = 0; round < 3; ++round) {
      const auto rows = arena.execute(build);
      ASSERT_EQ(rows.size(), alone.size()) << threads << " threads";
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].full_path, alone[i].full_path) << threads << " threads, row " << i;
        EXPECT_EQ(rows[i].snippet, alone[i].snippet) << threads << " threads, row " << i;
      }
    }
  }
}

// A match megabytes deep in a long text is cut from a window of the text around where the
// postings place it, and its snippet is the one cut from the whole text (what a text stored
// without its map, read from its head, gives); a match early in it is cut from its head.
TEST_F(ContentSnippetTest, ADeepMatchIsCutFromAWindowAsFromTheWholeText) {
  struct Case {
    std::string mode, text;
    bool deep;
  };
  const std::vector<Case> cases = {{"regular", "paquet depuis le dépôt", true},
                                   {"regular", "le paquet", true},
                                   {"prefix", "paquet dep*", true},
                                   {"prefix", "officie", true},
                                   {"regular", "vide", false}};
  const textrix::Searcher searcher = service_->reader().searcher();
  const textrix::Field body = service_->index().body;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.text);
    auto r = request(c.mode, c.text);
    r.snippet = true;
    auto hits = run_content_query(r, service_->index(), searcher, *data_, lock_);
    ASSERT_TRUE(hits.has_value());
    const SnippetFinder finder = SnippetFinder::make(r, service_->index());
    SnippetFinder::Scratch scratch = finder.make_scratch();
    bool seen = false;
    for (const ContentHit& hit : *hits) {
      const auto rows = build_content_rows({hit}, r, *data_, lock_, *service_, searcher, {});
      ASSERT_EQ(rows.size(), 1u);
      if (rows[0].name != "big.txt") continue;
      seen = true;
      ASSERT_TRUE(rows[0].snippet.has_value());
      const textrix::DocAddress address{hit.segment_ord, hit.doc_id};
      const auto doc = searcher.doc(address);
      ASSERT_TRUE(doc);
      const std::string whole(doc->get_first(body)->as_str());
      EXPECT_EQ(*rows[0].snippet, build_snippet(whole, kDefaultSnippetRadius, finder.find(whole, scratch)));
      EXPECT_FALSE(marked(*rows[0].snippet).empty()) << *rows[0].snippet;
      // The postings place the match, and the store reads a window there, megabytes in.
      const auto position = finder.first_position(searcher, address, body);
      ASSERT_TRUE(position);
      const auto window = searcher.text_near(address, body, *position, 100, 100);
      ASSERT_TRUE(window && *window);
      EXPECT_EQ((*window)->start > (2u << 20), c.deep) << (*window)->start;
    }
    EXPECT_TRUE(seen);
  }
}

// Manuals Debian ships in French, German and Spanish, typeset as HTML by groff (which breaks its
// paragraphs into lines) and read by the HTML handler: two words on either side of a line break are
// a phrase no line of the file holds, and every hit of each such phrase has a snippet with the
// phrase marked.
class ContentManualsTest : public ContentSearchTest {
 protected:
  void write_tree() override {
    fs::create_directories(root_);
    expected_files_ = 0;
    for (const char* page : {"fr/man1/dpkg-deb.1", "fr/man8/apt-get.8", "fr/man5/sources.list.5",
                             "de/man1/dpkg-deb.1", "de/man8/apt-get.8", "de/man5/sources.list.5",
                             "es/man5/apt_preferences.5", "es/man5/dpkg.cfg.5", "es/man5/deb-old.5"}) {
      const fs::path source = fs::path("/usr/share/man") / (std::string(page) + ".gz");
      if (!fs::exists(source)) continue;
      std::string name = page;
      std::replace(name.begin(), name.end(), '/', '-');
      const fs::path html = tmp_.path() / (name + ".html");
      const std::string typeset = fmt::format("zcat '{}' | groff -man -Thtml -k -Kutf8 > '{}' 2>/dev/null",
                                              source.string(), html.string());
      if (std::system(typeset.c_str()) != 0) continue;
      const std::string text = extract::extract_html_text(html.string());
      if (text.empty()) continue;
      std::ofstream(root_ / (name + ".txt")) << text;
      texts_[name + ".txt"] = text;
      ++expected_files_;
    }
  }
  std::map<std::string, std::string> texts_;
};

bool all_letters(std::string_view word) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(word.data());
  const auto n = static_cast<std::int32_t>(word.size());
  std::int32_t letters = 0;
  for (std::int32_t i = 0; i < n; ++letters) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !u_isalpha(c)) return false;
  }
  return letters >= 4;
}

// The last word of each line and the first of the next, where both are words of letters alone.
std::vector<std::string> phrases_across_line_breaks(const std::string& text, std::size_t most) {
  std::vector<std::string> out;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(std::string_view(text).substr(at, end - at));
    at = end + 1;
  }
  for (std::size_t i = 0; i + 1 < lines.size() && out.size() < most; ++i) {
    const std::string_view a = lines[i], b = lines[i + 1];
    const std::size_t last = a.find_last_of(" \t"), first = b.find_first_of(" \t");
    if (last == std::string_view::npos || first == std::string_view::npos || b.empty() || b[0] == ' ')
      continue;
    const std::string_view left = a.substr(last + 1), right = b.substr(0, first);
    if (all_letters(left) && all_letters(right)) out.push_back(std::string(left) + " " + std::string(right));
  }
  return out;
}

std::string collapsed_lower(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return base::unicode_lower(out);
}

TEST_F(ContentManualsTest, PhrasesAcrossLineBreaksHaveTheirSnippets) {
  if (texts_.size() < 6) GTEST_SKIP() << "the manuals in French, German and Spanish are not installed";
  std::size_t phrases = 0, rows = 0;
  for (const auto& [file, text] : texts_) {
    for (const std::string& phrase : phrases_across_line_breaks(text, 4)) {
      ++phrases;
      auto r = request("regular", phrase);
      r.snippet = true;
      auto searcher = service_->reader().searcher();
      auto hits = run_content_query(r, service_->index(), searcher, *data_, lock_);
      ASSERT_TRUE(hits.has_value()) << phrase;
      bool source_found = false;
      for (const auto& row : build_content_rows(*hits, r, *data_, lock_, *service_, searcher, {})) {
        ++rows;
        source_found |= row.name == file;
        ASSERT_TRUE(row.snippet.has_value()) << phrase << " in " << row.name;
        const std::vector<std::string> marks = marked(*row.snippet);
        ASSERT_EQ(marks.size(), 1u) << phrase << " in " << row.name << ": " << *row.snippet;
        EXPECT_EQ(collapsed_lower(marks[0]), base::unicode_lower(phrase)) << row.name << ": " << *row.snippet;
      }
      EXPECT_TRUE(source_found) << phrase << " from " << file;
    }
  }
  std::printf("%zu phrases across line breaks, %zu rows, every one with its snippet\n", phrases, rows);
  EXPECT_GE(phrases, 20u);
}

// The Debian handbook in German, French and Spanish, read by the HTML handler: locale names
// ("en_US.UTF-8", "fr_CA.UTF-8") and file names write "UTF-8" and "en_US" joined to other words,
// and each is found from its parts, as a person types it, with its snippet.
class ContentHandbookTest : public ContentSearchTest {
 protected:
  void write_tree() override {
    fs::create_directories(root_);
    expected_files_ = 0;
    const fs::path handbook = "/usr/share/doc/debian-handbook/html";
    for (const char* language : {"de-DE", "fr-FR", "es-ES"}) {
      if (!fs::is_directory(handbook / language)) continue;
      std::vector<fs::path> pages;
      for (const auto& entry : fs::directory_iterator(handbook / language))
        if (entry.path().extension() == ".html") pages.push_back(entry.path());
      std::sort(pages.begin(), pages.end());
      for (const fs::path& page : pages) {
        const std::string text = extract::extract_html_text(page.string());
        const std::string lower = base::unicode_lower(text);
        if (lower.find("utf-8") == std::string::npos && lower.find("en_us") == std::string::npos) continue;
        const std::string name = std::string(language) + "-" + page.stem().string() + ".txt";
        std::ofstream(root_ / name) << text;
        texts_[name] = lower;
        ++expected_files_;
      }
    }
  }
  std::map<std::string, std::string> texts_;  // lower-cased
};

bool word_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b >= 0x80;
}

// Where `text` holds `word` with no letter or digit joined on either side, and how many of those
// places have a joiner ('.', '_', '-') on some side.
std::pair<bool, bool> holds_word(const std::string& text, const std::string& word) {
  bool held = false, joined = false;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at > 0 && word_byte(text[at - 1])) || (end < text.size() && word_byte(text[end]))) continue;
    held = true;
    const auto joiner = [](char c) { return c == '.' || c == '_' || c == '-'; };
    const bool joined_after = end + 1 < text.size() && joiner(text[end]) && word_byte(text[end + 1]);
    const bool joined_before = at > 1 && joiner(text[at - 1]) && word_byte(text[at - 2]);
    joined |= joined_before || joined_after;
  }
  return {held, joined};
}

TEST_F(ContentHandbookTest, JoinedWordsAreFoundFromTheirParts) {
  if (texts_.size() < 3) GTEST_SKIP() << "the handbook in German, French and Spanish is not installed";
  for (const std::string query : {"UTF-8", "en_US"}) {
    const std::string word = base::unicode_lower(query);
    std::set<std::string> expected;
    std::size_t joined_pages = 0;
    for (const auto& [name, lower] : texts_) {
      const auto [held, joined] = holds_word(lower, word);
      if (held) expected.insert(name);
      joined_pages += joined ? 1 : 0;
    }
    auto r = request("regular", query);
    r.snippet = true;
    r.end = 1000;
    auto searcher = service_->reader().searcher();
    auto hits = run_content_query(r, service_->index(), searcher, *data_, lock_);
    ASSERT_TRUE(hits.has_value()) << query;
    std::set<std::string> found;
    for (const auto& row : build_content_rows(*hits, r, *data_, lock_, *service_, searcher, {})) {
      found.insert(row.name);
      ASSERT_TRUE(row.snippet.has_value()) << query << " in " << row.name;
      EXPECT_FALSE(marked(*row.snippet).empty()) << query << " in " << row.name << ": " << *row.snippet;
    }
    std::vector<std::string> missed;
    std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(),
                        std::back_inserter(missed));
    std::printf("%s: %zu pages hold it (%zu joined to other words), %zu found\n", query.c_str(),
                expected.size(), joined_pages, found.size());
    EXPECT_GE(joined_pages, 3u) << query;
    EXPECT_EQ(missed, std::vector<std::string>{}) << query;
  }
}

// More dictionary words begin with a prefix than a phrase prefix tries (50 in each segment): the
// files found are only some of those holding such a word, and the reply says so.
class ContentPrefixCutTest : public ContentSearchTest {
 protected:
  void write_tree() override {
    fs::create_directories(root_);
    for (int i = 0; i < 60; ++i) std::ofstream(root_ / fmt::format("w{:02}.txt", i)) << "big alpha" << i;
    expected_files_ = 60;
  }
};

TEST_F(ContentPrefixCutTest, ACutExpansionIsToldInTheReply) {
  struct Case {
    std::string text;
    std::uint64_t total;
    bool cut;
  };
  const Case cases[] = {
      {"alpha", 50, true},      // one word: the dictionary's first 50 words of the prefix
      {"big alpha", 50, true},  // after a leading word
      {"big alpha5", 11, false},
      {"nothing alpha", 0, false},  // the leading word is absent: nothing is tried
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string b = body(c.text, 0, 99);
    b.replace(b.find(R"("mode":"regular")"), 16, R"("mode":"prefix")");
    const Answer first = post(b), cached = post(b);
    for (const Answer* answer : {&first, &cached}) {
      ASSERT_EQ(answer->status, 200) << answer->raw;
      EXPECT_EQ(answer->body["total"].get<std::uint64_t>(), c.total);
      ASSERT_EQ(answer->body.contains("warnings"), c.cut) << answer->raw;
      if (c.cut) {
        EXPECT_EQ(answer->body["warnings"][0],
                  "Only the first 50 words beginning with \"alpha\" were searched in each part of the index; "
                  "type more of the last word to search the others.");
      }
    }
  }
}

}  // namespace
}  // namespace vandrelle::com::content_search
