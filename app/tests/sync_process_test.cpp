// Folder sync between two real daemons on loopback: A's folder is linked to B's; creations, edits
// and deletions on either side reach the other through A's runs, two different edits of one file
// keep both versions, and neither a link planted in B's folder nor an unmounted folder on A lets
// anything outside the folders change or the peer's files go.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>

#include "app/tests/byte_relay.hpp"
#include "app/tests/daemon_harness.hpp"
#include "base/testing/wait.hpp"
#include "base/text_case.hpp"
#include "base/unique_fd.hpp"
#include "core/server/testing/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using std::chrono::seconds;

using vandrelle::base::testing::eventually;
// The daemons' status and run routes are asked at this pace.
constexpr auto kPace = std::chrono::milliseconds(200);

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Relative path -> content ("/" for a folder), without the work directory.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel.starts_with(".vandrelle-sync")) {
      it.disable_recursion_pending();
      continue;
    }
    // Length and a hash of the content: a failing comparison prints no megabytes.
    const std::string content = it->is_directory() ? "/" : read_file(it->path());
    out[rel] = std::to_string(content.size()) + ":" + std::to_string(std::hash<std::string>{}(content));
  }
  return out;
}

// The entries where two trees disagree, one per line: a failed comparison of whole trees prints
// hundreds of entries and cuts off before the ones that differ.
std::string tree_difference(const std::map<std::string, std::string>& a,
                            const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [rel, content] : a)
    if (const auto it = b.find(rel); it == b.end() || it->second != content)
      out += "  " + rel + ": A " + content + ", B " + (it == b.end() ? "missing" : it->second) + "\n";
  for (const auto& [rel, content] : b)
    if (!a.contains(rel)) out += "  " + rel + ": A missing, B " + content + "\n";
  return out;
}

// Both trees equal, or a failure naming the entries that differ.
::testing::AssertionResult same_trees(const fs::path& a, const fs::path& b) {
  const auto ta = tree(a), tb = tree(b);
  if (ta == tb) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the trees differ:\n" << tree_difference(ta, tb);
}

std::size_t files_count(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) n += e.is_regular_file();
  return n;
}

// One link as the configuration route takes it.
std::string link_json(const std::string& id, const std::string& local_root, const std::string& device,
                      const std::string& remote_root, bool enabled = true) {
  return R"({"link_id":")" + id + R"(","local_root_id":")" + local_root + R"(","remote_device":")" + device +
         R"(","remote_root_id":")" + remote_root + R"(","enabled":)" + (enabled ? "true" : "false") + "}";
}

// A daemon with a sync folder of its own beside its (empty) drive.
struct SyncPeer : PeerDaemon {
  fs::path root() const { return dir / "sync"; }
  void create(const std::string& server_name) {
    PeerDaemon::create("sync", server_name);
    fs::create_directories(root());
  }
  void configure(const std::string& root_id, const std::string& links, int chunk_size_mb = 1) {
    const HttpResponse saved =
        call("POST", "/api/sync/config",
             R"({"current_password":"test-pass","chunk_size_mb":)" + std::to_string(chunk_size_mb) +
                 R"(,"roots":[{"root_id":")" + root_id + R"(","name":"","path":")" + root().string() +
                 R"("}],"links":)" + links + "}");
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  nlohmann::json status(const std::string& link) {
    return nlohmann::json::parse(call("GET", "/api/sync/status?link_id=" + link).body)["statuses"];
  }
};

class SyncProcessTest : public ::testing::Test {
 public:
  void SetUp() override {
    a_.create("alpha");
    b_.create("beta");
    a_.start("a");
    b_.start("b");
    // Each side runs a link to the other: a run scans only its own folder.
    log_in(a_, b_, "beta");
    log_in(b_, a_, "alpha");
    a_.configure("ra",
                 R"([{"link_id":"ab","local_root_id":"ra","remote_device":"beta","remote_root_id":"rb"}])");
    b_.configure("rb",
                 R"([{"link_id":"ba","local_root_id":"rb","remote_device":"alpha","remote_root_id":"ra"}])");
  }
  static void log_in(SyncPeer& from, SyncPeer& to, const std::string& name) {
    const HttpResponse login = from.log_in_to(to, 2, name);
    ASSERT_NE(login.body.find("\"" + name + "\":{"), std::string::npos) << login.body;
  }
  void TearDown() override {
    a_.stop();
    b_.stop();
  }
  // One finished run of the link (a scheduled one may be going: it is waited for first).
  static nlohmann::json run_once(SyncPeer& side, const std::string& link) {
    nlohmann::json row;
    EXPECT_TRUE(eventually(
        [&] {
          const auto started = nlohmann::json::parse(
              side.call("POST", "/api/sync/run", R"({"link_ids":[")" + link + R"("]})").body);
          if (started["started"].empty()) return false;
          return eventually(
              [&] {
                const auto rows = side.status(link);
                if (rows.empty() || rows[0]["running"].get<bool>()) return false;
                row = rows[0];
                return true;
              },
              seconds(60), kPace);
        },
        seconds(60), kPace));
    return row;
  }
  // True once no run of the link is going (none has started yet, or the last one ended).
  static bool idle(SyncPeer& side, const std::string& link) {
    return eventually(
        [&] {
          const auto rows = side.status(link);
          return rows.empty() || !rows[0]["running"].get<bool>();
        },
        seconds(60), kPace);
  }
  // Runs until a run on each side neither pulls nor pushes anything and the folders agree (bounded).
  // The daemons' own schedulers run the links too (after a login, and when a run of theirs found the
  // link busy): one of those can carry changes between two quiet runs of ours, so quiet runs alone
  // do not show that both sides are done.
  void converge() {
    // A side logs in to a restarted peer on its login keeper's next pass; until then its runs end
    // at once with this text, which says nothing about the trees.
    for (const auto& [side, link] : {std::pair{&a_, "ab"}, std::pair{&b_, "ba"}}) {
      EXPECT_TRUE(
          eventually([&] { return run_once(*side, link)["last_error"] != "Remote server not connected"; },
                     seconds(30), kPace))
          << link << " did not reach its peer";
    }
    const auto quiet = [](const nlohmann::json& row) {
      return row["pulled"] == 0 && row["pushed"] == 0 && row["scanned"] == 0;
    };
    // A run fails, as it should, while the peer's records still name a file that was renamed or
    // removed after the peer's last scan (which its own scheduler may have run between two of the
    // test's changes): the peer's next run scans again, and the run after it goes through.
    const auto ok = [](const nlohmann::json& row) {
      return row["last_error"].is_null() ||
             row["last_error"].get<std::string>().starts_with("remote_manifest_failed: HTTP 404");
    };
    std::string last;
    for (int i = 0; i < 12; ++i) {
      const nlohmann::json a = run_once(a_, "ab");
      ASSERT_TRUE(ok(a)) << a.dump();
      const nlohmann::json b = run_once(b_, "ba");
      ASSERT_TRUE(ok(b)) << b.dump();
      const ::testing::AssertionResult same = same_trees(a_.root(), b_.root());
      if (a["last_error"].is_null() && b["last_error"].is_null() && quiet(a) && quiet(b) && same) return;
      last = a.dump() + " " + b.dump() + (same ? "" : std::string("\n") + same.message());
    }
    FAIL() << "no quiet run with equal folders after 12 runs: " << last;
  }

