/*
 * Drives the search, reset and scope-target handlers, and run_name_search beneath them, against a
 * real directory tree that is scanned into an index for each test. Requests are built in memory
 * and passed straight to a handler, with the reply and the console output captured together. The
 * console line is how the tests tell the paths apart: "Result length" follows a fresh scan,
 * "Result Length" an answer from the cache. The "search" cache is shared by the whole process, so
 * it is cleared before each fixture test and wherever a scan must be forced.
 */
#include "core/com/search/search_routes.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/memory_release.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/com/search/name_search.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::search {
namespace {

namespace fs = std::filesystem;

// A small real tree, indexed as drive 0. Forty fillers keep the "re" matches under a quarter of
// the view, so a typed extension of "re" may reuse its hits.
class SearchRoutesTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"vandrelle-search-"};
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "docs" / "Reports");
    for (const char* name : {"report.txt", "repo.md", "docs/reply.txt", "docs/Reports/REPORT-2.txt", "readme",
                             "docs/area.bin", "docs/prefix_rep"}) {
      // Each file holds its own name as content, so its size equals the length of the name;
      // RowsDescribeTheEntries relies on that.
      std::ofstream(root_ / name) << name;
    }
    // Eight names contain "re" (report.txt, repo.md, reply.txt, Reports, REPORT-2.txt, readme,
    // area.bin, prefix_rep). With the fillers that is 8 of about 49 entries; without them it would
    // be 8 of 9 and too many for reuse.
    for (int i = 0; i < 40; ++i) std::ofstream(root_ / ("filler" + std::to_string(i) + ".dat")) << i;
    auto scan = ntfs_cache::scan_drive(root_.string(), [](std::string_view) {});
    ASSERT_TRUE(scan.has_value());
    data_ = std::make_unique<ntfs_cache::CoreData>();
    data_->add_drive(std::move(*scan), root_.string(), "box", true);
    data_->build_views();
    // The handle carries the address of the data_ pointer and not of the index behind it, so a
    // test may put a new index into data_ and handlers made from source_ will use it.
    source_ = [this](http::RequestContext&) { return CoreHandle{nullptr, &lock_, &data_}; };
    // Replies left by an earlier test in the same process could otherwise answer this one's
    // requests.
    cache_for("search")->clear_results();
  }

  struct Answer {
    std::uint16_t status;
    std::string body;
    std::string console;
  };
  // Calls the handler on this thread and captures stdout around that call alone, so the console
  // text belongs to this one request.
  Answer post(const http::Handler& handler, std::string body, std::string type = "application/json") {
    http::HttpRequest request;
    request.method = http::Method::post;
    request.headers.set("content-type", std::move(type));
    request.body = std::move(body);
    http::HttpReply reply;
    http::RequestContext context{request, reply, {}, {}};
    ::testing::internal::CaptureStdout();
    handler(context);
    const std::string console = ::testing::internal::GetCapturedStdout();
    return {reply.status, reply.body(), console};
  }
  // The text goes into the JSON unescaped, so it must contain no quotes or backslashes. A
  // non-empty extra has to start with a comma, since it follows the end value directly.
  static std::string search_body(std::string_view text, std::uint64_t start, std::uint64_t end,
                                 std::string_view extra = "") {
    return fmt::format(R"({{"mode":"wildcard","search_content":"{}","search_by":"name","sort_by":"name",)"
                       R"("case_sensitive":false,"kind":0,"sort_asc":true,"start":{},"end":{}{}}})",
                       text, start, end, extra);
  }
  // The same kind of request as search_body, but as a record for calling run_name_search without a
  // handler.
  static records::SearchReqJson request_of(std::string_view text, bool asc) {
    records::SearchReqJson req;
    req.mode = "wildcard";
    req.search_content = std::string(text);
    req.search_by = "name";
    req.sort_by = "name";
    req.sort_asc = asc;
    return req;
  }

  fs::path root_;
  std::shared_mutex lock_;
  std::unique_ptr<ntfs_cache::CoreData> data_;
  CoreSource source_;
};

