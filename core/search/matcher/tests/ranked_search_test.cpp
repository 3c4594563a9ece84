/*
 * Builds small in-memory entry tables, runs wildcard searches over them and compares the hits with
 * lists written out or computed by the tests. The ranking has three steps: higher tier first, then
 * shorter path with lengths capped at 255, then position in the sorted view; only the last step
 * turns round when the sort is descending. The fixture needs its calls in order: add entries,
 * parents first, publish once, then search. The last test repeats the check on a random tree, with
 * a plain scan and sort as the reference.
 */
#include "core/search/matcher/ranked_search.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "core/ntfs_cache/full_path.hpp"
#include "core/records/search_request.hpp"
#include "core/search/matcher/index_search.hpp"

namespace vandrelle::search::matcher {
namespace {

ntfs_cache::FileInfo record(std::string_view name, std::uint32_t parent, bool dir, bool exec,
                            std::uint64_t size) {
  ntfs_cache::FileInfo f;
  f.name = name_arena::intern_name(name);
  f.parent = parent;
  f.is_dir = dir ? 1 : 0;
  f.executable = exec ? 1 : 0;
  f.size = size;
  return f;
}

records::SearchReqJson request(std::string text, std::string search_by, std::string sort_by, bool asc) {
  records::SearchReqJson r;
  r.mode = "wildcard";
  r.search_content = std::move(text);
  r.search_by = std::move(search_by);
  r.sort_by = std::move(sort_by);
  r.sort_asc = asc;
  return r;
}

// Holds one drive's slot table while it is filled, then the core that searches read. Slot numbers
// double as parent links, so entries are only appended.
class Index {
 public:
  Index() {
    // The slots below kFirstEntrySlot are reserved, so the first add lands exactly on
    // kFirstEntrySlot. The two root slots are filled by hand; the expected paths start with /root,
    // the name given to kRootSlot here.
    slots_.resize(ntfs_cache::kFirstEntrySlot);
    slots_[ntfs_cache::kRootParentSlot] = record("/", 0, true, false, 0);
    slots_[ntfs_cache::kRootSlot] = record("root", 0, true, false, 0);
  }
  std::uint32_t add(std::string_view name, std::uint32_t parent, bool dir = false, bool exec = false,
                    std::uint64_t size = 1) {
    slots_.push_back(record(name, parent, dir, exec, size));
    return static_cast<std::uint32_t>(slots_.size() - 1);
  }
  // Hands the table over as drive 0 with one server name and one local flag beside it, and builds
  // the views last, once the slots are in place. slots_ is moved from here, so entries added later
  // would not reach the core.
  void publish() {
    core.slots.push_back(std::move(slots_));
    core.server_names.push_back("local");
    core.local_flags.push_back(1);
    core.build_views();
  }
  std::vector<std::string> paths(const std::vector<ntfs_cache::ViewEntry>& hits) const {
    std::vector<std::string> out;
    for (const auto& e : hits)
      out.push_back(ntfs_cache::entry_full_path(core.slots, e.drive, e.slot).value_or("?"));
    return out;
  }
  std::vector<std::string> search(const records::SearchReqJson& r) {
    auto found = ranked_search_name_index(decode_search_query(r), core, lock);
    // A refused search is recorded as a failure with its message; value_or then supplies an empty
    // list, so the test goes on without reading a missing value.
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().message());
    return paths(found.value_or(std::vector<ntfs_cache::ViewEntry>{}));
  }

  ntfs_cache::CoreData core;
  std::shared_mutex lock;

