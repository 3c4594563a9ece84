// The visual rules "config/visual_rules.json": saved name searches, the extension map and named
// profiles that decide which files the visual index covers. Every reader reads the file anew.
//
// Reading: a missing or unreadable file gives the defaults. A file that does not parse (a typo, a
// save cut short) logs "Failed to load visual rules: " and gives the last rules this process read
// or saved well at that path (the defaults when none), marked as not trusted, so that no pass
// removes indexed files on the strength of it. Saving replaces the file through a temporary file, fsync and
// rename. Thread-safe.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/com/visual_search/visual_error.hpp"
#include "core/settings_records/rules.hpp"

namespace vandrelle::com::visual_search {

using settings_records::ExtHandler;
using settings_records::VisualRules;

inline constexpr std::string_view kVisionHandler = "vision_handler";

VisualRules default_visual_rules();
std::vector<ExtHandler> normalize_visual_ext_map(const std::vector<ExtHandler>& map);
VisualRules normalize_visual_rules(VisualRules rules);

struct LoadedVisualRules {
  VisualRules rules;
  bool trusted = true;  // false: the file did not parse; `rules` are the last good ones
};
LoadedVisualRules read_visual_rules_checked();
VisualRules read_visual_rules();
// Fails with the settings writer's error (a no-space error when the disk is full).
std::expected<void, settings_records::Error> save_visual_rules(const VisualRules& rules);
// The file's indented text and the compact reply text.
std::string visual_rules_file_text(const VisualRules& rules);
std::string visual_rules_reply_text(const VisualRules& rules);

}  // namespace vandrelle::com::visual_search
