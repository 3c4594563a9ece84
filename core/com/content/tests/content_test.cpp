// Content indexing's parts on real folders and a real engine: the progress texts, the writer's
// chunking and coalescing, the rules' selection over a walked tree, runs that stop and runs that
// wait, the live planning of changes, and the index writer task with injected commit failures.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "core/com/content/content_index.hpp"
#include "core/com/content/content_run.hpp"
#include "core/com/content/content_service.hpp"
#include "core/com/content/index_writer_task.hpp"
#include "core/com/content/live_updates.hpp"
#include "core/com/content/progress.hpp"
#include "core/com/content/rule_select.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/index_ops.hpp"
#include "core/util/json/json.hpp"
#include "textrix/content_tokenizer/content_analyzer.hpp"
#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/directory/testing/fault_injecting_directory.hpp"

namespace vandrelle::com::content {
namespace {

namespace fs = std::filesystem;
using base::testing::eventually;
using settings_records::RulesExtHandler;

// Upper bound and polling step for the eventually calls below. The bound matters only when a
// condition never comes true, because a wait ends as soon as its condition holds.
constexpr std::chrono::seconds kWaitLimit(20);
constexpr std::chrono::milliseconds kWaitPace(10);

// Turns JSON text into normalised rules, the form the selection functions expect. Text that does
// not parse records a test failure and yields empty rules, so the caller goes on instead of
// reading a missing value.
RulesExtHandler parse_rules(const std::string& text) {
  auto rules = json::parse<RulesExtHandler>(text);
  EXPECT_TRUE(rules.has_value()) << rules.error().message();
  return settings_records::normalize_content_rules(rules ? std::move(*rules) : RulesExtHandler{});
}

// Builds the JSON of one name-search rule. content is inserted without escaping, so it must hold
// no quotes or backslashes. extra lands just before the closing brace and therefore has to start
// with a comma, as in ,"handler_profile":"Text".
std::string rule(const std::string& content, const std::string& extra = "") {
  return R"({"mode":"wildcard","search_content":")" + content +
         R"(","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0)" +
         extra + "}";
}

// ---- progress ----

TEST(ContentProgressTest, MessagesOfEveryState) {
  // The three processing rows cover the arithmetic: 1 of 3 gives 33.3%, 5 of 3 is capped at 100.0%
  // while the raw counts stay visible, and a total of 0 drops both the total and the percentage.
  struct Case {
    ProgressState state;
    std::uint64_t current, total, candidates;
    std::string text;
  } cases[] = {
      {ProgressState::idle, 0, 0, 0, ""},
      {ProgressState::initializing, 0, 0, 0, "Initializing content rules update..."},
      {ProgressState::found, 0, 12, 12, "Found 12 candidate files"},
      {ProgressState::processing, 1, 3, 3, "Processing files: 1/3 (33.3%)"},
      {ProgressState::processing, 5, 3, 3, "Processing files: 5/3 (100.0%)"},
      {ProgressState::processing, 7, 0, 3, "Processing files: 7"},
      {ProgressState::completed, 3, 3, 3, "Content rules update completed successfully."},
      {ProgressState::nothing_to_do, 0, 0, 0,
       "No files need to be processed. Content rules update completed."},
      {ProgressState::stopped, 1, 3, 3, "Content rules update stopped."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(progress_message(c.state, c.current, c.total, c.candidates), c.text) << c.text;
}

TEST(ContentProgressTest, StopOnlyWhileRunningAndCancelShowsUntilTheRunEnds) {
  ContentShared shared;
  // With no run in progress a stop is refused and leaves requested_generation at 0, so it cannot
  // linger and stop a run that starts later.
  EXPECT_FALSE(shared.progress.request_stop());
  EXPECT_EQ(shared.progress.requested_generation.load(), 0u);
  EXPECT_EQ(shared.progress.snapshot().message, "");

  // begin_run hands out the generation that still() is asked about. That is how a worker learns
  // that its own run has been asked to stop.
  const std::uint64_t g = shared.progress.begin_run();
  shared.progress.targets_selected(3);
  EXPECT_TRUE(shared.progress.request_stop());
  ContentProgress p = shared.progress.snapshot();
  // Between the request and mark_stopped the record is both running and cancelled: the message
  // already says stopped while the run is still winding down.
  EXPECT_TRUE(p.is_running);
  EXPECT_TRUE(p.cancel_requested);
  EXPECT_EQ(p.message, "Content rules update stopped.");
  EXPECT_FALSE(shared.progress.still(g));
  shared.progress.mark_stopped();
  EXPECT_FALSE(shared.progress.snapshot().cancel_requested);

  // Advances after completion change nothing; a live batch claims only an idle record.
  shared.progress.begin_run();
  // The total is 2, so advancing by 2 reaches it, completes the run and clears is_running. The
  // later advance by 5 finds no running record and the count stays at 2.
  shared.progress.targets_selected(2);
  advance_content_progress(shared, 2, true);
  EXPECT_EQ(shared.progress.snapshot().message, "Content rules update completed successfully.");
  EXPECT_FALSE(shared.progress.is_running.load());
  advance_content_progress(shared, 5, true);
  EXPECT_EQ(shared.progress.current_file_count.load(), 2u);
  // The first claim takes the idle record and sets it running, which is why the second, identical
  // claim is refused.
  EXPECT_TRUE(shared.progress.begin_live_update(4));
  EXPECT_FALSE(shared.progress.begin_live_update(4));
  EXPECT_EQ(shared.progress.snapshot().message, "Found 4 candidate files");
}

// ---- the writer's bookkeeping ----

ContentDocOp op(std::uint64_t inode, std::uint8_t kind = kOpAdd, std::string text = "t") {
  // Everything but text, inode and kind is the same for each operation, so within these tests the
  // inode alone tells one file from another.
  return {std::move(text), inode, 1, kind, 0};
}

TEST(WriterBookkeepingTest, ChunksCarryTheirProgressAndLeftoversWait) {
  // Carried through all the calls below: each step depends on the operations and the progress the
  // previous one left behind.
  PendingDocuments pending;
  // Progress without operations waits for the next chunk.
  EXPECT_TRUE(queue_documents(pending, Documents{{}, 5}, 3).empty());
  EXPECT_EQ(pending.progress, 5u);
  // Seven counted operations in chunks of three: 3+5, 3, and one left pending.
  std::vector<ContentDocOp> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(op(i));
  auto chunks = queue_documents(pending, Documents{seven, 7}, 3);
  // Seven operations fill two chunks of three. The five units of waiting progress go out with the
  // first chunk, 5 + 3 = 8, and the second carries only its own 3.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].ops.size(), 3u);
  EXPECT_EQ(chunks[0].progress, 8u);
  EXPECT_EQ(chunks[1].progress, 3u);
  EXPECT_EQ(pending.ops.size(), 1u);
  EXPECT_EQ(pending.progress, 1u);
  // Deletions with progress 0 add nothing to the count.
  chunks = queue_documents(pending, Documents{{op(9, kOpDelete), op(10, kOpDelete)}, 0}, 3);
  // The add left over from before plus the two deletions make exactly three operations, one full
  // chunk. Its progress is the 1 of that add plus 0 for the deletions.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].progress, 1u);
  // The last chunk took everything, so neither operations nor progress remain and there is nothing
  // to hand over.
  auto rest = take_pending_documents(pending);
  EXPECT_FALSE(rest.has_value());
}

TEST(WriterBookkeepingTest, CoalescingKeepsTheLastOperationAtTheFirstPlace) {
  // Files 1 and 2 occur twice with another file's operation in between, so the result shows both
  // which operation survives and which place it takes.
  std::vector<ContentDocOp> batch{op(1, kOpAdd, "a1"), op(2, kOpAdd, "b"), op(1, kOpUpdate, "a2"),
                                  op(3, kOpAdd, "c"), op(2, kOpDelete, "")};
  const auto out = coalesce_content_ops(batch);
  // The function takes the operations out of the caller's vector, so the batch can be filled again
  // but not read afterwards.
  EXPECT_TRUE(batch.empty());
  ASSERT_EQ(out.size(), 3u);
  // File 1 keeps place 0 but carries the later update "a2". File 2 keeps place 1 although its
  // deletion came last, after file 3's add.
  EXPECT_EQ(out[0], op(1, kOpUpdate, "a2"));
  EXPECT_EQ(out[1], op(2, kOpDelete, ""));
  EXPECT_EQ(out[2], op(3, kOpAdd, "c"));
}

// ---- rules ----

TEST(RuleSelectTest, ExtensionsAndHandlers) {
  // The cut is made at the last dot of the whole path, not of the file name. For "/a/b.c/README"
  // that dot belongs to the folder, which gives "c/readme".
  struct Case {
    std::string path, ext;
  } cases[] = {{"Report.PDF", "pdf"}, {"archive.tar.gz", "gz"},      {"README", "readme"},
               {"name.", ""},         {"/a/b.c/README", "c/readme"}, {" x. TXT ", "txt"}};
  for (const Case& c : cases) EXPECT_EQ(file_ext_lower(c.path), c.ext) << c.path;

  // The blanks around Office, the leading dot and capitals of .TXT and the blanks around
  // text_handler are deliberate: the lookups below expect all of them to be gone.
  const RulesExtHandler rules = parse_rules(
      R"({"rules":[)" + rule("a", R"(,"handler_profile":" Office ")") + "," +
      rule("b", R"(,"handler_profile":"Nope")") +
      R"(],"ext_handler_map":[],"ext_handler_profiles":[{"name":"Default","ext_handler_map":[{"ext":".TXT","handler":" text_handler "}]},)"
      R"({"name":"Office","ext_handler_map":[{"ext":"docx","handler":"docx_handler"}]}]})");
  const ProfileMap profiles = build_ext_handler_map(rules);
  EXPECT_EQ(default_profile_name(rules), "Default");
  EXPECT_EQ(handler_for_file(rules.rules[0], profiles, "Default", "docx"), "docx_handler");
  // The Office profile exists but has no txt entry. The fallback applies to a missing profile, not
  // to a missing extension, so Default's txt handler is not used.
  EXPECT_EQ(handler_for_file(rules.rules[0], profiles, "Default", "txt"), std::nullopt);
  // A rule naming a missing profile uses the first one.
  EXPECT_EQ(handler_for_file(rules.rules[1], profiles, "Default", "txt"), "text_handler");
  EXPECT_EQ(default_profile_name(RulesExtHandler{}), "Default");
}

// A walked tree, indexed as drive 0.
class ContentTreeTest : public ::testing::Test {
 protected:
  // The files cover the cases the selection has to tell apart: an extension in capitals, a name
  // without a dot, extensions no rule here maps, nested folders and a folder with a dot in its
  // name.
  void SetUp() override {
    // The drive is a subfolder of the temporary folder, so what a service writes next to it, such
    // as config/rules.json, does not end up in the walked tree.
    root_ = tmp_.path() / "drive";
    fs::create_directories(root_ / "docs" / "sub.d");
    for (const char* name :
         {"a.txt", "b.TXT", "c.docx", "d.pdf", "README", "docs/e.txt", "docs/f.docx", "docs/sub.d/g.bin"})
      std::ofstream(root_ / name) << "text of " << name;
    rescan();
  }
  // Walks the tree again into a new CoreData and drops the old one. References into the old data
  // and any CoreRef taken before are then dangling, so callers have to fetch core() again. A
  // failed walk returns early and leaves data_ as it was.
  void rescan() {
    auto scan = ntfs_cache::scan_drive(root_.string(), [](std::string_view) {});
    ASSERT_TRUE(scan.has_value());
    data_ = std::make_unique<ntfs_cache::CoreData>();
    // The first drive added gets index 0, the drive that key() assumes. The last argument marks it
    // as local; a drive that is not local yields no targets.
    data_->add_drive(std::move(*scan), root_.string(), "box", true);
    data_->build_views();
  }
  // Borrows both pointers from the fixture. The lock stays the same for the whole test, but the
  // data pointer is good only until the next rescan.
  CoreRef core() { return {&lock_, data_.get()}; }
  // Takes the inode from the file system rather than from the name index, so expected keys do not
  // come from the code being tested. The file must exist under this name now: after a rename, use
  // a key taken earlier.
  FileKey key(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat((root_ / name).c_str(), &st), 0) << name;
    return {0, st.st_ino};
  }

  base::testing::TempDir tmp_{"vandrelle-content-"};
  fs::path root_;
  std::shared_mutex lock_;
  std::unique_ptr<ntfs_cache::CoreData> data_;
};

TEST_F(ContentTreeTest, PrefilterTakesTheFirstRuleThatGivesAHandler) {
  // The tail shared by the rule documents below; it starts by closing the rules array. Both
  // profiles map txt but to different handlers, so the handler of a .txt file shows which rule
  // won.
  const std::string profiles =
      R"(],"ext_handler_map":[],"ext_handler_profiles":[)"
      R"({"name":"Text","ext_handler_map":[{"ext":"txt","handler":"text_handler"}]},)"
      R"({"name":"Office","ext_handler_map":[{"ext":"docx","handler":"docx_handler"},{"ext":"txt","handler":"office_text"}]}]})";
  // Rule 1 (Text) claims every .txt; rule 2 (Office) gets the .docx files and no .txt.
  const RulesExtHandler rules = parse_rules(R"({"rules":[)" + rule("*", R"(,"handler_profile":"Text")") +
                                            "," + rule("*", R"(,"handler_profile":"Office")") + profiles);
  const Selection got = content_name_prefilter(rules, core());
  // README, d.pdf and g.bin are missing although "*" matches their names, because neither profile
  // maps their extension.
  const Selection want{{key("a.txt"), "text_handler"},
                       {key("b.TXT"), "text_handler"},
                       {key("docs/e.txt"), "text_handler"},
                       {key("c.docx"), "docx_handler"},
                       {key("docs/f.docx"), "docx_handler"}};
  EXPECT_EQ(got, want);
  // Reversed rule order: the Office profile claims the .txt files first.
  const RulesExtHandler reversed = parse_rules(R"({"rules":[)" + rule("*", R"(,"handler_profile":"Office")") +
                                               "," + rule("*", R"(,"handler_profile":"Text")") + profiles);
  EXPECT_EQ(content_name_prefilter(reversed, core()).at(key("a.txt")), "office_text");
  // No rules, or a rule that matches nothing, select nothing.
  EXPECT_TRUE(content_name_prefilter(parse_rules(R"({"rules":[)" + profiles), core()).empty());
  // This rule names no profile, so the first one, Text, would supply handlers. The selection is
  // empty only because no name matches zzz.
  EXPECT_TRUE(content_name_prefilter(parse_rules(R"({"rules":[)" + rule("zzz") + profiles), core()).empty());
}

TEST_F(ContentTreeTest, TargetOfAHitIsALiveLocalEntryKeyedByInodeWithItsExtension) {
  fs::create_directories(root_ / "photos.2020");
  for (const char* name : {"Report.PDF", "archive.tar.gz", ".bashrc", "notes."})
    std::ofstream(root_ / name) << "x";
  rescan();
  // The same tree again as a drive mounted from a peer.
  auto peer = ntfs_cache::scan_drive(root_.string(), [](std::string_view) {});
  ASSERT_TRUE(peer.has_value());
  // This becomes drive 1. It has the same files and inodes as drive 0, so the local flag is what
  // makes the same name a target on one drive and not on the other.
  data_->add_drive(std::move(*peer), "/peer", "laptop", /*local=*/false);
  auto hit = [&](const std::string& name, std::uint8_t drive = 0) {
    // Looks up the slot on the requested drive, since slots are per drive. When the inode is
    // unknown, the failure is recorded and slot 0 stands in so that the test can go on.
    const auto slot = data_->inode_indexes[drive].slot_of(key(name).inode);
    EXPECT_TRUE(slot.has_value()) << name;
    return ntfs_cache::ViewEntry{drive, slot.value_or(0)};
  };
  // The one-byte extensions are built with an explicit length. A plain "\x00" literal would become
  // an empty string and could not be told from the result for "notes.", whose dot is the last
  // character.
  struct Case {
    std::string name;
    std::string extension;
  } cases[] = {
      {"Report.PDF", "pdf"}, {"archive.tar.gz", "gz"},           {".bashrc", "bashrc"},
      {"notes.", ""},        {"README", std::string("\x01", 1)}, {"photos.2020", std::string("\x00", 1)}};
  for (const Case& c : cases) {
    const auto target = content_target_of_hit(*data_, hit(c.name));
    ASSERT_TRUE(target) << c.name;
    EXPECT_EQ(*target, (ContentTarget{key(c.name).inode, 0, c.extension})) << c.name;
    EXPECT_FALSE(content_target_of_hit(*data_, hit(c.name, 1))) << c.name << " on the peer's drive";
  }
  // The number of slots is the first index past the end, so this checks the boundary itself. Drive
  // 7 in the next check is beyond the two drives that exist.
  const auto slots = static_cast<std::uint32_t>(data_->slots[0].size());
  EXPECT_FALSE(content_target_of_hit(*data_, {0, slots}));
  EXPECT_FALSE(content_target_of_hit(*data_, {7, 0}));
  const ntfs_cache::ViewEntry freed = hit("a.txt");
  // Only the slot is marked as free; the inode index still holds it as live. The slot's own mark
  // must therefore be enough to reject the hit.
  data_->slots[0][freed.slot].executable = ntfs_cache::kFreeSlotMark;
  EXPECT_FALSE(content_target_of_hit(*data_, freed));
}

// A pass that starts while the previous one still holds its pool replaces it with a line; a batch
// that still holds the old pool keeps it until it lets go.
TEST(ContentWorkerPoolTest, ANewPassReplacesAnUnfinishedPool) {
  std::vector<std::string> lines;
  // Keeps only warnings and above, so that the exact comparison of lines below does not depend on
  // less severe messages.
  base::set_log_hook([&](const base::LogLine& line) {
    if (line.level >= base::LogLevel::warning) lines.emplace_back(line.text);
  });
  ContentShared shared;
  EXPECT_FALSE(current_worker_pool(shared));
  create_content_worker_pool(shared);
  // This copy shares ownership of the pool, as a batch in progress would, and keeps it alive after
  // the shared record has moved on to another one.
  const WorkerPool first = current_worker_pool(shared);
  ASSERT_TRUE(first);
  EXPECT_TRUE(lines.empty());
  create_content_worker_pool(shared);
  const WorkerPool second = current_worker_pool(shared);
  base::reset_log_hook();
  EXPECT_EQ(lines, std::vector<std::string>{"Replacing an unfinished content index worker pool"});
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  std::atomic<int> ran{0};
  run_in_pool(first, [&] { ran.fetch_add(1); });  // the replaced pool still serves its holder
  // Drops the pool held by the shared record, so the next lookup yields none. run_in_pool accepts
  // that and runs the job itself.
  release_content_worker_pool(shared);
  EXPECT_FALSE(current_worker_pool(shared));
  run_in_pool(current_worker_pool(shared), [&] { ran.fetch_add(1); });  // no pool: the calling thread
  // Reading the counter right after the calls counts on run_in_pool returning only once its job
  // has finished, on the replaced pool as well as without one.
  EXPECT_EQ(ran.load(), 2);
}

// A run over the tree with an extractor the test controls, and a writer channel the test drains.
class ContentRunTest : public ContentTreeTest {
 protected:
  void SetUp() override {
    ContentTreeTest::SetUp();
    // With these rules five files of the tree are targets: a.txt, b.TXT, docs/e.txt, c.docx and
    // docs/f.docx. The totals in the tests below rest on that number.
    rules_.replace(parse_rules(R"({"rules":[)" + rule("*") +
                               R"(],"ext_handler_map":[{"ext":"txt","handler":"text_handler"},)"
                               R"({"ext":"docx","handler":"docx_handler"}]})"));
    inbox_ = WriterInbox::make();
    context_.shared = &shared_;
    context_.core = core();
    context_.rules = &rules_;
    context_.root = tmp_.path();
    // The context owns the run channel's sender. The drain thread returns only when that sender is
    // gone, so a test that uses drain() must reset context_.writer before it joins the thread.
    context_.writer = inbox_->run_sender();
    context_.max_batch = 2;
    // Returns a made-up text without opening the file and counts its calls. The counter is atomic
    // because extraction may happen on pool threads.
    context_.extract = [this](std::string_view path, std::string_view handler) {
      extracted_.fetch_add(1);
      return std::string(handler) + ":" + std::string(path);
    };
  }
  // Answers Finish messages and collects the Documents, until the run channel has no sender.
  std::thread drain() {
    // Plays the index writer's part without an index: documents are kept for inspection and their
    // progress is applied to the shared record at once, which is what lets a run reach its total
    // and complete.
    return std::thread([this] {
      for (;;) {
        auto next = inbox_->wait(std::nullopt);
        if (next.run_closed) return;
        // A wake-up without a message is not the end; only run_closed is, so the loop waits again.
        if (!next.message) continue;
        if (auto* docs = std::get_if<Documents>(&*next.message)) {
          std::lock_guard lock(mu_);
          for (auto& o : docs->ops) received_.push_back(o);
          progress_ += docs->progress;
          if (docs->progress > 0) advance_content_progress(shared_, docs->progress, false);
        } else {
          auto& finish = std::get<Finish>(*next.message);
          {
            std::lock_guard lock(mu_);
            stopped_flags_.push_back(finish.stopped);
          }
          finishes_.fetch_add(1);
          release_content_worker_pool(shared_);
          // The reply comes last. Whoever waits for it then finds the stopped flag stored, the
          // counter raised and the pool released.
          finish.reply->set_value();
        }
      }
    });
  }

  settings_records::ContentRulesState rules_;
  ContentShared shared_;
  std::shared_ptr<WriterInbox> inbox_;
  RunContext context_;
  std::atomic<int> extracted_{0};
  std::atomic<int> finishes_{0};
  // Guards received_, progress_ and stopped_flags_, which the drain thread writes and the tests
  // read.
  std::mutex mu_;
  std::vector<ContentDocOp> received_;
  std::uint64_t progress_ = 0;
  std::vector<bool> stopped_flags_;
};

TEST_F(ContentRunTest, RunExtractsOnlyNewAndChangedFilesAndDeletesTheRest) {
  std::thread writer = drain();
  // Indexed before: a.txt current, e.txt with an older and b.TXT with a newer value (a restored
  // older file), and a file that is no longer a target.
  const auto modified = [&](const std::string& name) {
    const auto slot = *data_->inode_indexes[0].slot_of(key(name).inode);
    return data_->slots[0][slot].modified;
  };
  // One entry for each decision: equal times skip the file, a time off by one in either direction
  // extracts it again, and a key outside the targets is deleted. The two .docx files have no entry
  // and count as new.
  shared_.indexed_files = {{key("a.txt"), modified("a.txt")},
                           {key("docs/e.txt"), modified("docs/e.txt") - 1},
                           {key("b.TXT"), modified("b.TXT") + 1},
                           {FileKey{0, 999999999}, 5}};
  run_content_indexing(context_);
  EXPECT_EQ(shared_.progress.snapshot().message, "Content rules update completed successfully.");
  EXPECT_EQ(finishes_.load(), 1);
  // 5 targets: a.txt skipped; e.txt, b.TXT, c.docx, f.docx extracted.
  EXPECT_EQ(extracted_.load(), 4);
  // Held until the test ends, also across the join. That works because the Finish has been
  // answered and no Documents follow; sending more from here on would block the drain thread on
  // this lock.
  std::lock_guard lock(mu_);
  // Four extracted files plus the skipped a.txt make 5. The deletion adds nothing, or the progress
  // would exceed the number of targets.
  EXPECT_EQ(progress_, 5u);
  int deletes = 0;
  for (const auto& o : received_) deletes += o.kind == kOpDelete;
  EXPECT_EQ(deletes, 1);
  // Four entries before, plus the two new .docx files, minus the one that is no longer a target.
  EXPECT_EQ(shared_.indexed_count(), 5u);
  // The recorded time follows the file even when that means going back, here from one above the
  // file's time to the time itself.
  EXPECT_EQ(shared_.indexed_modified(key("b.TXT")), modified("b.TXT"));
  context_.writer.reset();
  writer.join();
}

TEST_F(ContentRunTest, StopDuringABatchEndsStoppedAndSecondRunWaits) {
  std::thread writer = drain();
  std::promise<void> entered;
  // Lets only the first extraction signal and wait. The exchange is atomic because several pool
  // threads may call the extractor, and setting the promise a second time would throw.
  std::atomic<bool> first{true};
  context_.extract = [&](std::string_view, std::string_view) {
    if (first.exchange(false)) {
      entered.set_value();
      // Hold the batch until the stop has been requested.
      eventually([&] { return shared_.progress.requested_generation.load() > 0; }, kWaitLimit, kWaitPace);
    }
    return std::string("x");
  };
  std::thread run([&] { run_content_indexing(context_); });
  entered.get_future().wait();
  // A second run waits for the first one's lock and does not even reset the progress.
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    run_content_indexing(context_);
    second_done = true;
  });
  // Gives the second run time to reach the lock. Had it got past the lock, the message checked
  // below would no longer be the first run's.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_done.load());
  EXPECT_EQ(shared_.progress.snapshot().message, "Found 5 candidate files");
  // Also releases the held extractor, which waits for requested_generation to leave 0.
  EXPECT_TRUE(shared_.progress.request_stop());
  run.join();
  EXPECT_TRUE(eventually(
      "the second run to end", [&] { return second_done.load(); }, kWaitLimit, kWaitPace));
  second.join();
  // Both runs use context_ by reference, so its sender may be dropped only after both threads have
  // been joined.
  context_.writer.reset();
  writer.join();
  EXPECT_EQ(finishes_.load(), 2);
  std::lock_guard lock(mu_);
  // The stop belonged to the first run's generation. The second run starts a generation of its own
  // and finishes normally.
  EXPECT_EQ(stopped_flags_, (std::vector<bool>{true, false}));
  // The stopped run's batch was dropped; the second run extracted every target again.
  EXPECT_EQ(received_.size(), 5u);
  EXPECT_EQ(shared_.progress.snapshot().message, "Content rules update completed successfully.");
}

