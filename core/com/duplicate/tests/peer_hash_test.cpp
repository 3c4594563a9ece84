// The duplicate-hash exchange between instances: the messages against hand-built bytes and the
// schema tool, the peer's parameter clamps, bad bodies, and a whole job whose peer drive is hashed
// by the real peer route over its own index.
#include "core/com/duplicate/peer_hash.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xxhash.h>

#include "core/com/duplicate/tests/fixture.hpp"
#include "core/http/state_key.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/full_path.hpp"

namespace vandrelle::com::duplicate {
namespace {

using testing::pattern;
using testing::write;
namespace fs = std::filesystem;

std::vector<std::uint8_t> words_to_bytes(std::initializer_list<std::uint64_t> words) {
  std::vector<std::uint8_t> out;
  for (std::uint64_t w : words)
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return out;
}

// One reply, built word by word: a drive element at position 1 with three files (hashed, status 7,
// changed), after the segment table of one segment of 13 words.
std::vector<std::uint8_t> hand_built_reply() {
  return words_to_bytes({
      0x0000000D'00000000,                       // one segment of 13 words
      0x00010001'00000000,                       // root: struct, data 1, pointers 1
      0x00000000'00000001,                       // phase full
      0x00000017'00000001,                       // drives: inline composite, 2 words
      0x00010001'00000004,                       // tag: 1 element, data 1, pointers 1
      0x00000000'00000001,                       // drive position 1
      0x00000037'00000001,                       // files: inline composite, 6 words
      0x00000002'0000000C,                       // tag: 3 elements, data 2, pointers 0
      0x00000000'0000000A, 0x00000000'0000AABB,  // slot 10, status 0, digest
      0x00000007'0000000B, 0x00000000'00001234,  // slot 11, status 7 (read as 3), digest ignored
      0x00000004'0000000C, 0x00000000'00000000,  // slot 12, status 4
  });
}

TEST(PeerHashMessages, ReplyFromHandBuiltBytes) {
  struct Case {
    const char* what;
    ServerDrives drives;
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint8_t>> want;  // key -> digest, status
  } cases[] = {
      {"position 1 is local drive 9",
       {{5, 9}, {{5, 0}, {9, 1}}},
       {{outcome_key(9, 10), {0xAABB, kHashed}},
        {outcome_key(9, 11), {0, kFailed}},
        {outcome_key(9, 12), {0, kChanged}}}},
      {"a position past the server's drives is skipped", {{5}, {{5, 0}}}, {}},
  };
  for (const Case& c : cases) {
    OutcomeMap outcomes;
    ASSERT_TRUE(merge_hash_reply(hand_built_reply(), c.drives, outcomes)) << c.what;
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint8_t>> got;
    for (const auto& [key, o] : outcomes) got[key] = {o.digest, o.status};
    EXPECT_EQ(got, c.want) << c.what;
  }

  // Our own reply writer gives the same bytes for the same outcomes (status 7 written as 3).
  const HashReplyDrive drive{1, {{10, {0xAABB, kHashed}}, {11, {0x1234, kFailed}}, {12, {0, kChanged}}}};
  auto written = encode_hash_reply(true, std::span(&drive, 1));
  ASSERT_TRUE(written);
  auto expected = hand_built_reply();
  expected[8 * 10 + 4] = kFailed;                        // status word of slot 11
  for (int i = 0; i < 8; ++i) expected[8 * 11 + i] = 0;  // its digest is not sent
  EXPECT_EQ(*written, expected);
}

TEST(PeerHashMessages, RefusesWhatIsNotAReply) {
  auto bytes = hand_built_reply();
  auto truncated = bytes;
  truncated.resize(bytes.size() - 8);
  auto not_a_list = bytes;
  not_a_list[8 * 3] = 0;  // the drives pointer becomes a struct pointer
  auto files_not_structs = bytes;
  files_not_structs[8 * 6 + 4] = 0x35;  // the files list of 64-bit values instead of structs
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool request_refused;  // the peer answers a drive whose files do not read with no files
  } cases[] = {
      {"empty", {}, true},
      {"not whole words", {1, 2, 3}, true},
      {"truncated", truncated, true},
      {"drives not a list", not_a_list, true},
      {"files not structs", files_not_structs, false},
  };
  for (const Case& c : cases) {
    OutcomeMap outcomes;
    const auto merged = merge_hash_reply(c.bytes, {{5, 9}, {{5, 0}, {9, 1}}}, outcomes);
    ASSERT_FALSE(merged) << c.what;
    EXPECT_EQ(merged.error().kind, PeerHashError::Kind::malformed) << c.what;
    const auto request = decode_hash_request(c.bytes);
    EXPECT_EQ(!request, c.request_refused) << c.what;
    if (request) {
      ASSERT_EQ(request->drives.size(), 1u);
      EXPECT_TRUE(request->drives[0].files.empty());
    }
  }
}

// The request as the schema tool reads it, and the peer's clamps of the parameters it receives.
TEST(PeerHashMessages, RequestLayoutAndPeerClamps) {
  const RemoteBatch batch{{0, {{10, 3, 7}, {11, 5, 8}}}, {2, {{4, 9, 1}}}};
  auto bytes = encode_hash_request(true, DuplicateJobParams{4096, 9, 1 << 20, true}, batch);
  ASSERT_TRUE(bytes);
  const base::testing::TempDir dir;
  const fs::path file = dir / "request.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  const std::string command = "capnp decode --short " + std::string(VANDRELLE_DUPLICATE_HASH_SCHEMA) +
                              " HashRequest < " + file.string();
  std::string decoded;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) decoded.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0) << decoded;
  }
  EXPECT_EQ(
      decoded,
      "(phase = full, fastMode = true, headBytes = 4096, sampleBlocks = 9, sampleThreshold = 1048576, "
      "drives = [(drive = 0, files = [(slot = 10, size = 3, modified = 7), (slot = 11, size = 5, modified = "
      "8)]), (drive = 2, files = [(slot = 4, size = 9, modified = 1)])])\n");

  struct Case {
    DuplicateJobParams sent;
    bool full;
    DuplicateJobParams used;
  } cases[] = {
      {{4096, 9, 1 << 20, true}, true, {4096, 9, 1 << 20, true}},
      {{0, 0, 0, false}, false, {1, 9, 1 << 20, false}},
      {{7, 100, 5, true}, true, {7, 64, 5, true}},
  };
  for (const Case& c : cases) {
    auto request = decode_hash_request(*encode_hash_request(c.full, c.sent, batch));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->full, c.full);
    EXPECT_EQ(request->params.head_bytes, c.used.head_bytes);
    EXPECT_EQ(request->params.sample_blocks, c.used.sample_blocks);
    EXPECT_EQ(request->params.sample_threshold, c.used.sample_threshold);
    EXPECT_EQ(request->params.fast_mode, c.used.fast_mode);
    ASSERT_EQ(request->drives.size(), 2u);
    EXPECT_EQ(request->drives[1].drive, 2);
    ASSERT_EQ(request->drives[0].files.size(), 2u);
    EXPECT_EQ(request->drives[0].files[1].slot, 11u);
    EXPECT_EQ(request->drives[0].files[1].size, 5u);
    EXPECT_EQ(request->drives[0].files[1].modified, 8u);
  }
  EXPECT_EQ(encode_hash_request(false, DuplicateJobParams{1ull << 32, 9, 1, false}, batch).error(),
            (PeerHashError{PeerHashError::Kind::unencodable, "head_bytes does not fit 32 bits"}));
}

