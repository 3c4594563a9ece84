// The audio routes called as the server calls them, in a working folder of the test's own.
#include "core/com/audio_search/audio_routes.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "core/com/audio_store/rules_file.hpp"
#include "core/com/audio_store/state.hpp"
#include "core/com/audio_store/store.hpp"
#include "core/http/state_key.hpp"
#include "core/ntfs_cache/core_data.hpp"

namespace vandrelle::com::audio_search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test hands a request built in memory straight to a handler and reads back status and body,
// with no server or socket. The fixture works in a temporary folder and resets the audio state
// before and after each test, because that state is shared by the whole process and some tests
// change it by hand. `call` builds the request context, and the two request builders make the JSON
// and multipart bodies for it. The upload test follows one stored file from upload through a
// foreign delete to its owner's delete. File names, ids and the cache purge are checked by calling
// their functions directly.
class AudioRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so that TearDown can step out of the temporary folder before `dir_` is destroyed, which
    // happens only after TearDown.
    old_ = fs::current_path();
    fs::current_path(dir_.path());
    audio_store::reset_audio_state_for_tests();
  }
  void TearDown() override {
    audio_store::reset_audio_state_for_tests();
    fs::current_path(old_);
  }
  struct Answer {
    int status;
    std::string body;
  };
  // Passing `with_core` as false leaves the core unregistered, which is how the write route's 500
  // answer is reached. `upload_id` takes the place of the path parameter that the delete route
  // reads.
  Answer call(const http::Handler& handler, http::HttpRequest request, bool with_core = true,
              std::optional<std::string> upload_id = std::nullopt) {
    http::HttpReply reply;
    http::RequestContext context{request, reply, {}, {}};
    if (with_core) context.states.put(http::kCoreDataState, core_);
    if (upload_id) context.params.push("upload_id", *upload_id);
    handler(context);
    // A status of 0 means that the handler set none, which counts as 200. The body is copied
    // because `reply` ends with this function.
    return {reply.status == 0 ? 200 : reply.status, std::string(reply.body())};
  }
  static http::HttpRequest json_post(std::string body, std::string type = "application/json") {
    http::HttpRequest r;
    r.method = http::Method::post;
    if (!type.empty()) r.headers.set("content-type", type);
    r.body = std::move(body);
    return r;
  }
  // Builds a form with a single part. `bytes` goes in unescaped, so it must not contain the
  // boundary line `--XyZ`. No Content-Length is set; the test for oversized bodies adds its own.
  // `token` is the whole Authorization value, scheme included.
  static http::HttpRequest upload(const std::string& token, const std::string& field,
                                  const std::string& file_name, const std::string& bytes) {
    http::HttpRequest r;
    r.method = http::Method::post;
    r.headers.set("content-type", "multipart/form-data; boundary=XyZ");
    r.headers.set("Authorization", token);
    r.body = "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + file_name +
             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--XyZ--\r\n";
    return r;
  }
  base::testing::TempDir dir_{"vandrelle-audio-routes-"};
  fs::path old_;
  // A core whose CoreData is default-built: these routes need it to be present, not filled.
  std::shared_ptr<ntfs_cache::SharedCore> core_ = [] {
    auto core = std::make_shared<ntfs_cache::SharedCore>();
    core->data = std::make_unique<ntfs_cache::CoreData>();
    return core;
  }();
};

