#include "core/com/remote_disk/callbacks.hpp"

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/testing/wait.hpp"
#include "core/com/remote_disk/mount_drives.hpp"
#include "core/http/state_key.hpp"
#include "core/ntfs_cache/live/live_index.hpp"
#include "name_arena/name_arena.hpp"

namespace vandrelle::com::remote_disk {
namespace {

using ntfs_cache::IndexOp;

std::uint64_t word_at(const std::string& bytes, std::size_t word) {
  std::uint64_t v = 0;
  std::memcpy(&v, bytes.data() + 8 * word, 8);
  return v;
}

IndexOp op(std::uint8_t kind, std::uint32_t slot, std::uint32_t parent, std::string name) {
  IndexOp o;
  o.kind = static_cast<ntfs_cache::IndexOpKind>(kind);
  o.slot = slot;
  o.parent = parent;
  o.name = std::move(name);
  o.size = 11;
  o.modified = 22;
  return o;
}

TEST(ChangeBatch, LayoutAndRoundTrip) {
  IndexOp o = op(1, 0x01020304, 5, "a");
  o.is_dir = 1;
  o.executable = 1;
  const std::string body = encode_change_batch({{{o}, 3}});
  // Word 0 is the segment table; the root follows at word 1.
  EXPECT_EQ(word_at(body, 2), 1ull | (7ull << 32) | (2ull << 35));  // drives: elements of 2 words in all
  EXPECT_EQ(word_at(body, 3), (1ull << 2) | (1ull << 32) | (1ull << 48));  // 1 data word, 1 pointer
  EXPECT_EQ(word_at(body, 4), 3u);                                         // drive in byte 0
  EXPECT_EQ(word_at(body, 6), (1ull << 2) | (4ull << 32) | (3ull << 48));  // event: 4 data words, 3 pointers
  EXPECT_EQ(word_at(body, 7), 1ull | (1ull << 8) | (1ull << 9));           // kind, is_dir, executable
  EXPECT_EQ(word_at(body, 8), 0u);                                         // aux64
  EXPECT_EQ(word_at(body, 9), 11u);                                        // size
  EXPECT_EQ(word_at(body, 10), 22u);                                       // mtime
  const std::string id(body.data() + 8 * 15, 16);  // path "a" takes word 14; the entry id follows
  EXPECT_EQ(id, std::string("\x04\x03\x02\x01\0\0\0\0\0\0\0\0\0\0\0\0", 16));

  auto back = decode_change_batch(body);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].second, 3);
  EXPECT_EQ((*back)[0].first[0], o);

  auto empty = decode_change_batch(encode_change_batch({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::string short_id = body;
  short_id[8 * 12 + 4] = 2 | (15 << 3);  // the entry id pointer (word 12): 15 bytes instead of 16
  EXPECT_FALSE(decode_change_batch(short_id));
  EXPECT_FALSE(decode_change_batch(body.substr(0, 24)));
}

TEST(ChangeBatch, SignatureBindsEveryValueAndItsPlace) {
  const std::string base = callback_signature("ab", "c", "s", "e", "t", "body");
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Empty everything: the digest of five separators.
  EXPECT_EQ(callback_signature("", "", "", "", "", ""),
            "8855508aade16ec573d21e6a485dfd0a7624085c1a14b5ecdd6485de0c6839a4");
  const std::string others[] = {
      callback_signature("a", "bc", "s", "e", "t", "body"),
      callback_signature("ab", "c", "s", "e", "t", "bod"),
      callback_signature("ab", "c", "s", "e", "t", "body "),
      callback_signature("ab", "c", "s", "e", "T", "body"),
      callback_signature("ab", "c", "s", "e2", "t", "body"),
      callback_signature("ab", "c", "", "se", "t", "body"),
  };
  for (const auto& o : others) EXPECT_NE(o, base);
}

std::shared_ptr<MountedSide> side_with(std::vector<std::string> sessions) {
  auto side = std::make_shared<MountedSide>();
  for (auto& s : sessions) {
    ChangeCallBackEntry e;
    e.base_url = "http://m" + s;
    e.server_name = "B";
    e.mount_session_id = s;
    side->register_session(e);
  }
  return side;
}

TEST(CallbackSenderQueues, OneInFlightRetryAfterTwoSecondsAndConsecutiveIds) {
  std::uint64_t now = 100;
  auto side = side_with({"s1", "s2"});
  CallbackSender sender(side, [&] { return now; });
  sender.push({{op(1, 6, 5, "x")}, 0});
  sender.push({{}, 0});  // an empty batch is not copied
  auto sends = sender.tick();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].body, sends[1].body);
  EXPECT_EQ(sends[0].event_batch_id, side->instance_id() + "-0");
  EXPECT_EQ(sends[1].event_batch_id, side->instance_id() + "-1");

  // s1 fails: nothing more for it while in flight, then not before 2 s.
  sender.push({{op(3, 6, 5, "x")}, 0});
  EXPECT_TRUE(sender.tick().empty());  // both still in flight
  sender.handle_result({"s1", sends[0].event_batch_id, "callback status 409 Conflict"});
  EXPECT_EQ(side->status("s1")->failed_attempts, 1u);
  EXPECT_EQ(side->status("s1")->last_error, "callback status 409 Conflict");
  EXPECT_TRUE(sender.tick().empty());
  now += 2;
  auto again = sender.tick();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].event_batch_id, sends[0].event_batch_id);  // the oldest first, always
  sender.handle_result({"s1", again[0].event_batch_id, std::nullopt});
  EXPECT_EQ(side->status("s1")->failed_attempts, 0u);
  EXPECT_EQ(side->status("s1")->pending_batches, 1u);
  // A stale result (not the head) only clears the in-flight mark.
  sender.handle_result({"s2", "other", std::nullopt});
  EXPECT_EQ(sender.queued("s2"), 2u);
}