  SyncPeer a_, b_;
};

TEST_F(SyncProcessTest, ChangesOnBothSidesMeetAndConcurrentEditsKeepBoth) {
  const std::string big(1024 * 1024 + 1, 'x');
  write_file(a_.root() / "docs/a.txt", "from alpha");
  write_file(a_.root() / "empty", "");
  write_file(a_.root() / "big.bin", big);
  converge();
  EXPECT_TRUE(same_trees(a_.root(), b_.root()));
  EXPECT_TRUE(read_file(b_.root() / "big.bin") == big);

  // Edits, a deletion and a new file on B come back to A; the deleted file is in A's trash.
  write_file(b_.root() / "docs/a.txt", "edited on beta");
  write_file(b_.root() / "b.txt", "new on beta");
  fs::remove(b_.root() / "empty");
  converge();
  EXPECT_TRUE(same_trees(a_.root(), b_.root()));
  EXPECT_EQ(read_file(a_.root() / "docs/a.txt"), "edited on beta");
  EXPECT_FALSE(fs::exists(a_.root() / "empty"));
  EXPECT_FALSE(fs::is_empty(a_.root() / ".vandrelle-sync/trash"));

  // Both edit one file: one version stays at the path, the other beside it, on both sides.
  write_file(a_.root() / "docs/a.txt", "alpha's edit");
  write_file(b_.root() / "docs/a.txt", "beta's edit, longer");
  converge();
  const auto a_tree = tree(a_.root());
  EXPECT_TRUE(same_trees(a_.root(), b_.root()));
  int copies = 0;
  std::set<std::string> contents;
  for (const auto& [rel, content] : a_tree)
    if (rel.starts_with("docs/a")) {
      contents.insert(content);
      copies += rel.find(".sync-conflict-") != std::string::npos;
    }
  EXPECT_EQ(copies, 1);
  const auto digest = [](const std::string& text) {
    return std::to_string(text.size()) + ":" + std::to_string(std::hash<std::string>{}(text));
  };
  EXPECT_EQ(contents, (std::set<std::string>{digest("alpha's edit"), digest("beta's edit, longer")}));
  const std::string conflicts =
      a_.call("GET", "/api/sync/conflicts").body + b_.call("GET", "/api/sync/conflicts").body;
  EXPECT_NE(conflicts.find(R"("reason":"concurrent_update")"), std::string::npos) << conflicts;
}

// The case a user meets first: a synced file gets a different text of the same length on each
// side, then one side's "Sync now". However the two sides' runs fall, both folders end with the
// same two files (one text at the path, the other in one conflict copy beside it), and each side
// lists the conflict.
TEST_F(SyncProcessTest, SameLengthEditsOnBothSidesEndEqualWithTheConflictListedOnBoth) {
  write_file(a_.root() / "notes.txt", "first text");
  converge();
  ASSERT_EQ(read_file(b_.root() / "notes.txt"), "first text");
  write_file(a_.root() / "notes.txt", "changed on A");
  write_file(b_.root() / "notes.txt", "changed on B");
  const nlohmann::json row = run_once(a_, "ab");
  EXPECT_TRUE(row["last_error"].is_null()) << row.dump();
  converge();
  ASSERT_TRUE(same_trees(a_.root(), b_.root()));
  std::map<std::string, std::string> notes;  // name -> text
  for (const auto& entry : fs::directory_iterator(a_.root()))
    if (entry.is_regular_file()) notes[entry.path().filename().string()] = read_file(entry.path());
  ASSERT_EQ(notes.size(), 2u) << ::testing::PrintToString(notes);
  ASSERT_TRUE(notes.contains("notes.txt"));
  const std::string kept = notes.at("notes.txt");
  ASSERT_TRUE(kept == "changed on A" || kept == "changed on B") << kept;
  const auto copy =
      std::find_if(notes.begin(), notes.end(), [](const auto& n) { return n.first != "notes.txt"; });
  EXPECT_TRUE(copy->first.starts_with("notes.sync-conflict-") && copy->first.ends_with(".txt"))
      << copy->first;
  EXPECT_EQ(copy->second, kept == "changed on A" ? "changed on B" : "changed on A");
  for (SyncPeer* side : {&a_, &b_}) {
    const auto listed = nlohmann::json::parse(side->call("GET", "/api/sync/conflicts").body)["conflicts"];
    ASSERT_EQ(listed.size(), 1u) << side->name << ": " << listed.dump();
    EXPECT_EQ(listed[0]["rel_path"], "notes.txt");
    EXPECT_EQ(listed[0]["reason"], "concurrent_update");
    EXPECT_EQ(listed[0]["conflict_path"], (side->root() / copy->first).string());
  }
}

// A run goes on page after page (a page holds 500 records) until the pages are done, in both
// directions: one run of B's link fetches more than two pages of A's files, and one more run sends
// more than two pages of its own.
TEST_F(SyncProcessTest, OneRunCarriesEveryPageBothWays) {
  constexpr int kFiles = 1100;
  // B's link is off while the files are made, so that no run of B's scheduler sees only some of
  // them; once it is on, the first run of it (the scheduler's or ours) carries them all.
  const std::string b_off = "[" + link_json("ba", "rb", "alpha", "ra", false) + "]";
  const std::string b_on = "[" + link_json("ba", "rb", "alpha", "ra") + "]";
  b_.configure("rb", b_off);
  // A's runs scan A's folder and stop at the pull (its link names a root B does not have).
  a_.configure("ra", "[" + link_json("ab", "ra", "beta", "elsewhere") + "]");
  ASSERT_TRUE(idle(a_, "ab"));
  ASSERT_TRUE(idle(b_, "ba"));
  for (int i = 0; i < kFiles; ++i)
    write_file(a_.root() / ("from-a/" + std::to_string(i % 7) + "/" + std::to_string(i)), std::to_string(i));
  run_once(a_, "ab");
  b_.configure("rb", b_on);
  nlohmann::json row = run_once(b_, "ba");
  ASSERT_TRUE(row["last_error"].is_null()) << row.dump();
  EXPECT_EQ(row["last_change"]["pulled"], kFiles + 8) << row.dump();  // the files and their 8 folders
  EXPECT_EQ(files_count(b_.root() / "from-a"), kFiles);
  b_.configure("rb", b_off);
  ASSERT_TRUE(idle(b_, "ba"));
  for (int i = 0; i < kFiles; ++i)
    write_file(b_.root() / ("from-b/" + std::to_string(i)), "b" + std::to_string(i));
  b_.configure("rb", b_on);
  row = run_once(b_, "ba");
  ASSERT_TRUE(row["last_error"].is_null()) << row.dump();
  EXPECT_EQ(row["last_change"]["pushed"], kFiles + 1) << row.dump();
  EXPECT_EQ(files_count(a_.root() / "from-b"), kFiles);
}

