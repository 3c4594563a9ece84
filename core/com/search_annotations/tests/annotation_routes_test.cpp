/*
 * Exercises the annotation routes from end to end: each test builds JSON requests, sends them
 * through a route tree of its own, and checks the reply. Most tests also compare the reply with
 * the state the store has published and with the JSON file under the working folder. The fixture
 * owns the index, its lock and the store, and the handlers reach the first two through a lookup
 * that returns pointers to them. The files must exist before the index is scanned, because pins
 * and group marks are resolved to drive and inode through that index.
 */
#include "core/com/search_annotations/annotation_routes.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::com::search_annotations {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened reads as an empty string; callers that hand the result to
// json::parse then get an exception rather than a silent pass.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A real tree indexed as a local drive, a working folder for "config", and the routes mounted on
// a route tree of the test's own.
class AnnotationRoutesTest : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed last, after the store, the index and the routes that work
  // on paths inside it.
  base::testing::TempDir tmp_{"annotations-"};
  void SetUp() override {
    base_ = tmp_.path();
    data_ = base_ / "data";
    work_ = base_ / "work";
    fs::create_directories(data_ / "docs");
    fs::create_directories(work_);
    // Each temporary stream is closed at the end of its statement, so all files are on disk before
    // the scan below. A path that is not created here, such as missing.txt, has no index entry,
    // which the refusal cases rely on.
    for (const char* f : {"docs/a.txt", "docs/b.txt", "c.txt"}) std::ofstream(data_ / f) << f;
    for (int i = 0; i < 8; ++i) std::ofstream(data_ / ("many" + std::to_string(i))) << i;
    auto scan = ntfs_cache::scan_drive(data_.string(), [](std::string_view) {});
    ASSERT_TRUE(scan.has_value());
    // This is the only drive added to the empty index, so it gets number 0, the drive that
    // pinned_now and the direct state lookups use. The name "box" is the same one the routes are
    // given as the local server.
    core_.add_drive(std::move(*scan), data_.string(), "box", true);
    store_ = std::make_shared<AnnotationStore>(work_);
    // Has to come after the store is created: the routes take a copy of the shared pointer, and an
    // earlier call would copy a null one.
    build_routes();
  }

  // Mounts every handler under "api" with its method filter, then hangs that subtree under the
  // root. The core lookup captures the fixture and hands out pointers to its lock and index, so
  // the routes must not be used after the fixture is gone.
  void build_routes() {
    AnnotationRoutes r{store_, "box", [this](http::RequestContext&) {
                         return std::optional<CoreAccess>({&lock_, &core_});
                       }};
    http::Route api = http::Route::at("api");
    const auto add = [&](const char* path, http::Method m, http::Handler h) {
      api.child(http::Route::at(path).child(http::Route::method_filter(m, std::move(h))));
    };
    add("search_annotations/state", http::Method::get, search_annotations_state_handler(r));
    add("search_annotations/entries", http::Method::get, search_annotations_entries_handler(r));
    add("search_annotations/enabled", http::Method::post, search_annotations_enabled_handler(r));
    add("search_annotations/pin", http::Method::post, search_annotations_pin_handler(r));
    add("search_annotations/group/assign", http::Method::post, search_annotations_group_assign_handler(r));
    add("search_annotations/group/create", http::Method::post, search_annotations_group_create_handler(r));
    add("search_annotations/group/update", http::Method::post, search_annotations_group_update_handler(r));
    add("search_annotations/group/delete", http::Method::post, search_annotations_group_delete_handler(r));
    root_ = http::Route::at("");
    // The subtree is moved into the root, so all calls to add, which changes it by reference, must
    // come before this line.
    root_.child(std::move(api));
  }

  struct Reply {
    int status;
    std::string body;
  };
  // Runs one request through the tree without a socket. It is a GET only when the body is empty
  // and the content type is the default; any body, or another content type, makes it a POST. So
  // call("state") is a GET, while the text/plain pin further down is a POST.
  Reply call(std::string route, std::string body = "", std::string content_type = "application/json") {
    http::HttpRequest request;
    request.method =
        body.empty() && content_type == "application/json" ? http::Method::get : http::Method::post;
    request.method_text = request.method == http::Method::get ? "GET" : "POST";
    request.target = "/api/search_annotations/" + route;
    request.body = std::move(body);
    // An empty content type sends no such header at all, rather than an empty one.
    if (!content_type.empty()) request.headers.add("Content-Type", content_type);
    http::HttpReply reply;
    http::serve_request(root_, request, reply);
    return {reply.status, reply.body()};
  }
  Reply post(std::string route, const json& body) { return call(std::move(route), body.dump()); }
  // Parses the body whatever the status was, so a refusal shows up as missing keys or as a parse
  // exception in the calling test.
  json get(std::string route) { return json::parse(call(std::move(route)).body); }

  Reply pin(const fs::path& p, bool pinned = true) {
    return post("pin", {{"server_name", "box"}, {"full_path", p.string()}, {"pinned", pinned}});
  }
  Reply assign(const fs::path& p, json group) {
    return post("group/assign", {{"server_name", "box"}, {"full_path", p.string()}, {"group_id", group}});
  }
  // Creates a group and finds its id by reading the state back and comparing trimmed names. The
  // colour is sent with spaces around it so that callers can check it is stored trimmed. Uses
  // EXPECT and ADD_FAILURE because the ASSERT macros only work in functions that return void; when
  // nothing matches, the result is an empty id and a recorded failure.
  std::string create_group(const std::string& name) {
    EXPECT_EQ(post("group/create", {{"name", name}, {"color", " #ff0000 "}}).status, 200);
    const json state = get("state");
    for (const json& g : state["groups"]) {
      if (g["name"] == trim_white_space(name)) return g["id"];
    }
    ADD_FAILURE() << "no group " << name << " in " << call("state").body;
    return "";
  }

  // Uses lstat, so a symbolic link would give its own inode and not that of its target. A failed
  // call is recorded as a test failure and yields 0 from the zeroed structure.
  static std::uint64_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_ino;
  }
  // Asks the published in-memory state and not the file, so a test has to check the saved JSON
  // separately.
  bool pinned_now(const fs::path& p) const { return store_->current()->is_pinned(0, inode_of(p)); }
  fs::path file_path() const { return work_ / "config" / "search_annotations_local.json"; }

  fs::path base_, data_, work_;
  ntfs_cache::CoreData core_;
  std::shared_mutex lock_;
  std::shared_ptr<AnnotationStore> store_;
  http::Route root_;
};

