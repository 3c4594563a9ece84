/*
 * Drives the sync HTTP handlers directly with hand-built requests, with no server or network, and
 * checks the status, the exact body text and what is left on disk. The fixture points the sync
 * work directory into a temporary folder and saves a config with two roots there before a test
 * runs. Handlers and tests then meet only through that state: tests put rows in through SyncDb or
 * files under the root, call a handler, and read the reply or the cache files back. The last tests
 * need no fixture and check plain helpers: part heads, error texts, batch cutting and the
 * scheduler on a settable clock.
 */
#include "core/com/sync/routes.hpp"

#include <fstream>
#include <functional>
#include <future>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/unique_fd.hpp"
#include "core/com/sync/run.hpp"
#include "core/com/sync/scan.hpp"
#include "core/com/sync/service.hpp"
#include "core/com/sync/state_db.hpp"
#include "core/com/sync/wire.hpp"
#include "core/http/http_message.hpp"

namespace vandrelle::com::sync {
namespace {

namespace fs = std::filesystem;

// The parts of an HttpReply the tests compare, copied out so that they outlive the request and
// context that call() builds on its stack.
struct Reply {
  int status;
  std::string body;
  std::string type;
};

// Runs one handler to its end on the calling thread. The defaults suit a JSON post; the GET tests
// pass an empty content type, which leaves the header out altogether instead of sending it blank.
Reply call(const http::Handler& handler, http::Method method, std::string target, std::string body = "",
           std::string content_type = "application/json") {
  http::HttpRequest request;
  request.method = method;
  request.target = std::move(target);
  request.body = std::move(body);
  if (!content_type.empty()) request.headers.set("content-type", content_type);
  http::HttpReply reply;
  http::RequestContext context{request, reply, {}, {}};
  handler(context);
  // A status of 0 means the handler set none, which counts as 200 here, so tests can compare with
  // 200 whether or not a handler names it.
  return {reply.status == 0 ? 200 : reply.status, reply.body(),
          std::string(reply.headers.get("content-type").value_or(""))};
}

class SyncRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes before anything else because SyncDb::open() takes no path: tests that open the
    // database rely on the work root already being set. The config is saved to the same directory
    // below.
    set_sync_work_root(tmp_ / "work");
    fs::create_directories(tmp_ / "root");
    settings_records::SyncConfig config = settings_records::default_sync_config();
    config.device_id = "dev-here";
    config.chunk_size_mb = 1;
    // Root r1 is a real, empty directory. The root "off" has its flag false and a path that does
    // not exist; requests naming it are expected to get the same "Unknown root" answer as an empty
    // id.
    config.roots = {{"r1", "one", (tmp_ / "root").string(), true, {}}, {"off", "off", "/nowhere", false, {}}};
    ASSERT_TRUE(settings_records::save_sync_config(config, tmp_ / "work"));
    inputs_.check_token = [](const http::HttpRequest&) { return true; };
    // The match is exact, so a padded password passes only if the handler trims it before calling
    // this.
    inputs_.verify_password = [](std::string_view p) { return p == "right"; };
    inputs_.server_name = [] { return std::string("here"); };
  }
  fs::path root() const { return tmp_ / "root"; }
  base::testing::TempDir tmp_{"sync-routes-"};
  SyncRouteInputs inputs_;
};

TEST_F(SyncRoutesTest, RefusalsComeBeforeAnyWork) {
  // Works on a copy, so that the cases further down still run with a token check that accepts.
  SyncRouteInputs refused = inputs_;
  refused.check_token = [](const http::HttpRequest&) { return false; };
  // Body and content type are valid here, which leaves the token as the only possible cause of the
  // 401.
  const Reply unauthorized = call(sync_records_pull_handler(refused), http::Method::post,
                                  "/api/sync/records/pull", R"({"root_id":"r1","after_generation":0})");
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(unauthorized.body, R"({"error":"Unauthorized access"})");
  struct Case {
    std::string body, type, error;
  };
  // The first four fail as requests: wrong content type, negative generation, text after the JSON
  // value, and a repeated key. The last two parse well and fail only at the root lookup. Both
  // kinds answer 400, so the error text is what tells them apart.
  const Case cases[] = {
      {R"({"root_id":"r1","after_generation":0})", "text/plain", "Invalid record pull request"},
      {R"({"root_id":"r1","after_generation":-1})", "application/json", "Invalid record pull request"},
      {R"({"root_id":"r1","after_generation":0} x)", "application/json", "Invalid record pull request"},
      {R"({"root_id":"r1","root_id":"r1","after_generation":0})", "application/json",
       "Invalid record pull request"},
      {R"({"root_id":"off","after_generation":0})", "application/json", "Unknown root"},
      {R"({"root_id":"","after_generation":0})", "application/json", "Unknown root"},
  };
  for (const Case& c : cases) {
    const Reply r = call(sync_records_pull_handler(inputs_), http::Method::post, "/api/sync/records/pull",
                         c.body, c.type);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})") << c.body;
  }
}