TEST_F(ContentRunTest, TargetsThatCannotBeResolvedStillCountAsDone) {
  std::thread writer = drain();
  // Starts the run by hand instead of through run_content_indexing, because that would select the
  // targets itself and the made-up ones could not be planted.
  const std::uint64_t g = shared_.progress.begin_run();
  {
    std::unique_lock lock(shared_.targets_mu);
    // One real file, an inode that drive 0 does not know, and a drive that does not exist.
    shared_.targets = {{key("a.txt"), "text_handler"},
                       {FileKey{0, 987654321}, "text_handler"},
                       {FileKey{9, 1}, "text_handler"}};
  }
  shared_.progress.targets_selected(3);
  EXPECT_TRUE(index_content_files(context_, {}, g));
  // Only a.txt was extracted, yet the run reached its total and completed.
  EXPECT_EQ(extracted_.load(), 1);
  EXPECT_EQ(shared_.progress.snapshot().message, "Content rules update completed successfully.");
  // Progress and index record are separate: all three targets advance the progress, but only the
  // file handed to the writer is recorded as indexed.
  EXPECT_EQ(shared_.indexed_count(), 1u);
  context_.writer.reset();
  writer.join();
}

TEST_F(ContentRunTest, ClosedWriterEndsTheRunStopped) {
  // Closed before the run starts, and no drain thread exists to answer a Finish. The run has to
  // notice the failed hand-over and end by itself rather than wait for a reply.
  inbox_->close_receiver();
  run_content_indexing(context_);
  EXPECT_EQ(shared_.progress.snapshot().message, "Content rules update stopped.");
  EXPECT_FALSE(shared_.progress.is_running.load());
  // Nothing was handed over, so nothing counts as indexed.
  EXPECT_EQ(shared_.indexed_count(), 0u);
}

