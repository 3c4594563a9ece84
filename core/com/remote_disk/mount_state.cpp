#include "core/com/remote_disk/mount_state.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <openssl/crypto.h>

namespace vandrelle::com::remote_disk {

namespace {
// 20 s between checks of a mounted server. A test that must search a stopped peer before the check
// drops its drives sets VANDRELLE_MOUNT_CHECK_SECS; nothing else reads it.
std::uint64_t check_period_secs() {
  static const std::uint64_t period = [] {
    std::uint64_t secs = 20;
    if (const char* given = std::getenv("VANDRELLE_MOUNT_CHECK_SECS")) {
      const std::string_view text(given);
      std::uint64_t parsed = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (ec == std::errc() && end == text.data() + text.size() && parsed > 0) secs = parsed;
    }
    return secs;
  }();
  return period;
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); });
}
}  // namespace

std::string_view status_word(MountStatusCode code) {
  switch (code) {
    case MountStatusCode::kPendingLogin:
      return "pending_login";
    case MountStatusCode::kMounting:
      return "mounting";
    case MountStatusCode::kMounted:
      return "mounted";
    case MountStatusCode::kOffline:
      return "offline";
    case MountStatusCode::kStale:
      return "stale";
    case MountStatusCode::kFailed:
      return "failed";
  }
  return "failed";
}

bool SeenBatches::insert(const std::string& id) {
  if (!ids.insert(id).second) return false;
  order.push_back(id);
  if (order.size() > kMaxSeenBatches) {
    ids.erase(order.front());
    order.pop_front();
  }
  return true;
}

std::uint64_t unix_now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t next_backoff(std::uint64_t current) {
  return current == 0 ? 2 : std::min<std::uint64_t>(current * 2, 60);
}

void RemoteDiskTables::note_failure(const std::string& name, MountStatusCode code, std::string message) {
  const std::uint64_t now = clock_();
  std::unique_lock lock(status_mu_);
  RemoteMountState& s = status_[name];
  s.backoff_secs = next_backoff(s.backoff_secs);
  s.retry_at = now + s.backoff_secs;
  s.next_check_at = 0;
  s.status = code;
  s.last_error = std::move(message);
}

void RemoteDiskTables::note_mounted(const std::string& name, std::string instance_id,
                                    std::string mount_session_id) {
  const std::uint64_t now = clock_();
  std::optional<std::string> old_session;
  {
    std::unique_lock lock(status_mu_);
    RemoteMountState& s = status_[name];
    old_session = s.mount_session_id;
    s.status = MountStatusCode::kMounted;
    s.instance_id = std::move(instance_id);
    s.mount_session_id = mount_session_id;
    s.last_success_at = now;
    s.next_check_at = now + check_period_secs();
    s.retry_at = now + check_period_secs();
    s.backoff_secs = 2;
    s.last_error.clear();
  }
  if (old_session && *old_session != mount_session_id) forget_session_bookkeeping(*old_session);
}

void RemoteDiskTables::note_mounting(const std::string& name) {
  std::unique_lock lock(status_mu_);
  status_[name].status = MountStatusCode::kMounting;
}

void RemoteDiskTables::note_healthy(const std::string& name) {
  const std::uint64_t now = clock_();
  std::unique_lock lock(status_mu_);
  auto it = status_.find(name);
  if (it == status_.end()) return;
  it->second.next_check_at = now + check_period_secs();
  it->second.retry_at = now + check_period_secs();
  it->second.last_error.clear();
}