TEST(CallbackSenderQueues, The513thBatchGivesTheSessionUp) {
  auto side = side_with({"s1"});
  CallbackSender sender(side, [] { return 0; });
  for (int i = 0; i < 512; ++i) {
    sender.push({{op(1, 6, 5, "x")}, 0});
    sender.tick();  // the first goes in flight and stays there
  }
  EXPECT_EQ(sender.queued("s1"), 512u);
  EXPECT_FALSE(side->status("s1")->overflowed);
  sender.push({{op(1, 6, 5, "x")}, 0});
  sender.tick();
  const auto st = *side->status("s1");
  EXPECT_TRUE(st.overflowed);
  EXPECT_EQ(st.pending_batches, 0u);
  EXPECT_EQ(st.last_error, "callback pending queue overflow");
  sender.push({{op(1, 6, 5, "x")}, 0});
  EXPECT_TRUE(sender.tick().empty());
  EXPECT_EQ(sender.queued("s1"), 0u);
}

TEST(CallbackSenderQueues, OnlyDrivesTheMountersHaveArePassedOnUnderTheirMessageNumbers) {
  auto side = side_with({"s1"});
  // Drive 0 is local, 1 is mounted here from a third instance, 2 is the message's second drive.
  CallbackSender sender(
      side, [] { return 0; },
      [](std::uint8_t d) -> std::optional<std::uint8_t> {
        if (d == 1) return std::nullopt;
        return d == 2 ? 1 : 0;
      });
  sender.push({{op(1, 6, 5, "x")}, 1});
  EXPECT_TRUE(sender.tick().empty());
  sender.push({{op(1, 6, 5, "y")}, 2});
  const auto sends = sender.tick();
  ASSERT_EQ(sends.size(), 1u);
  const auto groups = decode_change_batch(sends[0].body);
  ASSERT_TRUE(groups) << groups.error().message;
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].second, 1);
  EXPECT_EQ((*groups)[0].first.at(0).name, "y");
}

TEST(CallbackSenderQueues, NothingIsKeptWithoutARegistration) {
  auto side = side_with({});
  CallbackSender sender(side);
  sender.push({{op(1, 6, 5, "x")}, 0});
  side->register_session([] {
    ChangeCallBackEntry e;
    e.mount_session_id = "s";
    return e;
  }());
  EXPECT_TRUE(sender.tick().empty());  // the batch came before anyone mounted
}

ntfs_cache::DriveSlots small_drive() {
  ntfs_cache::DriveSlots d(8);
  d[0] = {.name = name_arena::intern_name("/r"), .parent = 0, .is_dir = 1, .executable = 0};
  d[5] = {.name = name_arena::intern_name("d"), .parent = 0, .is_dir = 1, .executable = 0};
  d[6] = {.name = name_arena::intern_name("sub"), .parent = 5, .is_dir = 1, .executable = 0};
  d[7] = {.name = name_arena::intern_name("f"), .parent = 6, .executable = 0};
  return d;
}

class Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    core = std::make_shared<ntfs_cache::SharedCore>();
    core->data = std::make_unique<ntfs_cache::CoreData>();
    auto& c = *core->data;
    c.slots = {small_drive(), small_drive(), small_drive(), small_drive()};
    c.server_names = {"A", "B", "B", "C"};
    c.local_flags = {1, 0, 0, 0};
    tables = std::make_shared<RemoteDiskTables>();
    tables->accept_callback_token("B", "tok");
    tables->note_mounted("B", "inst", "sess");
    deps.tables = tables;
    deps.send_ops = [this](ntfs_cache::live::TypedOps b) {
      applied.push_back(std::move(b.batch));
      return true;
    };
  }
  struct Answer {
    int status;
    std::string body;
  };
  Answer call(std::map<std::string, std::string> change = {}, std::string body = {},
              bool sign_changed = false) {
    std::map<std::string, std::string> h = {{"server_name", "B"},
                                            {"Authorization", "tok"},
                                            {"instance_id", "inst"},
                                            {"mount_session_id", "sess"},
                                            {"event_batch_id", "inst-1"}};
    const std::string raw = body.empty() ? encode_change_batch({{{op(3, 7, 6, "f")}, 1}}) : body;
    const auto sign = [&] {
      h["x-callback-signature"] =
          callback_signature(h["server_name"], h["instance_id"], h["mount_session_id"], h["event_batch_id"],
                             h["Authorization"], raw);
    };
    if (!sign_changed) sign();
    for (auto& [k, v] : change) {
      if (v == "<none>")
        h.erase(k);
      else
        h[k] = v;
    }
    if (sign_changed) sign();
    http::HttpRequest req;
    req.method = http::Method::post;
    for (auto& [k, v] : h) req.headers.add(k, v);
    req.body = raw;
    http::HttpReply reply;
    http::RequestContext ctx{req, reply, {}, {}};
    ctx.states.put(http::kCoreDataState, core);
    change_call_back_internal_handler(deps)(ctx);
    return {reply.status, reply.body()};
  }
  std::shared_ptr<ntfs_cache::SharedCore> core;
  std::shared_ptr<RemoteDiskTables> tables;
  ReceiverDeps deps;
  std::vector<OpBatch> applied;
};

TEST_F(Receiver, TamperingIsRefusedAndARepeatAppliesOnce) {
  struct Case {
    std::map<std::string, std::string> change;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{{"server_name", "<none>"}}, 400, "Invalid request"},
      {{{"Authorization", "<none>"}}, 401, "Unauthorized access"},
      {{{"Authorization", "tok2"}}, 401, "Unauthorized access"},
      {{{"event_batch_id", "<none>"}}, 401, "Unauthorized access"},
      {{{"x-callback-signature", "<none>"}}, 401, "Unauthorized access"},
      {{{"event_batch_id", "inst-2"}}, 401, "Unauthorized access"},  // not what was signed
      {{{"mount_session_id", "old"}}, 401, "Unauthorized access"},
  };
  for (const auto& c : cases) {
    auto a = call(c.change);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, R"({"error":")" + c.error + R"("})");
  }
  // Upper-case hex of the right digest is still refused.
  std::string sig = callback_signature("B", "inst", "sess", "inst-1", "tok",
                                       encode_change_batch({{{op(3, 7, 6, "f")}, 1}}));
  for (auto& ch : sig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(call({{"x-callback-signature", sig}}).status, 401);
  EXPECT_TRUE(applied.empty());

  EXPECT_EQ(call().status, 200);
  EXPECT_EQ(call().status, 200);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].second, 2);  // the peer's drive 1 is B's second mounted drive
}