// Stores 2100 entries, just over the largest page of 2000, so that the default page size, the cap
// and the remainder after a given generation each give a different count.
TEST_F(SyncRoutesTest, RecordPagesAreCappedAndOrdered) {
  auto db = SyncDb::open();
  for (std::uint64_t g = 1; g <= 2100; ++g) {
    EntryRecord e;
    e.root_id = "r1";
    e.rel_path = "f" + std::to_string(g);
    // The generation comes from the root's own counter, which starts at 1 in the fresh database,
    // so entry g gets generation g. The expected counts depend on this: after generation 2099
    // exactly one record is left.
    e.generation = *db->next_root_generation("r1");
    ASSERT_TRUE(db->upsert_entry(e));
  }
  // No limit means 500 records, while an explicit limit of 0 means an empty page and not the
  // default. A limit of 5000 is cut to 2000, and a generation beyond the newest gives an empty
  // page, not an error.
  const std::pair<std::string, std::size_t> cases[] = {
      {R"({"root_id":"r1","after_generation":0})", 500},
      {R"({"root_id":"r1","after_generation":0,"limit":0})", 0},
      {R"({"root_id":"r1","after_generation":0,"limit":5000})", 2000},
      {R"({"root_id":"r1","after_generation":2099})", 1},
      {R"({"root_id":"r1","after_generation":99999})", 0},
  };
  for (const auto& [body, count] : cases) {
    const Reply r =
        call(sync_records_pull_handler(inputs_), http::Method::post, "/api/sync/records/pull", body);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    auto page = json::parse<RecordPullResponse>(r.body);
    ASSERT_TRUE(page) << body;
    EXPECT_EQ(page->records.size(), count) << body;
    // This is the newest generation of the whole root, not of the page, so even an empty page
    // tells the puller how far the root has got.
    EXPECT_EQ(page->latest_generation, 2100u);
    // Strictly rising generations let a puller pass the last one it got as the next
    // after_generation without missing or repeating a record.
    for (std::size_t i = 1; i < page->records.size(); ++i)
      EXPECT_LT(page->records[i - 1].generation, page->records[i].generation);
  }
}

TEST_F(SyncRoutesTest, ChunkPushFillsTheCacheWithinItsSize) {
  const std::string hash(64, 'a');
  // Builds the JSON form of a push. The hash serves here as the name of the cache file; the bytes
  // pushed are not ones that hash to it.
  const auto push = [&](std::uint64_t size, std::string chunks,
                        std::string content_hash = std::string(64, 'a')) {
    return call(sync_chunks_push_handler(inputs_), http::Method::post, "/api/sync/chunks/push",
                R"({"root_id":"r1","rel_path":"x","content_hash":")" + content_hash + R"(","size":)" +
                    std::to_string(size) + R"(,"chunk_size":1048576,"chunks":)" + chunks + "}");
  };
  const fs::path cache = root() / ".vandrelle-sync/incoming" / hash;
  // A push without chunks still creates the cache file at its declared size, so space is set out
  // before any bytes arrive.
  EXPECT_EQ(push(4, "[]").status, 200);
  EXPECT_EQ(fs::file_size(cache), 4u);
  // The first chunk covers bytes 0 to 3 and fits. The second starts at 3 with four bytes and would
  // end at 7, past the declared size of 6, so the push fails after the first was written.
  EXPECT_EQ(push(6, R"([{"offset":0,"data":")" + base::base64_encode("abc") + R"("},{"offset":3,"data":")" +
                        base::base64_encode("defg") + R"("}])")
                .body,
            R"({"error":"Chunk range exceeds file size"})");
  std::ifstream in(cache, std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept.substr(0, 3), "abc");  // the patch before the bad one stays
  EXPECT_EQ(push(6, R"([{"offset":0,"data":"YWJj"}])", "xyz").body, R"({"error":"invalid content_hash"})");
  // "YWJ" lacks its padding character and is not valid Base64. It fails while the request is
  // parsed, hence the general request error and not one about a chunk.
  EXPECT_EQ(push(6, R"([{"offset":0,"data":"YWJ"}])").body, R"({"error":"Invalid chunk push request"})");
  // A size beyond the disk's free space is refused before the cache file grows.
  const Reply huge = push(std::uint64_t{1} << 62, "[]");
  EXPECT_EQ(huge.status, 400);
  EXPECT_NE(huge.body.find("Not enough free space"), std::string::npos) << huge.body;
  // The file still has its few bytes from the earlier pushes. Had it been extended first, even
  // sparsely, its size would show the requested 2^62.
  EXPECT_LT(fs::file_size(cache), 100u);
}

