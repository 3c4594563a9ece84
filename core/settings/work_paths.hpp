// Every file and folder of the daemon's working folder, by its path relative to that folder. The
// daemon runs with the working folder as its current directory, so these are opened as they are;
// the settings records take a `root` and join these to it.
//
// One name per path, used wherever the path is needed: a second literal of the same path is a
// place where a move of the file would be missed.
#pragma once

#include <string_view>

namespace vandrelle::settings::work_paths {

// Folders.
inline constexpr std::string_view kConfigFolder = "config";
inline constexpr std::string_view kResourcesFolder = "resources";
inline constexpr std::string_view kCertsFolder = "certs";
inline constexpr std::string_view kStaticFolder = "static";

// The main settings and the login-token signing key.
inline constexpr std::string_view kConfigPath = "config/config.json";
inline constexpr std::string_view kLoginTokenKeyPath = "config/login_token.key";
// The public key that update manifests must be signed with (one base64 line).
inline constexpr std::string_view kUpdateSigningKeyPath = "config/update_signing_key";

// The TLS certificate and its private key.
inline constexpr std::string_view kCertPath = "certs/crt.crt";
inline constexpr std::string_view kKeyPath = "certs/key.key";

// The native log: its file name (the launcher writes it into a folder of its own) and its place
// in the working folder.
inline constexpr std::string_view kNativeLogName = "VandrelleNative.log";
inline constexpr std::string_view kNativeLogPath = "config/VandrelleNative.log";

// The web interface's version mark inside the static folder.
inline constexpr std::string_view kBundleVersionName = ".bundle_version";

// The settings records.
inline constexpr std::string_view kRulesPath = "config/rules.json";
inline constexpr std::string_view kVisualRulesPath = "config/visual_rules.json";
inline constexpr std::string_view kAudioRulesPath = "config/audio_rules.json";
inline constexpr std::string_view kSyncConfigPath = "config/sync_config.json";
inline constexpr std::string_view kShareConfigPath = "config/share_config.json";
inline constexpr std::string_view kLlmConfigPath = "config/llm_config.json";
inline constexpr std::string_view kRemoteServersPath = "config/remote_servers.json";
inline constexpr std::string_view kRemoteMountsPath = "config/remote_mounts.json";
// The SHA-256 of each remote server's certificate, recorded at its first login (owner-only).
inline constexpr std::string_view kRemoteServerPinsPath = "config/remote_server_pins.json";
inline constexpr std::string_view kSearchAnnotationsPath = "config/search_annotations_local.json";
inline constexpr std::string_view kLauncherGroupsPath = "config/launcher_groups.json";

// Visual search: the vector store and the query cache.
inline constexpr std::string_view kVisualIndexFolder = "visual_index";
inline constexpr std::string_view kVisionStoreFolder = "visual_index/vision_store";
inline constexpr std::string_view kVisualQueryCacheFolder = "visual_index/query_cache";

}  // namespace vandrelle::settings::work_paths