// Before anything is saved, the read route answers with built-in defaults: mp3 and mp4, and one
// profile named Default. After a save it answers with what was kept from the posted rules.
TEST_F(AudioRoutesTest, RulesRoundTripAndRefusals) {
  EXPECT_EQ(
      call(audio_rules_get_handler(), {}).body,
      R"({"rules":[],"ext_handler_map":[{"ext":"mp3","handler":"audio_handler"},{"ext":"mp4","handler":"audio_handler"}],)"
      R"("ext_handler_profiles":[{"name":"Default","ext_handler_map":[{"ext":"mp3","handler":"audio_handler"},{"ext":"mp4","handler":"audio_handler"}]}]})");
  struct Refusal {
    // `prefix` is matched right after the opening of the error object, so a row may pin only the
    // start of a message and leave the parser's own wording open.
    const char* name;
    http::HttpRequest request;
    bool with_core;
    int status;
    std::string prefix;
  };
  const std::vector<Refusal> refusals = {
      {"empty body", json_post(""), true, 400, "Invalid audio rules: "},
      {"not JSON", json_post("{x"), true, 400, "Invalid audio rules: "},
      {"wrong type", json_post("{}", "text/plain"), true, 400, "Invalid audio rules: "},
      {"no core", json_post(R"({"rules":[]})"), false, 500, "Audio index is unavailable"},
      // Bodies that would store an empty rule set over the user's.
      {"an array", json_post("[]"), true, 400, "Invalid audio rules: invalid type: sequence"},
      {"an empty object", json_post("{}"), true, 400,
       "Invalid audio rules: invalid length 0, expected struct AudioRules with at least one field"},
      {"another record's keys", json_post(R"({"profiles":[]})"), true, 400,
       "Invalid audio rules: unknown field `profiles`, expected one of `rules`, `ext_handler_map`, "
       "`ext_handler_profiles`"},
  };
  // The refusals come before the first successful save, so the absence of the rules file after
  // each one shows that nothing was written.
  for (const Refusal& r : refusals) {
    const Answer a = call(audio_rules_write_handler(), r.request, r.with_core);
    EXPECT_EQ(a.status, r.status) << r.name;
    EXPECT_TRUE(a.body.starts_with(R"({"error":")" + r.prefix)) << r.name << ": " << a.body;
    EXPECT_FALSE(fs::exists(audio_store::kAudioRulesPath)) << r.name;
  }
  const Answer saved =
      call(audio_rules_write_handler(),
           json_post(R"({"rules":[],"ext_handler_map":[{"ext":"wav","handler":"text_handler"},)"
                     R"({"ext":"flac","handler":"audio_handler"}]})"));
  EXPECT_EQ(saved.body, R"({"status":"success"})");
  // The wav entry is gone because it names a handler other than audio_handler. The profiles were
  // not in the posted body and come back as an empty list, not as the Default profile.
  EXPECT_EQ(
      call(audio_rules_get_handler(), {}).body,
      R"({"rules":[],"ext_handler_map":[{"ext":"flac","handler":"audio_handler"}],"ext_handler_profiles":[]})");
  // The rescan runs on its own and ends with `preparing` cleared.
  EXPECT_TRUE(base::testing::eventually(
      "the rescan to clear `preparing`", [] { return !audio_store::audio_state().preparing; }, 20s, 10ms));
}

TEST_F(AudioRoutesTest, StatusAndStop) {
  const std::string status = call(audio_status_handler(), {}).body;
  for (const char* part :
       {R"("cancel_requested":false)", R"("enabled":true)", R"("indexing":false)", R"("pending_files":0)",
        R"("protocol_version":1)", R"("query_sampling_version":2)", R"("rules":0)"}) {
    // Looks for fragments, not the whole body, so that other keys can be added without touching
    // this test.
    EXPECT_NE(status.find(part), std::string::npos) << part << " in " << status;
  }
  // Keys in ascending byte order.
  EXPECT_LT(status.find("\"cancel_requested\""), status.find("\"current_file_count\""));
  EXPECT_LT(status.find("\"missing_tools\""), status.find("\"pending_files\""));
  // With nothing running, stop answers idle and leaves the flag down, so a later scan does not
  // start out cancelled.
  EXPECT_EQ(call(audio_index_stop_handler(), json_post("")).body, R"({"status":"idle"})");
  EXPECT_FALSE(audio_store::audio_state().cancel_requested);
  // Setting `preparing` by hand imitates a running scan without a thread. Stop now raises the
  // flag, and the status route must show it. The flags stay as they are at the end; the fixture's
  // reset deals with them.
  audio_store::audio_state().preparing = true;
  EXPECT_EQ(call(audio_index_stop_handler(), json_post("")).body, R"({"status":"stopping"})");
  EXPECT_TRUE(audio_store::audio_state().cancel_requested);
  EXPECT_NE(call(audio_status_handler(), {}).body.find(R"("cancel_requested":true)"), std::string::npos);
}

TEST_F(AudioRoutesTest, SafeNamesAndIds) {
  struct Case {
    const char* given;
    std::string safe;
  };
  // Characters are dropped, not replaced: spaces, brackets, slashes and the non-ASCII bytes go,
  // while dots stay. `../../etc/passwd` thus becomes the single path component `....etcpasswd`. A
  // name of which nothing remains becomes `query.bin`, but a surviving extension such as `.m4a` is
  // enough to prevent that.
  for (const Case& c : {Case{"my clip (1).wav", "myclip1.wav"}, Case{"\xe4\xbd\xa0\xe5\xa5\xbd.m4a", ".m4a"},
                        Case{"\xe4\xbd\xa0\xe5\xa5\xbd", "query.bin"}, Case{"", "query.bin"},
                        Case{"../../etc/passwd", "....etcpasswd"}, Case{"", "query.bin"}}) {
    EXPECT_EQ(audio_query_safe_name(c.given), c.safe) << c.given;
  }
  EXPECT_EQ(audio_query_safe_name(std::string(100, 'a')), std::string(60, 'a'));
  // The limit is inclusive: 160 characters pass and 161 do not.
  EXPECT_TRUE(valid_audio_upload_id(std::string(160, 'a')));
  for (const std::string& bad :
       {std::string(161, 'a'), std::string("a/b"), std::string("a b"), std::string()})
    EXPECT_FALSE(valid_audio_upload_id(bad)) << bad;
}

TEST_F(AudioRoutesTest, UploadsAreOwnerOnlyAndRemovedOnlyByTheirUploader) {
  const Answer up = call(audio_query_upload_internal_handler(),
                         upload("Bearer one", "file", "my clip (1).wav", "RIFFdata"));
  ASSERT_EQ(up.status, 200) << up.body;
  const auto id_at = up.body.find("aq_");
  ASSERT_NE(id_at, std::string::npos);
  // The id runs from `aq_` to the closing quote of its JSON string and is also the file's name in
  // the cache folder.
  const std::string id = up.body.substr(id_at, up.body.find('"', id_at) - id_at);
  EXPECT_TRUE(id.ends_with("_myclip1.wav")) << id;
  // The reply repeats the name as it was given, while the id carries the shortened one. The size
  // is that of the part's content alone: `RIFFdata` is 8 bytes.
  EXPECT_NE(up.body.find(R"("size":8,"file_name":"my clip (1).wav","expires_at":)"), std::string::npos)
      << up.body;
  const fs::path stored = fs::path(audio_store::kQueryCacheDir) / id;
  struct stat st {
  }, dir{};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  ASSERT_EQ(::stat(std::string(audio_store::kQueryCacheDir).c_str(), &dir), 0);
  // The mask removes the file type bits from `st_mode`, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_size, 8);

  EXPECT_EQ(call(audio_query_upload_internal_handler(), upload("Bearer one", "query", "a.wav", "x")).body,
            R"({"error":"Missing query file"})");
  // A body announced above 512 MiB is refused before it is read.
  http::HttpRequest huge = upload("Bearer one", "file", "big.wav", "x");
  // The real body is tiny, so only the announced length can cause the 413: 600,000,000 is above
  // 512 MiB, which is 536,870,912 bytes.
  huge.headers.set("Content-Length", "600000000");
  const Answer refused = call(audio_query_upload_internal_handler(), huge);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"error":"Query file too large"})");
  http::HttpRequest not_form = json_post("{}");
  EXPECT_EQ(call(audio_query_upload_internal_handler(), not_form).status, 400);

  // Another token cannot remove it; the uploader can; unknown ids answer success all the same.
  http::HttpRequest del;
  del.method = http::Method::del;
  del.headers.set("Authorization", "Bearer two");
  // The answer is the same as for a delete that worked, so a caller cannot tell whether the id
  // exists. Only the file on disk shows the difference.
  EXPECT_EQ(call(audio_query_delete_internal_handler(), del, true, id).body, R"({"status":"success"})");
  EXPECT_TRUE(fs::exists(stored));
  del.headers.set("Authorization", "Bearer one");
  EXPECT_EQ(call(audio_query_delete_internal_handler(), del, true, id).body, R"({"status":"success"})");
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_EQ(call(audio_query_delete_internal_handler(), del, true, "aq_never").body,
            R"({"status":"success"})");
  // An id of invalid form is refused with 400, unlike a well-formed id that is merely unknown.
  EXPECT_EQ(call(audio_query_delete_internal_handler(), del, true, std::string(161, 'a')).status, 400);
}

