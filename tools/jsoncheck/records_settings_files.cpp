// jsoncheck-needs: vandrelle_core_settings_records
// The settings files beside the main record: content, visual and audio rules, folder sync, the
// share, the language-model profiles, remote servers and mounts, search annotations and launcher
// groups. Each record is read with its own reader and written in its file layout.
#include "core/settings_records/launcher_groups.hpp"
#include "core/settings_records/llm_config.hpp"
#include "core/settings_records/remote_mounts.hpp"
#include "core/settings_records/remote_servers.hpp"
#include "core/settings_records/rules.hpp"
#include "core/settings_records/search_annotations.hpp"
#include "core/settings_records/share_config.hpp"
#include "core/settings_records/sync_config.hpp"
#include "tools/jsoncheck/registry.hpp"

namespace {

namespace sr = vandrelle::settings_records;

// The first argument is the name typed on the command line, not the file's name: the content rules
// are checked with "jsoncheck RulesExtHandler" and the file on standard input.
const jsoncheck::Registrar kRulesExtHandler("RulesExtHandler", "content rules (config/rules.json)",
                                            jsoncheck::check_record<sr::RulesExtHandler>);
const jsoncheck::Registrar kVisualRules("VisualRules", "visual search rules (config/visual_rules.json)",
                                        jsoncheck::check_record<sr::VisualRules>);
// Visual and audio rules are separate types with separate entries. The name alone picks the
// reader; the input is not examined to find out which kind of file it is.
const jsoncheck::Registrar kAudioRules("AudioRules", "audio search rules (config/audio_rules.json)",
                                       jsoncheck::check_record<sr::AudioRules>);
// The path in a description is only text for --list. Nothing opens it, so a copy or a draft from
// anywhere can be piped in.
const jsoncheck::Registrar kSyncConfig("SyncConfig", "folder-sync settings (config/sync_config.json)",
                                       jsoncheck::check_record<sr::SyncConfig>);
const jsoncheck::Registrar kShareConfig("ShareConfig", "WebDAV share settings (config/share_config.json)",
                                        jsoncheck::check_record<sr::ShareConfig>);
const jsoncheck::Registrar kLlmConfig("LlmConfig", "language-model profiles (config/llm_config.json)",
                                      jsoncheck::check_record<sr::LlmConfig>);
// One element is the unit here and for the mounts below. To check a whole file, take its elements
// out and pass each as its own input; the list around them is not this record.
const jsoncheck::Registrar kRemoteServerStruct("RemoteServerStruct",
                                               "one remote server (an element of config/remote_servers.json)",
                                               jsoncheck::check_record<sr::RemoteServerStruct>);
const jsoncheck::Registrar kRemoteMountConfig("RemoteMountConfig",
                                              "one remote mount (an element of config/remote_mounts.json)",
                                              jsoncheck::check_record<sr::RemoteMountConfig>);
// The entry covers the complete file, so it can be piped in unchanged.
const jsoncheck::Registrar kSearchAnnotationsFile("SearchAnnotationsFile",
                                                  "search annotations (config/search_annotations_local.json)",
                                                  jsoncheck::check_record<sr::SearchAnnotationsFile>);
// Named after a response, yet it is the record used for the launcher groups file, so the same
// entry serves to check that file.
const jsoncheck::Registrar kLauncherGroupsGetResponse("LauncherGroupsGetResponse",
                                                      "launcher groups (config/launcher_groups.json)",
                                                      jsoncheck::check_record<sr::LauncherGroupsGetResponse>);

}  // namespace
