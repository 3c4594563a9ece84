/*
 * Keeps the remote servers, their tokens, the login back-off and the certificate pins behind one
 * object. The server and token tables are shared states reached through read and update callbacks,
 * while back-off and pins live in maps here, each under its own mutex. Servers and pins also go to
 * files below `root_`, and back-off is kept in memory only. Getters hand out copies, so callers
 * work without a lock. A login reads the pin, stores its token and notes its outcome here, and the
 * next login decision rests on those entries.
 */
#include "core/peer/registry.hpp"

#include <algorithm>
#include <chrono>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "core/http/request_paths.hpp"
#include "core/peer/messages.hpp"
#include "core/settings/work_paths.hpp"
#include "core/util/json/reader.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::peer {

namespace {

bool is_blank(std::string_view name) { return http::trim_unicode(name).empty(); }

// The switch has no default, so a compiler can point out an enumerator added later. A value
// outside the enumeration falls through to kUnknown as well.
records::PlatformKind platform_kind(settings_records::Platform p) {
  switch (p) {
    case settings_records::Platform::kWindows:
      return records::PlatformKind::kWindows;
    case settings_records::Platform::kMacos:
      return records::PlatformKind::kMacos;
    case settings_records::Platform::kLinux:
      return records::PlatformKind::kLinux;
    case settings_records::Platform::kUnknown:
      break;
  }
  return records::PlatformKind::kUnknown;
}

}  // namespace

std::uint64_t system_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock before 1970 gives a negative count. Cast directly, -5 would wrap to an enormous
  // unsigned number and push every back-off time out of reach, so it becomes 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Keeps the order of `tokens`. The address, protocol and token text are taken over as they are,
// and only the platform is translated into the reply's own enumeration.
records::RemoteTokenTable reply_tokens(const settings_records::RemoteTokens& tokens) {
  records::RemoteTokenTable out;
  out.reserve(tokens.size());
  for (const auto& [name, t] : tokens)
    out.emplace_back(name,
                     records::RemoteServerToken{t.base_url, t.protocol, t.token, platform_kind(t.platform)});
  return out;
}

RemoteRegistry::RemoteRegistry(std::shared_ptr<settings_records::RemoteServersState> servers,
                               std::shared_ptr<settings_records::RemoteTokensState> tokens,
                               std::filesystem::path root, Clock clock, RegistryHooks hooks)
    : servers_(std::move(servers)),
      tokens_(std::move(tokens)),
      root_(std::move(root)),
      clock_(std::move(clock)),
      hooks_(std::move(hooks)) {}

// Copies the entries out under the read lock, so a caller can spend seconds on network calls per
// server without blocking writers. Changes made meanwhile do not show in the copy.
std::vector<RemoteServerStruct> RemoteRegistry::servers() const {
  return servers_->read([](const settings_records::RemoteServerTable& table) {
    std::vector<RemoteServerStruct> out;
    out.reserve(table.size());
    for (const auto& [name, entry] : table) out.push_back(entry);
    return out;
  });
}

std::optional<RemoteServerStruct> RemoteRegistry::server(const std::string& name) const {
  return servers_->read(
      [&](const settings_records::RemoteServerTable& table) -> std::optional<RemoteServerStruct> {
        const auto it = table.find(name);
        if (it == table.end()) return std::nullopt;
        return it->second;
      });
}

// Works on a copy and swaps it in only after the file was written. An existing name is replaced,
// and of two entries with the same name in one call the later wins. An empty list still rewrites
// the file.
std::expected<void, settings_records::Error> RemoteRegistry::store_servers(
    const std::vector<RemoteServerStruct>& entries) {
  std::expected<void, settings_records::Error> saved;
  servers_->update([&](settings_records::RemoteServerTable& table) {
    settings_records::RemoteServerTable next = table;
    for (const RemoteServerStruct& entry : entries) {
      // Blankness is judged on the trimmed name, but the key below is the name as given, so
      // surrounding spaces remain part of it.
      if (is_blank(entry.name)) continue;
      next.insert_or_assign(entry.name, entry);
    }
    std::vector<RemoteServerStruct> all;
    for (const auto& [name, entry] : next) all.push_back(entry);
    saved = settings_records::save_remote_servers(all, root_);
    // On a failed save `next` is discarded and `table` has not been touched; the error travels out
    // through `saved`.
    if (saved) table = std::move(next);
  });
  return saved;
}