TEST_F(AnnotationRoutesTest, PinIsSavedThenPublished) {
  const Reply r = pin(data_ / "docs/a.txt");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"success":true})");
  EXPECT_TRUE(pinned_now(data_ / "docs/a.txt"));
  EXPECT_FALSE(pinned_now(data_ / "docs/b.txt"));

  // Read straight from disk, independent of the store, to show that the reply was given after the
  // save and not merely after the in-memory change.
  const json saved = json::parse(read_text(file_path()));
  EXPECT_EQ(saved["version"], 1);
  EXPECT_EQ(saved["enabled"], true);
  ASSERT_EQ(saved["entries"].size(), 1u);
  EXPECT_EQ(saved["entries"][0]["path"], (data_ / "docs/a.txt").string());
  EXPECT_EQ(saved["entries"][0]["pinned"], true);
  struct stat st {};
  ASSERT_EQ(::stat(file_path().c_str(), &st), 0);
  // The mask keeps only the permission bits, dropping the file type; the file must be readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(work_ / "resources"));
  // Written through a temporary file that was renamed into place.
  for (const auto& e : fs::directory_iterator(work_ / "config")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }

  const json state = get("state");
  EXPECT_EQ(state["local_server_name"], "box");
  EXPECT_EQ(state["total_entries"], 1);
  EXPECT_EQ(state["pinned_entries"], 1);
  EXPECT_EQ(state["unresolved_entries"], 0);

  // A fresh store loads the same pin from the file and resolves it again.
  AnnotationStore reloaded(work_);
  // This store shares nothing with store_ except the folder, so the pin found below can only have
  // come from the file and been resolved against the index again.
  ASSERT_TRUE(reloaded.load(core_, lock_).has_value());
  EXPECT_TRUE(reloaded.current()->is_pinned(0, inode_of(data_ / "docs/a.txt")));

  // Unpinning an entry without a group removes it.
  ASSERT_EQ(pin(data_ / "docs/a.txt", false).status, 200);
  EXPECT_FALSE(pinned_now(data_ / "docs/a.txt"));
  EXPECT_EQ(get("state")["total_entries"], 0);
}