struct Answer {
  std::uint16_t status = 0;
  std::string body;
};

Answer call_route(const std::shared_ptr<ntfs_cache::SharedCore>& core, std::string body) {
  http::HttpRequest request;
  request.method = http::Method::post;
  request.body = std::move(body);
  http::HttpReply reply;
  http::RequestContext context{request, reply, {}, {}};
  context.states.put(http::kCoreDataState, core);
  duplicate_hash_internal_handler({false, 2})(context);
  return {reply.status, reply.body()};
}

// A job on this instance whose second drive is mounted from a peer: the peer's files go through
// the real exchange (request writer, the peer's route over its own index, reply reader) and group
// with the local copy; a peer that refuses fails only its files.
TEST(PeerHashExchange, AJobGroupsALocalFileWithItsCopyOnThePeer) {
  base::testing::TempDir local_dir, peer_dir;
  ::chmod(local_dir.path().c_str(), 0755);
  ::chmod(peer_dir.path().c_str(), 0755);
  const std::string shared = pattern(9000, 3);
  write(local_dir / "mine.bin", shared);
  write(local_dir / "near.bin", shared.substr(0, 8999) + "x");  // equal head, last byte differs
  write(peer_dir / "theirs.bin", shared);
  write(peer_dir / "near_too.bin", pattern(9000, 4));
  auto local_scan = ntfs_cache::scan_drive(local_dir.path().string(), [](std::string_view) {});
  auto peer_scan = ntfs_cache::scan_drive(peer_dir.path().string(), [](std::string_view) {});
  ASSERT_TRUE(local_scan && peer_scan);
  ntfs_cache::DriveScanResult mounted = *peer_scan;
  auto peer_core = std::make_shared<ntfs_cache::SharedCore>();
  peer_core->data = std::make_unique<ntfs_cache::CoreData>();
  peer_core->data->add_drive(std::move(*peer_scan), peer_dir.path().string(), "", true);
  auto core = std::make_shared<ntfs_cache::SharedCore>();
  core->data = std::make_unique<ntfs_cache::CoreData>();
  core->data->add_drive(std::move(*local_scan), local_dir.path().string(), "", true);
  core->data->add_drive(std::move(mounted), peer_dir.path().string(), "peer", false);
  core->data->build_views();

  int exchanges = 0;
  const PeerHasher peer = peer_hasher(
      [&](const std::string& server,
          std::vector<std::uint8_t> body) -> std::expected<std::vector<std::uint8_t>, PeerHashError> {
        EXPECT_EQ(server, "peer");
        ++exchanges;
        const Answer answer = call_route(peer_core, std::string(body.begin(), body.end()));
        if (answer.status != 200)
          return std::unexpected(
              PeerHashError{PeerHashError::Kind::exchange, "status " + std::to_string(answer.status)});
        return std::vector<std::uint8_t>(answer.body.begin(), answer.body.end());
      });
  records::SearchReqJson filter;
  filter.mode = "wildcard";
  filter.search_content = "*";
  DuplicateState state;
  state.running = true;
  run_duplicate_job({filter, DuplicateJobParams{4096, 9, 1 << 20, false}, core, &state, peer, false});
  ASSERT_EQ(state.groups.size(), 1u);
  const DuplicateGroup& g = state.groups[0];
  ASSERT_EQ(g.files.size(), 2u);
  EXPECT_EQ(g.files[0].name, "mine.bin");
  EXPECT_EQ(g.files[1].server_name, "peer");
  EXPECT_EQ(g.files[1].name, "theirs.bin");
  EXPECT_EQ(g.group_id, fmt::format("size:9000|xxh3:{:016x}", XXH3_64bits(shared.data(), shared.size())));
  EXPECT_EQ(exchanges, 2);  // one batch per phase

  // The peer changed a file after this index saw it: the route says so and nothing groups.
  write(peer_dir / "theirs.bin", shared + "more");
  const auto request = encode_hash_request(true, {}, RemoteBatch{{0, {{1u << 30, 1, 1}}}});
  ASSERT_TRUE(request);
  const Answer reply = call_route(peer_core, std::string(request->begin(), request->end()));
  ASSERT_EQ(reply.status, 200);
  OutcomeMap outcomes;
  ASSERT_TRUE(
      merge_hash_reply(std::span(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size()),
                       {{1}, {{1, 0}}}, outcomes));
  EXPECT_EQ(outcomes.at(outcome_key(1, 1u << 30)).status, kNotFound);
  state.groups.clear();
  state.running = true;
  run_duplicate_job({filter, DuplicateJobParams{4096, 9, 1 << 20, false}, core, &state, peer, false});
  EXPECT_TRUE(state.groups.empty());

  // A body that is not a request is refused.
  const Answer bad = call_route(peer_core, "not a message");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"Invalid request"})");
}

