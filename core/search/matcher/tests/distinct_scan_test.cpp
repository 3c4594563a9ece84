// The distinct-name scan against the entry-by-entry scan it replaces: random indexes (two drives,
// one with a drive-designator root, free folders that break chains, parents out of range) and
// random queries (words, wildcards, regular expressions, expressions, both targets, case, kinds,
// sizes, path filters, pinyin, text options, every sort key), each answered by both methods over
// the view and over an explicit list. Answers and errors must be identical. The index then grows
// (new names the prefilter has not seen) and is compared again.
#include "core/search/matcher/distinct_scan.hpp"

#include <random>

#include <gtest/gtest.h>

#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/index_ops.hpp"
#include "core/records/search_request.hpp"
#include "core/search/matcher/folder_paths.hpp"
#include "core/search/matcher/index_search.hpp"
#include "core/search/matcher/name_grams.hpp"

namespace vandrelle::search::matcher {
namespace {

constexpr std::uint32_t kSeed = 20261218;

// Pieces of names and queries: case variants, separators, metacharacters, non-ASCII letters, the
// characters whose case partner is an ASCII letter (KELVIN SIGN, LONG S, dotted and dotless I) and
// a byte that is not UTF-8.
// clang-format off
const std::vector<std::string> kPieces = {
    "report", "Report", "REPORT", "budget", "final", "_", "-", " ", ".", "pdf", "PDF", "txt", "a", "b", "x",
    "1", "22", "é", "É", "ü", "中", "文", "\xE2\x84\xAA", "k", "K", "ß", "ſ", "s", "İ", "ı", "i", "\xFF",
    "rep", "ort", "draft", "\\", "/", "$", "("};
// clang-format on

std::string random_name(std::mt19937& rng, const std::vector<std::string>& pieces = kPieces) {
  std::string s;
  const int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
  return s;
}

ntfs_cache::FileInfo record(std::string_view name, std::uint32_t parent, bool dir, std::uint64_t size) {
  ntfs_cache::FileInfo f;
  f.name = name_arena::intern_name(name);
  f.parent = parent;
  f.is_dir = dir ? 1 : 0;
  f.executable = 0;
  f.size = size;
  f.modified = size * 7;
  return f;
}

// A drive of `entries` records below `root_parent`/`root`; a few folders are freed afterwards so
// that their children's chains break, and a few entries point past the end of the vector.
ntfs_cache::DriveSlots random_drive(std::mt19937& rng, std::string_view root_parent, std::string_view root,
                                    std::size_t entries, const std::vector<std::string>& pieces = kPieces) {
  ntfs_cache::DriveSlots slots(ntfs_cache::kFirstEntrySlot);
  slots[ntfs_cache::kRootParentSlot] = record(root_parent, 0, true, 0);
  slots[ntfs_cache::kRootSlot] = record(root, 0, true, 0);
  std::vector<std::uint32_t> folders = {ntfs_cache::kRootSlot};
  for (std::size_t i = 0; i < entries; ++i) {
    const bool dir = rng() % 6 == 0;
    const std::uint32_t parent = folders[rng() % folders.size()];
    slots.push_back(record(random_name(rng, pieces), parent, dir, rng() % 100));
    if (dir) folders.push_back(static_cast<std::uint32_t>(slots.size() - 1));
  }
  for (int i = 0; i < 3; ++i)
    slots[folders[1 + rng() % (folders.size() - 1)]].executable = ntfs_cache::kFreeSlotMark;
  for (int i = 0; i < 5; ++i)
    slots[ntfs_cache::kFirstEntrySlot + rng() % entries].executable = ntfs_cache::kFreeSlotMark;
  slots[ntfs_cache::kFirstEntrySlot + rng() % entries].parent = 1u << 30;
  return slots;
}

records::SearchReqJson random_request(std::mt19937& rng) {
  records::SearchReqJson r;
  const std::uint32_t shape = rng() % 10;
  r.search_content = kPieces[rng() % kPieces.size()];
  if (rng() % 2) r.search_content += kPieces[rng() % kPieces.size()];
  if (shape == 0) {
    r.search_content += "*" + kPieces[rng() % kPieces.size()];
  } else if (shape == 1) {
    r.search_content += "<and>" + kPieces[rng() % kPieces.size()];
  } else if (shape == 2) {
    r.search_content = "/" + r.search_content;  // a word with a separator: composed paths
  } else if (shape == 3) {
    // Regular expressions with and without a word every match holds (read from the pattern to
    // search the names first), also words that span or follow a separator.
    static const char* const kRegexes[] = {
        "rep.*t",     "^[a-z]+$",   "port.*\\.pdf$", "(rep|fin)al",  "a|report",
        "rep(ort)?_", "re+port",    "x{0}report",    "[rR]eport\\b", "ort/.*final",
        "k/rep",      "budget.pdf", "(?i)report",    "final$",       "\\$"};
    r.mode = "regex";
    r.search_content = kRegexes[rng() % std::size(kRegexes)];
  } else if (shape == 4) {
    r.search_content = r.search_content.substr(0, 1);  // the one-character path
  }
  if (r.mode.empty()) r.mode = "wildcard";
  r.case_sensitive = rng() % 4 == 0;
  r.search_by = rng() % 2 ? "full_path" : "name";
  static const char* const kSorts[] = {"name", "ext", "size", "modified", "full_path"};
  r.sort_by = kSorts[rng() % 5];
  if (rng() % 5 == 0) r.kind = 1 + rng() % 2;
  if (rng() % 6 == 0) r.size_left = rng() % 50;
  if (rng() % 8 == 0) r.path = rng() % 2 ? "rep" : "<not>final";
  if (rng() % 10 == 0) r.content_plugin = std::vector<std::string>{"", "pinyin"};
  if (rng() % 10 == 0) {
    records::WildcardParam p;
    p.ignore_punctuation = true;
    r.wildcard_param = p;
  }
  return r;
}

using Answer = std::expected<std::vector<ntfs_cache::ViewEntry>, Error>;

std::string describe(const Answer& a) {
  if (!a) return "error: " + a.error().message();
  return std::to_string(a->size()) + " entries";
}

void compare_queries(const ntfs_cache::CoreData& core, std::mt19937& rng, int queries) {
  std::shared_mutex lock;
  for (int q = 0; q < queries; ++q) {
    const records::SearchReqJson r = random_request(rng);
    const SearchQuery query = decode_search_query(r);
    const std::string label = "seed " + std::to_string(kSeed) + " query " + std::to_string(q) + " \"" +
                              r.search_content + "\" by " + r.search_by + " sort " + r.sort_by;
    const Answer reference =
        search_name_index(query, core, lock, std::nullopt, nullptr, ScanMethod::entry_by_entry);
    // Both distinct-name forms: small answers found from the names' entries, and the marks.
    for (const ScanMethod method : {ScanMethod::automatic, ScanMethod::marks}) {
      const Answer fast = search_name_index(query, core, lock, std::nullopt, nullptr, method);
      const std::string how = method == ScanMethod::marks ? " (marks)" : "";
      ASSERT_EQ(fast.has_value(), reference.has_value())
          << label << how << ": " << describe(fast) << " vs " << describe(reference);
      if (!fast) {
        EXPECT_EQ(fast.error().message(), reference.error().message()) << label << how;
        continue;
      }
      ASSERT_EQ(*fast, *reference) << label << how << ": " << describe(fast) << " vs " << describe(reference);
    }
    if (!reference) continue;
    // An explicit list (here the whole view backwards, plus unknown slots) keeps its own order.
    std::vector<ntfs_cache::ViewEntry> list = select_view(core, query.sort).entries();
    std::reverse(list.begin(), list.end());
    list.push_back({0, 1u << 30});
    list.push_back({9, 6});
    const Answer fast_list = search_name_index(query, core, lock, list);
    const Answer reference_list =
        search_name_index(query, core, lock, list, nullptr, ScanMethod::entry_by_entry);
    ASSERT_EQ(fast_list.has_value(), reference_list.has_value()) << label;
    if (fast_list) {
      ASSERT_EQ(*fast_list, *reference_list) << label << " (list)";
    }
  }
}

TEST(DistinctScanTest, RandomQueriesAgreeWithEntryByEntryScan) {
  std::mt19937 rng(kSeed);
  ntfs_cache::CoreData core;
  core.slots.push_back(random_drive(rng, "/data/Report_x", "work", 3000));
  core.slots.push_back(random_drive(rng, "C:", "", 2000));
  core.server_names = {"local", "local"};
  core.local_flags = {1, 1};
  core.build_views();
  compare_queries(core, rng, 400);

  // New names reach the prefilter before the next search.
  for (int i = 0; i < 300; ++i) {
    const std::string fresh = "fresh report " + std::to_string(rng()) + (i % 2 ? ".PDF" : "_budget");
    core.slots[0].push_back(record(fresh, ntfs_cache::kRootSlot, false, 5));
  }
  core.build_views();
  compare_queries(core, rng, 200);
  std::shared_mutex lock;
  records::SearchReqJson fresh;
  fresh.mode = "wildcard";
  fresh.search_content = "FRESH REPORT";
  fresh.search_by = "full_path";
  fresh.sort_by = "name";
  EXPECT_EQ(search_name_index(decode_search_query(fresh), core, lock)->size(), 300u);
}

// A rare word's answer is found from the entries of the names that hold it (and, for a full-path
// search, the full-path view's range below each such folder), then sorted as the view is: it must
// be the marks' answer and the entry-by-entry scan's, entry for entry and in order. So must the
// answer of a path with separators or of words joined by and, whose words are looked for in the
// names first. The index is
// changed in place after its views were built (creates, deletes, renames and moves of folders with
// what they hold, size changes), so the views are the maintained ones, not fresh builds.
TEST(DistinctScanTest, FewHitsAgreeWithTheMarksAndTheEntryByEntryScan) {
  using ntfs_cache::kRootSlot;
  std::mt19937 rng(kSeed + 2);
  const std::vector<std::string> common = {"a", "b", "x", "_", "-", ".", "txt", "pdf", "1", "22", "K"};
  ntfs_cache::CoreData core;
  core.slots.push_back(random_drive(rng, "/data", "work", 3000, common));
  core.slots.push_back(random_drive(rng, "C:", "w", 1500, common));
  // More names with one word than the few-hits form takes: the marks answer it.
  for (int i = 0; i < 4200; ++i)
    core.slots[0].push_back(record("bulk-" + std::to_string(i), kRootSlot, false, 3));
  core.server_names = {"local", "local"};
  core.local_flags = {1, 1};
  core.build_views();

  // The next unused slot of each drive (a create past the end grows the vector with room to spare).
  std::vector<std::uint32_t> next = {static_cast<std::uint32_t>(core.slots[0].size()),
                                     static_cast<std::uint32_t>(core.slots[1].size())};
  auto add = [&](std::uint8_t drive, std::uint32_t parent, const std::string& name, bool dir) {
    const std::uint32_t slot = next[drive]++;
    const std::uint64_t size = rng() % 4;  // few sizes and times: ties broken by drive and slot
    ntfs_cache::apply_create(core, drive, slot, parent, name, size, size * 3, dir ? 1 : 0, 0);
    return slot;
  };
  auto fill = [&](std::uint8_t drive, std::uint32_t folder, int depth) {
    for (int level = 0; level < depth; ++level) {
      for (int i = 0; i < 5; ++i) add(drive, folder, random_name(rng, common), false);
      folder = add(drive, folder, random_name(rng, common) + "dir", true);
    }
  };
  // Live folders of the generated drives whose chain reaches the root.
  std::vector<std::vector<std::uint32_t>> folders(2);
  for (std::uint8_t d = 0; d < 2; ++d) {
    for (std::uint32_t s = ntfs_cache::kFirstEntrySlot; s < core.slots[d].size(); ++s)
      if (core.slots[d][s].is_dir && ntfs_cache::entry_full_path(core.slots, d, s)) folders[d].push_back(s);
    folders[d].push_back(kRootSlot);
  }
  auto some_folder = [&](std::uint8_t d) { return folders[d][rng() % folders[d].size()]; };

  // The word in files of many folders, on both drives.
  for (int i = 0; i < 80; ++i) {
    const auto d = static_cast<std::uint8_t>(i % 2);
    add(d, some_folder(d), (i % 3 ? "needle-" : "a.Needle") + std::to_string(i) + (i % 4 ? ".txt" : ""),
        false);
  }
  // A folder holding the word, with a deep subtree, a nested folder that holds it again, a child
  // whose name is one separator (its path is the folder's own), and neighbours whose paths begin
  // with the folder's path but not with it and a separator.
  const std::uint32_t box = add(0, kRootSlot, "needle_box", true);
  fill(0, box, 4);
  const std::uint32_t inner = add(0, add(0, box, "plain", true), "needle_inner", true);
  fill(0, inner, 2);
  add(0, box, "/", false);
  add(0, kRootSlot, "needle_box.txt", false);
  fill(0, add(0, kRootSlot, "needle_box2", true), 2);
  add(0, kRootSlot, "needle_boxer", false);
  // The same folder path on the drive with backslash separators, and below a generated folder.
  fill(1, add(1, kRootSlot, "needle_box", true), 3);
  fill(0, add(0, some_folder(0), "needle_box", true), 2);
  // Folders that stop holding the word, start holding it, or move below a folder that holds it.
  const std::uint32_t old_name = add(0, some_folder(0), "needle_old", true);
  fill(0, old_name, 3);
  ntfs_cache::apply_rename(core, 0, old_name, some_folder(0), "plain_now", 7);
  const std::uint32_t plain = add(0, some_folder(0), "plain_dir", true);
  fill(0, plain, 3);
  ntfs_cache::apply_rename(core, 0, plain, some_folder(0), "needle_renamed", 8);
  const std::uint32_t moved = add(1, some_folder(1), "moved", true);
  fill(1, moved, 2);
  ntfs_cache::apply_rename(core, 1, moved, folders[1].back(), "moved", 9);
  const std::uint32_t box1 = add(1, kRootSlot, "needle_target", true);
  ntfs_cache::apply_rename(core, 1, moved, box1, "moved", 10);
  const std::uint32_t stray = add(1, some_folder(1), "needle-stray", false);
  ntfs_cache::apply_rename(core, 1, stray, box1, "needle-stray", 11);
  // Deleted: a file holding the word, an entry below a folder that holds it, and such a folder
  // with what it holds still in place (their chains break).
  ntfs_cache::apply_delete(core, 0, box + 1);
  ntfs_cache::apply_delete(core, 1, stray);
  const std::uint32_t gone = add(0, some_folder(0), "needle_gone", true);
  fill(0, gone, 2);
  ntfs_cache::apply_delete(core, 0, gone);
  for (int i = 0; i < 20; ++i) {
    const auto d = static_cast<std::uint8_t>(i % 2);
    ntfs_cache::apply_modify(core, d, next[d] - 1 - rng() % 40, rng() % 3, rng() % 5, 0);
  }
  // More folders holding one word than the few-hits form follows.
  for (int i = 0; i < 300; ++i) add(0, some_folder(0), "many-" + std::to_string(i), true);
  // More folders of one name (and of names ending with it) than the few-hits form follows, on both
  // drives: the pass over the chains answers their words with separators without composing paths.
  // Some hold one another, one holds only a name of separators, and one's own name holds both
  // words of a query.
  for (int i = 0; i < 300; ++i) {
    const auto d = static_cast<std::uint8_t>(i % 3 == 0);
    const std::uint32_t folder = add(d, some_folder(d), i % 5 ? "box" : "pre-box", true);
    add(d, folder, "leaf-" + std::to_string(i) + (i % 2 ? ".txt" : ""), false);
    if (i % 7 == 0) add(d, add(d, folder, "box", true), "leaf", false);
  }
  add(0, add(0, kRootSlot, "box", true), "/", false);
  fill(0, add(0, some_folder(0), "leaf-box", true), 2);

  struct Row {
    const char* text;
    const char* by;
    bool hits;  // the fixture gives the query entries to find
  };
  const Row rows[] = {
      {"needle", "full_path", true},
      {"needle", "name", true},
      {"NEEDLE", "full_path", true},
      {"needle_box", "full_path", true},
      {"inner", "full_path", true},
      {"renamed", "full_path", true},
      {"needle_old", "full_path", false},
      {"zzqq", "full_path", false},
      {"zzqq", "name", false},
      {"many", "full_path", true},
      {"bulk", "full_path", true},
      {"bulk", "name", true},
      // Separators and words joined by and: the names are searched for each word (the few entries
      // below the rarest, or the marks of every word joined) before any path is composed.
      {"needle_box/", "full_path", true},
      {"needle_box/plain/needle_inner", "full_path", true},
      {"needle_box\\", "full_path", true},
      {"needle<and>inner", "full_path", true},
      {"box/<and>dir", "full_path", true},
      {"needle*/<and>.txt", "full_path", true},
      {"many<and>-1", "full_path", true},
      {"bulk<and>-4", "full_path", true},
      {"zzqq<and>needle", "full_path", false},
      {"NEEDLE/<and>zzqq/", "full_path", false},
      {"needle_old/<or>renamed/", "full_path", true},
      {"box/", "full_path", true},
      {"box\\", "full_path", true},
      {"box/<and>leaf", "full_path", true},
      {"pre-box/<and>box/<and>leaf", "full_path", true},
      {"box/<and>leaf-1<and>.txt", "full_path", true},
      {"x/<and>box/", "full_path", true},
      {"leaf-box/<and>a", "full_path", true},
      {"BOX/<and>leaf", "full_path", true},
  };
  std::shared_mutex lock;
  for (const Row& row : rows) {
    for (const char* sort : {"name", "ext", "size", "modified", "full_path"}) {
      for (int variant = 0; variant < 5; ++variant) {
        records::SearchReqJson r;
        r.mode = "wildcard";
        r.search_content = row.text;
        r.search_by = row.by;
        r.sort_by = sort;
        r.case_sensitive = variant != 1;
        if (variant == 2) r.kind = 2;  // folders only
        if (variant == 3) r.path = "box";
        if (variant == 4) r.drive_scope = records::DriveScopeJson{{1}, false};  // the backslash drive only
        const SearchQuery query = decode_search_query(r);
        SCOPED_TRACE(std::string(row.text) + " by " + row.by + " sorted by " + sort + " variant " +
                     std::to_string(variant));
        const Answer reference =
            search_name_index(query, core, lock, std::nullopt, nullptr, ScanMethod::entry_by_entry);
        ASSERT_TRUE(reference) << describe(reference);
        if (variant == 1) {
          EXPECT_EQ(!reference->empty(), row.hits) << describe(reference);
        }
        // A query with words for the names is answered from them, not by composing every path.
        auto filter = NameFilter::compile(query);
        ASSERT_TRUE(filter && *filter);
        if (!(**filter).path_words().words.empty()) {
          const auto by_words = scan_by_path_words(**filter, core, select_view(core, query.sort), nullptr);
          ASSERT_TRUE(by_words && by_words->has_value());
          EXPECT_EQ(**by_words, *reference) << describe(**by_words) << " vs " << describe(reference);
        }
        for (const ScanMethod method : {ScanMethod::automatic, ScanMethod::marks}) {
          const Answer answer = search_name_index(query, core, lock, std::nullopt, nullptr, method);
          ASSERT_TRUE(answer) << describe(answer);
          EXPECT_EQ(*answer, *reference) << describe(answer) << " vs " << describe(reference)
                                         << (method == ScanMethod::marks ? " (marks)" : "");
        }
      }
    }
  }
  // A spent budget fails the search in every form; no partial answer passes for the whole.
  records::SearchReqJson r;
  r.mode = "wildcard";
  r.search_content = "needle";
  r.search_by = "full_path";
  r.sort_by = "full_path";
  for (const ScanMethod method : {ScanMethod::automatic, ScanMethod::marks, ScanMethod::entry_by_entry}) {
    ScanBudget spent(std::chrono::milliseconds(0));
    const Answer answer = search_name_index(decode_search_query(r), core, lock, std::nullopt, &spent, method);
    ASSERT_FALSE(answer) << describe(answer);
    EXPECT_EQ(answer.error().code(), Error::Code::kOverBudget);
  }
}

// Full-path regular expressions with a word every match holds, over an index where the word is
// rare enough for the names to be searched for it first (folders among the names that hold it, so
// that their marks carry down): the answers of the entry-by-entry scan, over a view and a list.
TEST(DistinctScanTest, RegexWithAWordSearchesTheNamesFirst) {
  std::mt19937 rng(kSeed + 1);
  const std::vector<std::string> common = {"a",   "b",   "x", "_", "-", " ", ".",
                                           "pdf", "txt", "1", "é", "/", "\\"};
  const std::vector<std::string> rare = {"report.pdf", "my report", "reportx.pdf",  "Report",     "rep",
                                         "ort",        "t.pdf",     "budget final", "report/.pdf"};
  ntfs_cache::CoreData core;
  core.slots.push_back(random_drive(rng, "/data/base", "work", 3000, common));
  core.slots.push_back(random_drive(rng, "C:", "", 2000, common));
  for (ntfs_cache::DriveSlots& slots : core.slots) {
    for (int i = 0; i < 40; ++i) {
      ntfs_cache::FileInfo& f =
          slots[ntfs_cache::kFirstEntrySlot + rng() % (slots.size() - ntfs_cache::kFirstEntrySlot)];
      if (!f.is_dir) f.name = name_arena::intern_name(rare[rng() % rare.size()] + random_name(rng, common));
    }
    // A folder whose name holds the words, and what it holds.
    slots.push_back(record("my report.pdf dir", ntfs_cache::kRootSlot, true, 0));
    const auto folder = static_cast<std::uint32_t>(slots.size() - 1);
    for (int i = 0; i < 6; ++i) slots.push_back(record(random_name(rng, common), folder, i == 0, 1));
  }
  core.server_names = {"local", "local"};
  core.local_flags = {1, 1};
  core.build_views();
  std::shared_mutex lock;
  const char* const patterns[] = {"report\\.pdf$", "my report",        "rep.*ort",
                                  "port.*pdf$",    "report(x)?\\.pdf", "budget final",
                                  "t\\.pdf$",      "[a-z]report",      "report\\b.*x"};
  for (const char* pattern : patterns) {
    for (const char* sort : {"name", "full_path", "size"}) {
      records::SearchReqJson r;
      r.mode = "regex";
      r.search_content = pattern;
      r.case_sensitive = true;
      r.search_by = "full_path";
      r.sort_by = sort;
      const SearchQuery query = decode_search_query(r);
      SCOPED_TRACE(std::string(pattern) + " sorted by " + sort);
      auto filter = NameFilter::compile(query);
      ASSERT_TRUE(filter && *filter);
      const auto& view = select_view(core, query.sort);
      const auto by_word = scan_regex_by_word(**filter, core, view, nullptr);
      ASSERT_TRUE(by_word);
      ASSERT_TRUE(by_word->has_value()) << "the names were not searched first";
      const Answer reference =
          search_name_index(query, core, lock, std::nullopt, nullptr, ScanMethod::entry_by_entry);
      ASSERT_TRUE(reference);
      EXPECT_EQ(**by_word, *reference);
      std::vector<ntfs_cache::ViewEntry> list = view.entries();
      std::reverse(list.begin(), list.end());
      const auto by_word_list = scan_regex_by_word(**filter, core, list, nullptr);
      const Answer reference_list =
          search_name_index(query, core, lock, list, nullptr, ScanMethod::entry_by_entry);
      ASSERT_TRUE(by_word_list && by_word_list->has_value() && reference_list);
      EXPECT_EQ(**by_word_list, *reference_list);
    }
  }
  // A word most paths hold ("data", in the first drive's root): the marked paths are tested in slot
  // order, each folder's path composed once.
  records::SearchReqJson r;
  r.mode = "regex";
  r.search_content = "data/.*a";
  r.case_sensitive = true;
  r.search_by = "full_path";
  auto filter = NameFilter::compile(decode_search_query(r));
  ASSERT_TRUE(filter && *filter);
  EXPECT_EQ((**filter).path_regex_word(), "data");
  const auto by_word = scan_regex_by_word(**filter, core, select_view(core, SortKey::name), nullptr);
  ASSERT_TRUE(by_word && by_word->has_value());
  const Answer reference = search_name_index(decode_search_query(r), core, lock, std::nullopt, nullptr,
                                             ScanMethod::entry_by_entry);
  ASSERT_TRUE(reference);
  EXPECT_FALSE(reference->empty());
  EXPECT_EQ(**by_word, *reference);
}

// A folder's composed path, and a file's joined from it, are the path builder's, byte for byte:
// drive-designator roots (backslash separators), names that start with separators or are empty,
// free folders, parents out of range.
TEST(DistinctScanTest, FolderPathsMatchThePathBuilder) {
  std::mt19937 rng(kSeed + 1);
  ntfs_cache::CoreData core;
  core.slots.push_back(random_drive(rng, "/", "", 2000));
  core.slots.push_back(random_drive(rng, "C:", "\\x", 2000));
  core.slots.push_back(random_drive(rng, "", "", 500));
  for (auto& slots : core.slots)
    for (std::size_t s = ntfs_cache::kFirstEntrySlot; s < slots.size(); s += 37)
      slots[s].name = name_arena::intern_name("");
  const FolderPaths paths(core);
  std::vector<std::string_view> parts;
  std::string out, want;
  for (std::size_t d = 0; d < core.slots.size() + 1; ++d) {
    for (std::uint32_t s = 0; s < core.slots[std::min(d, core.slots.size() - 1)].size() + 2; ++s) {
      ntfs_cache::build_full_path(core.slots, d, s, parts, want);
      ASSERT_EQ(paths.full_path(static_cast<std::uint8_t>(d), s, parts, out), want)
          << "drive " << d << " slot " << s;
    }
  }
}

// The prefilter's memory stays within a quarter of the names it covers, and a rare word is looked
// for in few chunks while a name without the word's trigrams is never visited.
TEST(DistinctScanTest, PrefilterIsSmallAndSelective) {
  for (int i = 0; i < 20000; ++i) name_arena::intern_name("plain-name-" + std::to_string(i) + ".txt");
  name_arena::intern_name("needle_in_haystack.bin");
  NameGrams& grams = NameGrams::global();
  grams.catch_up();
  const NameGramStats stats = grams.stats();
  EXPECT_LE(stats.signature_bytes * 4, stats.covered_bytes)
      << stats.signature_bytes << " of " << stats.covered_bytes;
  std::atomic<int> visited{0}, found{0};
  grams.visit({"NEEDLE_in", false}, [&](const std::uint8_t* begin, const std::uint8_t* end, bool) {
    ++visited;
    for (const std::uint8_t* p = begin; p < end; p += arena_record_bytes(p))
      if (name_arena::interned_name_bytes(name_arena::InternedName(p)) == "needle_in_haystack.bin") ++found;
    return true;
  });
  EXPECT_EQ(found.load(), 1);
  EXPECT_LE(visited.load() * 20, static_cast<int>(stats.chunks)) << visited.load() << " of " << stats.chunks;
}

}  // namespace
}  // namespace vandrelle::search::matcher