// A streamed body is read only once every header of a registered sender is there, and only up to
// one message: a request without the right token, or one that declares a longer body, costs no read.
TEST_F(Receiver, TheBodyIsReadOnlyAfterTheHeadersPass) {
  const std::string body = encode_change_batch({{{op(3, 7, 6, "f")}, 1}});
  const auto streamed = [&](std::map<std::string, std::string> headers, std::size_t* pulls,
                            std::optional<http::BodyError::Kind> breaks = std::nullopt) {
    headers["x-callback-signature"] = callback_signature("B", "inst", "sess", "inst-1", "tok", body);
    http::HttpRequest req;
    req.method = http::Method::post;
    for (auto& [k, v] : headers) req.headers.add(k, v);
    std::size_t at = 0;
    req.body_source = [&, pulls, breaks](char* data,
                                         std::size_t size) -> std::expected<std::size_t, http::BodyError> {
      ++*pulls;
      if (breaks) return http::body_failure(*breaks, "broken");
      const std::size_t n = std::min(size, body.size() - at);
      std::memcpy(data, body.data() + at, n);
      at += n;
      return n;
    };
    http::HttpReply reply;
    http::RequestContext ctx{req, reply, {}, {}};
    ctx.states.put(http::kCoreDataState, core);
    change_call_back_internal_handler(deps)(ctx);
    return reply.status;
  };
  const std::map<std::string, std::string> right = {{"server_name", "B"},
                                                    {"Authorization", "tok"},
                                                    {"instance_id", "inst"},
                                                    {"mount_session_id", "sess"},
                                                    {"event_batch_id", "inst-1"}};
  struct Case {
    const char* label;
    std::map<std::string, std::string> change;
    int status;
  } cases[] = {
      {"no token", {{"Authorization", ""}}, 401},
      {"a token of no session", {{"Authorization", "guess"}}, 401},
      {"no batch id", {{"event_batch_id", ""}}, 401},
      {"declared longer than a message", {{"Content-Length", std::to_string(kMaxChangeBatchBytes + 1)}}, 413},
      {"a length that is no number", {{"Content-Length", "12x"}}, 413},
  };
  for (const Case& c : cases) {
    auto headers = right;
    for (const auto& [k, v] : c.change) headers[k] = v;
    std::size_t pulls = 0;
    EXPECT_EQ(streamed(headers, &pulls), c.status) << c.label;
    EXPECT_EQ(pulls, 0u) << c.label;
  }
  // A body that breaks off: the transport's own limit is a long body too, anything else the sender's
  // failure.
  for (const auto& [kind, status] :
       {std::pair{http::BodyError::Kind::too_large, 413}, std::pair{http::BodyError::Kind::stopped, 400},
        std::pair{http::BodyError::Kind::malformed, 400}}) {
    std::size_t pulls = 0;
    EXPECT_EQ(streamed(right, &pulls, kind), status) << static_cast<int>(kind);
  }
  EXPECT_TRUE(applied.empty());
  std::size_t pulls = 0;
  EXPECT_EQ(streamed(right, &pulls), 200);
  EXPECT_GT(pulls, 0u);
  EXPECT_EQ(applied.size(), 1u);
}

// A second of many changes leaves as several messages, each within the bound, that together hold
// every operation in order.
TEST(ChangeBatch, ManyChangesAreCutIntoMessagesThatFit) {
  std::vector<OpBatch> groups;
  std::vector<std::pair<std::uint8_t, std::string>> sent;
  for (std::uint8_t drive = 0; drive < 3; ++drive) {
    OpBatch group{{}, drive};
    for (int i = 0; i < 700; ++i) {
      group.first.push_back(op(1, 6 + i, 5, std::string(40 + i % 200, 'a' + drive)));
      sent.emplace_back(drive, group.first.back().name);
    }
    groups.push_back(std::move(group));
  }
  const auto bodies = encode_change_batches(groups, 64 * 1024);
  EXPECT_GT(bodies.size(), 3u);
  std::vector<std::pair<std::uint8_t, std::string>> received;
  for (const std::string& body : bodies) {
    EXPECT_LE(body.size(), 64u * 1024);
    const auto decoded = decode_change_batch(body);
    ASSERT_TRUE(decoded) << decoded.error().message;
    for (const auto& [ops, drive] : *decoded)
      for (const auto& o : ops) received.emplace_back(drive, o.name);
  }
  EXPECT_EQ(received, sent);
  // What fits stays one message; one operation too large for the bound still travels alone.
  EXPECT_EQ(encode_change_batches(groups).size(), 1u);
  EXPECT_EQ(encode_change_batches({{{op(1, 6, 5, std::string(300, 'x'))}, 0}}, 64).size(), 1u);
}

TEST_F(Receiver, AnOldSessionOrAnotherInstanceIsStale) {
  tables->note_mounted("B", "inst", "sess2");
  // Signed correctly for the old session: 409, nothing applied.
  auto a = call();
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"error":"Stale callback session"})");
  // The current session from another process of the peer: stale, B's drives leave the index.
  tables->note_mounted("B", "inst", "sess");
  std::string body = encode_change_batch({{{op(3, 7, 6, "f")}, 1}});
  http::HttpRequest req;
  const std::string sig = callback_signature("B", "other", "sess", "inst-1", "tok", body);
  for (auto [k, v] : std::map<std::string, std::string>{{"server_name", "B"},
                                                        {"authorization", "tok"},
                                                        {"instance_id", "other"},
                                                        {"mount_session_id", "sess"},
                                                        {"event_batch_id", "inst-1"},
                                                        {"x-callback-signature", sig}})
    req.headers.add(k, v);
  req.body = body;
  http::HttpReply reply;
  http::RequestContext ctx{req, reply, {}, {}};
  ctx.states.put(http::kCoreDataState, core);
  change_call_back_internal_handler(deps)(ctx);
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(tables->state("B")->status, MountStatusCode::kStale);
  EXPECT_EQ(tables->state("B")->last_error, "callback instance does not match mounted remote");
  EXPECT_EQ(core->data->server_names, (std::vector<std::string>{"A", "C"}));
  EXPECT_TRUE(applied.empty());
}