// The slot, size and modified time the index holds for `path` on drive 0 of `core`.
std::optional<RemoteFile> indexed_file(const ntfs_cache::CoreData& core, const fs::path& path) {
  const ntfs_cache::DriveSlots& slots = core.slots[0];
  for (std::uint32_t slot = 0; slot < slots.size(); ++slot)
    if (ntfs_cache::entry_full_path(core.slots, 0, slot) == path.string())
      return RemoteFile{slot, slots[slot].size, slots[slot].modified};
  return std::nullopt;
}

// Only phase 1 is the full phase on the peer: any other value, also one outside the enumeration,
// hashes the head and is answered as the head phase (0). Our writer sends only 0 or 1, so the
// phase is patched into its bytes.
TEST(PeerHashExchange, ThePeerHashesTheHeadForEveryPhaseButFull) {
  base::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string content = pattern(9000, 6);
  write(dir / "file.bin", content);
  auto scan = ntfs_cache::scan_drive(dir.path().string(), [](std::string_view) {});
  ASSERT_TRUE(scan);
  auto core = std::make_shared<ntfs_cache::SharedCore>();
  core->data = std::make_unique<ntfs_cache::CoreData>();
  core->data->add_drive(std::move(*scan), dir.path().string(), "", true);
  const std::optional<RemoteFile> file = indexed_file(*core->data, dir / "file.bin");
  ASSERT_TRUE(file);

  const std::uint64_t head = XXH3_64bits(content.data(), 4096);
  const std::uint64_t whole = XXH3_64bits(content.data(), content.size());
  // Both messages are one segment: an 8-byte segment table, the root pointer, then the root's data,
  // whose first two bytes are the phase.
  constexpr std::size_t kPhaseAt = 16;
  const auto phase_of = [](const auto& bytes) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[kPhaseAt]) |
                                      static_cast<std::uint8_t>(bytes[kPhaseAt + 1]) << 8);
  };
  struct Case {
    std::uint16_t sent;
    std::uint16_t answered;
    std::uint64_t digest;
  } cases[] = {{0, 0, head}, {1, 1, whole}, {2, 0, head}, {0xFFFF, 0, head}};
  for (const Case& c : cases) {
    auto bytes =
        encode_hash_request(false, DuplicateJobParams{4096, 9, 1 << 20, false}, RemoteBatch{{0, {*file}}});
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->at(0), 0) << "one segment";
    (*bytes)[kPhaseAt] = static_cast<std::uint8_t>(c.sent);
    (*bytes)[kPhaseAt + 1] = static_cast<std::uint8_t>(c.sent >> 8);
    ASSERT_EQ(phase_of(*bytes), c.sent);
    EXPECT_EQ(decode_hash_request(*bytes)->full, c.sent == 1) << c.sent;

    const Answer answer = call_route(core, std::string(bytes->begin(), bytes->end()));
    ASSERT_EQ(answer.status, 200) << c.sent;
    ASSERT_GT(answer.body.size(), kPhaseAt + 1);
    ASSERT_EQ(answer.body[0], 0) << "one segment";
    EXPECT_EQ(phase_of(answer.body), c.answered) << c.sent;
    OutcomeMap outcomes;
    ASSERT_TRUE(merge_hash_reply(
        std::span(reinterpret_cast<const std::uint8_t*>(answer.body.data()), answer.body.size()),
        {{0}, {{0, 0}}}, outcomes));
    const HashOutcome& got = outcomes.at(outcome_key(0, file->slot));
    EXPECT_EQ(got.status, kHashed) << c.sent;
    EXPECT_EQ(got.digest, c.digest) << c.sent;
  }
}

