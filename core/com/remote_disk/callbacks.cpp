#include "core/com/remote_disk/callbacks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <thread>

#include <openssl/crypto.h>

#include "base/utf8.hpp"
#include "core/com/remote_disk/drive_index.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/http_message.hpp"
#include "core/http/state_key.hpp"
#include "core/peer/peer_client.hpp"

namespace vandrelle::com::remote_disk {

namespace {

constexpr std::uint64_t kRetrySecs = 2;
// How far beyond a drive's current end a created slot may lie: the peer hands out slots from its
// own end, and a batch of one second never grows a drive by more.
constexpr std::uint64_t kCreateSlack = 1u << 20;

std::string_view reason_phrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "<unknown status code>";
  }
}

bool header_value_ok(std::string_view v) {
  return base::is_valid_utf8(v) && std::all_of(v.begin(), v.end(), [](unsigned char c) {
           return c == '\t' || (c >= 0x20 && c <= 0x7e);
         });
}

// The body of a callback, at most kMaxChangeBatchBytes; the error is the status to answer (413
// for a longer body, told by its declared length before a byte of it is read, or by the transport's
// own limit; 400 when the sender broke off).
std::expected<std::string, std::uint16_t> read_callback_body(const http::HttpRequest& req) {
  if (!req.body_source) {
    if (req.body.size() > kMaxChangeBatchBytes) return std::unexpected(std::uint16_t{413});
    return req.body;
  }
  if (const auto declared = req.headers.get("content-length")) {
    const std::string_view digits = *declared;
    if (digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoull(std::string(digits)) > kMaxChangeBatchBytes)
      return std::unexpected(std::uint16_t{413});
  }
  std::string body;
  char chunk[65536];
  for (;;) {
    auto got = req.body_source(chunk, sizeof chunk);
    if (!got)
      return std::unexpected(
          static_cast<std::uint16_t>(got.error().kind == http::BodyError::Kind::too_large ? 413 : 400));
    if (*got == 0) return body;
    if (body.size() + *got > kMaxChangeBatchBytes) return std::unexpected(std::uint16_t{413});
    body.append(chunk, *got);
  }
}

std::mutex g_ops_mu;
std::optional<ntfs_cache::live::Channel<ntfs_cache::live::TypedOps>::Sender> g_ops;  // GUARDED_BY(g_ops_mu)

std::mutex g_callback_core_mu;
std::shared_ptr<ntfs_cache::SharedCore> g_callback_core;  // GUARDED_BY(g_callback_core_mu)

}  // namespace

// --- Sender.

void CallbackSender::push(const OpBatch& batch) {
  if (batch.first.empty() || !side_->has_registrations()) return;
  // The index also applies the batches of drives mounted here from other instances. A mounting
  // instance has none of those and knows the others by their place in the message it received;
  // it refuses a whole callback that names a drive it lacks, and every later batch of the session
  // then waits behind that one.
  std::optional<std::uint8_t> number = batch.second;
  if (numbering_) number = numbering_(batch.second);
  if (!number) return;
  std::lock_guard lock(mu_);
  buffer_.push_back(batch);
  buffer_.back().second = *number;
}

std::string CallbackSender::next_batch_id() {
  return side_->instance_id() + "-" + std::to_string(counter_++);
}

std::vector<CallbackSend> CallbackSender::tick() {
  const auto regs = side_->registrations();
  std::set<std::string> sessions;
  for (const auto& r : regs)
    if (!r.mount_session_id.empty()) sessions.insert(r.mount_session_id);
  std::vector<CallbackSend> sends;
  std::lock_guard lock(mu_);
  std::erase_if(queues_, [&](const auto& q) { return !sessions.contains(q.first); });
  std::erase_if(in_flight_, [&](const auto& s) { return !sessions.contains(s); });
  if (sessions.empty()) {
    buffer_.clear();
  } else if (!buffer_.empty()) {
    // A second of many changes becomes several messages, none larger than a receiver takes.
    const std::vector<std::string> bodies = encode_change_batches(buffer_);
    buffer_.clear();
    for (const auto& r : regs) {
      if (r.mount_session_id.empty()) continue;
      const auto status = side_->status(r.mount_session_id);
      if (status && status->overflowed) continue;
      auto& queue = queues_[r.mount_session_id];
      if (queue.size() + bodies.size() > kMaxQueued) {
        queue.clear();
        side_->update_status(r.mount_session_id, [](CallbackStatus& s) {
          s.pending_batches = 0;
          s.overflowed = true;
          s.last_error = "callback pending queue overflow";
        });
        continue;
      }
      for (const std::string& body : bodies) queue.push_back({next_batch_id(), body, 0, 0});
      const auto length = queue.size();
      side_->update_status(r.mount_session_id, [length](CallbackStatus& s) { s.pending_batches = length; });
    }
  }
  const std::uint64_t now = clock_();
  for (const auto& r : regs) {
    const std::string& session = r.mount_session_id;
    if (session.empty() || in_flight_.contains(session)) continue;
    const auto status = side_->status(session);
    if (status && status->overflowed) continue;
    auto it = queues_.find(session);
    if (it == queues_.end()) continue;
    if (it->second.empty()) {
      side_->update_status(session, [](CallbackStatus& s) { s.pending_batches = 0; });
      continue;
    }
    const PendingBatch& head = it->second.front();
    if (now < head.next_attempt_at) continue;
    in_flight_.insert(session);
    sends.push_back({r, head.event_batch_id, head.body});
  }
  return sends;
}