TEST_F(Receiver, BadOperationsRefuseTheWholeBatch) {
  struct Case {
    const char* what;
    std::vector<OpBatch> groups;
  };
  const Case cases[] = {
      {"drive beyond the server's", {{{op(3, 7, 6, "f")}, 0}, {{op(3, 7, 6, "f")}, 2}}},
      {"slot out of range", {{{op(3, 7, 6, "f")}, 0}, {{op(3, 70, 6, "f")}, 0}}},
      {"parent out of range", {{{op(1, 8, 99, "g")}, 0}}},
      {"name with a slash", {{{op(1, 8, 6, "../x")}, 0}}},
      {"folder into itself", {{{op(5, 6, 7, "sub")}, 0}}},
      {"unknown kind", {{{op(9, 7, 6, "f")}, 0}}},
      {"huge create slot", {{{op(1, 0xFFFFFFF0u, 6, "g")}, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = call({{"event_batch_id", "x"}}, encode_change_batch(c.groups), true);
    EXPECT_EQ(a.status, 400);
  }
  EXPECT_TRUE(applied.empty());
  // A create just past the end and an empty batch are fine.
  EXPECT_EQ(call({{"event_batch_id", "y"}}, encode_change_batch({{{op(1, 8, 6, "g")}, 0}}), true).status,
            200);
  EXPECT_EQ(call({{"event_batch_id", "z"}}, encode_change_batch({}), true).status, 200);
}

// The receiver checks a batch against the index as it is, but the index's consumer applies it
// later. A server unmounted in between moves the drives that follow it, and B's change must
// still land on B's drive, not on whatever drive now has B's old number; a new mount of B in
// between brings B's index afresh, and the change checked against the old one must not land on it.
TEST_F(Receiver, AMountChangeBeforeTheOpsAreAppliedKeepsThemOnTheServersDrive) {
  struct Case {
    const char* what;
    std::function<void(ntfs_cache::SharedCore&)> in_between;
    std::vector<std::string> drives_after;
    std::size_t b_drive;  // B's drive after the change
    bool applied;         // whether B's drive gets the new entry
  };
  const Case cases[] = {
      {"C leaves",
       [](ntfs_cache::SharedCore& shared) { drop_remote_drives(shared, {"C"}, {}); },
       {"A", "B", "D"},
       1,
       true},
      {"B is mounted again",
       [this](ntfs_cache::SharedCore& shared) {
         std::unique_lock lock(shared.lock);
         std::vector<RemoteMountResult> results(1);
         results[0].entry.name = "B";
         results[0].drives = {small_drive()};
         apply_mount_results(*shared.data, std::move(results), {});
         tables->note_mounted("B", "inst", "sess2");
       },
       {"A", "C", "D", "B"},
       3,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a fresh index and tables for each case
    auto& data = *core->data;
    data.server_names = {"A", "C", "B", "D"};  // B's one drive sits after C's
    data.build_views();
    ntfs_cache::live::LiveIndex live(core->lock, data, {.log = [](std::string_view) {}});
    const auto ops = live.index_op_sender();
    deps.send_ops = [&](ntfs_cache::live::TypedOps b) {
      c.in_between(*core);  // while the batch is on its way
      return ops.send(std::move(b));
    };
    const auto a = call({{"event_batch_id", "moved"}}, encode_change_batch({{{op(1, 8, 6, "g")}, 0}}), true);
    ASSERT_EQ(a.status, 200) << a.body;
    // The consumer keeps the order: once this empty marker is counted, the batch before it was
    // applied or dropped.
    ASSERT_TRUE(ops.send({{}, 0}));
    const std::uint64_t expected = c.applied ? 2 : 1;
    base::testing::eventually([&] { return live.applied() >= expected; }, std::chrono::seconds(10),
                              std::chrono::milliseconds(5));
    ASSERT_EQ(live.applied(), expected);
    std::shared_lock lock(core->lock);
    ASSERT_EQ(data.server_names, c.drives_after);
    for (std::size_t d = 0; d < data.drive_count(); ++d) {
      if (d == c.b_drive && c.applied) continue;
      EXPECT_EQ(data.slots[d].size(), 8u) << "drive " << d << " changed";
    }
    if (c.applied) {
      ASSERT_GT(data.slots[c.b_drive].size(), 8u);
      EXPECT_FALSE(data.slots[c.b_drive][8].is_free());  // B has its new entry
    }
  }
}

}  // namespace
}  // namespace vandrelle::com::remote_disk