TEST_F(AudioRoutesTest, PurgeKeepsEntriesUpTo1800Seconds) {
  // Creates the cache folder, without which the plain file writes below would fail.
  ASSERT_TRUE(new_audio_query_cache_entry("x"));
  // The purge takes the time as an argument, so the ages are exact and do not depend on how fast
  // the test runs.
  const std::int64_t now = 2'000'000'000;
  for (auto [name, age] :
       {std::pair<const char*, std::int64_t>{"young", 1800}, {"old", 1801}, {"future", -5}}) {
    const fs::path p = fs::path(audio_store::kQueryCacheDir) / name;
    std::ofstream(p) << "x";
    // Sets access and modification time alike. An age of -5 puts the file five seconds after
    // `now`, as when the clock has been set back; such a file must stay.
    struct timespec times[2] = {{now - age, 0}, {now - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // The folder keeps its real modification time, far more than 1800 seconds before `now`, so it
  // survives because it is a folder and not because it is young.
  fs::create_directories(fs::path(audio_store::kQueryCacheDir) / "folder");
  purge_audio_query_cache_at(now);
  EXPECT_TRUE(fs::exists(fs::path(audio_store::kQueryCacheDir) / "young"));
  EXPECT_FALSE(fs::exists(fs::path(audio_store::kQueryCacheDir) / "old"));
  EXPECT_TRUE(fs::exists(fs::path(audio_store::kQueryCacheDir) / "future"));
  EXPECT_TRUE(fs::exists(fs::path(audio_store::kQueryCacheDir) / "folder"));
}

}  // namespace
}  // namespace vandrelle::com::audio_search