// A pairing made on one side only moves files both ways: B has no link of its own (so never runs),
// yet what B's folder holds, and later edits and deletes there, reach A through A's runs alone.
TEST_F(SyncProcessTest, PairingMadeOnOneSideOnlyMovesFilesBothWays) {
  b_.configure("rb", "[]");
  ASSERT_TRUE(idle(a_, "ab"));
  write_file(a_.root() / "from-a.txt", "only alpha had this");
  write_file(b_.root() / "from-b.txt", "only beta had this");
  nlohmann::json row = run_once(a_, "ab");
  ASSERT_TRUE(row["last_error"].is_null()) << row.dump();
  EXPECT_EQ(read_file(a_.root() / "from-b.txt"), "only beta had this");
  EXPECT_EQ(read_file(b_.root() / "from-a.txt"), "only alpha had this");

  // B's own changes after that, still with no run of B's.
  write_file(b_.root() / "from-b.txt", "edited on beta");
  write_file(b_.root() / "docs/new-on-b.txt", "new on beta");
  fs::remove(b_.root() / "from-a.txt");
  row = run_once(a_, "ab");
  ASSERT_TRUE(row["last_error"].is_null()) << row.dump();
  EXPECT_EQ(read_file(a_.root() / "from-b.txt"), "edited on beta");
  EXPECT_EQ(read_file(a_.root() / "docs/new-on-b.txt"), "new on beta");
  EXPECT_FALSE(fs::exists(a_.root() / "from-a.txt"));
  EXPECT_TRUE(same_trees(a_.root(), b_.root()));
  EXPECT_TRUE(b_.status("ba").empty()) << "B ran a link it does not have";
}

// B dies: within 2 s A says so, with the reason, both for the login (the remote-server list) and
// for B's mounted drives. B comes back on the same ports: A logs in again on B's first answers, and
// a run of A's succeeds within 5 s of B answering again.
TEST_F(SyncProcessTest, PeerDeathShowsWithinTwoSecondsAndARestartedPeerSyncsAgainAtOnce) {
  write_file(a_.root() / "before.txt", "synced before the restart");
  converge();
  const HttpResponse mounted = a_.mount_from(b_);
  ASSERT_NE(mounted.body.find(R"("status":"mounted")"), std::string::npos) << mounted.body;

  const auto beta_login = [&] {
    const auto reply = nlohmann::json::parse(a_.call("GET", "/api/login_remote").body);
    for (const auto& server : reply["remote_servers"])
      if (server["name"] == "beta")
        return std::pair{reply["remote_server_tokens"].contains("beta"), server.value("last_error", "")};
    return std::pair{false, std::string("beta is not registered")};
  };
  const auto beta_mount = [&] {
    const auto reply = nlohmann::json::parse(a_.call("GET", "/api/mount").body);
    for (const auto& row : reply["server_names"])
      if (row["name"] == "beta") return row;
    return nlohmann::json();
  };
  ASSERT_TRUE(beta_login().first);
  b_.stop();
  const auto died = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually(
      "A's states of B follow its death",
      [&] {
        const auto [connected, why] = beta_login();
        return !connected && !why.empty() && beta_mount()["status"] == "offline";
      },
      seconds(2), std::chrono::milliseconds(100)))
      << a_.call("GET", "/api/mount").body << " " << a_.call("GET", "/api/login_remote").body;
  const auto followed = std::chrono::steady_clock::now() - died;
  const nlohmann::json offline = beta_mount();
  EXPECT_TRUE(offline["last_error"].get<std::string>().starts_with("remote server is not logged in: "))
      << offline.dump();
  EXPECT_EQ(run_once(a_, "ab")["last_error"], "Remote server not connected");

  write_file(a_.root() / "after.txt", "made while beta was away");
  b_.start("b-again");
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually(
      "a run of A's succeeds", [&] { return run_once(a_, "ab")["last_error"].is_null(); }, seconds(5),
      std::chrono::milliseconds(100)))
      << a_.status("ab").dump();
  EXPECT_EQ(read_file(b_.root() / "after.txt"), "made while beta was away");
  std::cout << "status followed in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(followed).count() << " ms; synced again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back)
                   .count()
            << " ms after B answered\n";
}

// What an earlier run left half sent (a file that changed while it was sent, a run that ended
// between the contents and the records) is removed at the end of the next run: B's partial
// uploads by A's next run that pushes, and those of a run that pushes nothing by the run after
// it; a download A left in its own work directory by A's next run.
TEST_F(SyncProcessTest, NoPartialUploadIsLeftAfterARunEnds) {
  b_.configure("rb", "[]");  // only A's runs, so that each leftover is due to one known run
  ASSERT_TRUE(idle(a_, "ab"));
  const std::string hash(64, 'e');
  const auto plant = [&](const fs::path& file) {
    write_file(file, std::string(1u << 20, 'p'));
    return file;
  };
  const fs::path b_incoming = plant(b_.root() / ".vandrelle-sync/incoming" / hash);
  const fs::path b_tmp = plant(b_.root() / ".vandrelle-sync/tmp/0123456789abcdef-download-x.tmp");
  const fs::path a_tmp = plant(a_.root() / ".vandrelle-sync/tmp/fedcba9876543210-download-y.tmp");
  write_file(a_.root() / "pushed.txt", "a run that pushes");
  nlohmann::json row = run_once(a_, "ab");
  ASSERT_TRUE(row["last_error"].is_null()) << row.dump();
  EXPECT_FALSE(fs::exists(b_incoming));
  EXPECT_FALSE(fs::exists(b_tmp));
  EXPECT_FALSE(fs::exists(a_tmp));
  EXPECT_EQ(read_file(b_.root() / "pushed.txt"), "a run that pushes");

  // A run that pushes nothing leaves what came before it; the next run's start removes it.
  const fs::path left = plant(b_.root() / ".vandrelle-sync/incoming" / std::string(64, 'f'));
  row = run_once(a_, "ab");
  ASSERT_TRUE(row["last_error"].is_null()) << row.dump();
  ASSERT_EQ(row["pushed"], 0) << row.dump();
  row = run_once(a_, "ab");
  ASSERT_TRUE(row["last_error"].is_null()) << row.dump();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(same_trees(a_.root(), b_.root()));
}