void CallbackSender::handle_result(const CallbackResult& result) {
  std::lock_guard lock(mu_);
  in_flight_.erase(result.mount_session_id);
  auto it = queues_.find(result.mount_session_id);
  if (it == queues_.end()) return;
  auto& queue = it->second;
  if (queue.empty()) {
    side_->update_status(result.mount_session_id, [](CallbackStatus& s) { s.pending_batches = 0; });
    return;
  }
  if (queue.front().event_batch_id != result.event_batch_id) return;
  const std::uint64_t now = clock_();
  if (!result.error) {
    queue.pop_front();
    const auto length = queue.size();
    side_->update_status(result.mount_session_id, [&](CallbackStatus& s) {
      s.pending_batches = length;
      s.failed_attempts = 0;
      s.last_success_at = now;
      s.last_error.clear();
    });
    return;
  }
  PendingBatch& head = queue.front();
  if (head.attempts != UINT32_MAX) ++head.attempts;
  head.next_attempt_at = now + kRetrySecs;
  const auto length = queue.size();
  const auto attempts = head.attempts;
  side_->update_status(result.mount_session_id, [&](CallbackStatus& s) {
    s.pending_batches = length;
    s.failed_attempts = attempts;
    s.last_error = *result.error;
  });
}

std::size_t CallbackSender::queued(const std::string& session) const {
  std::lock_guard lock(mu_);
  auto it = queues_.find(session);
  return it == queues_.end() ? 0 : it->second.size();
}

CallbackPost real_callback_post() {
  return [](const CallbackSend& send) -> std::optional<std::string> {
    const auto& r = send.registration;
    peer::PeerRequest request;
    request.method = "POST";
    request.url = r.base_url + std::string(kCallbackPath);
    request.version = r.protocol == 3 ? peer::HttpVersion::http3 : peer::HttpVersion::ordinary;
    request.headers = {
        {"Content-Type", "application/octet-stream"},
        {"server_name", r.server_name},
        {"instance_id", r.instance_id},
        {"mount_session_id", r.mount_session_id},
        {"event_batch_id", send.event_batch_id},
        {"Authorization", r.callback_token},
        {"x-callback-signature", callback_signature(r.server_name, r.instance_id, r.mount_session_id,
                                                    send.event_batch_id, r.callback_token, send.body)}};
    request.body = send.body;
    request.total_limit = std::chrono::seconds(5);
    request.pin = {r.server_name, std::nullopt};
    auto reply = peer::exchange(std::move(request), 1u << 20);
    if (!reply) return reply.error().message;
    if (reply->status < 200 || reply->status > 299)
      return "callback status " + std::to_string(reply->status) + " " +
             std::string(reason_phrase(reply->status));
    return std::nullopt;
  };
}

void set_callback_index(std::shared_ptr<ntfs_cache::SharedCore> core) {
  std::lock_guard lock(g_callback_core_mu);
  g_callback_core = std::move(core);
}

ntfs_cache::ChangeBus::Subscription follow_changes(ntfs_cache::ChangeBus& bus,
                                                   std::shared_ptr<CallbackSender> sender) {
  return bus.subscribe("remote-follow",
                       [sender = std::move(sender)](const ntfs_cache::AppliedChanges& changes) {
                         for (const OpBatch& batch : changes.batches) sender->push(batch);
                       });
}

