#include "core/com/remote_disk/peer_protocol.hpp"

#include <algorithm>
#include <mutex>

#include <openssl/rand.h>

#include "base/text_case.hpp"
#include "core/com/remote_disk/drive_index.hpp"
#include "core/com/remote_disk/mount_state.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/media_type.hpp"
#include "core/http/state_key.hpp"
#include "core/http/text_codec.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/util/json/record_reader.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::com::remote_disk {

namespace {

constexpr std::size_t kMountReplyCap = std::size_t{4} << 30;  // the whole index of a large peer
constexpr std::size_t kSmallReplyCap = 1u << 20;
constexpr std::string_view kInstanceHeader = "x-vandrelle-instance-id";

json::Status read_entry(json::Reader& r, ChangeCallBackEntry& out) {
  return json::read_record(
      r, "ChangeCallBackEntry",
      {json::required("base_url", out.base_url), json::required("protocol", out.protocol),
       json::required("server_name", out.server_name), json::defaulted("callback_token", out.callback_token),
       json::defaulted("instance_id", out.instance_id),
       json::defaulted("mount_session_id", out.mount_session_id)});
}

struct EntryBox {
  ChangeCallBackEntry value;
};
json::Status read_json(json::Reader& r, EntryBox& out) { return read_entry(r, out.value); }

std::string_view reason_phrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    default:
      return "<unknown status code>";
  }
}

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<ChangeCallBackEntry> body_entry(const http::HttpRequest& request) {
  if (!http::has_json_content_type(request)) return std::nullopt;
  auto parsed = read_change_callback_entry(http::json_body_text(request));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string trim(std::string_view t) {
  const auto b = t.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = t.find_last_not_of(" \t\r\n\v\f");
  return std::string(t.substr(b, e - b + 1));
}

}  // namespace

json::Result<ChangeCallBackEntry> read_change_callback_entry(std::string_view text) {
  auto box = json::parse<EntryBox>(text);
  if (!box) return std::unexpected(box.error());
  return std::move(box->value);
}

json::Status read_json(json::Reader& r, RemoteInstanceInfo& out) {
  return json::read_record(
      r, "RemoteInstanceInfo",
      {json::required("server_name", out.server_name), json::required("instance_id", out.instance_id),
       json::required("started_at", out.started_at), json::optional("callback_ok", out.callback_ok),
       json::optional("callback_pending_batches", out.callback_pending_batches),
       json::optional("callback_failed_attempts", out.callback_failed_attempts),
       json::optional("callback_last_error", out.callback_last_error)});
}

std::string write_remote_instance_info(const RemoteInstanceInfo& info) {
  // Texts that are not UTF-8 (an error a library gave) have their bad bytes replaced.
  const auto text = [](const std::string& value) { return http::utf8_lossy(value); };
  json::Writer w;
  w.begin_object();
  w.member("server_name", text(info.server_name));
  w.member("instance_id", text(info.instance_id));
  w.member("started_at", info.started_at);
  w.member("callback_ok", info.callback_ok);
  w.member("callback_pending_batches", info.callback_pending_batches);
  w.member("callback_failed_attempts", info.callback_failed_attempts);
  w.member("callback_last_error", info.callback_last_error
                                      ? std::optional<std::string>(text(*info.callback_last_error))
                                      : std::nullopt);
  w.end_object();
  return std::move(w).take();
}

std::string random_hex_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random generator failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// --- Mounted side.

MountedSide::MountedSide() : instance_id_(random_hex_id()) {}

std::uint64_t MountedSide::started_at() {
  std::unique_lock lock(started_mu_);
  if (!started_) {
    started_at_ = unix_now_secs();
    started_ = true;
  }
  return started_at_;
}

