/*
 * Checks index searches end to end: a request is decoded, run against a hand-built index of one
 * drive, and the found entries are compared in order, mostly as paths below /root. The fixture
 * fills the slot array first and derives the sorted views from it, so a search sees the same tree
 * under whichever sort key it asks for. Requests pass through decode_search_query without an error
 * even when they are unusable; the refusal comes from search_name_index, which is why the error
 * tests inspect its result.
 */
#include "core/search/matcher/index_search.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/ntfs_cache/full_path.hpp"
#include "core/records/search_request.hpp"

namespace vandrelle::search::matcher {
namespace {

// A small index built record by record (the walk that normally fills it is tested elsewhere):
//   /root/{docs/{a.txt, sub/{Report.PDF, notes.md}}, tmp/x.log, Alpha/, data.bin, 中文.txt}
class IndexSearchTest : public testing::Test {
 protected:
  // A parent has to be added before its children, because they store the slot number that add
  // returns. Slots are handed out in order: docs gets 6 and gone.txt, the eleventh entry, gets 16.
  // ErrorsAndExplicitEntries writes such numbers out, so an entry inserted before gone.txt would
  // shift them.
  void SetUp() override {
    ntfs_cache::DriveSlots slots(ntfs_cache::kFirstEntrySlot);
    slots[ntfs_cache::kRootParentSlot] = record("/", 0, true, 0);
    slots[ntfs_cache::kRootSlot] = record("root", 0, true, 0);
    auto add = [&](std::string_view name, std::uint32_t parent, bool dir, std::uint64_t size) {
      slots.push_back(record(name, parent, dir, size));
      return static_cast<std::uint32_t>(slots.size() - 1);
    };
    const std::uint32_t docs = add("docs", ntfs_cache::kRootSlot, true, 0);
    const std::uint32_t sub = add("sub", docs, true, 0);
    const std::uint32_t tmp = add("tmp", ntfs_cache::kRootSlot, true, 0);
    add("Alpha", ntfs_cache::kRootSlot, true, 0);
    add("a.txt", docs, false, 10);
    add("Report.PDF", sub, false, 10);
    add("notes.md", sub, false, 3);
    add("x.log", tmp, false, 0);
    add("data.bin", ntfs_cache::kRootSlot, false, 11);
    add("中文.txt", ntfs_cache::kRootSlot, false, 1);
    const std::uint32_t gone = add("gone.txt", ntfs_cache::kRootSlot, false, 1);
    slots[gone].executable = ntfs_cache::kFreeSlotMark;  // a freed slot never matches
    core_.slots.push_back(std::move(slots));
    core_.server_names.push_back("local");
    core_.local_flags.push_back(1);
    // Must come last: the views are built from the slots as they stand now, with gone.txt already
    // marked free and so left out.
    core_.build_views();
  }

  static ntfs_cache::FileInfo record(std::string_view name, std::uint32_t parent, bool dir,
                                     std::uint64_t size) {
    ntfs_cache::FileInfo f;
    f.name = name_arena::intern_name(name);
    f.parent = parent;
    f.is_dir = dir ? 1 : 0;
    f.executable = 0;
    f.size = size;
    return f;
  }

  // Paths relative to the root, in result order.
  std::vector<std::string> run(const records::SearchReqJson& r) {
    auto found = search_name_index(decode_search_query(r), core_, lock_);
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().message());
    std::vector<std::string> out;
    for (const auto& e : found.value_or(std::vector<ntfs_cache::ViewEntry>{})) {
      // Cuts the root and its slash: "/root/docs" becomes "docs". The root itself is no longer
      // than root_ and gives ".", as does the "?" of a path that cannot be composed.
      auto p = ntfs_cache::entry_full_path(core_.slots, e.drive, e.slot).value_or("?");
      out.push_back(p.size() > root_.size() ? p.substr(root_.size() + 1) : ".");
    }
    return out;
  }

