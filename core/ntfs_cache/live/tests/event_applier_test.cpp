// The event applier against a fresh walk when the events run behind the disk, as they do under
// load: each script changes the disk step by step while its events are applied a fixed number of
// steps later, each with the metadata read just before it is applied (as the consumer reads it).
#include "core/ntfs_cache/live/event_applier.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/index_batch.hpp"
#include "core/ntfs_cache/testing/index_compare.hpp"

namespace vandrelle::ntfs_cache::live {
namespace {

namespace fs = std::filesystem;

struct Event {
  std::uint8_t effect;
  std::string path;
  std::optional<std::string> to;
  // The link count the metadata read shows instead of the disk's (see link_read_while_removed).
  std::optional<std::uint64_t> links_seen = {};
};

// One change on disk and the events a watcher reports for it.
struct Step {
  std::function<void(const fs::path& root)> disk;
  std::vector<Event> events;  // paths relative to the root
};

class LaggingEventsTest : public ::testing::Test {
 protected:
  // The root holds a/f (the file that gets more names), a/b/ and keep.
  void fresh_tree() {
    fs::remove_all(root());
    fs::create_directories(root() / "a" / "b");
    std::ofstream(root() / "a" / "f") << "first";
    std::ofstream(root() / "keep") << "k";
  }

  fs::path root() const { return tmp_.path() / "r0"; }

  static CoreData walk(const fs::path& at) {
    CoreData core;
    auto scan = scan_drive(at.string());
    EXPECT_TRUE(scan.has_value());
    if (scan) core.add_drive(std::move(*scan), at.string(), "local", true);
    core.build_views();
    return core;
  }

  // The live entries of drive 0 by slot (parent and name), as a follower that mirrors the index
  // from its records sees them.
  using Entries = std::map<std::uint32_t, std::pair<std::uint32_t, std::string>>;
  static Entries entries_of(const CoreData& core) {
    Entries out;
    for (std::uint32_t slot = 0; slot < core.slots[0].size(); ++slot) {
      const FileInfo& fi = core.slots[0][slot];
      if (fi.is_live()) out[slot] = {fi.parent, std::string(name_arena::interned_name_bytes(fi.name))};
    }
    return out;
  }
  static void follow(Entries& mirror, const WatcherBatchOutput& out) {
    for (const auto& [ops, drive] : out.op_batches) {
      for (const IndexOp& op : ops) {
        if (op.kind == IndexOpKind::kCreate || op.kind == IndexOpKind::kRenameNew) {
          mirror[op.slot] = {op.parent, op.name};
        } else if (op.kind == IndexOpKind::kDelete) {
          mirror.erase(op.slot);
        }
      }
    }
  }

  // Runs the steps on disk with their events `lag` steps behind; the differences between the
  // index and a fresh walk afterwards, and between the index and a follower of its records (a
  // mounting instance applies them slot by slot). The consumer reads the metadata of a whole
  // group of events before it applies any of them, so a later change may land between the read
  // and the apply: with `early_metadata` each event's metadata is read right after its own step,
  // else right before it is applied.
  std::string run(const std::vector<Step>& steps, std::size_t lag, bool early_metadata = false) {
    fresh_tree();
    CoreData core = walk(root());
    WatcherEventApplier applier(core);
    Entries mirror = entries_of(core);
    struct Ready {
      WatcherEvent event;
      std::optional<PathStat> path_meta, target_meta;
    };
    const auto read = [&](const Step& s) {
      std::vector<Ready> ready;
      for (const Event& e : s.events) {
        Ready r;
        r.event.path = (root() / e.path).string();
        if (e.to) r.event.associated_path = (root() / *e.to).string();
        r.event.effect_type = e.effect;
        r.event.path_type = 1;
        if (e.effect == kEffectCreate || e.effect == kEffectModify)
          r.path_meta = stat_path_entry(r.event.path);
        if (r.path_meta && e.links_seen) r.path_meta->links = *e.links_seen;
        if (e.effect == kEffectRename && e.to) r.target_meta = stat_path_entry(*r.event.associated_path);
        ready.push_back(std::move(r));
      }
      return ready;
    };
    std::vector<std::vector<Ready>> read_early(steps.size());
    const auto apply = [&](std::size_t i) {
      for (const Ready& r : early_metadata ? read_early[i] : read(steps[i])) {
        WatcherBatchOutput out;
        IndexBatchGuard guard = begin_index_batch(core, 1);
        applier.apply(r.event, r.path_meta, r.target_meta, out, [](std::string_view) {});
        guard.end();
        follow(mirror, out);
      }
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
      steps[i].disk(root());
      if (early_metadata) read_early[i] = read(steps[i]);
      if (i >= lag) apply(i - lag);
    }
    for (std::size_t i = steps.size() > lag ? steps.size() - lag : 0; i < steps.size(); ++i) apply(i);
    std::string text;
    for (const auto& line : testing::compare_index(core, walk(root()))) text += line + "\n";
    const Entries live = entries_of(core);
    for (const auto& [slot, entry] : mirror) {
      const auto it = live.find(slot);
      if (it == live.end() || it->second != entry)
        text +=
            fmt::format("follower has slot {} as \"{}\" under {}, the index {}\n", slot, entry.second,
                        entry.first, it == live.end() ? "has it free" : "as \"" + it->second.second + "\"");
    }
    for (const auto& [slot, entry] : live) {
      if (!mirror.contains(slot))
        text += fmt::format("follower misses slot {} (\"{}\")\n", slot, entry.second);
    }
    return text;
  }

