#include "core/settings_records/settings_bundle.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/settings/work_paths.hpp"
#include "core/settings_records/messages.hpp"
#include "core/settings_records/settings_file.hpp"
#include "core/settings_records/text_util.hpp"
#include "core/util/json/tree.hpp"

namespace vandrelle::settings_records {

namespace {

namespace paths = settings::work_paths;

constexpr std::array<std::string_view, kBundleModuleCount> kModuleNames = {
    "config",         "share_config",  "sync_config",   "llm_config",         "rules",
    "remote_servers", "remote_mounts", "remote_tokens", "search_annotations",
};

// The keys of the main settings that stay with the installation: the account (a bundle must not
// change who can log in, nor revive old tokens) and the administrator password of the boot start,
// which is a system secret of this machine, not a preference.
constexpr std::array<std::string_view, 4> kKeptConfigKeys = {"username", "password", "last_password_change",
                                                             "saved_system_password"};

// A member read into an optional, so that the reader can tell a member the document carried from
// one it left out. T's own reader refuses null, as every member but "config" must.
template <class T>
json::Status read_member(json::Reader& r, std::optional<T>& out) {
  T value{};
  if (auto status = r.read(value); !status) return status;
  out = std::move(value);
  return {};
}

template <class T>
void take(std::optional<T>& member, T& target, SettingsBackendBundle& bundle, BundleModule module) {
  if (!member) return;
  target = std::move(*member);
  bundle.present.set(static_cast<std::size_t>(module));
}

template <class T, class Parse>
T read_or(const std::filesystem::path& path, Parse parse, T fallback) {
  detail::ReadOutcome file = detail::read_settings_file(path);
  if (file.state != detail::ReadState::kRead) return fallback;
  auto parsed = parse(file.text);
  if (!parsed) return fallback;
  return std::move(*parsed);
}

std::expected<void, Error> write_module_file(const SettingsHome& home, std::string_view relative,
                                             std::string_view text, bool owner_only) {
  const std::filesystem::path path = home.root / relative;
  if (home.write_file) return home.write_file(path, text, owner_only);
  return detail::write_settings_file(path, text,
                                     owner_only ? detail::FileMode::kOwnerOnly : detail::FileMode::kOrdinary,
                                     /*create_parents=*/true);
}

// The share route's checks on names, applied to a share settings record as a whole: a user name
// and a share name are judged trimmed; share names are unique within their user.
std::expected<void, Error> check_share_names(const ShareConfig& config) {
  std::set<std::string, std::less<>> users;
  for (const ShareUser& user : config.users) {
    const std::string_view name = detail::trim(user.username);
    if (name.empty()) return std::unexpected(Error::invalid(std::string(msg::kUsernameRequired)));
    if (!users.emplace(name).second)
      return std::unexpected(Error::invalid(std::string(msg::kDuplicateUsername)));
    std::set<std::string, std::less<>> shares;
    for (const ShareItem& share : user.shares) {
      const std::string_view share_name = detail::trim(share.name);
      if (share_name.empty() || share_name == ".." ||
          share_name.find_first_of("/\\") != std::string_view::npos)
        return std::unexpected(Error::invalid(std::string(msg::kInvalidShareName)));
      if (detail::is_blank(share.root))
        return std::unexpected(Error::invalid(std::string(msg::kShareRootRequired)));
      if (!shares.emplace(share_name).second)
        return std::unexpected(Error::invalid(std::string(msg::kDuplicateShareName)));
    }
  }
  return {};
}

// Module 1: the bundle's "config" object merged over the current record, key by key.
std::expected<void, Error> apply_config(const SettingsBackendBundle& bundle, const SettingsHome& home) {
  nlohmann::json current = settings::config_to_json_value(load_current_config(home));
  if (!current.is_object()) return std::unexpected(Error::read(std::string(msg::kCurrentConfigInvalid)));
  json::Reader reader = bundle.config.reader();
  auto incoming = json::read_tree(reader);
  if (!incoming) return std::unexpected(Error::parse(incoming.error().message()));
  if (!incoming->is_object()) return std::unexpected(Error::parse(std::string(msg::kBundleConfigNotObject)));
  for (const std::string_view key : kKeptConfigKeys) incoming->erase(std::string(key));
  for (auto& [key, value] : incoming->items()) current[key] = value;
  auto merged = settings::read_config_value(current);
  if (!merged) return std::unexpected(Error::parse(merged.error().message()));
  return write_module_file(home, paths::kConfigPath, settings::write_config_file(*merged),
                           /*owner_only=*/true);
}

std::expected<void, Error> apply_module(BundleModule module, const SettingsBackendBundle& bundle,
                                        const SettingsHome& home) {
  switch (module) {
    case BundleModule::config:
      return apply_config(bundle, home);
    case BundleModule::share_config:
      if (auto checked = check_share_names(bundle.share_config); !checked) return checked;
      return write_module_file(home, paths::kShareConfigPath, write_share_config(bundle.share_config), false);
    case BundleModule::sync_config:
      return write_module_file(home, paths::kSyncConfigPath, serialize_sync_config_file(bundle.sync_config),
                               false);
    case BundleModule::llm_config: {
      auto written = write_module_file(home, paths::kLlmConfigPath,
                                       serialize_llm_config_file(bundle.llm_config), /*owner_only=*/true);
      if (written) home.states.llm_config->replace(bundle.llm_config);
      return written;
    }
    case BundleModule::rules: {
      RulesExtHandler tidy = normalize_content_rules(bundle.rules);
      auto written = write_module_file(home, paths::kRulesPath, write_rules_ext_handler_pretty(tidy), false);
      if (written) home.states.content_rules->replace(std::move(tidy));
      return written;
    }
    case BundleModule::remote_servers: {
      auto written =
          write_module_file(home, paths::kRemoteServersPath,
                            serialize_remote_servers_file(bundle.remote_servers), /*owner_only=*/true);
      if (written) home.states.remote_servers->replace(remote_server_table(bundle.remote_servers));
      return written;
    }
    case BundleModule::remote_mounts: {
      auto written = write_module_file(home, paths::kRemoteMountsPath,
                                       serialize_remote_mounts_file(bundle.remote_mounts), false);
      if (written) home.states.remote_mounts->replace(remote_mount_table(bundle.remote_mounts));
      return written;
    }
    case BundleModule::remote_tokens:
      // Tokens live in memory only: nothing to write, nothing that can fail.
      home.states.remote_tokens->replace(bundle.remote_tokens);
      return {};
    case BundleModule::search_annotations:
      return write_module_file(home, paths::kSearchAnnotationsPath,
                               serialize_search_annotations_file(bundle.search_annotations), false);
  }
  return {};
}

}  // namespace

std::string_view normalize_entered_password(std::string_view password) { return detail::trim(password); }

std::string_view bundle_module_name(BundleModule module) {
  return kModuleNames[static_cast<std::size_t>(module)];
}

json::Status read_json(json::Reader& r, SettingsBackendBundle& out) {
  std::optional<json::RawValue> config;
  std::optional<ShareConfig> share;
  std::optional<SyncConfig> sync;
  std::optional<LlmConfig> llm;
  std::optional<RulesExtHandler> rules;
  std::optional<std::vector<RemoteServerStruct>> servers;
  std::optional<std::vector<RemoteMountConfig>> mounts;
  std::optional<RemoteTokens> tokens;
  std::optional<SearchAnnotationsFile> annotations;
  using json::custom;
  using json::Presence;
  auto status = json::read_record(
      r, msg::kRecordSettingsBackendBundle,
      {custom<&read_member<json::RawValue>>("config", Presence::kDefaulted, config),
       custom<&read_member<ShareConfig>>("share_config", Presence::kDefaulted, share),
       custom<&read_member<SyncConfig>>("sync_config", Presence::kDefaulted, sync),
       custom<&read_member<LlmConfig>>("llm_config", Presence::kDefaulted, llm),
       custom<&read_member<RulesExtHandler>>("rules", Presence::kDefaulted, rules),
       custom<&read_member<std::vector<RemoteServerStruct>>>("remote_servers", Presence::kDefaulted, servers),
       custom<&read_member<std::vector<RemoteMountConfig>>>("remote_mounts", Presence::kDefaulted, mounts),
       custom<&read_member<RemoteTokens>>("remote_tokens", Presence::kDefaulted, tokens),
       custom<&read_member<SearchAnnotationsFile>>("search_annotations", Presence::kDefaulted, annotations)});
  if (!status) return status;
  SettingsBackendBundle bundle;
  take(config, bundle.config, bundle, BundleModule::config);
  take(share, bundle.share_config, bundle, BundleModule::share_config);
  // The default of a missing sync member is made here, so each read of such a bundle gets a
  // device id of its own.
  if (sync) {
    take(sync, bundle.sync_config, bundle, BundleModule::sync_config);
  } else {
    bundle.sync_config = default_sync_config();
  }
  take(llm, bundle.llm_config, bundle, BundleModule::llm_config);
  take(rules, bundle.rules, bundle, BundleModule::rules);
  take(servers, bundle.remote_servers, bundle, BundleModule::remote_servers);
  take(mounts, bundle.remote_mounts, bundle, BundleModule::remote_mounts);
  take(tokens, bundle.remote_tokens, bundle, BundleModule::remote_tokens);
  take(annotations, bundle.search_annotations, bundle, BundleModule::search_annotations);
  out = std::move(bundle);
  return {};
}

json::Result<SettingsBackendBundle> read_settings_backend_bundle(json::Reader& r) {
  SettingsBackendBundle bundle;
  if (auto status = r.read(bundle); !status) return std::unexpected(std::move(status.error()));
  return bundle;
}

void write_json(json::Writer& w, const SettingsBackendBundle& bundle) {
  w.begin_object();
  w.key("config");
  w.raw(bundle.config.text());
  w.member("share_config", bundle.share_config);
  w.member("sync_config", bundle.sync_config);
  w.member("llm_config", bundle.llm_config);
  w.member("rules", bundle.rules);
  write_remote_servers_field(w, bundle.remote_servers);
  write_remote_mounts_field(w, bundle.remote_mounts);
  write_remote_tokens_field(w, bundle.remote_tokens);
  write_search_annotations_field(w, bundle.search_annotations);
  w.end_object();
}

std::string write_bundle_export_response(const SettingsBackendBundle& bundle) {
  json::Writer w;
  w.begin_object();
  w.member("success", true);
  w.member("schema", msg::kBundleSchema);
  w.member("version", kBundleVersion);
  w.member("backend", bundle);
  w.end_object();
  return std::move(w).take();
}

settings::Config load_current_config(const SettingsHome& home) {
  return read_or(
      home.root / paths::kConfigPath, [](std::string_view text) { return settings::read_config(text); },
      home.loaded_config);
}

SettingsBackendBundle collect_backend_bundle(const SettingsHome& home, bool include_tokens) {
  SettingsBackendBundle bundle;
  const settings::Config current = load_current_config(home);
  bundle.share_config = read_or(
      home.root / paths::kShareConfigPath, [](std::string_view t) { return deserialize_share_config(t); },
      default_share_config());
  // A missing file is made by the loader every other reader uses: a default made up here would
  // export a device id that this device does not have.
  std::error_code ec;
  bundle.sync_config =
      std::filesystem::exists(home.root / paths::kSyncConfigPath, ec)
          ? read_or(
                home.root / paths::kSyncConfigPath, [](std::string_view t) { return parse_sync_config(t); },
                default_sync_config())
          : load_sync_config(home.root);
  bundle.llm_config = read_or(
      home.root / paths::kLlmConfigPath, [](std::string_view t) { return parse_llm_config(t); },
      default_llm_config());
  bundle.remote_servers = read_or(
      home.root / paths::kRemoteServersPath, [](std::string_view t) { return parse_remote_servers(t); },
      std::vector<RemoteServerStruct>{});
  bundle.search_annotations = read_or(
      home.root / paths::kSearchAnnotationsPath,
      [](std::string_view t) { return parse_search_annotations_file(t); }, default_search_annotations_file());
  // The rules in force, not the file: the export carries what content indexing uses.
  bundle.rules = home.states.content_rules->snapshot();
  bundle.remote_mounts = read_or(
      home.root / paths::kRemoteMountsPath, [](std::string_view t) { return parse_remote_mounts(t); },
      std::vector<RemoteMountConfig>{});
  if (include_tokens) bundle.remote_tokens = home.states.remote_tokens->snapshot();
  nlohmann::json tree = settings::config_to_json_value(current);
  for (const std::string_view key : kKeptConfigKeys) tree.erase(std::string(key));
  bundle.config = json::RawValue(json::tree_to_text(tree));
  bundle.present.set();
  return bundle;
}

std::expected<AppliedBundle, Error> apply_backend_bundle(const SettingsBackendBundle& bundle,
                                                         const SettingsHome& home) {
  AppliedBundle result;
  for (std::size_t i = 0; i < kBundleModuleCount; ++i) {
    const auto module = static_cast<BundleModule>(i);
    // A member the document left out keeps the module as it is: resetting settings the user did
    // not send (a bundle written by hand, an older page) would lose them without a word.
    if (!bundle.has(module)) {
      result.warnings.push_back(std::string(bundle_module_name(module)) + std::string(msg::kMemberKept));
      continue;
    }
    if (auto applied = apply_module(module, bundle, home); !applied) return std::unexpected(applied.error());
    result.applied_modules.emplace_back(bundle_module_name(module));
  }
  return result;
}

}  // namespace vandrelle::settings_records