TEST_F(SearchRoutesTest, RefusesRequestsOutsideTheFastPath) {
  const http::Handler handler = search_handler(source_);
  struct Case {
    const char* what;
    std::string body;
    std::string type;
  };
  // A well-formed body with one member changed, so each case fails for its own reason only.
  const auto with = [](std::string_view mode, std::string_view by, std::string_view sort,
                       std::string_view text) {
    return fmt::format(
        R"({{"mode":"{}","search_content":"{}","case_sensitive":false,"kind":0,"search_by":"{}",)"
        R"("sort_by":"{}","sort_asc":true,"start":0,"end":9}})",
        mode, text, by, sort);
  };
  // Shows that the builder's body is accepted when its members are valid, so the 400s below come
  // from the changed member and not from the template.
  ASSERT_EQ(post(handler, with("regex", "name", "name", "re.")).status, 200);
  const std::string ok = search_body("re", 0, 9);
  // The index has one drive, number 0, so a scope naming drive 1 is out of range. The wrong
  // content type comes with a body that is otherwise good.
  const Case cases[] = {
      {"not json", "{", "application/json"},
      {"wrong content type", ok, "text/plain"},
      {"missing field", R"({"mode":"wildcard"})", "application/json"},
      {"search_by content", with("wildcard", "content", "name", "re"), "application/json"},
      {"sort_by relevance", with("wildcard", "name", "relevance", "re"), "application/json"},
      {"mode in another case", with("Wildcard", "name", "name", "re"), "application/json"},
      {"start after end", search_body("re", 10, 9), "application/json"},
      {"unknown drive", search_body("re", 0, 9, R"(,"drive_scope":{"drive_indices":[1]})"),
       "application/json"},
      {"bad regex", with("regex", "name", "name", "("), "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = post(handler, c.body, c.type);
    EXPECT_EQ(a.status, 400);
    // These refusals carry no reason in the body; the costly patterns tested further down are the
    // ones that explain themselves.
    EXPECT_EQ(a.body, "");
  }
}

// A search that waits for the index (a batch of changes holding the write side) logs the wait as
// part of its cost.
TEST_F(SearchRoutesTest, TimeCostCountsTheWaitForTheIndex) {
  const http::Handler handler = search_handler(source_);
  // The writer holds the lock 400 ms from the moment the request is about to be made; the
  // logged cost must show most of it (a count begun after the wait would show about 1 ms).
  std::latch held(1), asking(1);
  // Two latches fix the order: held shows that the writer owns the lock before the request is
  // made, and asking starts the 400 ms only when the request is about to go out. Without them the
  // request could slip in first, or the wait could be over before it began.
  std::thread writer([&] {
    std::unique_lock write(lock_);
    held.count_down();
    asking.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  });
  held.wait();
  asking.count_down();
  const Answer answer = post(handler, search_body("rep", 0, 1));
  writer.join();
  ASSERT_EQ(answer.status, 200);
  const auto at = answer.console.find("Time Cost: ");
  ASSERT_NE(at, std::string::npos) << answer.console;
  // "Time Cost: " is 11 characters long, so the value runs from at + 11 to the next comma.
  const std::string cost = answer.console.substr(at + 11, answer.console.find(',', at) - at - 11);
  // "401.2ms" or "1.2s".
  const double value = std::stod(cost);
  // "ms", "µs" and "ns" also end in "s", so they are tested first and plain seconds is what
  // remains. Micro- and nanoseconds count as 0, which fails the check below as it should.
  const double ms = cost.ends_with("ms")                           ? value
                    : cost.ends_with("µs") || cost.ends_with("ns") ? 0
                                                                   : value * 1000;
  // Half of the 400 ms is enough to prove that the wait was counted, and leaves room for this
  // thread to be scheduled late after the latch.
  EXPECT_GE(ms, 200.0) << answer.console;
}

// The same request again is answered with the same bytes until the index changes or the cache is
// reset; a request for inline icons is never answered from the kept replies.
TEST_F(SearchRoutesTest, RepeatedRequestsGetTheKeptReply) {
  const http::Handler handler = search_handler(source_);
  const std::string body = search_body("rep", 0, 3, R"(,"highlight":"match")");
  const Answer first = post(handler, body);
  ASSERT_EQ(first.status, 200);
  const Answer second = post(handler, body);
  EXPECT_EQ(second.body, first.body);
  EXPECT_NE(second.console.find(", Result Length: 6\n"), std::string::npos) << second.console;
  {
    // The stamp is changed under the write lock, as an index writer would do it. The entries
    // themselves stay the same, so the next reply has equal bytes and the console line alone
    // reveals the new scan.
    std::unique_lock write(lock_);
    data_->change_stamp = ntfs_cache::next_change_stamp();
  }
  const Answer changed = post(handler, body);
  EXPECT_EQ(changed.body, first.body);
  EXPECT_NE(changed.console.find(", Result length: 6\n"), std::string::npos) << changed.console;
  EXPECT_EQ(post(reset_handler(), R"({"scope":"search"})").status, 204);
  const Answer reset = post(handler, body);
  EXPECT_NE(reset.console.find(", Result length: 6\n"), std::string::npos) << reset.console;
}

TEST_F(SearchRoutesTest, PagesComeFromOneScan) {
  const http::Handler handler = search_handler(source_);
  const Answer first = post(handler, search_body("rep", 0, 1));
  ASSERT_EQ(first.status, 200);
  // report.txt, repo.md, reply.txt, Reports, REPORT-2.txt, prefix_rep
  EXPECT_NE(first.body.find(R"("total":6,"start":0,"end":1,"data_len":2)"), std::string::npos) << first.body;
  EXPECT_TRUE(first.console.starts_with("Time Cost: ")) << first.console;
  EXPECT_NE(first.console.find(", Result length: 6\n"), std::string::npos) << first.console;

  // Same query, next page, with highlighting: served from the cache.
  const Answer second = post(handler, search_body("rep", 2, 9, R"(,"highlight":"match")"));
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.body.find(R"("total":6,"start":2,"end":5,"data_len":4)"), std::string::npos)
      << second.body;
  EXPECT_NE(second.console.find(", Result Length: 6\n"), std::string::npos) << second.console;

  // Start 7 lies past the six hits, so both bounds become 6 and the page is empty, while the total
  // is still reported.
  const Answer beyond = post(handler, search_body("rep", 7, 9));
  EXPECT_NE(beyond.body.find(R"("total":6,"start":6,"end":6,"data_len":0,"data":[])"), std::string::npos)
      << beyond.body;
  const Answer none = post(handler, search_body("zzzz", 0, 9));
  EXPECT_NE(none.body.find(R"("total":0,"start":0,"end":0,"data_len":0,"data":[])"), std::string::npos)
      << none.body;

  // A reset makes the next request scan again.
  EXPECT_EQ(post(reset_handler(), R"({"scope":"search"})").status, 204);
  EXPECT_NE(post(handler, search_body("rep", 2, 9)).console.find("Result length"), std::string::npos);
}