// The rules route over a real service: a stop during its run answers "cancelled", never success,
// and the new rules stay saved.
TEST_F(ContentTreeTest, WriteRulesStoppedDuringItsRunAnswersCancelled) {
  std::promise<void> entered;
  std::atomic<bool> first{true};
  auto rules = std::make_shared<settings_records::ContentRulesState>();
  ContentServiceOptions options;
  options.root = tmp_.path();
  // Declared before the extractor because the lambda reads it by reference. It stays null until
  // start has returned, so no extraction may happen during the run that start itself makes; the
  // empty rules see to that.
  std::shared_ptr<ContentService> service;
  options.extract = [&](std::string_view, std::string_view) {
    if (first.exchange(false)) {
      entered.set_value();
      eventually([&] { return service->shared().progress.requested_generation.load() > 0; }, kWaitLimit,
                 kWaitPace);
    }
    return std::string("x");
  };
  ::testing::internal::CaptureStdout();
  auto started = ContentService::start(core(), rules, options);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  service = *started;
  // The start's own run has to be over first. Otherwise the stop below could hit that run instead
  // of the one the route starts.
  ASSERT_TRUE(eventually(
      "the start's run to find nothing to do",
      [&] { return service->shared().progress.state.load() == ProgressState::nothing_to_do; }, kWaitLimit,
      kWaitPace));

  http::HttpRequest request;
  request.method = http::Method::post;
  request.headers.set("content-type", "application/json");
  request.body =
      R"({"rules":[)" + rule("*") + R"(],"ext_handler_map":[{"ext":"txt","handler":"text_handler"}]})";
  http::HttpReply reply;
  http::RequestContext context{request, reply, {}, {}};
  context.states.put(http::kDataTransmitState, service);
  // The handler answers only when its run has ended, and that run is held in the extractor. It
  // needs its own thread so that this one can request the stop.
  std::thread route([&] { write_rules_handler()(context); });
  entered.get_future().wait();
  EXPECT_TRUE(service->shared().progress.request_stop());
  route.join();
  (void)::testing::internal::GetCapturedStdout();
  // A cancelled run is still an answered request: the status stays 200 and only the body tells it
  // from success.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body(), R"({"status":"cancelled"})");
  EXPECT_EQ(service->shared().progress.snapshot().message, "Content rules update stopped.");
  EXPECT_EQ(service->rules().snapshot().rules.size(), 1u);
  EXPECT_TRUE(fs::exists(tmp_.path() / "config" / "rules.json"));
}

