// The five settings records that features keep in memory for the whole run, each behind its own
// reader-writer lock: the language-model settings of the chat, the content rules in use, the
// remote-server table, the remote-server token table and the remote-mount table.
//
// The daemon makes them once (open_settings_states) and hands them to the routes as shared route
// states, so a settings import can copy, replace and restore them before the features that own
// them are built. A state's file is read on first use, not at start: the language-model file, for
// one, is created with its default record by its loader, and a daemon that never chats should not
// write it.
//
// Thread rules: snapshot() copies under the read lock, replace() swaps under the write lock,
// update() and read() run a caller's step under the write or read lock; no
// call holds a lock after it returns, so two states are never locked together. The first snapshot
// runs the loader once (concurrent first callers wait for it); a replace before any snapshot makes
// the loader never run.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/settings_records/content_rules.hpp"
#include "core/settings_records/llm_config.hpp"
#include "core/settings_records/remote_mounts.hpp"
#include "core/settings_records/remote_servers.hpp"

namespace vandrelle::settings_records {

template <class T>
class LockedState {
 public:
  // `load` gives the first value; none starts from T's default value.
  explicit LockedState(std::function<T()> load = {}) : load_(std::move(load)) {}

  T snapshot() const {
    ensure_loaded();
    std::shared_lock lock(mu_);
    return value_;
  }
  void replace(T value) {
    std::call_once(loaded_, [] {});
    std::unique_lock lock(mu_);
    value_ = std::move(value);
  }
  // Runs `change` on the value under the write lock and answers what it answers: a change and
  // what must follow it in step (a file rewrite) happen as one, so no other writer comes between.
  template <class F>
  decltype(auto) update(F&& change) {
    ensure_loaded();
    std::unique_lock lock(mu_);
    return std::forward<F>(change)(value_);
  }
  // Runs `look` on the value under the read lock, without copying it.
  template <class F>
  decltype(auto) read(F&& look) const {
    ensure_loaded();
    std::shared_lock lock(mu_);
    return std::forward<F>(look)(std::as_const(value_));
  }

 private:
  void ensure_loaded() const {
    std::call_once(loaded_, [this] {
      if (!load_) return;
      T first = load_();
      std::unique_lock lock(mu_);
      value_ = std::move(first);
    });
  }

  std::function<T()> load_;
  mutable std::once_flag loaded_;
  mutable std::shared_mutex mu_;
  mutable T value_;  // GUARDED_BY(mu_); written once by the loader, then by replace()
};

// Tables keyed by the records' names; std::map so that exports and restores list them in one order.
using RemoteServerTable = std::map<std::string, RemoteServerStruct>;
using RemoteMountTable = std::map<std::string, RemoteMountConfig>;

// Each state is its own type so that a route state key can name it (core/http/state_key.hpp).
struct LlmConfigState : LockedState<LlmConfig> {
  using LockedState::LockedState;
};
struct RemoteServersState : LockedState<RemoteServerTable> {
  using LockedState::LockedState;
};
struct RemoteTokensState : LockedState<RemoteTokens> {
  using LockedState::LockedState;
};
struct RemoteMountsState : LockedState<RemoteMountTable> {
  using LockedState::LockedState;
};
// The content rules state is content_rules.hpp's ContentRulesState.

// The tables as the list files fill them: a record whose name ("name", "server_name") is blank
// after trimming is left out, and of two records with the same name the later stays.
RemoteServerTable remote_server_table(const std::vector<RemoteServerStruct>& servers);
RemoteMountTable remote_mount_table(const std::vector<RemoteMountConfig>& mounts);

struct SettingsStates {
  std::shared_ptr<LlmConfigState> llm_config;
  std::shared_ptr<ContentRulesState> content_rules;
  std::shared_ptr<RemoteServersState> remote_servers;
  std::shared_ptr<RemoteTokensState> remote_tokens;
  std::shared_ptr<RemoteMountsState> remote_mounts;
};

// The five states over the working folder `root`. The language-model settings load with
// load_llm_config (on failure "Failed to load llm_config.json: <error>" is logged and the default
// record held, the file left alone); the content rules with read_content_rules; the server and
// mount tables from their files; the token table starts empty (tokens live in memory only).
SettingsStates open_settings_states(const std::filesystem::path& root = {});

}  // namespace vandrelle::settings_records