// The releaser is a plain function without state, so it counts in a global. The counter is atomic
// because the release happens on another thread while the test polls it.
std::atomic<int> g_releases{0};
void count_release() { ++g_releases; }

// A query past the matcher's bounds is refused with its reason, where other failures keep the bare
// 400; a fresh scan hands freed memory back once no scan has ended for a second (on the releasing
// thread, after the answer), a cache hit and a refusal do not.
TEST_F(SearchRoutesTest, CostlyQueriesSayWhyAndScansReleaseMemory) {
  const http::Handler handler = search_handler(source_);
  struct Case {
    std::string text;
    std::string body;
  };
  // Each text is one past its limit: 1025 bytes against 1024, and 65 wildcards against 64.
  const Case refused[] = {
      {std::string(1025, 'a'), R"({"error":"Pattern too long: 1025 bytes, at most 1024"})"},
      {std::string(65, '?'), R"({"error":"Pattern has too many wildcards: 65, at most 64"})"},
  };
  base::set_memory_releaser(count_release, std::chrono::milliseconds(0));
  g_releases = 0;
  for (const Case& c : refused) {
    const Answer a = post(handler, search_body(c.text, 0, 9));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, c.body);
  }
  EXPECT_EQ(g_releases, 0);
  ASSERT_EQ(post(handler, search_body("rep", 0, 9)).status, 200);
  EXPECT_EQ(g_releases, 0) << "released before the quiet second";
  // Polls for up to 3 seconds (300 times 10 ms) for a release that is due about one second after
  // the scan, so a slow machine does not fail the test.
  for (int i = 0; i < 300 && g_releases == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_releases, 1);
  ASSERT_EQ(post(handler, search_body("rep", 0, 9)).status, 200);  // from the cache
  // Waits longer than the quiet second, so a release set off by the cache hit would have shown up
  // in the count by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(g_releases, 1);
  // Takes the counting function out again, so scans in later tests do not call it.
  base::set_memory_releaser(nullptr);
}

TEST_F(SearchRoutesTest, RowsDescribeTheEntries) {
  const Answer a = post(search_handler(source_), search_body("repo.md", 0, 9));
  ASSERT_EQ(a.status, 200);
  const std::string path = (root_ / "repo.md").string();
  // Size 7 is the length of "repo.md", which SetUp wrote as the file's content.
  EXPECT_NE(a.body.find(fmt::format(
                R"({{"server_name":"box","folder":false,"name":"repo.md","full_path":"{}","size":7,)", path)),
            std::string::npos)
      << a.body;
  EXPECT_EQ(a.body.find("is_local"), std::string::npos) << "annotations are off";
}