void MountedSide::register_session(ChangeCallBackEntry entry) {
  entry.instance_id = instance_id_;
  if (!entry.mount_session_id.empty()) {
    std::unique_lock lock(status_mu_);
    statuses_.try_emplace(entry.mount_session_id);
  }
  std::unique_lock lock(reg_mu_);
  if (!entry.mount_session_id.empty()) {
    std::erase_if(registrations_, [&](const ChangeCallBackEntry& e) {
      return !e.mount_session_id.empty() &&
             (e.mount_session_id == entry.mount_session_id ||
              (e.base_url == entry.base_url && e.server_name == entry.server_name));
    });
  }
  registrations_.push_back(std::move(entry));
}

void MountedSide::unregister(const ChangeCallBackEntry& entry) {
  std::unique_lock lock(reg_mu_);
  if (!entry.mount_session_id.empty())
    std::erase_if(registrations_,
                  [&](const auto& e) { return e.mount_session_id == entry.mount_session_id; });
  else
    std::erase_if(registrations_, [&](const auto& e) { return e.server_name == entry.server_name; });
}

std::vector<ChangeCallBackEntry> MountedSide::registrations() const {
  std::shared_lock lock(reg_mu_);
  return registrations_;
}

bool MountedSide::has_registrations() const {
  std::shared_lock lock(reg_mu_);
  return !registrations_.empty();
}