// A folder of 1,000 files renamed on A is a rename on B: the runs that carry it send records and no
// file content (A reaches B through a relay that sees every byte A sends), and B ends with the
// files under the new name and the old folder in its trash.
TEST_F(SyncProcessTest, RenamedFolderOfAThousandFilesSendsNoContent) {
  b_.configure("rb", "[]");
  vandrelle::testing::ByteRelay to_b(b_.port);
  const HttpResponse login =
      a_.call("POST", "/api/login_remote",
              R"({"remote_servers":[{"name":"beta-plain","base_url":")" + to_b.origin() +
                  R"(","protocol":2,"username":"root","password":"test-pass"}]})");
  ASSERT_NE(login.body.find(R"("beta-plain":{)"), std::string::npos) << login.body;
  a_.configure("ra", "[" + link_json("ab", "ra", "beta-plain", "rb") + "]");
  ASSERT_TRUE(idle(a_, "ab"));
  constexpr int kFiles = 1000;
  constexpr std::size_t kSize = 16 * 1024;
  std::mt19937 rng(96);
  for (int i = 0; i < kFiles; ++i) {
    std::string bytes(kSize, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    write_file(a_.root() / "photos" / std::to_string(i / 100) / (std::to_string(i) + ".jpg"), bytes);
  }
  const auto runs_until = [&](const std::function<bool()>& done) {
    for (int run = 0; run < 10 && !done(); ++run) {
      const nlohmann::json row = run_once(a_, "ab");
      EXPECT_TRUE(row["last_error"].is_null()) << row.dump();
    }
    return done();
  };
  ASSERT_TRUE(runs_until(
      [&] { return fs::exists(b_.root() / "photos") && files_count(b_.root() / "photos") == kFiles; }));
  ASSERT_GT(to_b.sent().find("/api/sync/chunks/push"), 0u);  // the first sync did send contents

  to_b.clear();
  fs::rename(a_.root() / "photos", a_.root() / "albums");
  ASSERT_TRUE(runs_until([&] { return same_trees(a_.root(), b_.root()); }))
      << same_trees(a_.root(), b_.root()).message();
  const std::string sent = to_b.sent();
  EXPECT_EQ(sent.find("/api/sync/chunks/push"), std::string::npos);
  EXPECT_LT(sent.size(), kFiles * kSize / 4) << "A sent " << sent.size() << " bytes for a rename";
  EXPECT_EQ(files_count(b_.root() / "albums"), kFiles);
  EXPECT_FALSE(fs::exists(b_.root() / "photos"));
  EXPECT_TRUE(fs::exists(b_.root() / ".vandrelle-sync/trash"));

  // A content whose tombstone A holds but whose last copy B has put in its trash: sent after all,
  // within the same run.
  const std::string content = read_file(a_.root() / "albums/0/0.jpg");
  fs::remove(a_.root() / "albums/0/0.jpg");
  ASSERT_TRUE(runs_until([&] { return !fs::exists(b_.root() / "albums/0/0.jpg"); }));
  write_file(a_.root() / "back.jpg", content);
  const nlohmann::json row = run_once(a_, "ab");
  EXPECT_TRUE(row["last_error"].is_null()) << row.dump();
  EXPECT_TRUE(read_file(b_.root() / "back.jpg") == content);
}

// Two current peers move chunk bytes as they are (no Base64 on the wire); a peer that knows only the
// JSON form (here B seen through a relay that hides the capability in its hello and the binary form
// in A's Accept header) is sent and answers JSON, and files cross both ways all the same.
TEST_F(SyncProcessTest, ChunkBytesGoAsTheyAreAndInJsonToAPeerThatKnowsOnlyThat) {
  b_.configure("rb", "[]");
  struct Case {
    const char* name;
    vandrelle::testing::ByteRelay::Replacements replacements;
    bool binary;
  };
  const Case cases[] = {
      {"a current peer", {}, true},
      {"a peer that knows only JSON",
       {{"\"binary-chunks\"", "\"unknown-words\""},
        {"accept: application/octet-stream", "accept: application/x-none-known"}},
       false},
  };
  std::mt19937 rng(17);
  const auto random_bytes = [&](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vandrelle::testing::ByteRelay to_b(b_.port, c.replacements);
    const std::string name = "beta-relay-" + std::to_string(++round);
    const HttpResponse login =
        a_.call("POST", "/api/login_remote",
                R"({"remote_servers":[{"name":")" + name + R"(","base_url":")" + to_b.origin() +
                    R"(","protocol":2,"username":"root","password":"test-pass"}]})");
    ASSERT_NE(login.body.find("\"" + name + "\":{"), std::string::npos) << login.body;
    a_.configure("ra", "[" + link_json("ab", "ra", name, "rb") + "]");
    ASSERT_TRUE(idle(a_, "ab"));
    // Both ways: many small files and one of several chunks (1 MiB each) from A; the same from B.
    std::size_t content = 0;
    for (SyncPeer* side : {&a_, &b_}) {
      const std::string dir = std::to_string(round) + (side == &a_ ? "-a" : "-b");
      for (int i = 0; i < 40; ++i) {
        write_file(side->root() / dir / (std::to_string(i) + ".bin"), random_bytes(3000 + 500 * i));
        content += 3000 + 500 * i;
      }
      write_file(side->root() / dir / "large.bin", random_bytes((3u << 20) + 123));
      content += (3u << 20) + 123;
    }
    bool same = false;
    for (int run = 0; run < 6 && !same; ++run) {
      const nlohmann::json row = run_once(a_, "ab");
      EXPECT_TRUE(row["last_error"].is_null()) << row.dump();
      same = same_trees(a_.root(), b_.root());
    }
    ASSERT_TRUE(same) << same_trees(a_.root(), b_.root()).message();
    std::string sent = to_b.sent(), answered = to_b.answered();
    for (std::string* text : {&sent, &answered}) *text = vandrelle::base::ascii_lower(*text);
    EXPECT_EQ(sent.find("content-type: application/octet-stream") != std::string::npos, c.binary);
    EXPECT_EQ(answered.find("x-vandrelle-chunk-offset") != std::string::npos, c.binary);
    // Base64 is a third larger than the bytes; as they are, the contents are about what crossed.
    const std::size_t crossed = sent.size() + answered.size();
    if (c.binary) {
      EXPECT_LT(crossed, content * 12 / 10);
    } else {
      EXPECT_GT(crossed, content * 13 / 10);
    }
  }
}