TEST_F(SyncRoutesTest, ManifestAndPullServeOnlyWhatExists) {
  // Two full chunks of 1 MiB and one byte more, so the manifest must end with a chunk of size 1 at
  // offset 2097152.
  std::string bytes(1024 * 1024 * 2 + 1, 'z');
  std::ofstream(root() / "big", std::ios::binary) << bytes;
  fs::create_directories(root() / "dir");
  // An absent path is answered with plain text, unlike the JSON errors of the other refusals.
  const Reply missing = call(sync_chunks_manifest_handler(inputs_), http::Method::get,
                             "/api/sync/chunks/manifest?root_id=r1&rel_path=nothing", "", "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not found");
  EXPECT_EQ(missing.type, "text/plain; charset=utf-8");
  const Reply folder = call(sync_chunks_manifest_handler(inputs_), http::Method::get,
                            "/api/sync/chunks/manifest?root_id=r1&rel_path=dir", "", "");
  EXPECT_EQ(folder.status, 400);
  EXPECT_TRUE(folder.body.starts_with(R"({"error":"Failed to build manifest: )")) << folder.body;
  // The path decodes to ".././big". No such file exists above the root, so a 200 with the size of
  // "big" shows that the dot parts are dropped and the lookup stays within the root.
  const Reply manifest = call(sync_chunks_manifest_handler(inputs_), http::Method::get,
                              "/api/sync/chunks/manifest?root_id=r1&rel_path=..%2F.%2Fbig", "", "");
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  EXPECT_NE(manifest.body.find(R"("size":2097153,"chunk_size":1048576)"), std::string::npos);
  EXPECT_NE(manifest.body.find(R"({"offset":2097152,"size":1,)"), std::string::npos);
  // Offsets past the end are skipped; at most 8 are served.
  const Reply pulled =
      call(sync_chunks_pull_handler(inputs_), http::Method::post, "/api/sync/chunks/pull",
           R"({"root_id":"r1","rel_path":"big","offsets":[2097152,9999999,0,1,2,3,4,5,6,7,8]})");
  ASSERT_EQ(pulled.status, 200);
  auto chunks = json::parse<ChunkPullResponse>(pulled.body);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->chunks.size(), 7u);  // 8 offsets looked at, one past the end
  // Chunks come back in the order asked for, so the one-byte tail is first. Offsets need not lie
  // on chunk boundaries: 1 to 5 each give a chunk too.
  EXPECT_EQ(chunks->chunks[0].data, "z");
  EXPECT_EQ(chunks->chunks[1].offset, 0u);
  EXPECT_EQ(chunks->chunks[1].data.size(), 1024u * 1024u);
}