// A peer that fails one batch (its login check answers 401, it answers 500, or its reply does
// not read) loses only that batch's files: the server's next batch still goes, and its files
// group with the local copy.
TEST(PeerHashExchange, AFailedBatchCostsOnlyItsOwnFiles) {
  base::testing::TempDir local_dir, peer_dir;
  ::chmod(local_dir.path().c_str(), 0755);
  ::chmod(peer_dir.path().c_str(), 0755);
  const std::string shared = pattern(9000, 7);
  write(local_dir / "mine.bin", shared);
  constexpr std::size_t kCopies = 300;  // the head phase sends them as 256 + 44
  for (std::size_t i = 0; i < kCopies; ++i) write(peer_dir / fmt::format("copy{:03}.bin", i), shared);
  auto local_scan = ntfs_cache::scan_drive(local_dir.path().string(), [](std::string_view) {});
  auto peer_scan = ntfs_cache::scan_drive(peer_dir.path().string(), [](std::string_view) {});
  ASSERT_TRUE(local_scan && peer_scan);
  ntfs_cache::DriveScanResult mounted = *peer_scan;
  auto peer_core = std::make_shared<ntfs_cache::SharedCore>();
  peer_core->data = std::make_unique<ntfs_cache::CoreData>();
  peer_core->data->add_drive(std::move(*peer_scan), peer_dir.path().string(), "", true);
  auto core = std::make_shared<ntfs_cache::SharedCore>();
  core->data = std::make_unique<ntfs_cache::CoreData>();
  core->data->add_drive(std::move(*local_scan), local_dir.path().string(), "", true);
  core->data->add_drive(std::move(mounted), peer_dir.path().string(), "peer", false);
  core->data->build_views();
  records::SearchReqJson filter;
  filter.mode = "wildcard";
  filter.search_content = "*";

  for (const std::string fault : {"status 401", "status 500", "a reply cut short"}) {
    int exchanges = 0;
    std::set<std::uint32_t> failed;  // the slots of the batch that fails
    const PeerHasher peer = peer_hasher(
        [&](const std::string&,
            std::vector<std::uint8_t> body) -> std::expected<std::vector<std::uint8_t>, PeerHashError> {
          const Answer answer = call_route(peer_core, std::string(body.begin(), body.end()));
          EXPECT_EQ(answer.status, 200);
          std::vector<std::uint8_t> reply(answer.body.begin(), answer.body.end());
          if (++exchanges > 1) return reply;
          const auto request = decode_hash_request(body);
          EXPECT_TRUE(request);
          if (request)
            for (const HashRequestDrive& drive : request->drives)
              for (const RemoteFile& file : drive.files) failed.insert(file.slot);
          if (fault != "a reply cut short")
            return std::unexpected(PeerHashError{PeerHashError::Kind::exchange, fault});
          reply.resize(reply.size() - 8);
          return reply;
        });
    DuplicateState state;
    state.running = true;
    run_duplicate_job({filter, DuplicateJobParams{4096, 9, 1 << 20, false}, core, &state, peer, false});
    EXPECT_EQ(exchanges, 3) << fault;  // two head batches, then the 44 survivors in one full batch
    EXPECT_EQ(failed.size(), 256u) << fault;
    ASSERT_EQ(state.groups.size(), 1u) << fault;
    const std::vector<DuplicateFile>& files = state.groups[0].files;
    EXPECT_EQ(files.size(), 1 + kCopies - 256) << fault;
    EXPECT_EQ(files[0].name, "mine.bin") << fault;
    for (const DuplicateFile& f : files) {
      if (f.server_name == "peer") {
        EXPECT_FALSE(failed.contains(f.file_id)) << fault << ": " << f.name;
      }
    }
  }
}

}  // namespace
}  // namespace vandrelle::com::duplicate