void RemoteRegistry::remove(const std::vector<std::string>& names) {
  if (names.empty()) return;
  // Runs first and outside any lock of this object, so the hook can still look up the servers and
  // tokens that are about to go.
  if (hooks_.remove_mounts) hooks_.remove_mounts(names);
  servers_->update([&](settings_records::RemoteServerTable& table) {
    for (const std::string& name : names) table.erase(name);
    std::vector<RemoteServerStruct> all;
    for (const auto& [name, entry] : table) all.push_back(entry);
    (void)settings_records::save_remote_servers(all, root_);
  });
  tokens_->update([&](settings_records::RemoteTokens& table) {
    for (const std::string& name : names) table.erase(name);
  });
  {
    // The inner scope ends this lock before the pins' lock is taken, which keeps to one lock at a
    // time.
    std::unique_lock lock(backoff_mu_);
    for (const std::string& name : names) backoff_.erase(name);
  }
  // A server registered again under a removed name may be another machine: its certificate is
  // recorded anew at its first login.
  std::lock_guard lock(pins_mu_);
  load_pins_locked();
  bool changed = false;
  // `|=` does not short-circuit, so the erase runs for every name even after `changed` is true.
  // The file is rewritten only if at least one pin went.
  for (const std::string& name : names) changed |= pins_.erase(name) > 0;
  if (changed) save_pins_locked();
}