// The binary push: parts of several files in one body, each written to its file's cache as it
// comes; a part that fails stops the push, and the parts before it stay written.
TEST_F(SyncRoutesTest, BinaryPushWritesEachPartToItsContentsCache) {
  // The second hash is upper case on purpose: it is accepted, and the cache file keeps the
  // spelling that was sent.
  const std::string one(64, 'a'), two(64, 'B'), empty(64, 'c');
  // One part is a head line with hash, file size, offset and byte count, followed directly by that
  // many raw bytes with no separator after them.
  const auto part = [](const std::string& hash, std::uint64_t size, std::uint64_t offset,
                       const std::string& bytes) {
    return chunk_part_head({hash, size, offset, bytes.size()}) + bytes;
  };
  // The content type selects the binary form. The body then has no field for the root, so its id
  // travels in the query.
  const auto push = [&](const std::string& body, const std::string& root = "r1") {
    return call(sync_chunks_push_handler(inputs_), http::Method::post,
                "/api/sync/chunks/push?root_id=" + root, body, "application/octet-stream");
  };
  // A missing file also reads as an empty string here, which is why the empty file is checked with
  // fs::exists as well.
  const auto cached = [&](const std::string& hash) {
    std::ifstream in(root() / ".vandrelle-sync/incoming" / hash, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // A file in two parts (the second first), another whole, an empty one.
  const Reply ok = push(part(one, 6, 3, "def") + part(two, 2, 0, std::string("\n\0", 2)) +
                        part(one, 6, 0, "abc") + part(empty, 0, 0, ""));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(cached(one), "abcdef");
  // A newline and a zero byte come through unchanged, because part data is taken by its length and
  // not searched for a line end.
  EXPECT_EQ(cached(two), std::string("\n\0", 2));
  EXPECT_TRUE(fs::exists(root() / ".vandrelle-sync/incoming" / empty));
  EXPECT_EQ(cached(empty), "");

  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const std::string three(64, 'd');
  // Each body opens with a good part "wx" and then breaks in its own way. In the first, two bytes
  // at offset 3 would end at 5 in a file of 4. In the fourth, the head promises two bytes and one
  // follows. A valid head has at most 128 characters: 64 of hash, three numbers of up to 20
  // digits, three spaces and the newline. So 200 characters without a newline can be refused
  // without waiting for more.
  const Case cases[] = {
      {"a part beyond its file's size", part(three, 4, 0, "wx") + part(three, 4, 3, "yz"),
       "Chunk range exceeds file size"},
      {"a head that is not one", part(three, 4, 0, "wx") + "nonsense\n", "Invalid chunk push request"},
      {"a hash of other characters", part(three, 4, 0, "wx") + part(std::string(64, 'g'), 1, 0, "x"),
       "Invalid chunk push request"},
      {"a body that ends within a part", part(three, 4, 0, "wx") + chunk_part_head({three, 4, 2, 2}) + "y",
       "Invalid chunk data: body ended within a part"},
      {"a body that ends within a head", part(three, 4, 0, "wx") + three.substr(0, 10),
       "Invalid chunk data: body ended within a part head"},
      {"a head line without an end", part(three, 4, 0, "wx") + std::string(200, '1'),
       "Invalid chunk data: part head too long"},
  };
  for (const Case& c : cases) {
    // Without this, the "wx" left by the previous case would satisfy the check below even if this
    // push wrote nothing.
    fs::remove(root() / ".vandrelle-sync/incoming" / three);
    const Reply r = push(c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})") << c.name;
    // Only the first two bytes are compared, since what the rest of the four-byte file holds after
    // a failure is not laid down.
    EXPECT_EQ(cached(three).substr(0, 2), "wx") << c.name << ": the part before the failure stays";
  }
  EXPECT_EQ(push(part(three, 1, 0, "x"), "off").body, R"({"error":"Unknown root"})");
}

TEST(SyncWire, ChunkPartHeads) {
  const std::string hash(64, 'f');
  const ChunkPartHead head{hash, 10, 4, 6};
  // The writer ends the head with a newline, but the parser takes the line without it, so whoever
  // splits the body must strip it first.
  EXPECT_EQ(chunk_part_head(head), hash + " 10 4 6\n");
  EXPECT_EQ(parse_chunk_part_head(hash + " 10 4 6"), head);
  EXPECT_EQ(parse_chunk_part_head(std::string(64, 'A') + " 18446744073709551615 0 0"),
            (ChunkPartHead{std::string(64, 'A'), UINT64_MAX, 0, 0}));
  // The parser is strict so that a head has one spelling only: exactly three numbers, single
  // spaces, no sign, nothing trailing. 18446744073709551616 is one above the largest 64-bit value
  // and must fail instead of wrapping to 0. Hashes of 63 and 65 characters check both sides of the
  // length.
  for (const std::string& bad :
       {hash + " 10 4", hash + " 10 4 6 7", hash + "  10 4 6", hash + " 10 4 6 ", hash + " -1 0 0",
        hash + " +1 0 0", hash + " 18446744073709551616 0 0", hash.substr(1) + " 1 0 0", hash + "0 1 0 0",
        std::string(64, 'x') + " 1 0 0", std::string()})
    EXPECT_FALSE(parse_chunk_part_head(bad)) << bad;
}

// A puller that takes the bytes as they are gets one run of chunks as the file's own bytes, from
// where the reply names; chunks that make no one run, and a puller that asks for no such form,
// get JSON.
TEST_F(SyncRoutesTest, PullGivesOneRunOfChunksAsTheyAre) {
  std::string bytes;
  // The values repeat every 256 bytes, so data read from 5 differs from data read from 0, while
  // chunks at MiB boundaries begin alike. The offset header is what tells those apart.
  for (int i = 0; i < 3 * 1024 * 1024 + 5; ++i) bytes.push_back(static_cast<char>(i * 7));
  std::ofstream(root() / "big", std::ios::binary) << bytes;
  struct Case {
    const char* name;
    std::string offsets;
    bool binary;
    std::uint64_t from, length;  // of the binary reply
  };
  const std::uint64_t mib = 1024 * 1024;
  // In the second case the chunk at 2 MiB is full, the one at 3 MiB has the last 5 bytes and the
  // offset past the end is dropped, which leaves one run of 1048581 bytes. An unaligned offset
  // still gives a full chunk length from where it starts.
  const Case cases[] = {
      {"two chunks in a row", "[1048576,2097152]", true, mib, 2 * mib},
      {"to the end of the file", "[2097152,3145728,9999999]", true, 2 * mib, mib + 5},
      {"a chunk that is not at a boundary", "[5]", true, 5, mib},
      {"chunks out of order", "[1048576,0]", false, 0, 0},
      {"nothing that can be served", "[9999999]", false, 0, 0},
  };
  for (const Case& c : cases) {
    // The request is built by hand because call() cannot set an accept header and keeps only the
    // text body, not a file body.
    http::HttpRequest request;
    request.method = http::Method::post;
    request.target = "/api/sync/chunks/pull";
    request.body = R"({"root_id":"r1","rel_path":"big","offsets":)" + c.offsets + "}";
    request.headers.set("content-type", "application/json");
    request.headers.set("accept", "application/octet-stream, application/json");
    http::HttpReply reply;
    http::RequestContext context{request, reply, {}, {}};
    sync_chunks_pull_handler(inputs_)(context);
    EXPECT_EQ(reply.status == 0 ? 200 : reply.status, 200) << c.name;
    auto file = reply.take_file_body();
    ASSERT_EQ(file.has_value(), c.binary) << c.name;
    if (!c.binary) {
      auto chunks = json::parse<ChunkPullResponse>(reply.body());
      EXPECT_TRUE(chunks) << c.name << ": " << reply.body().substr(0, 100);
      continue;
    }
    EXPECT_EQ(reply.headers.get("content-type").value_or(""), "application/octet-stream") << c.name;
    EXPECT_EQ(reply.headers.get("x-vandrelle-chunk-offset").value_or(""), std::to_string(c.from)) << c.name;
    // This has to stop the test on failure, since the buffer and the read below are sized by the
    // expected length.
    ASSERT_EQ(file->size_bytes, c.length) << c.name;
    std::string got(c.length, '\0');
    // Reads from the descriptor's current position, so the reply must hand it over already placed
    // at the first byte of the run.
    ASSERT_EQ(::read(file->fd.get(), got.data(), got.size()), static_cast<ssize_t>(c.length)) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(got == bytes.substr(c.from, c.length)) << c.name;
  }
}

// A file that became a named pipe after the scan has no content to serve or send, and that is
// known at once: opening a pipe for reading would otherwise wait for a writer that may never come,
// holding a peer's request (and the peer's run) or a run of this side for good.
TEST_F(SyncRoutesTest, ANamedPipeAtAFilePathIsNoContentAndNothingWaitsOnIt) {
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0644), 0);
  const auto reply_text = [](const Reply& r) { return std::to_string(r.status) + " " + r.body; };
  struct Case {
    const char* name;
    std::function<std::string()> outcome;
    std::string want;  // the outcome's start
  };
  // The three ways to the content report the pipe differently: the manifest fails, the chunk pull
  // succeeds with no chunks, and the hash gives an error. What they share is that each returns at
  // once.
  const Case cases[] = {
      {"manifest",
       [&] {
         return reply_text(call(sync_chunks_manifest_handler(inputs_), http::Method::get,
                                "/api/sync/chunks/manifest?root_id=r1&rel_path=pipe", "", ""));
       },
       R"(400 {"error":"Failed to build manifest: )"},
      {"chunk pull (the puller's hash check then fails)",
       [&] {
         return reply_text(call(sync_chunks_pull_handler(inputs_), http::Method::post,
                                "/api/sync/chunks/pull",
                                R"({"root_id":"r1","rel_path":"pipe","offsets":[0]})"));
       },
       R"(200 {"chunks":[]})"},
      {"content hash (a run's push and a copy within the root read files so)",
       [&] {
         auto dir = RootDir::open(root());
         auto hash = file_content_hash(*dir, "pipe");
         return hash ? "hash " + *hash : hash.error().message;
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    // The async policy is needed to get a separate thread; a deferred task would run only inside
    // get() and could not be timed.
    auto outcome = std::async(std::launch::async, c.outcome);
    // A future from std::async blocks in its destructor until its thread ends, so leaving the loop
    // body with the open still waiting would hang the test. The writer is declared after the
    // future and so closes first, which gives a released reader its end of file.
    if (outcome.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Let the waiting open go (a writer arrives), so that the test can end.
      base::UniqueFd writer(::open((root() / "pipe").c_str(), O_WRONLY | O_CLOEXEC));
      ADD_FAILURE() << c.name << " waited on the pipe";
      continue;
    }
    const std::string got = outcome.get();
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }
}

TEST_F(SyncRoutesTest, ConfigUpdateClampsAndChecksThePassword) {
  const auto post = [&](const std::string& body, const std::string& type = "application/json") {
    return call(update_sync_config_handler(inputs_), http::Method::post, "/api/sync/config", body, type);
  };
  // A wrong password and one of blanks only are both refused with 401, while a right password with
  // the wrong content type gets the request error. None of the three may save anything.
  EXPECT_EQ(post(R"({"current_password":"wrong"})").status, 401);
  EXPECT_EQ(post(R"({"current_password":"  "})").status, 401);
  EXPECT_EQ(post(R"({"current_password":"right"})", "text/plain").body,
            R"({"error":"Invalid sync config request"})");
  EXPECT_EQ(settings_records::load_sync_config(tmp_ / "work").roots.size(), 2u);  // unchanged so far
  // Each row holds the interval sent and saved, then the chunk size sent and saved. Intervals
  // below 5 rise to 5; chunk sizes are held between 1 and 64, so 0 becomes 1 and 65 becomes 64.
  // The values at the limits pass unchanged.
  const std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t> cases[] = {
      {0, 5, 0, 1}, {4, 5, 65, 64}, {5, 5, 64, 64}, {6, 6, 1, 1}};
  for (const auto& [interval, want_interval, chunk, want_chunk] : cases) {
    // The body also exercises the clean-up of text fields: the password and path are trimmed, the
    // path loses its final slash, and an empty name is taken from the last path part. The link
    // without an id is given one; the link to the unknown local root "nope" is dropped without
    // failing the request.
    const Reply r =
        post(R"({"current_password":" right ","scan_interval_secs":)" + std::to_string(interval) +
             R"(,"chunk_size_mb":)" + std::to_string(chunk) +
             R"(,"roots":[{"root_id":"r1","name":"","path":" /data/docs/ "}],)"
             R"("links":[{"link_id":"","local_root_id":"r1","remote_device":"B","remote_root_id":"x"},)"
             R"({"link_id":"l2","local_root_id":"nope","remote_device":"B","remote_root_id":"x"}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto saved = settings_records::load_sync_config(tmp_ / "work");
    EXPECT_EQ(saved.scan_interval_secs, want_interval);
    EXPECT_EQ(saved.chunk_size_mb, want_chunk);
    // The posted roots replace the stored list and are not merged into it: the root "off" was not
    // sent and is gone.
    ASSERT_EQ(saved.roots.size(), 1u);
    EXPECT_EQ(saved.roots[0].path, "/data/docs");
    EXPECT_EQ(saved.roots[0].name, "docs");
    ASSERT_EQ(saved.links.size(), 1u);
    EXPECT_TRUE(saved.links[0].link_id.starts_with("link-"));
    // The request carries no device id, so the stored one must survive the update.
    EXPECT_EQ(saved.device_id, "dev-here");
  }
}

TEST_F(SyncRoutesTest, ConflictIdsAndFilters) {
  // In the fresh database these two rows get ids 1 and 2; resolving id 1 below relies on that
  // order.
  auto db = SyncDb::open();
  ASSERT_TRUE(db->record_conflict("l1", "r1", "a", "/c/a", "d", "concurrent_update"));
  ASSERT_TRUE(db->record_conflict("l2", "r1", "b", "/c/b", "d", "concurrent_update"));
  // Each of these must read as no id at all: absent, zero, negative, not a number, empty, a lone
  // sign, and digits with something after them.
  for (const char* bad : {"", "?id=0", "?id=-3", "?id=abc", "?id=", "?id=+", "?id=1x"}) {
    const Reply r = call(sync_conflicts_resolve_handler(inputs_), http::Method::post,
                         std::string("/api/sync/conflicts") + bad, "", "");
    EXPECT_EQ(r.body, R"({"error":"id is required"})") << bad;
  }
  // "%2B1" decodes to "+1", which counts as 1. With the key given twice the first wins: the
  // listing below has lost "a" and still shows "b".
  EXPECT_EQ(call(sync_conflicts_resolve_handler(inputs_), http::Method::post,
                 "/api/sync/conflicts?id=%2B1&id=2", "", "")
                .status,
            200);
  const auto list = [&](const std::string& query) {
    return call(sync_conflicts_handler(inputs_), http::Method::get, "/api/sync/conflicts" + query, "", "")
        .body;
  };
  EXPECT_EQ(list("").find(R"("rel_path":"a")"), std::string::npos);
  EXPECT_NE(list("").find(R"("rel_path":"b")"), std::string::npos);
  // A filter of blanks only is trimmed to nothing and then means no filter, not a link with an
  // empty id.
  EXPECT_NE(list("?link_id=%20%20").find(R"("rel_path":"b")"), std::string::npos);
  // The one conflict of l1 was resolved above, so the filter leaves an empty array instead of an
  // error.
  EXPECT_EQ(list("?link_id=l1"), R"({"conflicts":[]})");
}

TEST(SyncRemoteErrors, TextsOfRefusedRequests) {
  // The JSON error text is preferred, but a blank one falls back to the raw body so the message
  // still says something. An empty body leaves just the status, as does an untitled page whose
  // status has no words known here, such as 418. Long text keeps 200 characters and gains three
  // dots.
  const std::tuple<int, std::string, std::string> cases[] = {
      {400, R"({"error":"Chunk range exceeds file size"})",
       "remote_chunk_push_failed: HTTP 400: Chunk range exceeds file size"},
      {404, "Not found", "remote_chunk_push_failed: HTTP 404: Not found"},
      {502, "", "remote_chunk_push_failed: HTTP 502"},
      {500, R"({"error":"   "})", R"(remote_chunk_push_failed: HTTP 500: {"error":"   "})"},
      // A web page says its title, else the status's words; other text its first line, cut short.
      {401, "<!DOCTYPE html>\n<html><head><title>\n  Sign in\n</title></head><body>...</body></html>",
       "remote_chunk_push_failed: HTTP 401: Sign in"},
      {401, "<!DOCTYPE html><html><body><h1>No</h1></body></html>",
       "remote_chunk_push_failed: HTTP 401: Unauthorized"},
      {418, "<html>teapot</html>", "remote_chunk_push_failed: HTTP 418"},
      {500, "first line\nsecond line", "remote_chunk_push_failed: HTTP 500: first line"},
      {500, std::string(300, 'x'), "remote_chunk_push_failed: HTTP 500: " + std::string(200, 'x') + "..."},
  };
  for (const auto& [status, body, text] : cases)
    EXPECT_EQ(remote_request_error(status, body, "remote_chunk_push_failed"), text);
}

// A push or pull carries at most eight chunks and at most 64 MiB of file bytes, but always one chunk,
// whatever chunk size the device that cut the file was set to.
TEST(SyncTransfer, BatchesAreCutByCountAndBytes) {
  constexpr std::uint32_t kMiB = 1u << 20;
  // Lays chunks of the given sizes end to end, each offset being the sum of the sizes before it,
  // as in a manifest.
  const auto chunks = [](std::vector<std::uint32_t> sizes) {
    std::vector<records::ChunkInfo> out;
    std::uint64_t offset = 0;
    for (const std::uint32_t size : sizes) {
      out.push_back({offset, size, ""});
      offset += size;
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::uint32_t> sizes;
    std::vector<std::size_t> ends;  // the batch ends from the start to the last chunk
  };
  // In the fourth case 1 + 1 MiB fit, but adding 63 would make 65, so the batch ends at 2. The
  // next holds 63 + 1, exactly 64 MiB, and ends at 4, which shows that the limit itself is
  // allowed.
  const Case cases[] = {
      {"none", {}, {}},
      {"twenty small chunks", std::vector<std::uint32_t>(20, kMiB), {8, 16, 20}},
      {"largest chunks go one by one", std::vector<std::uint32_t>(3, 64 * kMiB), {1, 2, 3}},
      {"bytes end a batch before the count", {kMiB, kMiB, 63 * kMiB, kMiB}, {2, 4}},
      {"a short last chunk", {16 * kMiB, 16 * kMiB, 8 * kMiB}, {3}},
  };
  for (const Case& c : cases) {
    const auto list = chunks(c.sizes);
    std::vector<std::size_t> ends;
    // Each batch starts where the last one ended. The loop finishes only because chunk_batch_end
    // returns an index past its start even for a chunk that fills the limit alone.
    for (std::size_t at = 0; at < list.size(); at = ends.back()) ends.push_back(chunk_batch_end(list, at));
    EXPECT_EQ(ends, c.ends) << c.name;
  }
  // The body limit holds the largest batch in Base64 with room for the rest of the message.
  EXPECT_GE(sync_transfer_body_limit(), (kMaxTransferBytes + 2) / 3 * 4 + 4096);
}

TEST(SyncSchedule, DueTimesOnATestClock) {
  // The schedule reads this variable through the lambda, so assigning to it moves time without
  // sleeping.
  std::uint64_t now = 100;
  SyncSchedule schedule([&] { return now; });
  schedule.schedule("b");
  now = 101;
  schedule.schedule("b");  // the earlier due time stays
  schedule.schedule("a");
  // Scheduled at 100, "b" is due at 102; the second call at 101 would give 103 and is ignored. "a"
  // is new at 101 and so due at 103.
  EXPECT_EQ(*schedule.due_at("b"), 102u);
  EXPECT_TRUE(schedule.take_due().empty());
  now = 102;
  // An entry is due at its very second, not after it. Taking it also removes it, so it does not
  // come back in the next call.
  EXPECT_EQ(schedule.take_due(), std::vector<std::string>{"b"});
  now = 103;
  EXPECT_EQ(schedule.take_due(), std::vector<std::string>{"a"});
  EXPECT_FALSE(schedule.due_at("b"));
  // A running link is tried again two seconds later.
  schedule.schedule("c");
  schedule.schedule("d");
  now = 105;
  std::vector<std::string> started;
  // Equal to the current time, so no interval has passed since the last periodic run and only "c"
  // and "d", both due at 105, are handled.
  std::uint64_t last_periodic = now;  // no periodic scheduling in this pass
  // Returning false tells the pass that the link could not start. "c" is then put back for 105 + 2
  // = 107, while "d" starts and leaves the schedule.
  scheduler_pass(schedule, last_periodic, [&](const std::string& id) {
    if (id == "c") return false;
    started.push_back(id);
    return true;
  });
  EXPECT_EQ(started, std::vector<std::string>{"d"});
  EXPECT_EQ(*schedule.due_at("c"), 107u);
}

}  // namespace
}  // namespace vandrelle::com::sync