// B's sync folder lies in B's indexed drive: a file B receives is found by B's name search, and
// once A deletes it, B keeps it in its trash, which name search does not show.
TEST_F(SyncProcessTest, TheSyncTrashDoesNotShowInNameSearch) {
  const fs::path synced = b_.dir / "drive" / "synced";
  fs::create_directories(synced);
  const HttpResponse saved =
      b_.call("POST", "/api/sync/config",
              R"({"current_password":"test-pass","roots":[{"root_id":"rb","name":"","path":")" +
                  synced.string() + R"("}],"links":[]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto hits = [&](const std::string& word) {
    const HttpResponse reply = b_.call(
        "POST", "/api/search",
        R"({"mode":"wildcard","search_content":")" + word +
            R"(","case_sensitive":false,"kind":0,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":9})");
    return nlohmann::json::parse(reply.body).value("total", -1);
  };
  write_file(a_.root() / "quarterly-report.txt", "figures");
  ASSERT_TRUE(run_once(a_, "ab")["last_error"].is_null());
  ASSERT_EQ(read_file(synced / "quarterly-report.txt"), "figures");
  ASSERT_TRUE(eventually(
      "B's name search finds the file", [&] { return hits("quarterly-report") == 1; }, seconds(30), kPace));

  fs::remove(a_.root() / "quarterly-report.txt");
  ASSERT_TRUE(run_once(a_, "ab")["last_error"].is_null());
  ASSERT_FALSE(fs::exists(synced / "quarterly-report.txt"));
  ASSERT_FALSE(fs::is_empty(synced / ".vandrelle-sync/trash"));  // kept there, as a person expects
  EXPECT_TRUE(eventually(
      "B's name search no longer finds it", [&] { return hits("quarterly-report") == 0; }, seconds(30),
      kPace));
  EXPECT_EQ(hits(".vandrelle-sync"), 0);
  EXPECT_EQ(hits("trash"), 0);
}

// A peer cannot reach outside B's folder through a link in it, and a folder on A that looks empty
// (its drive not mounted) deletes nothing on B.
TEST_F(SyncProcessTest, LinksAndUnmountedFoldersChangeNothingOutside) {
  vandrelle::base::testing::TempDir outside("vandrelle-sync-outside-");
  write_file(outside / "secret", "secret");
  fs::create_directory_symlink(outside.path(), b_.root() / "link");
  const HttpResponse manifest = b_.call("GET", "/api/sync/chunks/manifest?root_id=rb&rel_path=link/secret");
  EXPECT_NE(manifest.status, 200) << manifest.body;
  EXPECT_EQ(manifest.body.find("content_hash"), std::string::npos);
  const HttpResponse pull =
      b_.call("POST", "/api/sync/chunks/pull", R"({"root_id":"rb","rel_path":"link/secret","offsets":[0]})");
  EXPECT_EQ(pull.body.find("c2VjcmV0"), std::string::npos) << pull.body;  // "secret" in Base64
  const std::string record =
      R"({"root_id":"x","rel_path":"link/x","kind":"dir","deleted":false,"size":0,"mtime_ns":0,"content_hash":"",)"
      R"("manifest_hash":"","version":{"dev-evil":1},"origin_device":"dev-evil","origin_counter":1,"updated_at":0,"generation":1})";
  const HttpResponse push =
      b_.call("POST", "/api/sync/records/push",
              R"({"root_id":"rb","records":[)" + record + R"(],"source_device":"dev-evil"})");
  EXPECT_EQ(push.status, 400) << push.body;
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  fs::remove(b_.root() / "link");

  write_file(a_.root() / "keep/me.txt", "precious");
  converge();
  ASSERT_EQ(read_file(b_.root() / "keep/me.txt"), "precious");
  for (const auto& entry : fs::directory_iterator(a_.root())) fs::remove_all(entry.path());
  const nlohmann::json row = run_once(a_, "ab");
  EXPECT_EQ(row["last_error"], "Sync root is empty or not mounted: " + a_.root().string()) << row.dump();
  EXPECT_EQ(read_file(b_.root() / "keep/me.txt"), "precious");
}

