#include "core/settings_records/shared_states.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/settings_records/messages.hpp"
#include "core/settings_records/text_util.hpp"

namespace vandrelle::settings_records {

RemoteServerTable remote_server_table(const std::vector<RemoteServerStruct>& servers) {
  RemoteServerTable table;
  for (const RemoteServerStruct& server : servers) {
    if (detail::is_blank(server.name)) continue;
    table.insert_or_assign(server.name, server);
  }
  return table;
}

RemoteMountTable remote_mount_table(const std::vector<RemoteMountConfig>& mounts) {
  RemoteMountTable table;
  for (const RemoteMountConfig& mount : mounts) {
    if (detail::is_blank(mount.server_name)) continue;
    table.insert_or_assign(mount.server_name, mount);
  }
  return table;
}

SettingsStates open_settings_states(const std::filesystem::path& root) {
  SettingsStates states;
  states.llm_config = std::make_shared<LlmConfigState>([root] {
    auto loaded = load_llm_config(root);
    if (loaded) return std::move(*loaded);
    base::log(base::LogLevel::error, "settings_records",
              fmt::format("{}{}", msg::kFailedToLoadLlmConfig, loaded.error().to_string()));
    return default_llm_config();
  });
  states.content_rules = std::make_shared<ContentRulesState>();
  read_content_rules(*states.content_rules, root);
  states.remote_servers =
      std::make_shared<RemoteServersState>([root] { return remote_server_table(load_remote_servers(root)); });
  states.remote_tokens = std::make_shared<RemoteTokensState>();
  states.remote_mounts =
      std::make_shared<RemoteMountsState>([root] { return remote_mount_table(load_remote_mounts(root)); });
  return states;
}

}  // namespace vandrelle::settings_records
