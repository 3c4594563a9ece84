// The audio rules: "config/audio_rules.json" (with ".tmp" and ".backup" around a save), the
// defaults, and the test of whether a rule covers a file's extension.
//
// Never cached: every caller loads the file as it is at that moment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/com/audio_features/decode.hpp"
#include "core/settings_records/rules.hpp"

namespace vandrelle::com::audio_store {

using settings_records::AudioRules;

inline constexpr std::string_view kAudioRulesPath = "config/audio_rules.json";
inline constexpr std::string_view kAudioRulesTmpPath = "config/audio_rules.json.tmp";
inline constexpr std::string_view kAudioRulesBackupPath = "config/audio_rules.json.backup";
inline constexpr std::string_view kAudioHandler = "audio_handler";

AudioRules default_audio_rules();
// Keeps only the "audio_handler" entries of every map.
AudioRules filter_audio_rules(AudioRules rules);

// What the rules file and its backup gave; `error` names a file that exists and does not parse
// (its message was logged).
struct LoadedAudioRules {
  AudioRules rules;
  bool from_file = false;            // the file or the backup gave the rules
  std::optional<std::string> error;  // set when a present file (or both) did not parse
};
LoadedAudioRules load_audio_rules_detailed();
AudioRules load_audio_rules();
audio_features::AudioResult<void> save_audio_rules(const AudioRules& rules);
// The indented file text.
std::string audio_rules_file_text(const AudioRules& rules);

bool audio_rules_match_path(const settings_records::StoredRule& rule, const AudioRules& rules,
                            std::string_view path);

}  // namespace vandrelle::com::audio_store