  static records::SearchReqJson request(std::string query, std::string search_by = "name",
                                        std::string sort_by = "name") {
    records::SearchReqJson r;
    r.mode = "wildcard";
    r.search_content = std::move(query);
    r.search_by = std::move(search_by);
    r.sort_by = std::move(sort_by);
    return r;
  }

  const std::string root_ = "/root";
  ntfs_cache::CoreData core_;
  std::shared_mutex lock_;
};

using Paths = std::vector<std::string>;

TEST_F(IndexSearchTest, ResultsFollowTheChosenView) {
  // Name view: by name bytes; size view: by size, then drive and slot.
  auto by_size = request("a", "name", "size");
  // Kind 2 keeps files only, which drops the folder Alpha although its name has an "a". The two
  // files left come by size, 10 before 11.
  by_size.kind = 2;
  EXPECT_EQ(run(by_size), (Paths{"docs/a.txt", "data.bin"}));
  // Byte order puts the capital "R" before "a" and the UTF-8 bytes of the Chinese name after "x".
  auto by_name = request(".", "name", "name");
  by_name.kind = 2;
  EXPECT_EQ(run(by_name), (Paths{"docs/sub/Report.PDF", "docs/a.txt", "data.bin", "docs/sub/notes.md",
                                 "tmp/x.log", "中文.txt"}));
}

TEST_F(IndexSearchTest, FiltersOverTheIndex) {
  // The text may sit anywhere in the path, so the folder docs and everything below it match,
  // whatever their own names are.
  auto full = request("docs", "full_path", "full_path");
  EXPECT_EQ(run(full), (Paths{"docs", "docs/a.txt", "docs/sub", "docs/sub/Report.PDF", "docs/sub/notes.md"}));

  auto pdf = request("*", "name", "full_path");
  pdf.kind = 2;
  pdf.ext = std::vector<std::string>{"pdf"};
  EXPECT_EQ(run(pdf), (Paths{"docs/sub/Report.PDF"}));

  // Both bounds are inclusive: 10 to 10 keeps the two files of size 10 and drops data.bin with 11.
  auto sized = request("*", "name", "full_path");
  sized.size_left = 10;
  sized.size_right = 10;
  sized.kind = 2;
  EXPECT_EQ(run(sized), (Paths{"docs/a.txt", "docs/sub/Report.PDF"}));

  // The name query alone finds x.log and notes.md. The path filter ignores case, so "/SUB/"
  // excludes notes.md, which lies in docs/sub/.
  auto not_tmp = request("*.log<or>*.md", "name", "full_path");
  not_tmp.path = "<not>/SUB/";
  EXPECT_EQ(run(not_tmp), (Paths{"tmp/x.log"}));

  auto chinese = request("zhongwen", "name", "full_path");
  chinese.content_plugin = std::vector<std::string>{"pinyin"};
  EXPECT_EQ(run(chinese), (Paths{"中文.txt"}));

  // An empty drive list, or one naming a drive the index lacks (it has only drive 0), gives an
  // empty result and not an error, which run would report.
  auto scope = request("a");
  scope.drive_scope = records::DriveScopeJson{{}, false};
  EXPECT_TRUE(run(scope).empty());
  scope.drive_scope = records::DriveScopeJson{{3}, false};
  EXPECT_TRUE(run(scope).empty());
}

TEST_F(IndexSearchTest, OneCharacterPath) {
  auto r = request("a", "name", "full_path");
  r.kind = 2;
  EXPECT_EQ(run(r), (Paths{"data.bin", "docs/a.txt"}));
  // The capital "A" occurs only in the folder Alpha, and kind 2 still shuts folders out.
  r.search_content = "A";
  r.case_sensitive = true;
  EXPECT_TRUE(run(r).empty());
  auto all = request("?", "name", "full_path");
  all.path = "sub";
  EXPECT_EQ(run(all), (Paths{"docs/sub", "docs/sub/Report.PDF", "docs/sub/notes.md"}));
}

// A query past the bounds is refused before the scan; a spent budget stops every path of the scan
// (main, one-character, explicit entries) with its error instead of a partial list.
TEST_F(IndexSearchTest, CostlyQueriesAreRefusedAndBudgetsStopTheScan) {
  auto too_wild = decode_search_query(request(std::string(100, '?')));
  EXPECT_EQ(search_name_index(too_wild, core_, lock_).error().code(), Error::Code::kTooManyWildcards);
  // Each count is modest alone, but nesting multiplies them: 99 times 99 is 9801 repeats.
  auto nested = request("(?:.{99}){99}");
  nested.mode = "regex";
  EXPECT_EQ(search_name_index(decode_search_query(nested), core_, lock_).error().code(),
            Error::Code::kTooMuchRepetition);
  // build_wildcard_matcher is not given the mutex, so the test holds it for reading around the
  // call. It is released before the searches below, which receive lock_ themselves; one thread
  // must not lock a std::shared_mutex twice.
  std::shared_lock held(lock_);
  EXPECT_EQ(build_wildcard_matcher(core_.view(ntfs_cache::ViewKind::kName), too_wild, core_).error().code(),
            Error::Code::kTooManyWildcards);
  held.unlock();

  const std::vector<ntfs_cache::ViewEntry> entries = {core_.view(ntfs_cache::ViewKind::kName).at(0)};
  // "a" takes the one-character path and "txt" the main one, so both have to notice the spent
  // budget.
  for (const char* text : {"a", "txt"}) {
    const SearchQuery q = decode_search_query(request(text));
    ScanBudget spent(std::chrono::milliseconds(0));
    auto whole = search_name_index(q, core_, lock_, std::nullopt, &spent);
    ASSERT_FALSE(whole.has_value()) << text;
    EXPECT_EQ(whole.error().code(), Error::Code::kOverBudget);
    EXPECT_EQ(whole.error().message(), "Search took longer than its budget of 0 ms");
    // The explicit list holds a single entry, so the budget must be noticed even on the shortest
    // scan.
    ScanBudget spent_too(std::chrono::milliseconds(0));
    EXPECT_FALSE(
        search_name_index(q, core_, lock_, std::span<const ntfs_cache::ViewEntry>(entries), &spent_too));
    ScanBudget roomy(std::chrono::hours(1));
    auto found = search_name_index(q, core_, lock_, std::nullopt, &roomy);
    ASSERT_TRUE(found.has_value()) << text;
    EXPECT_EQ(found->size(), search_name_index(q, core_, lock_)->size());
  }
}

TEST_F(IndexSearchTest, ErrorsAndExplicitEntries) {
  auto bad = request("abc");
  // Mode names are case sensitive: the capital "W" makes this an unknown mode.
  bad.mode = "Wildcard";
  auto r = search_name_index(decode_search_query(bad), core_, lock_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unsupported search mode");

  auto path_error = request("abc");
  // The query has three characters on purpose, since the one-character form tolerates a path term
  // that does not compile.
  path_error.path = "*";
  r = search_name_index(decode_search_query(path_error), core_, lock_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("Pattern comilation failed", 0), 0u);

  // The caller's list replaces the view, order kept; free and unknown slots never match.
  auto view = core_.view(ntfs_cache::ViewKind::kName).entries();
  std::vector<ntfs_cache::ViewEntry> picked(view.rbegin(), view.rend());
  // Three kinds of bad entry: a slot past the end of drive 0, a drive that does not exist (with a
  // slot number valid on drive 0), and a freed slot. They are skipped without failing the search.
  picked.push_back({0, 999999});
  picked.push_back({7, 6});
  picked.push_back({0, 16});  // the freed "gone.txt"
  auto any = search_name_index(decode_search_query(request("*")), core_, lock_, picked);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(*any, std::vector<ntfs_cache::ViewEntry>(view.rbegin(), view.rend()));
}

}  // namespace
}  // namespace vandrelle::search::matcher
