#include "core/settings_records/content_rules.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/settings/work_paths.hpp"
#include "core/settings_records/messages.hpp"
#include "core/settings_records/settings_file.hpp"
#include "core/settings_records/text_util.hpp"

namespace vandrelle::settings_records {

namespace {

std::vector<ExtHandler> tidy_map(const std::vector<ExtHandler>& map) {
  std::vector<ExtHandler> out;
  for (const auto& entry : map) {
    std::string_view ext = detail::trim(entry.ext);
    while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    std::string lowered = detail::ascii_lower(ext);
    std::string handler(detail::trim(entry.handler));
    if (lowered.empty() || handler.empty()) continue;
    const bool repeated =
        std::any_of(out.begin(), out.end(), [&](const ExtHandler& e) { return e.ext == lowered; });
    if (repeated) continue;
    out.push_back({std::move(lowered), std::move(handler)});
  }
  return out;
}

bool name_taken(const std::vector<ExtHandlerProfile>& earlier, std::size_t count, std::string_view name) {
  for (std::size_t i = 0; i < count; ++i) {
    if (earlier[i].name == name) return true;
  }
  return false;
}

}  // namespace

RulesExtHandler normalize_content_rules(RulesExtHandler rules) {
  rules.ext_handler_map = tidy_map(rules.ext_handler_map);
  auto& profiles = rules.ext_handler_profiles;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    auto& profile = profiles[i];
    profile.ext_handler_map = tidy_map(profile.ext_handler_map);
    std::string name(detail::trim(profile.name));
    if (name.empty()) {
      name = i == 0 ? std::string(msg::kDefaultProfileName)
                    : fmt::format("{}{}", msg::kProfileNamePrefix, i + 1);
    }
    if (name_taken(profiles, i, name)) {
      for (int k = 2;; ++k) {
        std::string candidate = fmt::format("{} {}", name, k);
        if (!name_taken(profiles, i, candidate)) {
          name = std::move(candidate);
          break;
        }
      }
    }
    profile.name = std::move(name);
  }
  if (profiles.empty()) profiles.push_back({std::string(msg::kDefaultProfileName), rules.ext_handler_map});
  for (auto& rule : rules.rules) {
    auto& chosen = rule.request.handler_profile;
    const std::string wanted = chosen ? std::string(detail::trim(*chosen)) : std::string();
    const bool known = !wanted.empty() && name_taken(profiles, profiles.size(), wanted);
    chosen = known ? wanted : profiles.front().name;
  }
  rules.ext_handler_map = profiles.front().ext_handler_map;
  return rules;
}

RulesExtHandler ContentRulesState::snapshot() const {
  std::shared_lock lock(mu_);
  return rules_;
}

void ContentRulesState::replace(RulesExtHandler rules) {
  std::unique_lock lock(mu_);
  rules_ = std::move(rules);
}

bool ContentRulesState::populated() const {
  std::shared_lock lock(mu_);
  return !rules_.rules.empty() || !rules_.ext_handler_map.empty() || !rules_.ext_handler_profiles.empty();
}

void read_content_rules(ContentRulesState& state, const std::filesystem::path& root) {
  if (state.populated()) return;
  const detail::ReadOutcome file = detail::read_settings_file(root / settings::work_paths::kRulesPath);
  if (file.state == detail::ReadState::kMissing) return;
  // An unreadable file counts as empty text, which then fails to read like any broken file.
  auto read = json::parse<RulesExtHandler>(file.text);
  RulesExtHandler rules;
  if (read) {
    rules = std::move(*read);
  } else {
    base::log(base::LogLevel::error, "settings_records",
              fmt::format("{}{}", msg::kFailedToLoadContentRules, read.error().message()));
  }
  state.replace(normalize_content_rules(std::move(rules)));
}

}  // namespace vandrelle::settings_records