TEST_F(ContentRunTest, ChangedHandlersAreForced) {
  // Fills shared_.targets with the five files the current rules select; the comparison with the
  // previous rules works on these.
  collect_content_targets(context_);
  {
    std::shared_lock lock(shared_.targets_mu);
    ASSERT_EQ(shared_.targets.size(), 5u);
    for (const auto& [k, h] : shared_.targets) shared_.indexed_files[k] = 1;
  }
  // Before, .docx had another handler and .txt none: every target is forced but none that the
  // previous rules gave the same handler.
  const RulesExtHandler previous = parse_rules(
      R"({"rules":[)" + rule("*") + R"(],"ext_handler_map":[{"ext":"docx","handler":"pdf_handler"}]})");
  // The two .docx files change from pdf_handler to docx_handler, and the three .txt files had no
  // handler before: 2 + 3 = 5.
  EXPECT_EQ(collect_changed_handler_keys(previous, context_).size(), 5u);
  EXPECT_TRUE(collect_changed_handler_keys(rules_.snapshot(), context_).empty());
}

TEST_F(ContentRunTest, LivePlanningFollowsTheRules) {
  LiveContext live{&shared_, core(), &rules_, {}, context_.extract};
  const FileKey a = key("a.txt");
  const auto slot_a = *data_->inode_indexes[0].slot_of(a.inode);
  // A copy: the rescan below replaces the entries a reference would point into.
  const auto modified = data_->slots[0][slot_a].modified;
  // Builds one change record. Each one carries a.txt's modified time, whichever inode it names, so
  // the plans below differ only by kind, inode and the folder flag.
  auto make = [&](ntfs_cache::IndexOpKind kind, std::uint64_t inode, std::uint8_t is_dir = 0) {
    ntfs_cache::IndexOp o;
    o.inode = inode;
    o.kind = kind;
    o.modified = modified;
    o.is_dir = is_dir;
    return o;
  };
  using K = ntfs_cache::IndexOpKind;
  // Create then modify in one batch: an add, then an update.
  auto jobs = plan_live_batch(live, {{make(K::kCreate, a.inode), make(K::kModify, a.inode)}, 0});
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].kind, kOpAdd);
  EXPECT_EQ(jobs[0].path, (root_ / "a.txt").string());
  EXPECT_EQ(jobs[0].handler, "text_handler");
  EXPECT_EQ(jobs[1].kind, kOpUpdate);
  // A file of an unmapped extension is not added; a folder's delete queues nothing.
  const FileKey g = key("docs/sub.d/g.bin");
  EXPECT_TRUE(plan_live_batch(live, {{make(K::kCreate, g.inode)}, 0}).empty());
  // Recorded as indexed on purpose: a delete for this key would otherwise queue a job, so the
  // empty plan is due to the folder flag alone.
  shared_.indexed_files[g] = 1;
  EXPECT_TRUE(plan_live_batch(live, {{make(K::kDelete, g.inode, 1)}, 0}).empty());
  // A rename of an indexed file to an extension without a handler deletes its document.
  shared_.indexed_files[a] = modified;
  // A rename keeps the inode, so the key taken at the start still names the file, while looking up
  // "a.txt" would now fail.
  fs::rename(root_ / "a.txt", root_ / "a.bin");
  rescan();
  // The rescan freed the data that live.core pointed to, so the reference has to be renewed before
  // the next plan.
  live.core = core();
  jobs = plan_live_batch(live, {{make(K::kRenameNew, a.inode)}, 0});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].kind, kOpDelete);
  // Deleting an indexed file queues one delete; unknown files nothing.
  jobs = plan_live_batch(live, {{make(K::kDelete, a.inode), make(K::kDelete, 424242)}, 0});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].kind, kOpDelete);
}

