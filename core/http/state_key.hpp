// Typed keys of the request state map and the named shared states of the API.
//
// A key carries the type of its value, so a handler that reads a state names the key constant and
// gets the right type back; a key name is written once, here. The map itself (RequestStateMap in
// router.hpp) stays a map from text to any value, so features added later can bring keys of their
// own without touching this header.
#pragma once

#include <string_view>

namespace vandrelle::settings {
struct Config;
}
namespace vandrelle::ntfs_cache {
struct SharedCore;
}
namespace vandrelle::settings_records {
struct LlmConfigState;
class ContentRulesState;
struct RemoteServersState;
struct RemoteTokensState;
struct RemoteMountsState;
}  // namespace vandrelle::settings_records
namespace vandrelle::com::content {
class ContentService;
}

namespace vandrelle::http {

// The name of an entry of the request state map and the type of its value: the map holds a
// std::shared_ptr<T> under `name`.
template <class T>
struct StateKey {
  std::string_view name;
};

// The settings record as read at start; every API route receives it. It has no name of its own in
// the route table, so its key is the name of its type.
inline constexpr StateKey<const settings::Config> kSettingsState{"vandrelle::settings::Config"};

// The name index behind its process-wide reader-writer lock, for the index routes.
inline constexpr StateKey<ntfs_cache::SharedCore> kCoreDataState{"core_data_arc_rwlock"};

// The settings records that features keep in memory, each behind its own reader-writer lock
// (core/settings_records/shared_states.hpp). The daemon holds them from the start, so the settings
// bundle can copy and replace them before the features that own them exist.
inline constexpr StateKey<settings_records::LlmConfigState> kLlmConfigState{"llm_config_state"};
inline constexpr StateKey<settings_records::ContentRulesState> kContentRulesState{"content_rules_state"};
inline constexpr StateKey<settings_records::RemoteServersState> kRemoteServersState{"remote_servers_state"};
inline constexpr StateKey<settings_records::RemoteTokensState> kRemoteTokensState{"remote_tokens_state"};
inline constexpr StateKey<settings_records::RemoteMountsState> kRemoteMountsState{"remote_mounts_state"};

// The content indexer: its writer channel and run state, for the routes that run or feed it.
inline constexpr StateKey<com::content::ContentService> kDataTransmitState{"data_transmit"};

// The shared states a route may ask for besides the settings record, which every route receives.
enum class RouteState : unsigned char {
  core_data,       // kCoreDataState
  llm_config,      // kLlmConfigState
  content_rules,   // kContentRulesState
  remote_servers,  // kRemoteServersState
  remote_tokens,   // kRemoteTokensState
  remote_mounts,   // kRemoteMountsState
  data_transmit,   // kDataTransmitState
};

}  // namespace vandrelle::http