std::optional<RemoteMountState> RemoteDiskTables::state(const std::string& name) const {
  std::shared_lock lock(status_mu_);
  auto it = status_.find(name);
  if (it == status_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, RemoteMountState> RemoteDiskTables::states() const {
  std::shared_lock lock(status_mu_);
  return status_;
}

void RemoteDiskTables::accept_callback_token(const std::string& name, const std::string& token) {
  std::unique_lock lock(tokens_mu_);
  callback_tokens_[name].insert(token);
}

bool RemoteDiskTables::callback_token_accepted(const std::string& name, std::string_view token) const {
  std::shared_lock lock(tokens_mu_);
  auto it = callback_tokens_.find(name);
  if (it == callback_tokens_.end()) return false;
  bool found = false;
  // Every candidate is compared in full and in constant time, so the answer's timing tells a
  // caller nothing about how much of a token it guessed.
  for (const auto& candidate : it->second)
    if (candidate.size() == token.size() && CRYPTO_memcmp(candidate.data(), token.data(), token.size()) == 0)
      found = true;
  return found;
}

bool RemoteDiskTables::record_batch(const std::string& session, const std::string& batch_id) {
  std::unique_lock lock(seen_mu_);
  return seen_[session].insert(batch_id);
}

bool RemoteDiskTables::batch_seen(const std::string& session, const std::string& batch_id) const {
  std::shared_lock lock(seen_mu_);
  auto it = seen_.find(session);
  return it != seen_.end() && it->second.ids.contains(batch_id);
}

void RemoteDiskTables::forget_batch(const std::string& session, const std::string& batch_id) {
  std::unique_lock lock(seen_mu_);
  auto it = seen_.find(session);
  if (it == seen_.end()) return;
  it->second.ids.erase(batch_id);
  std::erase(it->second.order, batch_id);
}

void RemoteDiskTables::forget_session_bookkeeping(const std::string& session) {
  if (forget_session) forget_session(session);
  std::unique_lock lock(seen_mu_);
  seen_.erase(session);
}

void RemoteDiskTables::forget_servers(const std::vector<std::string>& names) {
  std::vector<std::string> sessions;
  {
    std::unique_lock tokens(tokens_mu_);
    std::unique_lock status(status_mu_);
    std::unique_lock seen(seen_mu_);
    for (const auto& name : names) {
      callback_tokens_.erase(name);
      auto it = status_.find(name);
      if (it == status_.end()) continue;
      if (it->second.mount_session_id) {
        seen_.erase(*it->second.mount_session_id);
        sessions.push_back(*it->second.mount_session_id);
      }
      status_.erase(it);
    }
  }
  if (forget_session)
    for (const auto& s : sessions) forget_session(s);
}

void upsert_remote_mount(settings_records::RemoteMountsState& table,
                         settings_records::RemoteMountConfig entry, const std::filesystem::path& root) {
  if (blank(entry.server_name)) return;
  auto copy = table.update([&](settings_records::RemoteMountTable& t) {
    const std::string key = entry.server_name;
    t.insert_or_assign(key, std::move(entry));
    return t;
  });
  std::vector<settings_records::RemoteMountConfig> list;
  for (auto& [_, v] : copy) list.push_back(std::move(v));
  (void)settings_records::save_remote_mounts(list, root);
}

void remove_remote_mounts(settings_records::RemoteMountsState& table, const std::vector<std::string>& names,
                          const std::filesystem::path& root) {
  if (names.empty()) return;
  auto copy = table.update([&](settings_records::RemoteMountTable& t) {
    for (const auto& n : names) t.erase(n);
    return t;
  });
  std::vector<settings_records::RemoteMountConfig> list;
  for (auto& [_, v] : copy) list.push_back(std::move(v));
  (void)settings_records::save_remote_mounts(list, root);
}

std::vector<records::MountStatus> mount_status_rows(const std::set<std::string>& mounted,
                                                    const settings_records::RemoteMountTable& table,
                                                    const std::map<std::string, RemoteMountState>& states) {
  std::set<std::string> names = mounted;  // std::less<std::string> compares bytes, prefixes first
  for (const auto& [n, _] : table) names.insert(n);
  for (const auto& [n, _] : states) names.insert(n);
  std::vector<records::MountStatus> rows;
  for (const auto& name : names) {
    records::MountStatus row;
    row.name = name;
    row.success = mounted.contains(name);
    auto st = states.find(name);
    if (st != states.end()) {
      row.status = std::string(status_word(st->second.status));
      row.last_success_at = st->second.last_success_at;
      row.last_error = st->second.last_error;
    } else {
      row.status = row.success ? "mounted" : "pending_login";
    }
    auto entry = table.find(name);
    row.auto_mount = entry != table.end() && entry->second.enabled;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vandrelle::com::remote_disk