// ---- the content index ----

class ContentIndexTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"vandrelle-content-index-"};
};

TEST_F(ContentIndexTest, OpensCreatesAndNamesBackups) {
  const fs::path dir = tmp_.path() / "index";
  fs::create_directories(dir);  // an empty folder counts as no index
  auto opened = open_content_index(dir);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_TRUE(fs::exists(dir / "meta.json"));
  EXPECT_EQ(opened->index.schema().get_field_name(opened->body), "body");
  // Fixes the position of the last field. WriterTaskTest builds its ContentIndex from the literal
  // field numbers 0 to 3 and depends on this order.
  EXPECT_EQ(opened->modified_time.id, 3u);

  // A regular file where the folder should be stops start-up.
  const fs::path file = tmp_.path() / "plain";
  std::ofstream(file) << "x";
  auto refused = open_content_index(file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (ContentError{ContentFailure::index_folder, "create_dir_all failed"}));

  // Two backups within one second get distinct names.
  const std::time_t when = 1735786800;
  const fs::path first = backup_path_for(dir, when);
  EXPECT_TRUE(first.filename().string().starts_with("index.bak.2025"));
  // The name counts as taken only once something exists under it, so the first folder has to be
  // created before the second name is asked for.
  fs::create_directories(first);
  EXPECT_EQ(backup_path_for(dir, when).filename().string(), first.filename().string() + "-2");
}