// A run says why it failed in its link's status: a peer that this side is not logged in to, and a
// root the peer does not have. A file the peer deleted after its own last run is not asked for:
// the peer's records pull scans its folder first, so the run gets the deletion with the records.
TEST_F(SyncProcessTest, FailedRunsSayWhyAndAPeersDeletionSinceItsLastRunIsSeen) {
  // Only the runs this test starts touch the folders: B's link is off, and A's link points at a
  // root B does not have, so that A's runs scan A's folder and stop at the pull (nothing is pushed
  // to B, which must fetch A's records itself).
  b_.configure("rb", "[" + link_json("ba", "rb", "alpha", "ra", false) + "]");
  a_.configure("ra", "[" + link_json("ab", "ra", "beta", "elsewhere") + "," +
                         link_json("ag", "ra", "gamma", "rg") + "]");
  ASSERT_TRUE(idle(a_, "ab"));
  ASSERT_TRUE(idle(b_, "ba"));
  write_file(a_.root() / "kept.txt", "stays on alpha");
  write_file(a_.root() / "gone.txt", "vanishes before beta asks for it");

  nlohmann::json row = run_once(a_, "ag");
  EXPECT_EQ(row["last_error"], "Remote server not connected") << row.dump();
  EXPECT_FALSE(row["running"].get<bool>());
  EXPECT_GT(row["last_run"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(row["scanned"], 0);
  row = run_once(a_, "ab");
  EXPECT_EQ(row["last_error"], "remote_record_pull_failed: HTTP 400: Unknown root") << row.dump();

  // A holds both files in its records; one of them goes before B's run, with no run of A's since.
  a_.configure("ra", "[" + link_json("ab", "ra", "beta", "elsewhere", false) + "]");
  ASSERT_TRUE(idle(a_, "ab"));
  fs::remove(a_.root() / "gone.txt");
  b_.configure("rb", "[" + link_json("ba", "rb", "alpha", "ra") + "]");
  row = run_once(b_, "ba");
  EXPECT_TRUE(row["last_error"].is_null()) << row.dump();
  EXPECT_EQ(read_file(b_.root() / "kept.txt"), "stays on alpha");
  EXPECT_FALSE(fs::exists(b_.root() / "gone.txt"));

  a_.configure("ra", "[" + link_json("ab", "ra", "beta", "rb") + "]");
  converge();
  EXPECT_TRUE(same_trees(a_.root(), b_.root()));
}

// B stops (SIGSTOP) while A sends it files: A's run ends with an error within the peer request
// limit of 30 seconds instead of waiting for B, B's folder holds no partly written file, and once
// B goes on (SIGCONT) the next runs bring the sides together.
TEST_F(SyncProcessTest, PeerStoppedDuringARunEndsTheRunInTimeAndLaterRunsConverge) {
  // B's cache folder is watched from before the files exist, so no push can come unseen.
  const fs::path incoming = b_.root() / ".vandrelle-sync/incoming";
  fs::create_directories(incoming);
  const vandrelle::base::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), incoming.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  ASSERT_TRUE(fs::is_empty(incoming));
  std::mt19937 rng(9);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 4; ++i) {
    std::string bytes(24u << 20, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    files["big" + std::to_string(i) + ".bin"] = bytes;
    write_file(a_.root() / ("big" + std::to_string(i) + ".bin"), bytes);
  }
  const auto a_running = [&] {
    const auto rows = a_.status("ab");
    return !rows.empty() && rows[0]["running"].get<bool>();
  };
  // A run of ours, or one A's scheduler started for the new files.
  ASSERT_TRUE(eventually(
      [&] {
        a_.call("POST", "/api/sync/run", R"({"link_ids":["ab"]})");
        return a_running();
      },
      seconds(60), kPace));
  // Stop B the moment content starts to arrive: the whole transfer takes well under a status
  // poll on loopback, so B's cache folder is watched instead of looked at. A run that began while
  // the files were still being written may end without sending them: another is asked for until
  // content arrives.
  ASSERT_TRUE(eventually(
      "content to start arriving at B",
      [&] {
        pollfd ready{.fd = watch.get(), .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, static_cast<int>(kPace.count())) == 1) return true;
        if (!a_running()) a_.call("POST", "/api/sync/run", R"({"link_ids":["ab"]})");
        return false;
      },
      seconds(60), std::chrono::milliseconds(0)));
  ASSERT_EQ(::kill(b_.daemon.pid, SIGSTOP), 0);
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(a_running()) << "the transfer ended before B was stopped";
  // The run ends (a scheduled run may follow it at once: its row then starts with no path).
  ASSERT_TRUE(eventually(
      [&] {
        const nlohmann::json row = a_.status("ab")[0];
        return !row["running"].get<bool>() || row["current_path"] == "";
      },
      seconds(90), kPace));
  const auto waited = std::chrono::steady_clock::now() - stopped_at;
  EXPECT_LE(waited, seconds(45)) << std::chrono::duration_cast<seconds>(waited).count() << " s";
  // Every run fails while B is stopped.
  ASSERT_TRUE(eventually([&] { return !a_running(); }, seconds(60), kPace));
  const nlohmann::json row = a_.status("ab")[0];
  EXPECT_FALSE(row["last_error"].is_null()) << row.dump();
  for (const auto& [name, bytes] : files)
    if (fs::exists(b_.root() / name)) {
      EXPECT_TRUE(read_file(b_.root() / name) == bytes) << name << " is there in part";
    }
  ASSERT_EQ(::kill(b_.daemon.pid, SIGCONT), 0);

  // A logs in to B again by itself when it had given B up; until then its runs fail at once.
  ASSERT_TRUE(eventually([&] { return run_once(a_, "ab")["last_error"].is_null(); }, seconds(120), kPace));
  converge();
  EXPECT_TRUE(same_trees(a_.root(), b_.root()));
  for (const auto& [name, bytes] : files) EXPECT_TRUE(read_file(b_.root() / name) == bytes) << name;
}

}  // namespace