std::optional<CallbackStatus> MountedSide::status(const std::string& session) const {
  std::shared_lock lock(status_mu_);
  auto it = statuses_.find(session);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

void MountedSide::update_status(const std::string& session,
                                const std::function<void(CallbackStatus&)>& change) {
  std::unique_lock lock(status_mu_);
  change(statuses_[session]);
}

void MountedSide::forget_status(const std::string& session) {
  std::unique_lock lock(status_mu_);
  statuses_.erase(session);
}

void MountedSide::remove_server_names(const std::vector<std::string>& names) {
  std::unique_lock lock(reg_mu_);
  std::erase_if(registrations_, [&](const auto& e) {
    return std::find(names.begin(), names.end(), e.server_name) != names.end();
  });
}

http::Handler remote_disk_internal_handler(PeerSideDeps deps) {
  return [deps = std::move(deps)](http::RequestContext& context) {
    auto core = context.states.get(http::kCoreDataState);
    if (!core) return http::render_json_error(context.reply, 500, "Internal Server Error");
    if (auto entry = body_entry(context.request)) deps.side->register_session(std::move(*entry));
    std::string message;
    {
      std::shared_lock lock((*core)->lock);
      message = (*core)->data ? write_drive_index(*(*core)->data) : write_drive_index(ntfs_cache::CoreData{});
    }
    context.reply.status = 200;
    context.reply.headers.set(kInstanceHeader, deps.side->instance_id());
    context.reply.headers.set("content-type", "application/octet-stream");
    context.reply.write(message);
  };
}

http::Handler unremote_disk_internal_handler(PeerSideDeps deps) {
  return [deps = std::move(deps)](http::RequestContext& context) {
    if (auto entry = body_entry(context.request)) deps.side->unregister(*entry);
    context.reply.status = 200;
  };
}

http::Handler remote_instance_internal_handler(PeerSideDeps deps) {
  return [deps = std::move(deps)](http::RequestContext& context) {
    RemoteInstanceInfo info;
    info.server_name = deps.server_name ? deps.server_name() : std::string();
    info.instance_id = deps.side->instance_id();
    info.started_at = deps.side->started_at();
    if (auto session = context.request.query_param("mount_session_id")) {
      const std::string id = trim(*session);
      if (!id.empty())
        if (auto st = deps.side->status(id)) {
          info.callback_ok = st->pending_batches == 0 && !st->overflowed;
          info.callback_pending_batches = st->pending_batches;
          info.callback_failed_attempts = st->failed_attempts;
          if (!st->last_error.empty()) info.callback_last_error = st->last_error;
        }
    }
    http::reply_json(context.reply, write_remote_instance_info(info));
  };
}

// --- Mounting side.

std::expected<RemoteMountResult, RemoteDiskError> request_remote_mount(const MountCall& call,
                                                                       const PeerRequestFor& build,
                                                                       const PeerSend& send) {
  if (call.monitor && trim(call.callback_base_url).empty())
    return remote_failure(RemoteDiskFailure::unavailable, "callback url is required for monitored mount");
  const std::string session = random_hex_id();
  auto request = build("POST", "/api/remote_disk_internal");
  if (!request) return remote_failure(RemoteDiskFailure::not_logged_in, "remote server is not logged in");
  request->headers.emplace_back("Content-Type", "application/json");
  request->total_limit = std::chrono::seconds(30);
  if (call.monitor) {
    ChangeCallBackEntry entry;
    entry.base_url = call.callback_base_url;
    entry.protocol = call.callback_protocol;
    entry.server_name = call.server_name;
    entry.callback_token = call.token;
    entry.mount_session_id = session;
    request->body = records::write_remote_instance_request(entry);
  }
  auto reply = send(std::move(*request), kMountReplyCap);
  if (!reply) return remote_failure(RemoteDiskFailure::transport, reply.error().message);
  if (reply->status < 200 || reply->status > 299)
    return remote_failure(RemoteDiskFailure::peer_status,
                          "remote mount failed: " + std::to_string(reply->status) + " " +
                              std::string(reason_phrase(reply->status)));
  std::string instance;
  for (const auto& [name, value] : reply->headers)
    if (base::ascii_lower(name) == kInstanceHeader && !value.empty() && visible_ascii(value)) {
      instance = value;
      break;
    }
  auto drives = read_drive_index(reply->body);
  if (!drives) return std::unexpected(drives.error());
  if (drives->empty())
    return remote_failure(RemoteDiskFailure::bad_message, "remote mount returned no drives");
  if (instance.empty()) {
    auto info = fetch_remote_instance_info(session, build, send);
    if (!info) return std::unexpected(info.error());
    instance = info->instance_id;
  }
  RemoteMountResult result;
  result.entry = {call.server_name, call.monitor, false};
  result.drives = std::move(*drives);
  result.instance_id = std::move(instance);
  result.mount_session_id = session;
  return result;
}

void request_remote_unmount(const std::string& server_name, const std::string& token,
                            const std::optional<std::string>& mount_session_id, std::int64_t protocol,
                            const PeerRequestFor& build, const PeerSend& send) {
  auto request = build("POST", "/api/unremote_disk_internal");
  if (!request) return;
  ChangeCallBackEntry entry;
  entry.protocol = protocol;
  entry.server_name = server_name;
  entry.callback_token = token;
  entry.mount_session_id = mount_session_id.value_or("");
  request->headers.emplace_back("Content-Type", "application/json");
  request->body = records::write_remote_instance_request(entry);
  request->total_limit = std::chrono::seconds(5);
  (void)send(std::move(*request), kSmallReplyCap);
}

std::expected<RemoteInstanceInfo, RemoteDiskError> fetch_remote_instance_info(
    const std::optional<std::string>& mount_session_id, const PeerRequestFor& build, const PeerSend& send) {
  std::string path = "/api/remote_instance_internal";
  if (mount_session_id && !mount_session_id->empty())
    path += "?mount_session_id=" + percent_encode(*mount_session_id);
  auto request = build("GET", path);
  if (!request) return remote_failure(RemoteDiskFailure::not_logged_in, "remote server is not logged in");
  request->total_limit = std::chrono::seconds(5);
  auto reply = send(std::move(*request), kSmallReplyCap);
  if (!reply) return remote_failure(RemoteDiskFailure::transport, reply.error().message);
  if (reply->status < 200 || reply->status > 299)
    return remote_failure(RemoteDiskFailure::peer_status,
                          "remote instance check failed: " + std::to_string(reply->status) + " " +
                              std::string(reason_phrase(reply->status)));
  auto info = json::parse<RemoteInstanceInfo>(reply->body);
  if (!info) return remote_failure(RemoteDiskFailure::bad_message, "remote instance report is not readable");
  return std::move(*info);
}

}  // namespace vandrelle::com::remote_disk