TEST_F(ContentIndexTest, IndexWithoutModifiedTimeIsMovedAsideAndNotFastKeysRebuilt) {
  const fs::path dir = tmp_.path() / "index";
  {
    // The schema lacks only modified_time; the tokenizer and the other fields match what
    // open_content_index expects. Opening must still succeed, with a new index in place of the one
    // moved aside.
    textrix::SchemaBuilder builder;
    textrix::TextFieldIndexing indexing;
    indexing.tokenizer = "vdzh2_lowercase";
    textrix::TextOptions text;
    text.set_indexing_options(indexing);
    builder.add_field(textrix::FieldEntry::new_text("body", text));
    builder.add_field(textrix::FieldEntry::new_u64("drive_idx", {true, true, true, true, false}));
    builder.add_field(textrix::FieldEntry::new_u64("inode", {true, true, true, true, false}));
    ASSERT_TRUE(textrix::Index::create_in_dir(dir, std::move(builder).build()).has_value());
  }
  ASSERT_TRUE(open_content_index(dir).has_value());
  int backups = 0;
  // Backups are siblings of the index folder, so the search is in the parent folder.
  for (const auto& e : fs::directory_iterator(tmp_.path()))
    backups += e.path().filename().string().starts_with("index.bak.");
  EXPECT_EQ(backups, 1);

  fs::remove_all(dir);
  {
    textrix::SchemaBuilder builder;
    textrix::TextFieldIndexing indexing;
    indexing.tokenizer = "vdzh2_lowercase";
    textrix::TextOptions text;
    text.set_indexing_options(indexing);
    builder.add_field(textrix::FieldEntry::new_text("body", text));
    builder.add_field(textrix::FieldEntry::new_u64("drive_idx", {true, true, true, true, false}));
    // All four fields are present this time, but the third flag, the fast one, is off for inode.
    // That is the defect the message has to report.
    builder.add_field(textrix::FieldEntry::new_u64("inode", {true, true, false, true, false}));
    builder.add_field(textrix::FieldEntry::new_u64("modified_time", {true, true, true, true, false}));
    ASSERT_TRUE(textrix::Index::create_in_dir(dir, std::move(builder).build()).has_value());
  }
  ::testing::internal::CaptureStdout();
  auto rebuilt = open_content_index(dir);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(rebuilt.has_value());
  // The tokenizer named equals the expected one, so the message itself shows that the key fields
  // caused the rebuild.
  EXPECT_NE(out.find("(tokenizer vdzh2_lowercase, expected vdzh2_lowercase; fast key fields: false)"),
            std::string::npos)
      << out;
  EXPECT_TRUE(rebuilt->index.schema().get_field_entry(rebuilt->inode).type.is_fast());
}