std::shared_ptr<CallbackSender> start_callback_sender(std::shared_ptr<MountedSide> side, CallbackPost post) {
  static std::mutex mu;
  static std::shared_ptr<CallbackSender> running;
  std::lock_guard lock(mu);
  if (running) return running;
  // Batches are pushed after the index applied them, outside its lock, so the read lock here
  // waits for no one but a writer.
  auto numbering = [](std::uint8_t drive) -> std::optional<std::uint8_t> {
    std::shared_ptr<ntfs_cache::SharedCore> core;
    {
      std::lock_guard l(g_callback_core_mu);
      core = g_callback_core;
    }
    if (!core) return drive;
    std::shared_lock read(core->lock);
    if (!core->data) return std::nullopt;
    return message_drive_number(*core->data, drive);
  };
  running = std::make_shared<CallbackSender>(std::move(side), unix_now_secs, numbering);
  std::thread([sender = running, post = std::move(post)] {
    struct Results {
      std::mutex mu;
      std::vector<CallbackResult> list;
    };
    auto results = std::make_shared<Results>();
    while (true) {
      std::vector<CallbackResult> done;
      {
        std::lock_guard l(results->mu);
        done.swap(results->list);
      }
      for (const auto& r : done) sender->handle_result(r);
      for (auto& send : sender->tick()) {
        std::thread([send = std::move(send), post, results] {
          CallbackResult result{send.registration.mount_session_id, send.event_batch_id, post(send)};
          std::lock_guard l(results->mu);
          results->list.push_back(std::move(result));
        }).detach();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      // Results are taken four times a second so the next batch follows an acknowledgement soon;
      // new batches still form once a second.
      for (int i = 0; i < 3; ++i) {
        std::vector<CallbackResult> more;
        {
          std::lock_guard l(results->mu);
          more.swap(results->list);
        }
        for (const auto& r : more) sender->handle_result(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }
  }).detach();
  return running;
}

// --- Receiver.

void set_index_op_sender(ntfs_cache::live::Channel<ntfs_cache::live::TypedOps>::Sender sender) {
  std::lock_guard lock(g_ops_mu);
  g_ops = std::move(sender);
}

std::optional<std::uint8_t> mounted_drive(const ntfs_cache::CoreData& core, const std::string& server_name,
                                          std::uint8_t peer_drive) {
  // A server's drives were appended together, in the peer's order, so its first drive is the
  // peer's drive 0.
  std::size_t base = core.drive_count();
  for (std::size_t d = 0; d < core.drive_count(); ++d)
    if (core.server_names[d] == server_name) {
      base = d;
      break;
    }
  const std::size_t local = base + peer_drive;
  if (local > 255 || local >= core.drive_count() || core.local_flags[local] != 0 ||
      core.server_names[local] != server_name)
    return std::nullopt;
  return static_cast<std::uint8_t>(local);
}

std::expected<std::vector<OpBatch>, RemoteDiskError> translate_batch(const ntfs_cache::CoreData& core,
                                                                     const std::string& server_name,
                                                                     std::vector<OpBatch> groups) {
  std::map<std::size_t, std::uint64_t> running;  // drive -> slot count as the batch grows it
  for (auto& [ops, drive] : groups) {
    const auto found = mounted_drive(core, server_name, drive);
    if (!found) return remote_failure(RemoteDiskFailure::not_mounted, "drive is not mounted for the server");
    const std::size_t local = *found;
    auto [it, _] = running.try_emplace(local, core.slots[local].size());
    std::uint64_t& size = it->second;
    const auto& slots = core.slots[local];
    for (const auto& op : ops) {
      if (!ntfs_cache::is_index_op_kind(op.kind))
        return remote_failure(RemoteDiskFailure::bad_message, "unknown operation");
      if (op.kind == ntfs_cache::IndexOpKind::kCreate) {
        if (op.slot < ntfs_cache::kFirstEntrySlot || op.slot >= size + kCreateSlack)
          return remote_failure(RemoteDiskFailure::bad_message, "slot out of range");
        size = std::max<std::uint64_t>(size, std::uint64_t{op.slot} + 1);
      } else if (op.slot >= size) {
        return remote_failure(RemoteDiskFailure::bad_message, "slot out of range");
      }
      if (op.parent >= size) return remote_failure(RemoteDiskFailure::bad_message, "parent out of range");
      const bool names_entry =
          op.kind == ntfs_cache::IndexOpKind::kCreate || op.kind == ntfs_cache::IndexOpKind::kRenameNew;
      if (!names_entry) continue;
      if (op.name.empty() || op.name == "." || op.name == ".." || op.name.find('/') != std::string::npos ||
          op.name.find('\0') != std::string::npos)
        return remote_failure(RemoteDiskFailure::bad_message, "name is not a single path component");
      // The new parent may not be the entry itself or lie below it: that would make the parent
      // chain loop.
      std::uint32_t p = op.parent;
      for (std::size_t steps = 0; p != 0 && steps <= slots.size(); ++steps) {
        if (p == op.slot)
          return remote_failure(RemoteDiskFailure::bad_message, "entry would become its own ancestor");
        if (p >= slots.size() || slots[p].is_free()) break;
        p = slots[p].parent;
      }
    }
    drive = static_cast<std::uint8_t>(local);
  }
  return groups;
}

http::Handler change_call_back_internal_handler(ReceiverDeps deps) {
  return [deps = std::move(deps)](http::RequestContext& context) {
    auto& req = context.request;
    auto fail = [&](std::uint16_t status, std::string_view message) {
      http::render_json_error(context.reply, status, message);
    };
    auto header = [&](std::string_view name) -> std::optional<std::string> {
      auto v = req.headers.get(name);
      if (!v || v->empty() || !header_value_ok(*v)) return std::nullopt;
      return std::string(*v);
    };
    const auto server = header("server_name");
    if (!server) return fail(400, "Invalid request");
    const auto token = header("authorization");
    if (!token || !deps.tables->callback_token_accepted(*server, *token))
      return fail(401, "Unauthorized access");
    const auto instance = header("instance_id");
    const auto session = header("mount_session_id");
    const auto batch_id = header("event_batch_id");
    if (!instance || !session || !batch_id) return fail(401, "Unauthorized access");
    auto core = context.states.get(http::kCoreDataState);
    if (!core) return fail(500, "Internal state missing");
    const auto signature = req.headers.get("x-callback-signature");
    if (!signature || !header_value_ok(*signature)) return fail(401, "Unauthorized access");
    // Only now, with every header of a registered sender in place, is the body read, and no more
    // of it than one message holds.
    auto read = read_callback_body(req);
    if (!read) return fail(read.error(), read.error() == 413 ? "Payload Too Large" : "Invalid request");
    const std::string& body = *read;
    const std::string expected = callback_signature(*server, *instance, *session, *batch_id, *token, body);
    if (signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
      return fail(401, "Unauthorized access");

    const auto state = deps.tables->state(*server);
    const bool mounted = state && state->status == MountStatusCode::kMounted;
    if (!mounted || !state->mount_session_id || *state->mount_session_id != *session || !state->instance_id ||
        *state->instance_id != *instance) {
      if (mounted && state->mount_session_id == *session) {
        deps.tables->note_failure(*server, MountStatusCode::kStale,
                                  "callback instance does not match mounted remote");
        drop_remote_drives(**core, {*server}, deps.clear_content_cache);
      }
      return fail(409, "Stale callback session");
    }
    if (deps.tables->batch_seen(*session, *batch_id)) {
      deps.tables->note_healthy(*server);
      context.reply.status = 200;
      return;
    }
    auto groups = decode_change_batch(body);
    if (!groups) return fail(400, "Invalid request");
    std::vector<std::uint8_t> peer_drives;
    for (const auto& g : *groups) peer_drives.push_back(g.second);
    std::expected<std::vector<OpBatch>, RemoteDiskError> translated;
    {
      std::shared_lock lock((*core)->lock);
      if (!(*core)->data) return fail(400, "Invalid request");
      translated = translate_batch(*(*core)->data, *server, std::move(*groups));
    }
    if (!translated) return fail(400, "Invalid request");
    std::function<bool(ntfs_cache::live::TypedOps)> send = deps.send_ops;
    if (!send) {
      std::lock_guard lock(g_ops_mu);
      if (!g_ops) return fail(500, "Internal channel unavailable");
      send = [ops = *g_ops](ntfs_cache::live::TypedOps b) { return ops.send(std::move(b)); };
    }
    // Checked and recorded in one step: of two copies of one callback arriving together, only one
    // gets past here.
    if (!deps.tables->record_batch(*session, *batch_id)) {
      deps.tables->note_healthy(*server);
      context.reply.status = 200;
      return;
    }
    for (std::size_t i = 0; i < translated->size(); ++i) {
      auto& [ops, local] = (*translated)[i];
      // The drive is found again when the index applies the records, under its write lock: a
      // mount or unmount of another server before then moves the drives that follow it. A
      // server's drives only enter the index with a mount, which records its new session in the
      // same hold of that lock, so while the session is still the server's, its drives are the
      // ones checked here. A new session fetched the peer's whole index afresh, and what that
      // index lacks comes in the new session's own callbacks: the old session's records are
      // dropped. The mount status table's read lock is taken inside the index's write lock, the
      // order a mount takes them in.
      ntfs_cache::live::DriveLocator locate =
          [tables = deps.tables, server_name = *server, session_id = *session,
           peer_drive = peer_drives[i]](const ntfs_cache::CoreData& now) -> std::optional<std::uint8_t> {
        const auto current = tables->state(server_name);
        if (!current || current->mount_session_id != session_id) return std::nullopt;
        return mounted_drive(now, server_name, peer_drive);
      };
      if (!send(ntfs_cache::live::TypedOps(std::move(ops), local, std::move(locate)))) {
        // The channel only closes when the index consumer is gone, so nothing of the batch applied;
        // forgetting the id lets the sender's retry apply it whole.
        deps.tables->forget_batch(*session, *batch_id);
        return fail(500, "Internal channel unavailable");
      }
    }
    deps.tables->note_healthy(*server);
    context.reply.status = 200;
  };
}

}  // namespace vandrelle::com::remote_disk
