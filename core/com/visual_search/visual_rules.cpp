/*
 * Loads, normalizes and saves the rules that choose the files of the visual index. Parsed file
 * text and rules about to be saved pass through the same normalization, which gives clean
 * extensions, distinct profile names and rules that name an existing profile. A good read or save
 * also refreshes a remembered copy, tied to its path, which stands in when the file later fails to
 * parse.
 */
#include "core/com/visual_search/visual_rules.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/com/visual_search/vision_store.hpp"
#include "core/settings/work_paths.hpp"
#include "core/settings_records/settings_file.hpp"
#include "core/settings_records/text_util.hpp"
#include "core/util/json/json.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::com::visual_search {

namespace {

using settings_records::detail::trim;

// The last rules read or saved well, with the file they belong to: a broken file falls back only
// to rules of that same file (a process that moves its working folder, as tests do, has none).
struct LastGoodRules {
  std::filesystem::path file;
  VisualRules rules;
};
// Guards the remembered copy alone; reading and writing the file happen outside it.
std::mutex g_last_good_mu;
std::optional<LastGoodRules> g_last_good;  // GUARDED_BY(g_last_good_mu)

// Trimmed, leading dots removed, Unicode lower case (piece by piece, keeping inner dots).
std::string normalize_ext(std::string_view ext) {
  ext = trim(ext);
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  std::string out;
  // For "tar.gz" the pieces end at 3 and 6, and `start` becomes 7, which ends the loop. The `<=`
  // gives a trailing dot its empty last piece, so that dot is kept.
  for (std::size_t start = 0; start <= ext.size();) {
    const std::size_t dot = std::min(ext.find('.', start), ext.size());
    if (start > 0) out += '.';
    out += path::file_ext_lower(ext.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

std::vector<ExtHandler> default_visual_ext_map() {
  std::vector<ExtHandler> map;
  for (const char* ext : {"png", "jpg", "jpeg", "mp4"}) map.push_back({ext, std::string(kVisionHandler)});
  return map;
}

}  // namespace

// The top-level map and the first profile start out equal, as normalize_visual_rules keeps them.
VisualRules default_visual_rules() {
  VisualRules rules;
  rules.ext_handler_map = default_visual_ext_map();
  rules.ext_handler_profiles.push_back({"Default", default_visual_ext_map()});
  return rules;
}

// The first entry of an extension wins: ".PNG" followed by "png" leaves one "png". Order is
// otherwise kept.
std::vector<ExtHandler> normalize_visual_ext_map(const std::vector<ExtHandler>& map) {
  std::vector<ExtHandler> out;
  std::set<std::string> taken;
  for (const ExtHandler& e : map) {
    std::string ext = normalize_ext(e.ext);
    std::string handler(trim(e.handler));
    // This name is accepted as another spelling of the one supported handler; entries with other
    // handlers are dropped.
    if (handler == "version_handler") handler = std::string(kVisionHandler);
    // A dropped entry does not reach `taken`, so a later valid entry for the same extension still
    // counts.
    if (ext.empty() || handler != kVisionHandler || taken.contains(ext)) continue;
    taken.insert(ext);
    out.push_back({std::move(ext), std::move(handler)});
  }
  return out;
}

// Profiles are settled before rules, because a rule's profile is looked up among the final names.
// Without profiles, the top-level map becomes the "Default" one.
VisualRules normalize_visual_rules(VisualRules rules) {
  rules.ext_handler_map = normalize_visual_ext_map(rules.ext_handler_map);
  if (rules.ext_handler_profiles.empty()) {
    rules.ext_handler_profiles.push_back({"Default", rules.ext_handler_map});
  } else {
    std::set<std::string> given;
    for (std::size_t i = 0; i < rules.ext_handler_profiles.size(); ++i) {
      auto& profile = rules.ext_handler_profiles[i];
      std::string name(trim(profile.name));
      // The number is the position counted from 1: a nameless third profile becomes "Profile 3".
      if (name.empty()) name = i == 0 ? std::string("Default") : fmt::format("Profile {}", i + 1);
      if (given.contains(name)) {
        // Three profiles called "Photos" become "Photos", "Photos 2" and "Photos 3". A later one
        // that was really named "Photos 2" then becomes "Photos 2 2", since earlier profiles keep
        // their names.
        for (std::uint64_t n = 2;; ++n) {
          std::string candidate = fmt::format("{} {}", name, n);
          if (!given.contains(candidate)) {
            name = std::move(candidate);
            break;
          }
        }
      }
      given.insert(name);
      profile.name = std::move(name);
      profile.ext_handler_map = normalize_visual_ext_map(profile.ext_handler_map);
    }
  }
  const std::string& first = rules.ext_handler_profiles.front().name;
  for (auto& rule : rules.rules) {
    // A missing, blank or unknown profile name falls back to the first profile, so each rule
    // leaves here with a name that exists. A rule naming a duplicated profile refers to the one
    // that kept the name.
    std::optional<std::string>& named = rule.request.handler_profile;
    std::string wanted = named ? std::string(trim(*named)) : std::string();
    bool exists = false;
    for (const auto& p : rules.ext_handler_profiles) exists = exists || (!wanted.empty() && p.name == wanted);
    named = exists ? wanted : first;
  }
  // The top-level map mirrors the first profile, so a differing map given beside profiles is
  // discarded.
  rules.ext_handler_map = rules.ext_handler_profiles.front().ext_handler_map;
  return rules;
}

LoadedVisualRules read_visual_rules_checked() {
  const auto path = visual_path(settings::work_paths::kVisualRulesPath);
  const auto outcome = settings_records::detail::read_settings_file(path);
  // Defaults from a file that could not be read count as trusted and do not replace the remembered
  // rules.
  if (outcome.state != settings_records::detail::ReadState::kRead) return {default_visual_rules(), true};
  auto parsed = json::parse<VisualRules>(outcome.text);
  if (!parsed) {
    base::log(base::LogLevel::error, "visual", "Failed to load visual rules: " + parsed.error().message());
    std::lock_guard lock(g_last_good_mu);
    // The path must match too, or rules from another working folder would be handed out.
    const bool known = g_last_good && g_last_good->file == path;
    return {known ? g_last_good->rules : default_visual_rules(), false};
  }
  VisualRules rules = normalize_visual_rules(std::move(*parsed));
  std::lock_guard lock(g_last_good_mu);
  // This copy has to be taken before `rules` is moved into the result.
  g_last_good = LastGoodRules{path, rules};
  return {std::move(rules), true};
}

VisualRules read_visual_rules() { return read_visual_rules_checked().rules; }

// Writes the same fields in the same order as visual_rules_reply_text; only the layout differs, so
// a new field belongs in both.
std::string visual_rules_file_text(const VisualRules& rules) {
  json::Writer w(json::Writer::Style::kIndented);
  w.begin_object();
  settings_records::write_rules_field(w, rules.rules);
  settings_records::write_ext_handler_map_field(w, rules.ext_handler_map);
  settings_records::write_ext_handler_profiles_field(w, rules.ext_handler_profiles);
  w.end_object();
  return std::move(w).take();
}

std::string visual_rules_reply_text(const VisualRules& rules) {
  json::Writer w;
  w.begin_object();
  settings_records::write_rules_field(w, rules.rules);
  settings_records::write_ext_handler_map_field(w, rules.ext_handler_map);
  settings_records::write_ext_handler_profiles_field(w, rules.ext_handler_profiles);
  w.end_object();
  return std::move(w).take();
}

std::expected<void, settings_records::Error> save_visual_rules(const VisualRules& rules) {
  const VisualRules normalized = normalize_visual_rules(rules);
  const auto path = visual_path(settings::work_paths::kVisualRulesPath);
  auto written = settings_records::detail::write_settings_file(path, visual_rules_file_text(normalized),
                                                               settings_records::detail::FileMode::kOrdinary,
                                                               /*create_parents=*/true);
  // A failed write leaves the remembered rules as they were.
  if (!written) return std::unexpected(std::move(written.error()));
  std::lock_guard lock(g_last_good_mu);
  g_last_good = LastGoodRules{path, normalized};
  return {};
}

}  // namespace vandrelle::com::visual_search