// An index holds the tokens of the analyzer version that wrote it; one of an older version (no
// marker) is rebuilt, since its terms and positions are not what this build's queries look for.
TEST_F(ContentIndexTest, IndexOfOlderTokensIsRebuiltAndACurrentOneKept) {
  const fs::path dir = tmp_.path() / "index";
  ASSERT_TRUE(open_content_index(dir).has_value());
  const fs::path marker = dir / kTokensVersionFile;
  std::ifstream in(marker);
  std::string mark;
  std::getline(in, mark);
  EXPECT_EQ(mark, "vdzh2_lowercase 3");
  in.close();

  // Opens the index once more and reports what was printed and whether the folder was kept. A
  // rebuild replaces the whole folder, so a file the index does not know serves as the probe.
  const auto reopen = [&] {
    std::ofstream(dir / "sentinel") << "x";  // survives only when the folder is kept
    ::testing::internal::CaptureStdout();
    auto opened = open_content_index(dir);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(opened.has_value());
    return std::pair{out, fs::exists(dir / "sentinel")};
  };
  auto [kept_out, kept] = reopen();
  EXPECT_TRUE(kept);
  EXPECT_EQ(kept_out.find("outdated"), std::string::npos) << kept_out;

  // No marker: version 1; version 2 gave joined words only some of their parts; 99 is unknown.
  for (const int written : {1, 2, 99}) {
    // Version 1 wrote no marker, so its case is made by removing the file; the other versions are
    // written into it.
    if (written == 1)
      fs::remove(marker);
    else
      std::ofstream(marker) << "vdzh2_lowercase " << written << "\n";
    auto [out, survived] = reopen();
    EXPECT_FALSE(survived);
    // A missing marker is reported as version 1 and 2 as itself, while the unknown 99 shows up as
    // 0.
    EXPECT_NE(
        out.find(fmt::format("(tokenizer vdzh2_lowercase version {}, expected vdzh2_lowercase version 3; "
                             "fast key fields: true)",
                             written == 99 ? 0 : written)),
        std::string::npos)
        << out;
    // A rebuild writes the marker again. Without it the new index would count as version 1 and be
    // rebuilt at the next opening.
    EXPECT_TRUE(fs::exists(marker));
  }
}

