// Every fixed text of the settings records, byte for byte (their files' paths are in
// core/settings/work_paths.hpp): the outer texts of load and save errors, standard-error lines and record
// names as read errors show them.
#pragma once

#include <string_view>

namespace vandrelle::settings_records::msg {

// Standard-error lines (each followed by the error and a line break).
inline constexpr std::string_view kFailedToLoadContentRules = "Failed to load content rules: ";
inline constexpr std::string_view kFailedToLoadShareConfig = "Failed to load share_config.json: ";
inline constexpr std::string_view kFailedToLoadLlmConfig = "Failed to load llm_config.json: ";
inline constexpr std::string_view kFailedToInitSearchAnnotations =
    "Failed to initialize search annotations: ";

// Outer texts of load and save errors.
inline constexpr std::string_view kCouldNotReadShare = "could not read share_config.json";
inline constexpr std::string_view kCouldNotParseShare = "could not parse share_config.json";
inline constexpr std::string_view kCouldNotReadLlm = "could not read llm_config.json";
inline constexpr std::string_view kCouldNotParseLlm = "could not parse llm_config.json";
inline constexpr std::string_view kCouldNotWriteLlm = "could not write llm_config.json";
inline constexpr std::string_view kFailedToParseSearchAnnotations = "Failed to parse search annotations: ";
inline constexpr std::string_view kFailedToReadSavedData = "Failed to read saved data";
inline constexpr std::string_view kFailedToParseSavedData = "Failed to parse saved data";
inline constexpr std::string_view kFailedToSerializeData = "Failed to serialize data";
inline constexpr std::string_view kFailedToSaveData = "Failed to save data";

// Launcher items that are neither a path string nor an {path, name} object.
inline constexpr std::string_view kLauncherItemMismatch =
    "data did not match any variant of untagged enum LauncherItemRepr";

// Language-model profile resolution.
inline constexpr std::string_view kNoProvider = "No provider available. Please configure LLM profile first.";
inline constexpr std::string_view kUnsupportedProvider = "Unsupported provider: ";
inline constexpr std::string_view kModelRequired = "Model is required";
inline constexpr std::string_view kApiTokenRequired = "API token is required for this provider";

// Fixed values of the records.
inline constexpr std::string_view kSyntaxAdvanced = "advanced";
inline constexpr std::string_view kDefaultProfileName = "Default";
inline constexpr std::string_view kProfileNamePrefix = "Profile ";
inline constexpr std::string_view kDefaultShareBasePath = "/share";
inline constexpr std::string_view kDefaultSyncRootName = "SyncRoot";
inline constexpr std::string_view kDeviceIdPrefix = "dev-";
inline constexpr std::string_view kRootIdPrefix = "root-";
inline constexpr std::string_view kLinkIdPrefix = "link-";
// A settings file that could not be read is kept aside under its name plus this and a UTC time.
inline constexpr std::string_view kUnreadableSuffix = ".unreadable-";

// Record names as read errors show them ("struct SyncConfig with 5 elements").
inline constexpr std::string_view kRecordRulesExtHandler = "RulesExtHandler";
inline constexpr std::string_view kRecordVisualRules = "VisualRules";
inline constexpr std::string_view kRecordAudioRules = "AudioRules";
inline constexpr std::string_view kRecordStoredRule = "StoredRule";
inline constexpr std::string_view kRecordExtHandler = "ExtHandler";
inline constexpr std::string_view kRecordExtHandlerProfile = "ExtHandlerProfile";
inline constexpr std::string_view kRecordSearchReqJson = "SearchReqJson";
inline constexpr std::string_view kRecordWildcardParam = "WildcardParam";
inline constexpr std::string_view kRecordDriveScopeJson = "DriveScopeJson";
inline constexpr std::string_view kRecordInlineIconRequest = "InlineIconRequest";
inline constexpr std::string_view kRecordSyncConfig = "SyncConfig";
inline constexpr std::string_view kRecordSyncRoot = "SyncRoot";
inline constexpr std::string_view kRecordSyncLink = "SyncLink";
inline constexpr std::string_view kRecordShareConfig = "ShareConfig";
inline constexpr std::string_view kRecordShareUser = "ShareUser";
inline constexpr std::string_view kRecordShareItem = "ShareItem";
inline constexpr std::string_view kRecordShareUserUpdateRequest = "ShareUserUpdateRequest";
inline constexpr std::string_view kRecordLlmConfig = "LlmConfig";
inline constexpr std::string_view kRecordLlmProfile = "LlmProfile";
inline constexpr std::string_view kRecordRemoteServerStruct = "RemoteServerStruct";
inline constexpr std::string_view kRecordRemoteServerToken = "RemoteServerToken";
inline constexpr std::string_view kRecordRemoteMountConfig = "RemoteMountConfig";
inline constexpr std::string_view kRecordServerEntry = "ServerEntry";
inline constexpr std::string_view kRecordMonitorEntry = "MonitorEntry";
inline constexpr std::string_view kRecordSearchAnnotationsFile = "SearchAnnotationsFile";
inline constexpr std::string_view kRecordLauncherGroupsGetResponse = "LauncherGroupsGetResponse";
inline constexpr std::string_view kRecordGroup = "Group";
inline constexpr std::string_view kRecordEntry = "Entry";
inline constexpr std::string_view kRecordIconInfo = "IconInfo";
inline constexpr std::string_view kRecordSpaceMapParent = "SpaceMapParent";

// The settings bundle: its tag, and the texts of the import's failures.
inline constexpr std::string_view kBundleSchema = "vandrelle.settings.bundle";
inline constexpr std::string_view kRecordSettingsBackendBundle = "SettingsBackendBundle";
inline constexpr std::string_view kCurrentConfigInvalid = "Current config format is invalid";
inline constexpr std::string_view kBundleConfigNotObject = "backend.config must be a JSON object";
inline constexpr std::string_view kFailedToCreateBackupDir = "Failed to create backup directory: ";
inline constexpr std::string_view kFailedToWriteBackup = "Failed to write backup files: ";
inline constexpr std::string_view kFailedToImportBundle = "Failed to import backend bundle: ";
inline constexpr std::string_view kFailedToRebuildAnnotations =
    "Failed to rebuild search annotations runtime: ";
inline constexpr std::string_view kFailedToReadSettings = "Failed to read settings files: ";
inline constexpr std::string_view kNotRestored = " (not restored: ";
inline constexpr std::string_view kMemberKept = ": not in the bundle, current settings kept";
// The share route's name checks, which an imported share settings record passes too.
inline constexpr std::string_view kUsernameRequired = "Username is required";
inline constexpr std::string_view kDuplicateUsername = "Duplicate username";
inline constexpr std::string_view kInvalidShareName = "Invalid share name";
inline constexpr std::string_view kShareRootRequired = "Share root is required";
inline constexpr std::string_view kDuplicateShareName = "Duplicate share name";

}  // namespace vandrelle::settings_records::msg
