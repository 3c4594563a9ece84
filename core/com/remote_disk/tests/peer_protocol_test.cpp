/*
 * Checks the drive index encoding, the table of mounted sides and the mount request without a
 * network. Indexes are built in memory, sent through write_drive_index and read back with
 * read_drive_index, and one index laid out by hand ties both to fixed bytes, so a mistake made
 * alike in writer and reader still shows. The mount tests use the writer's output as the body of a
 * scripted reply and let request_remote_mount decode it. FakePeer plays the other side, so its
 * replies must be queued in the order in which the calls ask for them.
 */
#include "core/com/remote_disk/peer_protocol.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "core/com/remote_disk/drive_index.hpp"
#include "name_arena/name_arena.hpp"

namespace vandrelle::com::remote_disk {
namespace {

using ntfs_cache::DriveSlots;
using ntfs_cache::FileInfo;

// Copies the eight bytes of each number as they lie in memory, so the literals below can be read
// as numbers and still come out as little-endian words.
std::string words(std::initializer_list<std::uint64_t> list) {
  std::string out;
  for (std::uint64_t w : list) {
    char b[8];
    std::memcpy(b, &w, 8);  // little-endian host
    // The explicit length keeps zero bytes; an append of a plain C string would stop at the first
    // one.
    out.append(b, 8);
  }
  return out;
}

// One drive of two slots: slot 0 free, slot 1 a folder "x" below slot 0, size 42, mtime 7, laid
// out word by word as the wire tables put it.
const std::string kTinyIndex = words({
    0x0000000e00000000ull,                      // one segment of 14 words
    0x0001000000000000ull,                      // root: struct, 0 data words, 1 pointer
    1ull | (7ull << 32) | (1ull << 35),         // drives: composite list of 1 word
    (1ull << 2) | (1ull << 48),                 // tag: 1 element, 0 data, 1 pointer
    1ull | (7ull << 32) | (4ull << 35),         // slots: composite list of 4 words
    (2ull << 2) | (1ull << 32) | (1ull << 48),  // tag: 2 elements, 1 data word, 1 pointer
    1ull,
    0ull,  // slot 0: discriminant 1 (free)
    0ull,
    (3ull << 32) | (1ull << 48),  // slot 1: entry, struct of 3 data words, 1 pointer
    1ull << 32,                   // parent 0, is_dir (bit 32), not executable
    42ull,
    7ull,                                // size, mtime
    1ull | (2ull << 32) | (2ull << 35),  // name: byte list of 2 ("x" and its NUL)
    0x0000000000000078ull,
});

// Reading the fixed bytes tests the reader alone. Writing the decoded drive again must then give
// the same bytes, which holds the writer to the same word order and sizes.
TEST(DriveIndex, WireLayoutMatchesTheTablesBothWays) {
  auto drives = read_drive_index(kTinyIndex);
  ASSERT_TRUE(drives) << drives.error().message;
  ASSERT_EQ(drives->size(), 1u);
  const DriveSlots& d = (*drives)[0];
  ASSERT_EQ(d.size(), 2u);
  EXPECT_TRUE(d[0].is_free());
  // The wire list counts two bytes, but the name that comes out is one byte long: the closing NUL
  // belongs to the encoding and not to the name.
  EXPECT_EQ(name_arena::interned_name_bytes(d[1].name), "x");
  EXPECT_EQ(d[1].is_dir, 1);
  EXPECT_EQ(d[1].executable, 0);
  EXPECT_EQ(d[1].size, 42u);
  EXPECT_EQ(d[1].modified, 7u);
  EXPECT_EQ(d[1].parent, 0u);

  // Slots, local flags and server names are parallel vectors with one element per drive, so a test
  // drive needs a push to all three.
  ntfs_cache::CoreData core;
  core.slots.push_back(d);
  // The flag must be set here, since a drive with flag 0 is left out of the message and the bytes
  // would differ.
  core.local_flags.push_back(1);
  core.server_names.push_back("B");
  EXPECT_EQ(write_drive_index(core), kTinyIndex);
}

// Uses slots 0, 5 and 6 of eight: a root, a folder below it and a file below the folder. The gap
// at 1 to 4 is deliberate: if free slots were squeezed out on the way, parent 5 would name the
// wrong entry or none.
DriveSlots sample_drive(const std::string& file) {
  DriveSlots d(8);
  d[0] = FileInfo{.name = name_arena::intern_name("/srv"), .parent = 0, .is_dir = 1, .executable = 0};
  d[5] = FileInfo{.name = name_arena::intern_name("data"), .parent = 0, .is_dir = 1, .executable = 0};
  d[6] =
      FileInfo{.size = 9, .modified = 3, .name = name_arena::intern_name(file), .parent = 5, .executable = 1};
  // Slot 7 stays free: later parents must still point right.
  return d;
}

// The local flags are 1, 0, 1, so the message holds drives 0 and 2 of the index, and the file "b"
// is found in the second drive of the message.
TEST(DriveIndex, OnlyLocalDrivesTravelAndFreeSlotsKeepTheirPlaces) {
  ntfs_cache::CoreData core;
  for (auto [file, local] : {std::pair{"a", 1}, std::pair{"mounted", 0}, std::pair{"b", 1}}) {
    core.slots.push_back(sample_drive(file));
    core.local_flags.push_back(static_cast<std::uint8_t>(local));
    core.server_names.push_back(local ? "B" : "C");
  }
  auto drives = read_drive_index(write_drive_index(core));
  ASSERT_TRUE(drives) << drives.error().message;
  ASSERT_EQ(drives->size(), 2u);
  EXPECT_EQ(name_arena::interned_name_bytes((*drives)[1][6].name), "b");
  EXPECT_EQ((*drives)[0][6].executable, 1);
  EXPECT_TRUE((*drives)[0][7].is_free());
  EXPECT_TRUE((*drives)[0][1].is_free());
  // Change batches name a drive by its place in this message.
  EXPECT_EQ(message_drive_number(core, 0), 0);
  // Drive 1 did not travel and has no number. Drive 2 moves up to place 1, and drive 3 lies past
  // the end of the index.
  EXPECT_EQ(message_drive_number(core, 1), std::nullopt);
  EXPECT_EQ(message_drive_number(core, 2), 1);
  EXPECT_EQ(message_drive_number(core, 3), std::nullopt);

  // An index without drives is still a well-formed message and decodes to an empty list. Turning
  // that into a failure is left to request_remote_mount, as a case further down shows.
  auto none = read_drive_index(write_drive_index(ntfs_cache::CoreData{}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Each case starts from a valid drive, changes one thing and expects the decoded result to be
// refused, so a failure points at a single rule.
TEST(DriveIndex, HostileIndexesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(DriveSlots&)> spoil;
  };
  const Case cases[] = {
      {"parent out of range", [](DriveSlots& d) { d[6].parent = 99; }},
      {"cycle",
       [](DriveSlots& d) {
         // Both parents are in range and neither slot is its own parent, so only following the
         // chain 5, 6, 5 reveals the loop.
         d[5].parent = 6;
         d[6].parent = 5;
       }},
      {"self parent", [](DriveSlots& d) { d[6].parent = 6; }},
      {"slash in name", [](DriveSlots& d) { d[6].name = name_arena::intern_name("../etc"); }},
      {"dot-dot", [](DriveSlots& d) { d[6].name = name_arena::intern_name(".."); }},
      {"dot", [](DriveSlots& d) { d[6].name = name_arena::intern_name("."); }},
      {"NUL", [](DriveSlots& d) { d[6].name = name_arena::intern_name(std::string("a\0b", 3)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ntfs_cache::CoreData core;
    core.slots.push_back(sample_drive("f"));
    c.spoil(core.slots[0]);
    core.local_flags.push_back(1);
    core.server_names.push_back("B");
    EXPECT_FALSE(read_drive_index(write_drive_index(core)));
  }
  // The root parent path of slot 0 may hold "/", and a root folder of "/" is named so.
  DriveSlots root = sample_drive("f");
  // Slot 5 is a folder directly below slot 0. The slots are checked directly here, with no
  // encoding in between.
  root[5].name = name_arena::intern_name("/");
  EXPECT_EQ(check_drive_slots(root), "");

  // Framing faults: empty, torn, a list pointer far beyond the body, a name that is not UTF-8.
  EXPECT_EQ(read_drive_index("").error().message, "empty remote object payload");
  // Drops the last word, which holds the name. The header still announces 14 words while 13 follow
  // it.
  EXPECT_FALSE(read_drive_index(kTinyIndex.substr(0, kTinyIndex.size() - 8)));
  std::string far = kTinyIndex;
  const std::uint64_t huge = 1ull | (1000000ull << 2) | (7ull << 32) | (4ull << 35);
  std::memcpy(far.data() + 8 * 5, &huge, 8);
  EXPECT_FALSE(read_drive_index(far));
  std::string bad_utf8 = kTinyIndex;
  // Word 14 is the last one and begins with the name's only letter. The byte 0xff occurs in no
  // valid UTF-8 sequence.
  bad_utf8[8 * 14] = '\xff';
  EXPECT_FALSE(read_drive_index(bad_utf8));
}

TEST(MountedSideTable, RegistrationsReplaceBySessionOrAddressAndName) {
  MountedSide side;
  auto reg = [](std::string url, std::string name, std::string session) {
    ChangeCallBackEntry e;
    e.base_url = std::move(url);
    e.server_name = std::move(name);
    e.mount_session_id = std::move(session);
    // Registration replaces this value with the table's own id, which the check of regs[0] relies
    // on.
    e.instance_id = "theirs";
    return e;
  };
  side.register_session(reg("http://a", "B", "s1"));
  // Marks the status of s1, so that the repeated registration can be seen to keep it instead of
  // starting a new one.
  side.update_status("s1", [](CallbackStatus& s) { s.pending_batches = 3; });
  side.register_session(reg("http://a", "B", "s1"));  // an existing status stays
  EXPECT_EQ(side.status("s1")->pending_batches, 3u);
  side.register_session(reg("http://a", "B", "s2"));  // same address and name: replaces s1
  side.register_session(reg("http://c", "B", "s3"));
  side.register_session(reg("http://a", "B", ""));  // no session: appended, replaces nothing
  auto regs = side.registrations();
  // Five registrations leave three: s2 in the place of s1, s3 under its other address, and the one
  // without a session.
  ASSERT_EQ(regs.size(), 3u);
  EXPECT_EQ(regs[0].mount_session_id, "s2");
  EXPECT_EQ(regs[0].instance_id, side.instance_id());
  // The address given here is not the one s3 registered with, so session and name are enough to
  // find it.
  side.unregister(reg("", "B", "s3"));
  EXPECT_EQ(side.registrations().size(), 2u);
  side.unregister(reg("", "B", ""));  // no session: every registration of the name
  EXPECT_FALSE(side.has_registrations());
  EXPECT_EQ(side.instance_id().size(), 32u);
  // A second table in the same process gets another id, so the id belongs to the object and not to
  // the process.
  EXPECT_NE(side.instance_id(), MountedSide().instance_id());
}

// A scripted peer: `build` makes requests under a fixed address and `send` answers them from the
// queue. The `send` lambda captures `this`, so a copied or moved FakePeer would keep working on
// the members of the old object; the tests construct it in place and pass the two functions on.
struct FakePeer {
  std::vector<peer::PeerRequest> seen;
  std::vector<peer::PeerReply> replies;
  PeerRequestFor build = [](std::string method, std::string_view path) -> std::optional<peer::PeerRequest> {
    peer::PeerRequest r;
    r.method = std::move(method);
    r.url = "http://peer" + std::string(path);
    return r;
  };
  PeerSend send = [this](peer::PeerRequest r,
                         std::size_t) -> std::expected<peer::PeerReply, peer::PeerError> {
    // Recorded before the outcome is known, so a send that fails can be inspected too.
    seen.push_back(std::move(r));
    // An empty queue acts as a peer that cannot be reached, which also exposes a request that a
    // test did not plan for.
    if (replies.empty()) return std::unexpected(peer::PeerError{peer::PeerError::Kind::transport, "refused"});
    auto reply = replies.front();
    replies.erase(replies.begin());
    return reply;
  };
};

// The mount request goes out first. A second request, for the instance report, follows only when
// the first reply does not name the instance, so one or two replies are queued accordingly.
TEST(MountCalls, OutcomesOfTheMountRequest) {
  ntfs_cache::CoreData core;
  core.slots.push_back(sample_drive("f"));
  core.local_flags.push_back(1);
  core.server_names.push_back("B");
  const std::string index = write_drive_index(core);
  const std::string empty_index = write_drive_index(ntfs_cache::CoreData{});
  // The second value turns monitoring on; with it the request carries a body that registers the
  // callback.
  MountCall call{"B", true, "http://127.0.0.1:1", 1, "tok"};

  {  // header present: the drives and its instance id; the body registers the callback
    FakePeer p;
    // The header is spelled in mixed case here and in lower case further down, so its lookup has
    // to ignore case.
    p.replies.push_back({200, {{"X-Vandrelle-Instance-Id", "inst1"}}, index, {}});
    auto r = request_remote_mount(call, p.build, p.send);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->instance_id, "inst1");
    EXPECT_EQ(r->mount_session_id.size(), 32u);
    auto sent = read_change_callback_entry(*p.seen[0].body);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->callback_token, "tok");
    // The session id is made during the call. The peer and the caller must hold the same one, or
    // later messages could not be matched to this mount.
    EXPECT_EQ(sent->mount_session_id, r->mount_session_id);
  }
  {  // no header: the instance report names the peer
    FakePeer p;
    p.replies.push_back({200, {{"x-vandrelle-instance-id", ""}}, index, {}});
    p.replies.push_back({200, {}, R"({"server_name":"B","instance_id":"inst2","started_at":5})", {}});
    auto r = request_remote_mount(call, p.build, p.send);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->instance_id, "inst2");
    // The follow-up carries the session id of the mount just made, so the peer can tell which
    // session is asking.
    EXPECT_EQ(p.seen[1].url,
              "http://peer/api/remote_instance_internal?mount_session_id=" + r->mount_session_id);
  }
  struct Case {
    MountCall call;
    std::vector<peer::PeerReply> replies;
    RemoteDiskFailure cause;
    std::string error;
  };
  using enum RemoteDiskFailure;
  // The first case queues no reply and expects `unavailable`: had a request been sent, the result
  // would be `transport`, as in the second case. The 599 case shows the text used for a status
  // without a known phrase. In the last case the mount itself succeeds, and the failed instance
  // check still fails the whole call.
  const Case cases[] = {
      {{"B", true, "  ", 1, "t"}, {}, unavailable, "callback url is required for monitored mount"},
      {call, {}, transport, "refused"},
      {call, {{401, {}, "", {}}}, peer_status, "remote mount failed: 401 Unauthorized"},
      {call, {{299 + 300, {}, "", {}}}, peer_status, "remote mount failed: 599 <unknown status code>"},
      {call,
       {{200, {{"x-vandrelle-instance-id", "i"}}, empty_index, {}}},
       bad_message,
       "remote mount returned no drives"},
      {call,
       {{200, {}, index, {}}, {500, {}, "", {}}},
       peer_status,
       "remote instance check failed: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    FakePeer p;
    p.replies = c.replies;
    auto r = request_remote_mount(c.call, p.build, p.send);
    ASSERT_FALSE(r) << c.error;
    // Cause and text are compared together, so the wording of the messages is part of what callers
    // can count on.
    EXPECT_EQ(r.error(), (RemoteDiskError{c.cause, c.error}));
  }
  {  // an unmonitored mount sends no body
    FakePeer p;
    p.replies.push_back({200, {{"x-vandrelle-instance-id", "i"}}, index, {}});
    // The callback address is required for a monitored mount only, so this call goes through.
    ASSERT_TRUE(request_remote_mount({"B", false, "", 3, "t"}, p.build, p.send));
    EXPECT_FALSE(p.seen[0].body);
  }
}

}  // namespace
}  // namespace vandrelle::com::remote_disk