// ---- the writer task on a real engine ----

class WriterTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mmap = textrix::MmapDirectory::open(tmp_.path());
    ASSERT_TRUE(mmap.has_value());
    // Wraps the real directory so that a test can make writes fail while the data otherwise goes
    // to real files.
    auto faulty = std::make_unique<textrix::testing::FaultInjectingDirectory>(mmap->clone_boxed());
    // The index takes ownership of the directory in the next step, so the pointer is taken now. It
    // does not own the object and is usable only as long as the index keeps it.
    faults_ = faulty.get();
    auto created =
        textrix::Index::create(std::unique_ptr<textrix::Directory>(std::move(faulty)), content_schema(), {});
    ASSERT_TRUE(created.has_value()) << created.error().display();
    auto analyzer = textrix::content_tokenizer::ContentAnalyzer::create();
    ASSERT_TRUE(analyzer.has_value());
    textrix::TokenizerManager tokenizers = created->tokenizers();
    tokenizers.register_analyzer("vdzh2_lowercase", std::move(*analyzer));
    // The numbers are the schema's field positions: body, drive_idx, inode, modified_time. A
    // change to the order in content_schema has to be repeated here.
    index_.emplace(
        ContentIndex{*created, textrix::Field{0}, textrix::Field{1}, textrix::Field{2}, textrix::Field{3}});
    textrix::IndexReaderOptions options;
    // The reader shows new commits only after an explicit reload. None of the tests reloads it, so
    // what visible() counts proves that the writer task did.
    options.reload_mode = textrix::ReloadMode::Manual;
    reader_.emplace(*textrix::IndexReader::open(index_->index, options));
    inbox_ = WriterInbox::make();
  }
  // Counts the documents in the reader's present view, without reloading it first.
  std::size_t visible() { return read_indexed_docs(reader_->searcher()).size(); }

  base::testing::TempDir tmp_{"vandrelle-content-writer-"};
  textrix::testing::FaultInjectingDirectory* faults_ = nullptr;
  std::optional<ContentIndex> index_;
  std::optional<textrix::IndexReader> reader_;
  std::shared_ptr<WriterInbox> inbox_;
  ContentShared shared_;
};

TEST_F(WriterTaskTest, HundredLiveOperationsCommitAtOnceAndOnlyTheLastPerFileCounts) {
  WriterTaskOptions options;
  options.live_flush_after = std::chrono::hours(1);  // only the count may flush
  auto run = inbox_->run_sender();
  auto live = inbox_->live_sender();
  ContentIndexWriterTask task(shared_, *index_, *reader_, inbox_, options);
  // Inodes 0 to 98, one operation short of the count that triggers a flush.
  for (int i = 0; i < 99; ++i) live.send(op(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(task.stats().live_commits.load(), 0u);
  // Operations are counted as they arrive, not by file, so this repeat of inode 0 is the one that
  // triggers the commit.
  live.send(op(0, kOpUpdate, "again"));  // the 100th: the same file as the first
  ASSERT_TRUE(eventually(
      "one live commit", [&] { return task.stats().live_commits.load() == 1; }, kWaitLimit, kWaitPace));
  // A hundred operations went in, but the add and the update of inode 0 become one before the
  // commit, which leaves 99.
  EXPECT_EQ(task.stats().live_ops_committed.load(), 99u);
  EXPECT_EQ(visible(), 99u);
  // The task ends once its channels have no senders left, so both are dropped before the join;
  // otherwise the join would not return.
  run.reset();
  live.reset();
  task.join();
}

TEST_F(WriterTaskTest, ThreeFailedCommitsReplaceTheWriterAndApplyTheOperationsAgain) {
  WriterTaskOptions options;
  options.commit_retry = std::chrono::milliseconds(1);
  auto run = inbox_->run_sender();
  ContentIndexWriterTask task(shared_, *index_, *reader_, inbox_, options);
  // Sticky: each write from the next one on fails until clear_faults. It is set before any
  // document is sent, so the first commit of these documents already meets it.
  faults_->fail_nth_write(faults_->write_count() + 1, textrix::IoErrorKind::StorageFull, /*sticky=*/true);
  // The run is opened by hand with a total of 3, the same as the progress sent with the documents.
  // It can therefore end only when the writer has credited all three.
  shared_.progress.begin_run();
  shared_.progress.targets_selected(3);
  ASSERT_TRUE(run.send(Documents{{op(1), op(2), op(3)}, 3}));
  ASSERT_TRUE(eventually(
      "three failed commits", [&] { return task.stats().commit_failures.load() >= 3; }, kWaitLimit,
      kWaitPace));
  // Cleared only after three failures, the number that makes the task replace its writer. The
  // operations sent once above then have to get through without being sent again.
  faults_->clear_faults();
  ASSERT_TRUE(eventually(
      "the run to end", [&] { return !shared_.progress.is_running.load(); }, kWaitLimit, kWaitPace));
  // At least one rather than exactly one: with a retry pause of 1 ms, more commits may fail before
  // the faults are cleared.
  EXPECT_GE(task.stats().writer_replacements.load(), 1u);
  // The reload that completed the progress shows all three documents.
  EXPECT_EQ(visible(), 3u);
  EXPECT_EQ(shared_.progress.snapshot().message, "Content rules update completed successfully.");
  run.reset();
  task.join();
}

}  // namespace
}  // namespace vandrelle::com::content