 private:
  ntfs_cache::DriveSlots slots_;
};

// The extension counts without regard to case, then the executable flag. A dot in first place
// starts no extension, so .desktop gives 0 without the flag and 1 with it. An invalid byte in the
// extension must not keep the flag from being read.
TEST(LauncherCategoryTest, ByExtensionAndExecutableFlag) {
  struct Case {
    std::string_view name;
    bool exec;
    std::uint8_t want;
  } cases[] = {
      {"x.DESKTOP", false, 2},    {"app.lnk", false, 2},   {"tool.AppImage", false, 1},
      {"tool.sh", true, 1},       {"notes.txt", false, 0}, {".desktop", false, 0},
      {".desktop", true, 1},      {"run", true, 1},        {"run", false, 0},
      {"a.desktop.bak", true, 1}, {"bad.\xff", true, 1},   {"bad.\xff", false, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(launcher_category(c.name, c.exec), c.want) << c.name << " exec=" << c.exec;
}

TEST(SortTierByKeyTest, StableCountingSortInBothDirections) {
  // Packs a hit the way the sort reads it: the slot in the low 32 bits, the key from bit 48 up.
  // Casting back to 32 bits recovers the slot alone.
  auto hit = [](std::uint32_t slot, std::uint64_t key) { return RankedHit{slot} | key << 48; };
  std::vector<RankedHit> tier = {hit(1, 9), hit(2, 3), hit(3, 9), hit(4, 0), hit(5, 255), hit(6, 3)};
  auto slots = [](const std::vector<RankedHit>& v) {
    std::vector<std::uint32_t> s;
    for (auto h : v) s.push_back(static_cast<std::uint32_t>(h));
    return s;
  };
  auto up = tier;
  sort_tier_by_key(up, false);
  // The keys in order are 0, 3, 3, 9, 9, 255. Slots 2 and 6 share key 3 and keep their input
  // order, as do 1 and 3 with key 9.
  EXPECT_EQ(slots(up), (std::vector<std::uint32_t>{4, 2, 6, 1, 3, 5}));
  auto down = tier;
  sort_tier_by_key(down, true);
  // Descending reverses the keys but not the ties: 1 still precedes 3, so reversing the ascending
  // result would not do.
  EXPECT_EQ(slots(down), (std::vector<std::uint32_t>{5, 1, 3, 2, 6, 4}));
}

// Desktop entries first, then programs, then other names, then what matched only by its folder.
TEST(RankedSearchTest, TiersThenPathLengthInBothDirections) {
  Index ix;
  const std::uint32_t opt = ix.add("opt", ntfs_cache::kRootSlot, true);
  const std::uint32_t edit = ix.add("edit", opt, true);
  ix.add("readme", edit);
  ix.add("edit-notes.txt", ntfs_cache::kRootSlot);
  ix.add("editmeta.sh", ntfs_cache::kRootSlot, false, true);
  ix.add("editor.desktop", ntfs_cache::kRootSlot);
  ix.add("unrelated", ntfs_cache::kRootSlot, false, true);
  ix.publish();
  // A name match scores 3 plus its category: editor.desktop 5, editmeta.sh 4, the folder edit and
  // edit-notes.txt 3 each, placed by path length, 14 before 20. readme matches only through its
  // folder and scores 0. No two hits share both tier and length, so neither view nor direction can
  // change this list.
  const std::vector<std::string> want = {"/root/editor.desktop", "/root/editmeta.sh", "/root/opt/edit",
                                         "/root/edit-notes.txt", "/root/opt/edit/readme"};
  for (const bool asc : {true, false})
    for (const char* sort : {"name", "modified", "full_path"}) {
      EXPECT_EQ(ix.search(request("edit", "full_path", sort, asc)), want) << sort << " asc=" << asc;
      EXPECT_EQ(ix.search(request("EDIT", "full_path", sort, asc)), want) << "caseless";
    }
  // By name only, the folder match is gone.
  EXPECT_EQ(ix.search(request("edit", "name", "name", true)),
            (std::vector<std::string>{"/root/editor.desktop", "/root/editmeta.sh", "/root/opt/edit",
                                      "/root/edit-notes.txt"}));
}

// Equal tier and length: the view's order, reversed when descending; lengths cap at 255.
TEST(RankedSearchTest, TiesKeepViewOrderAndLongPathsTie) {
  Index ix;
  // Two folders of 150 bytes put the deep files at 321 bytes, which caps to 255, while
  // /root/aa.desktop has 16. The short pair therefore leads in both directions, and only the order
  // inside each pair flips.
  const std::string deep(150, 'd');
  const std::uint32_t a = ix.add(deep, ntfs_cache::kRootSlot, true);
  const std::uint32_t b = ix.add(deep, a, true);
  ix.add("bb.desktop", ntfs_cache::kRootSlot);
  ix.add("aa.desktop", ntfs_cache::kRootSlot);
  ix.add("zlong.desktop", b);
  ix.add("ylong.desktop", b);
  ix.publish();
  EXPECT_EQ(ix.search(request(".desktop", "name", "name", true)),
            (std::vector<std::string>{"/root/aa.desktop", "/root/bb.desktop",
                                      "/root/" + deep + "/" + deep + "/ylong.desktop",
                                      "/root/" + deep + "/" + deep + "/zlong.desktop"}));
  EXPECT_EQ(ix.search(request(".desktop", "name", "name", false)),
            (std::vector<std::string>{"/root/bb.desktop", "/root/aa.desktop",
                                      "/root/" + deep + "/" + deep + "/zlong.desktop",
                                      "/root/" + deep + "/" + deep + "/ylong.desktop"}));
}

TEST(RankedSearchTest, OneCharacterPathAndFilters) {
  Index ix;
  ix.add("Apple.desktop", ntfs_cache::kRootSlot);
  ix.add("banana", ntfs_cache::kRootSlot, false, true);
  ix.add("dir", ntfs_cache::kRootSlot, true);
  ix.add("cherry.pdf", ntfs_cache::kRootSlot);
  ix.publish();
  EXPECT_EQ(ix.search(request("a", "name", "name", true)),
            (std::vector<std::string>{"/root/Apple.desktop", "/root/banana"}));
  auto files = request("*", "name", "name", true);
  files.kind = 2;
  // An empty string in the list selects names with no extension. dir has none either, but kind 2
  // keeps folders out.
  files.ext = std::vector<std::string>{""};
  EXPECT_EQ(ix.search(files), (std::vector<std::string>{"/root/banana"})) << "files without extension";
  auto none = request("*", "name", "name", true);
  // An empty plugin list, unlike an absent one, switches off plain text as well as both pinyin
  // forms.
  none.content_plugin = std::vector<std::string>{};
  EXPECT_EQ(ix.search(none).size(), ix.core.view(ntfs_cache::ViewKind::kName).size())
      << "'*' accepts every entry of the view, even with no name form enabled";
  auto empty_scope = request("an", "name", "name", true);
  empty_scope.drive_scope = records::DriveScopeJson{};
  // A present but empty list means no drive at all, so banana is not found although it contains
  // the text.
  empty_scope.drive_scope->drive_indices = std::vector<std::uint8_t>{};
  EXPECT_TRUE(ix.search(empty_scope).empty());
}

// A seeded tree of 20,000 entries against a brute-force ranking of the same view: every query's
// list equals the sort by (tier, capped length, view position), in both directions.
TEST(RankedSearchDifferentialTest, MatchesBruteForceRanking) {
  const unsigned seed = 20261218;
  std::mt19937 rng(seed);
  Index ix;
  const char* exts[] = {"", ".desktop", ".DESKTOP", ".sh", ".txt", ".AppImage", ".lnk", ".md"};
  // Grows with each folder made, so a parent's slot exists before its children and the tree can't
  // contain a cycle.
  std::vector<std::uint32_t> folders = {ntfs_cache::kRootSlot};
  const auto word = [&](std::size_t max) {
    static const char letters[] = "aedirtpox-_";
    std::string w;
    const std::size_t n = 1 + rng() % max;
    for (std::size_t i = 0; i < n; ++i) w += letters[rng() % (sizeof letters - 1)];
    return w;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t parent = folders[rng() % folders.size()];
    if (rng() % 10 == 0) {
      folders.push_back(ix.add(word(30), parent, true));
    } else {
      ix.add(word(8) + exts[rng() % 8], parent, false, rng() % 3 == 0);
    }
  }
  ix.publish();
  // One expected hit with its sort keys. pos differs for every view entry, so the order is total
  // and the expected list unambiguous.
  struct Oracle {
    std::uint8_t tier;
    std::uint64_t key;
    std::size_t pos;
    ntfs_cache::ViewEntry e;
  };
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const auto ext_of = [&](const std::string& name) -> std::string {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? "" : lower(name.substr(dot + 1));
  };
  // 0: no filter; 1: files with the extension sh or desktop; 2: paths holding "ai" (path filter).
  for (const int filter : {0, 1, 2})
    for (const char* q : {"ed", "edit", "rep", "x-", "a_", "tto", "desk"})
      for (const char* by : {"name", "full_path"})
        for (const char* sort : {"name", "size", "full_path"})
          for (const bool asc : {true, false}) {
            records::SearchReqJson r = request(q, by, sort, asc);
            if (filter == 1) {
              r.kind = 2;
              r.ext = std::vector<std::string>{"SH", "desktop"};
            }
            if (filter == 2) r.path = "ai";
            const SearchQuery query = decode_search_query(r);
            const ntfs_cache::IndexView& view = select_view(ix.core, query.sort);
            std::vector<Oracle> expect;
            for (std::size_t i = 0; i < view.size(); ++i) {
              const auto e = view.at(i);
              const auto& info = ix.core.slots[e.drive][e.slot];
              if (!info.is_live()) continue;
              const std::string name(name_arena::interned_name_bytes(info.name));
              const std::string path =
                  ntfs_cache::entry_full_path(ix.core.slots, e.drive, e.slot).value_or("");
              if (filter == 1 && (info.is_dir || (ext_of(name) != "sh" && ext_of(name) != "desktop")))
                continue;
              if (filter == 2 && lower(path).find("ai") == std::string::npos) continue;
              const bool by_name = lower(name).find(q) != std::string::npos;
              const bool by_path = std::string(by) == "full_path" && lower(path).find(q) != std::string::npos;
              if (!by_name && !by_path) continue;
              // The categories expected above run from 0 to 2, so adding 3 puts every name match
              // above every path-only match: a plain name scores 3, a desktop entry matched only
              // by its folder 2.
              const std::uint8_t tier = launcher_category(name, info.executable == 1) + (by_name ? 3 : 0);
              // Descending turns the position into size - i, which grows as i falls, so later view
              // entries come first among ties while tier and length keep their direction.
              expect.push_back(
                  {tier, std::min<std::uint64_t>(path.size(), 255), asc ? i : view.size() - i, e});
            }
            std::stable_sort(expect.begin(), expect.end(), [](const Oracle& x, const Oracle& y) {
              if (x.tier != y.tier) return x.tier > y.tier;
              if (x.key != y.key) return x.key < y.key;
              return x.pos < y.pos;
            });
            std::vector<ntfs_cache::ViewEntry> want;
            for (const auto& o : expect) want.push_back(o.e);
            auto got = ranked_search_name_index(query, ix.core, ix.lock);
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(*got, want) << "seed " << seed << " filter " << filter << " query " << q << " by " << by
                                  << " sort " << sort << " asc " << asc;
          }
}

}  // namespace
}  // namespace vandrelle::search::matcher