namespace {

// A model of one side's own files for the differential test: path -> content.
using Files = std::map<std::string, std::string>;

std::string content_for(std::mt19937& rng, std::size_t size) {
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>('a' + rng() % 26);
  return text;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Every file's content by path (folders left out), without the work directory.
Files files_of(const fs::path& root) {
  Files out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel.starts_with(".vandrelle-sync")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = read_file(it->path());
  }
  return out;
}

// Both folders hold the same files by SHA-256, or a failure naming the paths that differ.
::testing::AssertionResult same_files(const fs::path& a, const fs::path& b) {
  std::map<std::string, std::string> da, db;
  for (const auto& [rel, content] : files_of(a)) da[rel] = sha256_hex(content).substr(0, 16);
  for (const auto& [rel, content] : files_of(b)) db[rel] = sha256_hex(content).substr(0, 16);
  if (da == db) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the files differ:\n" << tree_difference(da, db);
}

bool in_trash(const fs::path& root, const std::string& content) {
  const fs::path trash = root / ".vandrelle-sync/trash";
  if (!fs::exists(trash)) return false;
  for (const auto& e : fs::recursive_directory_iterator(trash))
    if (e.is_regular_file() && read_file(e.path()) == content) return true;
  return false;
}

unsigned env_number(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  return value && *value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

}  // namespace

// Random operations on both sides, then runs until both are quiet, checked against what the
// decision rules promise: the same files on both sides (by SHA-256), one-sided changes carried over
// as made, an edit beating a delete, a rename and an edit both kept, a file moved to two names on
// the two sides kept under both, one version of a file edited on both sides at the path and the
// other in one conflict copy, each side listing both conflicts, and nothing lost. Each seed works
// in folders of its own. VANDRELLE_SYNC_DIFF_SEEDS, VANDRELLE_SYNC_DIFF_ROUNDS and
// VANDRELLE_SYNC_DIFF_SEED (the first seed) widen or repeat it; a failure names its seed and round.
TEST_F(SyncProcessTest, DifferentialRoundsAgreeWithTheModel) {
  const std::size_t chunk = 1024 * 1024;
  const std::size_t sizes[] = {0, 1, chunk - 1, chunk + 1, 10, 300};
  const unsigned seeds = env_number("VANDRELLE_SYNC_DIFF_SEEDS", 2);
  const unsigned rounds = env_number("VANDRELLE_SYNC_DIFF_ROUNDS", 3);
  const unsigned first_seed = env_number("VANDRELLE_SYNC_DIFF_SEED", 7);
  SyncPeer* side[2] = {&a_, &b_};
  for (unsigned k = 0; k < seeds; ++k) {
    const unsigned seed = first_seed + 1000 * k;
    std::mt19937 rng(seed);
    Files own[2];  // files each side made under its own folder
    const std::string folder[2] = {"a" + std::to_string(seed), "b" + std::to_string(seed)};
    for (unsigned round = 0; round < rounds; ++round) {
      std::vector<std::string> ops;
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
      // Shared files of this round, made on A and brought to B first.
      const std::string tag = "s" + std::to_string(seed) + "_" + std::to_string(round);
      const std::string both = "s/" + tag + "_both.txt", del = "s/" + tag + "_del.txt",
                        ren = "s/" + tag + "_ren.txt", moved = "s/" + tag + "_moved.txt",
                        same = "s/" + tag + "_same.txt";
      for (const std::string& p : {both, del, ren, moved, same}) write_file(a_.root() / p, "shared " + p);
      converge();
      ASSERT_EQ(read_file(b_.root() / both), "shared " + both);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // edits get a new time stamp

      // One-sided operations.
      for (int s = 0; s < 2; ++s) {
        Files& files = own[s];
        const fs::path root = side[s]->root();
        for (int n = 0; n < 4; ++n) {
          const int op = files.empty() ? 0 : static_cast<int>(rng() % 5);
          if (op == 0) {  // create
            const std::string rel =
                folder[s] + "/d" + std::to_string(rng() % 3) + "/f" + std::to_string(rng() % 1000) + ".bin";
            if (files.contains(rel)) continue;
            files[rel] = content_for(rng, sizes[rng() % std::size(sizes)]);
            write_file(root / rel, files[rel]);
            ops.push_back(folder[s] + " create " + rel);
            continue;
          }
          auto it = std::next(files.begin(), static_cast<long>(rng() % files.size()));
          const std::string rel = it->first;
          if (op == 1) {  // edit
            it->second = content_for(rng, sizes[rng() % std::size(sizes)]) + "e";
            write_file(root / rel, it->second);
            ops.push_back(folder[s] + " edit " + rel);
          } else if (op == 2) {  // rename a file
            const std::string to = rel + ".r";
            fs::rename(root / rel, root / to);
            files[to] = it->second;
            files.erase(rel);
            ops.push_back(folder[s] + " rename " + rel);
          } else if (op == 3) {  // rename its folder
            const std::string dir = rel.substr(0, rel.rfind('/'));
            const std::string to = dir + "x";
            if (fs::exists(root / to)) continue;
            fs::rename(root / dir, root / to);
            Files renamed;
            for (auto& [p, c] : files) renamed[p.starts_with(dir + "/") ? to + p.substr(dir.size()) : p] = c;
            files = std::move(renamed);
            ops.push_back(folder[s] + " rename folder " + dir);
          } else {  // delete
            fs::remove(root / rel);
            files.erase(rel);
            ops.push_back(folder[s] + " delete " + rel);
          }
        }
      }
      // Shared operations: one file edited on both sides, an edit against a delete, a rename
      // against an edit, one file moved to a different name on each side, the same edit on both.
      write_file(a_.root() / both, "alpha " + tag);
      write_file(b_.root() / both, "beta edit " + tag);
      fs::remove(a_.root() / del);
      write_file(b_.root() / del, "kept edit " + tag);
      fs::rename(a_.root() / ren, a_.root() / (ren + ".moved"));
      write_file(b_.root() / ren, "edited while moved " + tag);
      fs::rename(a_.root() / moved, a_.root() / (moved + ".a"));
      fs::rename(b_.root() / moved, b_.root() / (moved + ".b"));
      for (SyncPeer* p : side) write_file(p->root() / same, "the same edit " + tag);
      std::string trace;
      for (const std::string& op : ops) trace += op + "; ";
      SCOPED_TRACE("operations: " + trace);
      const Files before_a = files_of(a_.root()), before_b = files_of(b_.root());

      converge();
      ASSERT_TRUE(same_files(a_.root(), b_.root()));
      const Files after = files_of(a_.root());
      const auto at = [&](const std::string& rel) { return after.contains(rel) ? after.at(rel) : "(none)"; };
      // One-sided changes arrive as they were made.
      for (int s = 0; s < 2; ++s) {
        for (const auto& [rel, content] : own[s]) EXPECT_TRUE(at(rel) == content) << rel;
        for (const auto& [rel, content] : after)
          if (rel.starts_with(folder[s] + "/")) {
            EXPECT_TRUE(own[s].contains(rel)) << "left over: " << rel;
          }
      }
      // An edit beats a delete; a rename and an edit both stay; two moves keep both names.
      EXPECT_EQ(at(del), "kept edit " + tag);
      EXPECT_EQ(at(ren), "edited while moved " + tag);
      EXPECT_EQ(at(ren + ".moved"), "shared " + ren);
      EXPECT_EQ(at(moved + ".a"), "shared " + moved);
      EXPECT_EQ(at(moved + ".b"), "shared " + moved);
      EXPECT_FALSE(after.contains(moved));
      EXPECT_EQ(at(same), "the same edit " + tag);
      // Two edits: one at the path, the other in one conflict copy beside it.
      std::vector<std::string> copies;
      const std::string stem = "s/" + tag + "_both";
      for (const auto& [rel, content] : after)
        if (rel.starts_with(stem) && rel != both) copies.push_back(rel);
      const std::string kept = at(both);
      EXPECT_TRUE(kept == "alpha " + tag || kept == "beta edit " + tag) << kept;
      ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(copies);
      EXPECT_TRUE(copies[0].starts_with(stem + ".sync-conflict-") && copies[0].ends_with(".txt"))
          << copies[0];
      EXPECT_EQ(at(copies[0]), kept == "alpha " + tag ? "beta edit " + tag : "alpha " + tag);
      for (SyncPeer* p : side) {
        SCOPED_TRACE(p->name + "'s conflicts");
        const auto rows = nlohmann::json::parse(p->call("GET", "/api/sync/conflicts").body)["conflicts"];
        const auto listed = [&](const std::string& reason, const std::string& rel, const std::string& copy) {
          for (const auto& row : rows)
            if (row["reason"] == reason && row["rel_path"] == rel &&
                row["conflict_path"] == (p->root() / copy).string())
              return true;
          return false;
        };
        EXPECT_TRUE(listed("concurrent_update", both, copies[0])) << rows.dump();
        EXPECT_TRUE(listed("divergent_rename", moved + ".a", moved + ".b") ||
                    listed("divergent_rename", moved + ".b", moved + ".a"))
            << rows.dump();
      }
      // Nothing lost: every file a side held in its own folder or among the shared ones before the
      // runs is in the tree, or in the trash of the side that received the other's deletion (a
      // side's copy of the other's files gives way to the other's edits).
      std::set<std::string> contents;
      for (const auto& [rel, content] : after) contents.insert(content);
      for (int s = 0; s < 2; ++s)
        for (const auto& [rel, content] : s == 0 ? before_a : before_b)
          if (rel.starts_with(folder[s] + "/") || rel.starts_with("s/" + tag)) {
            EXPECT_TRUE(contents.contains(content) || in_trash(a_.root(), content) ||
                        in_trash(b_.root(), content))
                << "lost: " << rel;
          }
    }
  }
}

// Devices set to different chunk sizes carry large files both ways: A cuts files into 16 MiB
// chunks and B into 1 MiB ones, and neither side's transfers outgrow what the other accepts.
TEST_F(SyncProcessTest, DevicesWithDifferentChunkSizesCarryLargeFilesBothWays) {
  a_.configure("ra",
               R"([{"link_id":"ab","local_root_id":"ra","remote_device":"beta","remote_root_id":"rb"}])", 16);
  std::mt19937 rng(11);
  const auto random_text = [&](std::size_t size) {
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    return text;
  };
  const std::string from_a = random_text(40u << 20), from_b = random_text(33u << 20);
  write_file(a_.root() / "from-a.bin", from_a);
  converge();
  EXPECT_TRUE(read_file(b_.root() / "from-a.bin") == from_a);
  write_file(b_.root() / "from-b.bin", from_b);
  converge();
  EXPECT_TRUE(read_file(a_.root() / "from-b.bin") == from_b);
  EXPECT_TRUE(same_trees(a_.root(), b_.root()));
}

// B is killed while A sends it a large file and started again: the runs then finish the transfer,
// and at no moment does B's folder hold a partly written file at the file's path.
TEST_F(SyncProcessTest, PeerKilledDuringATransferConvergesWithoutPartialFiles) {
  std::string big(24 * 1024 * 1024, '\0');
  std::mt19937 rng(5);
  for (char& c : big) c = static_cast<char>(rng());
  write_file(a_.root() / "large.bin", big);
  a_.call("POST", "/api/sync/run", R"({"link_ids":["ab"]})");
  // Kill B as soon as content starts arriving in its incoming cache (or after a bounded wait).
  eventually([&] { return fs::exists(b_.root() / ".vandrelle-sync/incoming"); }, seconds(20), kPace);
  ::kill(b_.daemon.pid, SIGKILL);
  ::waitpid(b_.daemon.pid, nullptr, 0);
  b_.daemon.pid = -1;
  if (fs::exists(b_.root() / "large.bin")) {
    EXPECT_TRUE(read_file(b_.root() / "large.bin") == big);
  }
  b_.start("b2");
  converge();
  ASSERT_TRUE(fs::exists(b_.root() / "large.bin"));
  EXPECT_TRUE(read_file(b_.root() / "large.bin") == big);
  EXPECT_TRUE(same_trees(a_.root(), b_.root()));
}

// Three daemons, one folder of B paired with A's and with C's: A's changes reach C through B, and
// concurrent edits on A and C end equal on all three.
class SyncThreeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.create("alpha");
    b_.create("beta");
    c_.create("gamma");
    a_.start("a");
    b_.start("b");
    c_.start("c");
    SyncProcessTest::log_in(a_, b_, "beta");
    SyncProcessTest::log_in(b_, a_, "alpha");
    SyncProcessTest::log_in(b_, c_, "gamma");
    SyncProcessTest::log_in(c_, b_, "beta");
    a_.configure("ra",
                 R"([{"link_id":"ab","local_root_id":"ra","remote_device":"beta","remote_root_id":"rb"}])");
    c_.configure("rc",
                 R"([{"link_id":"cb","local_root_id":"rc","remote_device":"beta","remote_root_id":"rb"}])");
    b_.configure("rb",
                 R"([{"link_id":"ba","local_root_id":"rb","remote_device":"alpha","remote_root_id":"ra"},)"
                 R"({"link_id":"bc","local_root_id":"rb","remote_device":"gamma","remote_root_id":"rc"}])");
  }
  void TearDown() override {
    a_.stop();
    b_.stop();
    c_.stop();
  }
  void converge() {
    const std::vector<std::pair<SyncPeer*, std::string>> links = {
        {&a_, "ab"}, {&b_, "ba"}, {&b_, "bc"}, {&c_, "cb"}};
    for (int i = 0; i < 16; ++i) {
      bool quiet = true;
      for (const auto& [side, link] : links) {
        const nlohmann::json row = SyncProcessTest::run_once(*side, link);
        ASSERT_TRUE(row["last_error"].is_null()) << row.dump();
        quiet = quiet && row["pulled"] == 0 && row["pushed"] == 0 && row["scanned"] == 0;
      }
      // As for two daemons: a scheduled run between two of ours can leave quiet runs behind it.
      if (quiet && same_trees(a_.root(), b_.root()) && same_trees(b_.root(), c_.root())) return;
    }
    FAIL() << "no quiet round with equal folders after 16 rounds";
  }
  SyncPeer a_, b_, c_;
};