// "Ignore accents" as a user tries it on accented names: typed with or without the marks, the same
// files; with the option off, only the spelling as written.
TEST_F(SearchRoutesTest, IgnoreAccentsFindsTheNamesAsTyped) {
  fs::create_directories(root_ / "accents");
  for (const char* name : {"Résumé 2024.pdf", "resume.txt", "Système.conf", "Größenübersicht.ods"})
    std::ofstream(root_ / "accents" / name) << name;
  auto scan = ntfs_cache::scan_drive(root_.string(), [](std::string_view) {});
  ASSERT_TRUE(scan.has_value());
  // Replaces the index built by SetUp with one that includes the new files. No request is running,
  // so the lock is not needed here.
  data_ = std::make_unique<ntfs_cache::CoreData>();
  data_->add_drive(std::move(*scan), root_.string(), "box", true);
  data_->build_views();
  const http::Handler handler = search_handler(source_);
  const auto found = [&](std::string_view text, bool ignore_accents) {
    // Makes each search scan afresh, so no result depends on the one before it.
    cache_for("search")->clear_results();
    // The member is named match_diacritics, yet true means that accents are ignored, as the
    // expectations below show.
    const std::string options = fmt::format(
        R"(,"wildcard_param":{{"match_prefix":false,"match_suffix":false,"match_whole_word":false,)"
        R"("match_diacritics":{},"ignore_punctuation":false,"ignore_whitespace":false}})",
        ignore_accents);
    const Answer a = post(handler, search_body(text, 0, 99, options));
    EXPECT_EQ(a.status, 200) << a.body;
    std::set<std::string> names;
    // Collects the names by searching the reply text. The opening quote in the pattern keeps
    // "server_name" from matching, and 8 is the length of the pattern, so from is the first
    // character of the name.
    for (std::size_t at = a.body.find(R"("name":")"); at != std::string::npos;
         at = a.body.find(R"("name":")", at + 1)) {
      const std::size_t from = at + 8;
      names.insert(a.body.substr(from, a.body.find('"', from) - from));
    }
    return names;
  };
  using Names = std::set<std::string>;
  EXPECT_EQ(found("résumé", true), (Names{"Résumé 2024.pdf", "resume.txt"}));
  EXPECT_EQ(found("resume", true), (Names{"Résumé 2024.pdf", "resume.txt"}));
  EXPECT_EQ(found("Système", true), (Names{"Système.conf"}));
  EXPECT_EQ(found("Größenübersicht", true), (Names{"Größenübersicht.ods"}));
  // Ignoring accents turns "ü" into "u" but does not spell "ß" as "ss", so this text finds
  // nothing.
  EXPECT_EQ(found("Grossenubersicht", true), Names{});
  EXPECT_EQ(found("résumé", false), (Names{"Résumé 2024.pdf"}));
  EXPECT_EQ(found("resume", false), (Names{"resume.txt"}));
  EXPECT_EQ(found("Größenübersicht", false), (Names{"Größenübersicht.ods"}));
}

// Any name that contains "rep" also contains "re", so filtering the kept "re" hits must give the
// same list as a scan of the whole view. Both sort directions are run because the refined list has
// to keep the order too.
TEST_F(SearchRoutesTest, RefinementGivesTheFullScanAnswer) {
  for (const bool asc : {true, false}) {
    SCOPED_TRACE(asc ? "ascending" : "descending");
    // Two private caches choose the path: warm will hold the "re" hits that can be reused, while
    // empty leaves a full scan as the only way.
    SearchResultCache empty, warm;
    auto re =
        run_name_search(request_of("re", asc), vandrelle::search::decode_search_query(request_of("re", asc)),
                        *data_, lock_, warm);
    ASSERT_TRUE(re.has_value());
    ASSERT_TRUE(re->refine_info);
    EXPECT_FALSE(re->refined);
    re->refine_info->finished_at = std::chrono::steady_clock::now();
    // Refinement finds an entry through its refine info and not through its key, so the key 1 is
    // arbitrary.
    warm.store(warm.generation(), 1, {re->refine_info, std::make_shared<const HitList>(re->hits), "", 0});

    auto refined =
        run_name_search(request_of("rep", asc),
                        vandrelle::search::decode_search_query(request_of("rep", asc)), *data_, lock_, warm);
    auto full =
        run_name_search(request_of("rep", asc),
                        vandrelle::search::decode_search_query(request_of("rep", asc)), *data_, lock_, empty);
    ASSERT_TRUE(refined && full);
    EXPECT_TRUE(refined->refined);
    EXPECT_FALSE(full->refined);
    EXPECT_EQ(refined->hits, full->hits);
    // Of the eight "re" hits, readme and area.bin drop out for "rep", which leaves six.
    EXPECT_EQ(full->hits.size(), 6u);

    // Not a prefix, or another order: the whole view is scanned.
    EXPECT_FALSE(run_name_search(request_of("rx", asc),
                                 vandrelle::search::decode_search_query(request_of("rx", asc)), *data_, lock_,
                                 warm)
                     ->refined);
    // Hits kept in name order cannot serve a request sorted by size, even though the text still
    // extends "re".
    auto other = request_of("rep", asc);
    other.sort_by = "size";
    EXPECT_FALSE(
        run_name_search(other, vandrelle::search::decode_search_query(other), *data_, lock_, warm)->refined);
  }
}