TEST_F(AnnotationRoutesTest, FailedSaveAnswers500AndChangesNothing) {
  ASSERT_EQ(pin(data_ / "docs/a.txt").status, 200);
  // Holding this pointer keeps the old state alive, so its address cannot be reused and the later
  // pointer comparison really means that no new state was published.
  const auto before = store_->current();
  const std::string file_before = read_text(file_path());

  // Running as root, permissions do not stop the save: make "config" a file instead.
  fs::remove_all(work_ / "config");
  std::ofstream(work_ / "config") << "not a folder";
  const Reply r = pin(data_ / "docs/b.txt");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(json::parse(r.body).contains("error")) << r.body;
  // Compares the pointers, not the contents: even an equal copy published after the failed save
  // would fail here.
  EXPECT_EQ(store_->current(), before);
  EXPECT_FALSE(pinned_now(data_ / "docs/b.txt"));
  EXPECT_EQ(post("group/create", {{"name", "Work"}, {"color", ""}}).status, 500);
  EXPECT_TRUE(get("state")["groups"].empty());

  // The next change starts again from the published state.
  fs::remove(work_ / "config");
  // The folder was deleted together with the saved file, so this save has to recreate both.
  // Because the whole published state is written, and not only the change, the pin of a.txt
  // returns to disk along with the new one.
  ASSERT_EQ(pin(data_ / "docs/b.txt").status, 200);
  EXPECT_TRUE(pinned_now(data_ / "docs/a.txt"));
  EXPECT_TRUE(pinned_now(data_ / "docs/b.txt"));
  EXPECT_NE(read_text(file_path()), file_before);
}