TEST_F(SyncThreeProcessTest, ChangesTravelThroughTheMiddleAndConcurrentEditsEndEqual) {
  write_file(a_.root() / "from_a/note.txt", "written on alpha");
  converge();
  EXPECT_EQ(read_file(c_.root() / "from_a/note.txt"), "written on alpha");
  write_file(a_.root() / "from_a/note.txt", "alpha edits");
  write_file(c_.root() / "from_a/note.txt", "gamma edits too");
  converge();
  const auto a_tree = tree(a_.root());
  EXPECT_TRUE(same_trees(a_.root(), b_.root()));
  EXPECT_TRUE(same_trees(a_.root(), c_.root()));
  int copies = 0;
  for (const auto& [rel, content] : a_tree) copies += rel.find(".sync-conflict-") != std::string::npos;
  EXPECT_GE(copies, 1);
}

// The two push routes take bodies of up to one transfer (64 MiB of file bytes) in Base64, not more.
TEST_F(SyncProcessTest, PushBodiesBeyondOneTransferAreRefused) {
  const std::string huge(90u << 20, 'A');  // one transfer of 64 MiB is about 86 MiB in Base64
  for (const char* route : {"/api/sync/chunks/push", "/api/sync/records/push"})
    EXPECT_EQ(b_.call("POST", route, R"({"pad":")" + huge + R"("})").status, 413) << route;
  const std::string fits(80u << 20, 'A');
  const HttpResponse ok =
      b_.call("POST", "/api/sync/chunks/push",
              R"({"root_id":"rb","rel_path":"x","content_hash":")" + std::string(64, 'a') +
                  R"(","size":1,"chunk_size":4194304,"chunks":[],"pad":")" + fits + R"("})");
  EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 200);
}
