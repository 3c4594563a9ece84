// Content indexing's process-wide content rules: the tidy rules applied after every load, and the
// loader that fills the shared state from "config/rules.json".
#pragma once

#include <filesystem>
#include <shared_mutex>

#include "core/settings_records/rules.hpp"

namespace vandrelle::settings_records {

// Tidies content rules; does not fail and is pure:
// 1. every extension map (top level and each profile's): "ext" trimmed, leading dots removed and
//    lower-cased, "handler" trimmed; entries left empty, and repeats of an earlier extension of
//    the same map, are dropped;
// 2. profile names trimmed; an empty one becomes "Default" (first profile) or "Profile <n>"
//    (n counted from 1); a name taken by an earlier profile gets " <k>", the smallest k >= 2 that
//    makes it unique;
// 3. a record without profiles gets one "Default" profile holding the tidied top-level map;
// 4. each rule's "handler_profile" is trimmed and, unless it names a profile, set to the first
//    profile's name;
// 5. the top-level map becomes a copy of the first profile's map.
RulesExtHandler normalize_content_rules(RulesExtHandler rules);

// The shared state: the tidied content rules behind a reader-writer lock. Readers copy under
// the shared lock; loads and replacements take the exclusive lock.
class ContentRulesState {
 public:
  RulesExtHandler snapshot() const;
  void replace(RulesExtHandler rules);
  // True when the record holds a rule, a map entry or a profile.
  bool populated() const;

 private:
  mutable std::shared_mutex mu_;
  RulesExtHandler rules_;  // GUARDED_BY(mu_)
};

// Loads "config/rules.json" under `root` into `state`, tidied. Does nothing when the state is
// already populated or the file does not exist. A file that cannot be read counts as empty text;
// a text that does not read prints "Failed to load content rules: <error>" on standard error and
// stores empty rules (tidied: one empty "Default" profile). Reports nothing to the caller.
void read_content_rules(ContentRulesState& state, const std::filesystem::path& root = {});

}  // namespace vandrelle::settings_records