std::optional<RemoteServerToken> RemoteRegistry::token(const std::string& name) const {
  return tokens_->read([&](const settings_records::RemoteTokens& table) -> std::optional<RemoteServerToken> {
    const auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
}

settings_records::RemoteTokens RemoteRegistry::tokens() const { return tokens_->snapshot(); }

// Replaces an earlier token of the same name. The back-off entry stays as it is; noting a success
// is a separate call.
void RemoteRegistry::put_token(const std::string& name, RemoteServerToken token) {
  tokens_->update(
      [&](settings_records::RemoteTokens& table) { table.insert_or_assign(name, std::move(token)); });
}

void RemoteRegistry::drop_token(const std::string& name) {
  tokens_->update([&](settings_records::RemoteTokens& table) { table.erase(name); });
}

// Clearing next_attempt_at matters because a successful login sets it 20 seconds ahead; with
// drop_token alone the keeper would wait out the rest. backoff_secs is kept, so if the new login
// fails too, the wait keeps growing from where it was.
void RemoteRegistry::token_refused(const std::string& name) {
  drop_token(name);
  std::unique_lock lock(backoff_mu_);
  backoff_[name].next_attempt_at = 0;
}

// An unknown name yields a default entry without inserting one, which is why a shared lock is
// enough. Its next_attempt_at of 0 means a login is due at once.
BackoffEntry RemoteRegistry::backoff(const std::string& name) const {
  std::shared_lock lock(backoff_mu_);
  const auto it = backoff_.find(name);
  return it == backoff_.end() ? BackoffEntry{} : it->second;
}

void RemoteRegistry::note_login_failure(const std::string& name, bool unreachable, std::string error) {
  // The clock is a function supplied from outside, so it is called before the lock is taken.
  const std::uint64_t now = clock_();
  std::unique_lock lock(backoff_mu_);
  BackoffEntry& entry = backoff_[name];
  // Repeated failures wait 2, 4, 8, 16, 32 and then 60 seconds, as 64 is capped. After a success
  // the stored value is 2, so the next failure waits 4. A first failure at time 100 allows the
  // next attempt at 102.
  entry.backoff_secs = entry.backoff_secs == 0 ? 2 : std::min<std::uint64_t>(entry.backoff_secs * 2, 60);
  entry.next_attempt_at = now + entry.backoff_secs;
  entry.unreachable = unreachable;
  entry.last_error = std::move(error);
}

void RemoteRegistry::note_login_success(const std::string& name) {
  const std::uint64_t now = clock_();
  std::unique_lock lock(backoff_mu_);
  BackoffEntry& entry = backoff_[name];
  entry.backoff_secs = 2;
  entry.next_attempt_at = now + 20;
  entry.last_ok_at = now;
  entry.unreachable = false;
  entry.last_error.clear();
}

// Touches last_ok_at alone, leaving the back-off and the last error as they were.
void RemoteRegistry::note_alive(const std::string& name) {
  const std::uint64_t now = clock_();
  std::unique_lock lock(backoff_mu_);
  backoff_[name].last_ok_at = now;
}

// Call with pins_mu_ held. Fills `pins_` at first use, and is const with mutable members so that
// pin() can trigger it.
void RemoteRegistry::load_pins_locked() const {
  if (pins_loaded_) return;
  // Set before the read, so the file is looked at once per object whatever the outcome. A later
  // reload would overwrite pins recorded in memory since.
  pins_loaded_ = true;
  const std::filesystem::path path = root_ / settings::work_paths::kRemoteServerPinsPath;
  auto text = base::read_file(path);
  if (!text) return;  // none recorded yet
  auto pins = json::parse<std::map<std::string, std::string>>(*text);
  if (pins) {
    pins_ = std::move(*pins);
    return;
  }
  // Never written over: a file this program cannot read may still hold what a person needs to
  // trust the peers again. Set aside, every peer is pinned anew at its next login.
  const std::filesystem::path aside = path.string() + ".unreadable";
  // With an error_code the rename reports failure there instead of throwing out of a pin lookup.
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  base::log(base::LogLevel::warning, "peer",
            std::string(settings::work_paths::kRemoteServerPinsPath) + " is not a valid pin list; kept as " +
                aside.string());
}

// Call with pins_mu_ held and after load_pins_locked(), since the whole map replaces the file. A
// failed write is logged and not returned; the change still holds in memory.
void RemoteRegistry::save_pins_locked() const {
  base::AtomicWriteOptions options;
  options.new_file_mode = 0600;
  options.force_mode = 0600;
  options.create_parents = true;
  if (auto written = base::write_file_atomic(root_ / settings::work_paths::kRemoteServerPinsPath,
                                             json::to_text(pins_, json::Writer::Style::kIndented), options);
      !written) {
    base::log(base::LogLevel::warning, "peer",
              std::string("Could not write ") + std::string(settings::work_paths::kRemoteServerPinsPath) +
                  ": " + written.error().message());
  }
}

std::optional<std::string> RemoteRegistry::pin(const std::string& name) const {
  // Exclusive even for a lookup, because the first call may fill the map.
  std::lock_guard lock(pins_mu_);
  load_pins_locked();
  const auto it = pins_.find(name);
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

bool RemoteRegistry::record_pin(const std::string& name, const std::string& digest) {
  std::lock_guard lock(pins_mu_);
  load_pins_locked();
  // try_emplace leaves an existing pin alone. With "aa" stored, a call with "bb" adds nothing,
  // writes nothing and returns false; a call with "aa" returns true.
  const auto [it, added] = pins_.try_emplace(name, digest);
  if (added) save_pins_locked();
  return it->second == digest;
}

// Copies the summaries out first, so the token and back-off lookups below run after the server
// table's lock is released.
std::string RemoteRegistry::login_remote_reply(const settings_records::RemoteTokens* tokens) const {
  std::vector<records::RemoteServerSummary> summaries =
      servers_->read([](const settings_records::RemoteServerTable& table) {
        std::vector<records::RemoteServerSummary> out;
        for (const auto& [name, entry] : table)
          out.push_back({entry.name, entry.base_url, entry.protocol, {}});
        return out;
      });
  std::ranges::sort(summaries, [](const auto& a, const auto& b) { return a.name < b.name; });
  // Why each server without a token is not logged in (the token table is read first: no two
  // locks at once).
  for (auto& summary : summaries)
    if (!token(summary.name)) summary.last_error = backoff(summary.name).last_error;
  if (tokens == nullptr) return records::write_login_remote_response(summaries, nullptr);
  // A named local, because the writer gets a pointer to it. An empty table is still passed as a
  // table, unlike null.
  const records::RemoteTokenTable table = reply_tokens(*tokens);
  return records::write_login_remote_response(summaries, &table);
}

}  // namespace vandrelle::peer