// Reuse rests on plain containment: what matches a longer word also matches its beginning.
// Wildcards and spaces are refused, letters, digits, "-" and "_" are allowed, and one character is
// too short.
TEST(CanRefineTest, OnlyPlainWordsByName) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {{"re", true}, {"r", false}, {"re*", false}, {"a-b_9", true}, {"re p", false}};
  for (const Case& c : cases) {
    records::SearchReqJson r;
    r.mode = "wildcard";
    r.search_by = "name";
    r.search_content = c.text;
    EXPECT_EQ(can_refine(r), c.want) << c.text;
  }
  records::SearchReqJson r;
  r.mode = "wildcard";
  r.search_by = "name";
  r.search_content = "rep";
  r.pin_priority = true;
  EXPECT_FALSE(can_refine(r));
  // Takes pin_priority away again, so the next two checks depend on their own field and not on
  // this one.
  r.pin_priority.reset();
  r.content_plugin = std::vector<std::string>{""};
  EXPECT_TRUE(can_refine(r));
  r.search_by = "full_path";
  EXPECT_FALSE(can_refine(r));
}

// The scope may come as an object member or as the first element of an array, and unknown members
// are ignored. A repeated member, an unknown scope or another content type is refused.
// "content_search" is accepted here although cache_for has no cache under that name.
TEST_F(SearchRoutesTest, ResetAcceptsTheThreeScopes) {
  struct Case {
    std::string body;
    std::string type;
    std::uint16_t status;
  };
  const Case cases[] = {
      {R"({"scope":"search"})", "application/json", 204},
      {R"(["quick_launcher"])", "application/json", 204},
      {R"({"scope":"content_search","other":1})", "application/json", 204},
      {R"({"scope":"everything"})", "application/json", 400},
      {R"({})", "application/json", 400},
      {R"({"scope":"search","scope":"search"})", "application/json", 400},
      {R"({"scope":"search"})", "text/plain", 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post(reset_handler(), c.body, c.type).status, c.status) << c.body << " " << c.type;
  }
}

TEST_F(SearchRoutesTest, ScopeTargetsListTheDrives) {
  const Answer a = post(search_scope_targets_handler(source_), "");
  ASSERT_EQ(a.status, 200);
  // The drive label is the root path the drive was added with, and the index is the 0-based number
  // that a drive_scope refers to.
  EXPECT_EQ(a.body,
            fmt::format(R"([{{"drive_index":0,"server_name":"box","is_local":true,"drive_label":"{}"}}])",
                        root_.string()));
}

TEST(DurationDebugTextTest, PicksTheUnitAndTrimsZeros) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t ns;
    const char* want;
  };
  // The unit is the largest one in which the value is at least 1, and nothing is rounded: 1234567
  // ns gives "1.234567ms", and 1500000001 ns keeps all nine decimals in seconds.
  const Case cases[] = {{0, "0ns"},
                        {999, "999ns"},
                        {1000, "1µs"},
                        {12500, "12.5µs"},
                        {1234567, "1.234567ms"},
                        {2000000, "2ms"},
                        {2000000000, "2s"},
                        {1500000001, "1.500000001s"}};
  for (const Case& c : cases) EXPECT_EQ(duration_debug_text(nanoseconds(c.ns)), c.want);
}

}  // namespace
}  // namespace vandrelle::com::search