  base::testing::TempDir tmp_{"vandrelle-lag-"};
};

Step link(std::string from, std::string to) {
  return {[=](const fs::path& r) { fs::create_hard_link(r / from, r / to); }, {{kEffectCreate, to, {}}}};
}
Step remove(std::string at) {
  return {[=](const fs::path& r) { fs::remove(r / at); }, {{kEffectDestroy, at, {}}}};
}
Step rename(std::string from, std::string to) {
  return {[=](const fs::path& r) { fs::rename(r / from, r / to); }, {{kEffectRename, from, to}}};
}
Step append(std::string at) {
  return {[=](const fs::path& r) { std::ofstream(r / at, std::ios::app) << "more"; },
          {{kEffectModify, at, {}}}};
}
// Writes "<name>.tmp" and renames it over the name: the name gets a file of its own.
Step save_over(std::string at) {
  const std::string tmp = at + ".tmp";
  return {[=](const fs::path& r) {
            std::ofstream(r / tmp) << "saved anew";
            fs::rename(r / tmp, r / at);
          },
          {{kEffectCreate, tmp, {}}, {kEffectModify, tmp, {}}, {kEffectRename, tmp, at}}};
}

// A second name whose removal was under way when its create event's metadata was read: the
// kernel lowers the link count before the name stops resolving, so the read found the name with
// a count of one while the first name still stood.
Step link_read_while_removed(std::string from, std::string to) {
  return {[=](const fs::path& r) { fs::create_hard_link(r / from, r / to); }, {{kEffectCreate, to, {}, 1}}};
}

// A folder moved; a listing that ran after the move reported `name` below it at its new place
// before the move itself was reported.
Step move_listed_early(std::string from, std::string to, std::string name) {
  return {[=](const fs::path& r) { fs::rename(r / from, r / to); },
          {{kEffectModify, to + "/" + name, {}}, {kEffectRename, from, to}}};
}

// Two names of one file in every order of their events: both names stand while both exist on
// disk, each keeps its own file after a save replaced one of them, and whichever name goes, the
// other stays.
TEST_F(LaggingEventsTest, EveryNameOfAFileStaysWhateverTheLag) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } scripts[] = {
      {"link", {link("a/f", "a/b/f2")}},
      {"link, first name removed", {link("a/f", "a/b/f2"), remove("a/f")}},
      {"link, second name removed", {link("a/f", "a/b/f2"), remove("a/b/f2")}},
      // With a slot freed beforehand, an entry the index rebuilds lands in another slot.
      {"another file removed, link, second name removed",
       {remove("keep"), link("a/f", "a/b/f2"), remove("a/b/f2")}},
      {"link, second name removed while its create was read",
       {link_read_while_removed("a/f", "a/b/f2"), remove("a/b/f2")}},
      {"link, first name renamed", {link("a/f", "a/b/f2"), rename("a/f", "a/f3")}},
      {"link, second name renamed", {link("a/f", "a/b/f2"), rename("a/b/f2", "f4")}},
      {"link, the second name's folder moved", {link("a/f", "a/b/f2"), rename("a/b", "c")}},
      {"link, the first name's folder moved", {link("a/f", "f5"), rename("a", "z")}},
      {"link, written through the second name", {link("a/f", "a/b/f2"), append("a/b/f2")}},
      {"link, first name saved over", {link("a/f", "a/b/f2"), save_over("a/f")}},
      {"link, second name saved over", {link("a/f", "a/b/f2"), save_over("a/b/f2")}},
      {"link, first name removed and made again",
       {link("a/f", "a/b/f2"), remove("a/f"), link("a/b/f2", "a/f")}},
      {"three names, one removed", {link("a/f", "a/b/f2"), link("a/f", "f5"), remove("a/b/f2")}},
      {"link, both renamed", {link("a/f", "a/b/f2"), rename("a/b/f2", "a/b/f6"), rename("a/f", "f7")}},
      {"link, the second name's folder moved and listed before its move",
       {link("a/f", "a/b/f2"), move_listed_early("a/b", "a/c", "f2")}},
      {"link, the first name's folder moved and listed before its move",
       {link("a/f", "f9"), move_listed_early("a", "y", "f")}},
      {"three names, the first removed and the second's folder moved, listed before either is reported",
       {link("a/f", "a/b/f2"), link("a/f", "f5"),
        Step{[](const fs::path& r) {
               fs::remove(r / "a/f");
               fs::rename(r / "a/b", r / "a/c");
             },
             {{kEffectModify, "a/c/f2", {}}, {kEffectDestroy, "a/f", {}}, {kEffectRename, "a/b", "a/c"}}}}},
      {"link, second name moved away and back",
       {link("a/f", "a/b/f2"), rename("a/b/f2", "f8"), rename("f8", "a/b/f2")}},
  };
  for (const auto& script : scripts) {
    for (std::size_t lag = 0; lag <= script.steps.size(); ++lag) {
      for (const bool early : {false, true}) {
        EXPECT_EQ(run(script.steps, lag, early), "")
            << script.name << ", events " << lag << " steps behind, metadata read "
            << (early ? "with the step" : "before the apply");
      }
    }
  }
}

}  // namespace
}  // namespace vandrelle::ntfs_cache::live