TEST_F(AnnotationRoutesTest, GroupLifecycleKeepsPinnedEntries) {
  const fs::path a = data_ / "docs/a.txt", b = data_ / "docs/b.txt";
  const std::string work = create_group(" Work ");
  ASSERT_FALSE(work.empty());
  EXPECT_EQ(get("state")["groups"][0], (json{{"id", work}, {"name", "Work"}, {"color", "#ff0000"}}));
  ASSERT_EQ(pin(a).status, 200);
  ASSERT_EQ(assign(a, work).status, 200);
  ASSERT_EQ(assign(b, work).status, 200);
  // The arguments are inode then drive, the reverse of is_pinned, which takes the drive first.
  EXPECT_EQ(store_->current()->find_annotation_by_inode(inode_of(b), 0)->name, "Work");

  // Only the group is changed here; both entries must show the new name and colour below, without
  // being assigned again.
  ASSERT_EQ(post("group/update", {{"id", work}, {"name", "Job"}, {"color", "blue"}}).status, 200);
  const json entries = get("entries")["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["path"], a.string());
  EXPECT_EQ(entries[0]["group"]["name"], "Job");
  EXPECT_EQ(entries[1]["group"]["color"], "blue");
  EXPECT_TRUE(pinned_now(a));

  // Clearing the group of the pinned entry keeps it pinned.
  ASSERT_EQ(post("group/assign", {{"server_name", "box"}, {"full_path", a.string()}}).status, 200);
  // The request before this one left out group_id, which clears the group just as null would.
  // Assigning it again gives the delete below an entry that is both pinned and grouped, next to
  // b.txt, which is only grouped.
  ASSERT_EQ(assign(a, work).status, 200);

  // Deleting the group takes its mark off both entries. a.txt still has its pin and stays, b.txt
  // has no mark left and goes, so the total falls from 2 to 1.
  ASSERT_EQ(post("group/delete", {{"id", work}}).status, 200);
  const json state = get("state");
  EXPECT_TRUE(state["groups"].empty());
  EXPECT_EQ(state["total_entries"], 1);  // b was only grouped
  EXPECT_EQ(state["grouped_entries"], 0);
  EXPECT_TRUE(pinned_now(a));
  EXPECT_FALSE(store_->current()->find_annotation_by_inode(inode_of(a), 0).has_value());
  const json saved = json::parse(read_text(file_path()));
  ASSERT_EQ(saved["entries"].size(), 1u);
  EXPECT_EQ(saved["entries"][0]["group_id"], nullptr);

  // A second delete of the same id is refused, so the route does not treat an unknown group as
  // already done.
  const Reply again = post("group/delete", {{"id", work}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(json::parse(again.body)["error"], "Group not found");
}

// Several rows break two rules at once and name the error that must win. A blank path is reported
// before a foreign server name, an unknown group before a path that does not resolve, and an empty
// group name before an unknown id.
TEST_F(AnnotationRoutesTest, RefusesWithTheFirstFailingCheck) {
  const std::string work = create_group("Work");
  // Needed by the last row, which renames "Work" to "Home" and must meet a name already in use by
  // another group.
  create_group("Home");
  const std::string a = (data_ / "docs/a.txt").string();
  const std::string gone = (data_ / "missing.txt").string();
  struct Case {
    const char* route;
    std::string body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"pin", R"({"server_name":"box","full_path":"/x"})", 400, "Invalid request body"},
      {"pin", R"({"server_name":"box","full_path":"/x","pinned":true,"pinned":true})", 400,
       "Invalid request body"},
      {"pin", R"({"server_name":"box","full_path":"/x","pinned":"yes"})", 400, "Invalid request body"},
      {"pin", json{{"server_name", "other"}, {"full_path", "  "}, {"pinned", true}}.dump(), 400,
       "full_path is required"},
      {"pin", json{{"server_name", "Box"}, {"full_path", a}, {"pinned", true}}.dump(), 403,
       "Only local entries can be managed"},
      {"pin", json{{"server_name", "box"}, {"full_path", gone}, {"pinned", true}}.dump(), 400,
       "Entry must resolve to a local object before pinning"},
      {"pin", json{{"server_name", "box"}, {"full_path", a}, {"pinned", false}}.dump(), 400,
       "Entry not found"},
      {"group/assign", json{{"server_name", "box"}, {"full_path", gone}, {"group_id", "nope"}}.dump(), 400,
       "Group not found"},
      {"group/assign", json{{"server_name", "box"}, {"full_path", gone}, {"group_id", work}}.dump(), 400,
       "Entry must resolve to a local object before assigning a group"},
      {"group/assign", json{{"server_name", "box"}, {"full_path", a}, {"group_id", nullptr}}.dump(), 400,
       "Entry not found"},
      {"group/create", R"({"name":" \u3000 ","color":""})", 400, "Group name is required"},
      {"group/create", R"({"name":" Work ","color":""})", 400, "Group name already exists"},
      {"group/update", json{{"id", "nope"}, {"name", ""}, {"color", ""}}.dump(), 400,
       "Group name is required"},
      {"group/update", json{{"id", " " + work}, {"name", "X"}, {"color", ""}}.dump(), 400, "Group not found"},
      {"group/update", json{{"id", work}, {"name", "Home"}, {"color", ""}}.dump(), 400,
       "Group name already exists"},
  };
  // Every row is a refusal, so none changes the state that the later rows depend on, and the order
  // of the rows does not matter.
  for (const Case& c : cases) {
    const Reply r = call(c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body;
    EXPECT_EQ(json::parse(r.body)["error"], c.error) << c.route << " " << c.body;
  }
  EXPECT_EQ(call("pin", json{{"server_name", "box"}, {"full_path", a}, {"pinned", true}}.dump(), "text/plain")
                .status,
            400);
  // Spaces around the server name still match; a name in another case is accepted for groups.
  EXPECT_EQ(post("pin", {{"server_name", " box "}, {"full_path", a}, {"pinned", true}}).status, 200);
  EXPECT_EQ(post("group/create", {{"name", "work"}, {"color", ""}}).status, 200);
  // Giving a group the name it already has is no clash with itself, so a change of colour alone is
  // accepted.
  EXPECT_EQ(post("group/update", {{"id", work}, {"name", "Work"}, {"color", "red"}}).status, 200);
}

// The limits keep the file and the state reply small: names and colours by characters (not bytes),
// groups by count, pins and grouped entries by count, each refused with its own 400 text while an
// entry that already carries the mark can still be changed.
TEST_F(AnnotationRoutesTest, LimitsRefuseGrowthWithTheirTexts) {
  const std::string at_limit(256, 'n');
  // Each character takes two bytes, so a limit that counted bytes would refuse this name although
  // it has exactly 256 characters.
  const std::string wide_at_limit = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "\xc3\xa9";  // 256 characters, 512 bytes
    return s;
  }();
  struct Case {
    std::string name;
    std::string color;
    int status;
    const char* error;  // none for a success
  };
  // The second row is 258 characters long with its outer spaces and still succeeds, so the length
  // is measured after trimming.
  const Case cases[] = {
      {at_limit, "#fff", 200, nullptr},
      {" " + wide_at_limit + " ", "#000", 200, nullptr},
      {at_limit + "x", "#fff", 400, "Group name is too long (at most 256 characters)"},
      {wide_at_limit + "\xc3\xa9", "#fff", 400, "Group name is too long (at most 256 characters)"},
      {"colour at limit", std::string(64, 'c'), 200, nullptr},
      {"colour over", std::string(65, 'c'), 400, "Group color is too long (at most 64 characters)"},
  };
  for (const Case& c : cases) {
    const Reply r = post("group/create", {{"name", c.name}, {"color", c.color}});
    EXPECT_EQ(r.status, c.status) << c.name.size() << " " << r.body;
    if (c.error) {
      EXPECT_EQ(json::parse(r.body)["error"], c.error);
    }
  }
  const std::string some = create_group("some");
  // An update must apply the same name limit as a create; otherwise a short group could be renamed
  // past it.
  EXPECT_EQ(post("group/update", {{"id", some}, {"name", at_limit + "x"}, {"color", ""}}).status, 400);

  // Groups up to the count limit, then a refusal that leaves the file as it was.
  while (get("state")["groups"].size() < 256)
    create_group("g" + std::to_string(get("state")["groups"].size()));
  // Four groups existed before the loop: three successful rows and "some". The loop added "g4" to
  // "g255", 252 more, which makes 256; taking each name from the current count keeps them
  // distinct.
  const std::string before = read_text(file_path());
  const Reply full = post("group/create", {{"name", "one more"}, {"color", ""}});
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(json::parse(full.body)["error"], "Too many groups (at most 256)");
  EXPECT_EQ(read_text(file_path()), before);
  // Deleting one makes room again.
  EXPECT_EQ(post("group/delete", {{"id", some}}).status, 200);
  EXPECT_EQ(post("group/create", {{"name", "one more"}, {"color", ""}}).status, 200);

  // Pins and grouped entries: a state already at both limits (entries need not resolve to count).
  const fs::path a = data_ / "docs/a.txt", b = data_ / "docs/b.txt";
  // a.txt gets both marks before the state is filled, so that one real, resolvable entry carries
  // them when the limits are reached.
  ASSERT_EQ(pin(a).status, 200);
  const std::string group_id = get("state")["groups"][0]["id"];
  ASSERT_EQ(assign(a, group_id).status, 200);
  // Works on a copy, since the published state is shared and const.
  AnnotationState full_state = *store_->current();
  // The loop stops at 10000 entries counting a.txt, so it adds 9999. Each one is pinned and
  // grouped, which brings both counts to their limit together.
  for (int i = 0; full_state.entries.size() < 10000; ++i) {
    AnnotationEntry e;
    e.pinned = true;
    e.group_id = group_id;
    full_state.entries.emplace("/nowhere/" + std::to_string(i), e);
  }
  // Published directly, without a save or thousands of requests; the file catches up at the next
  // successful change.
  store_->publish(std::make_shared<const AnnotationState>(std::move(full_state)));
  const Reply pin_full = pin(b);
  EXPECT_EQ(pin_full.status, 400);
  EXPECT_EQ(json::parse(pin_full.body)["error"], "Too many pinned entries (at most 10000)");
  const Reply group_full = assign(b, group_id);
  EXPECT_EQ(group_full.status, 400);
  EXPECT_EQ(json::parse(group_full.body)["error"], "Too many grouped entries (at most 10000)");
  // The entry already pinned and grouped is re-pinned and re-grouped; unpinning frees a place.
  EXPECT_EQ(pin(a).status, 200);
  EXPECT_EQ(assign(a, group_id).status, 200);
  // a.txt still has its group, so this removes only its pin. The pinned count drops to 9999, which
  // leaves room for exactly one more, taken by b.txt on the next line.
  EXPECT_EQ(pin(a, false).status, 200);
  EXPECT_EQ(pin(b).status, 200);
}

TEST_F(AnnotationRoutesTest, SwitchingOffAndOnKeepsEveryAnnotation) {
  const fs::path a = data_ / "docs/a.txt";
  ASSERT_EQ(pin(a).status, 200);
  ASSERT_EQ(post("enabled", {{"enabled", false}}).status, 200);
  EXPECT_FALSE(pinned_now(a));
  // The entry is still listed while annotations are off, but it no longer resolves to an indexed
  // object, which is why the lookup above finds no pin.
  EXPECT_EQ(get("entries")["entries"][0]["resolved"], false);
  // Both options are asked for, yet the switch of the store overrides them.
  EXPECT_EQ(store_->content_annotation_options(true, true).enabled, false);

  // Pinning while switched off is saved, unresolved.
  ASSERT_EQ(pin(data_ / "c.txt").status, 200);
  json state = get("state");
  EXPECT_EQ(state["enabled"], false);
  EXPECT_EQ(state["pinned_entries"], 2);
  EXPECT_EQ(state["unresolved_entries"], 2);

  // Switching on must resolve both entries again, including c.txt, which was pinned while off and
  // had never been resolved.
  ASSERT_EQ(post("enabled", {{"enabled", true}}).status, 200);
  EXPECT_TRUE(pinned_now(a));
  EXPECT_TRUE(pinned_now(data_ / "c.txt"));
  EXPECT_EQ(get("state")["unresolved_entries"], 0);
  // The first argument asks for pins and the second for groups; an unset first one counts as not
  // asked, so only groups come out switched on.
  const auto options = store_->content_annotation_options(std::nullopt, true);
  EXPECT_TRUE(options.enabled && options.groups && !options.pin && options.state);
}

// Eight threads pin different files at once while another keeps reading. If two writers started
// from the same state, the later one would drop the pin of the earlier one and fewer than eight
// entries would remain.
TEST_F(AnnotationRoutesTest, ConcurrentChangesLoseNothing) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // Readers never block and always see a whole state: every pin registered is an entry.
    while (!done) {
      const auto s = store_->current();
      // Holds only because this test does nothing but pin files that resolve: each entry then has
      // exactly one key. Grouped-only or unresolved entries would make the two sizes differ.
      ASSERT_EQ(s->pinned_keys.size(), s->entries.size());
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop variable moves on while the thread is still
    // running.
    writers.emplace_back([&, i] { EXPECT_EQ(pin(data_ / ("many" + std::to_string(i))).status, 200); });
  }
  for (auto& t : writers) t.join();
  // Set after the writers are joined, so the reader covers all the changes, and before the reader
  // is joined, since its loop ends only on this flag.
  done = true;
  reader.join();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(pinned_now(data_ / ("many" + std::to_string(i)))) << i;
  EXPECT_EQ(json::parse(read_text(file_path()))["entries"].size(), 8u);
}

TEST_F(AnnotationRoutesTest, LoadTidiesTheFileAndReportsBrokenOnes) {
  AnnotationStore fresh(work_);
  ASSERT_TRUE(fresh.load(core_, lock_).has_value());  // no file: empty and switched on
  EXPECT_TRUE(fresh.current()->enabled);

  fs::create_directories(work_ / "config");
  const std::string a = (data_ / "docs/a.txt").string();
  // The file mixes values to tidy: names and colours with outer spaces, a group whose name is
  // blank, a path ending in a slash, and a path that is not in the index.
  std::ofstream(file_path()) << json{
      {"version", 1},
      {"enabled", true},
      {"groups",
       {{{"id", " g1 "}, {"name", " Work "}, {"color", " #f00 "}},
        {{"id", "g2"}, {"name", " "}, {"color", ""}}}},
      {"entries",
       {{{"path", a + "/"}, {"group_id", " g1 "}},
        {{"path", (data_ / "c.txt").string()}, {"group_id", "g2"}},
        {{"path", "/peer/only.txt"},
         {"pinned", true}}}}}.dump();
  ASSERT_TRUE(fresh.load(core_, lock_).has_value());
  const auto s = fresh.current();
  ASSERT_EQ(s->groups.size(), 1u);
  // The name is trimmed but the id keeps its spaces, so the entry that refers to " g1 " still
  // finds its group. Trimming the id on one side only would break that link.
  EXPECT_EQ(s->groups.at(" g1 ").name, "Work");
  EXPECT_EQ(s->find_annotation_by_inode(inode_of(a), 0)->color, "#f00");
  ASSERT_EQ(s->entries.size(), 2u);  // c.txt named only a dropped group
  // An entry that does not resolve is kept and only marked so; its pin is not lost because the
  // object is absent from the index.
  EXPECT_FALSE(s->entries.at("/peer/only.txt").resolved);

  std::ofstream(file_path()) << "{\"enabled\": tru";
  const auto broken = fresh.load(core_, lock_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code(), settings_records::Error::Code::kParse);
  EXPECT_TRUE(broken.error().to_string().starts_with("Failed to parse search annotations: "))
      << broken.error().to_string();
  // Unlike load, init does not hand the parse error to its caller here: it leaves an empty state
  // that is switched on, replacing the two entries loaded before.
  fresh.init(core_, lock_);
  EXPECT_TRUE(fresh.current()->entries.empty());
  EXPECT_TRUE(fresh.current()->enabled);
}

}  // namespace
}  // namespace vandrelle::com::search_annotations
