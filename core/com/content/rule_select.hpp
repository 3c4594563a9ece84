// Which files the content rules select, and with which handler.
//
// A rule is a saved name search; the files it selects are its hits over the name index. Each rule
// names a handler profile, a profile maps lower-cased extensions to handler names, and a file
// keeps the handler of the first rule (in list order) that gives it one. Readers work on copies
// of the rules; nothing here keeps state between calls. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/com/content/content_state.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/settings_records/rules.hpp"

namespace vandrelle::com::content {

// Profile name -> (extension -> handler name).
using ExtMap = std::unordered_map<std::string, std::string>;
using ProfileMap = std::unordered_map<std::string, ExtMap>;

// Every profile's map: extensions trimmed, leading dots removed and lower-cased, handlers as they
// are; entries with an empty extension or handler are skipped; a later repeat replaces an earlier.
ProfileMap build_ext_handler_map(const settings_records::RulesExtHandler& rules);
// The first profile's name, "Default" when there is none.
std::string default_profile_name(const settings_records::RulesExtHandler& rules);
// The handler a rule gives a file of extension `ext_lower`: the rule's profile (trimmed) when the
// map has it, else `default_profile`; none when that profile is missing, empty or has no entry.
std::optional<std::string> handler_for_file(const settings_records::StoredRule& rule,
                                            const ProfileMap& profiles, std::string_view default_profile,
                                            std::string_view ext_lower);
// The text after the last '.' of the whole name or path (all of it when there is no '.'),
// trimmed, leading dots removed, lower-cased: "Report.PDF" -> "pdf", "README" -> "readme".
std::string file_ext_lower(std::string_view path);

// The key under which the content index knows the file of one name-search hit.
struct ContentTarget {
  std::uint64_t inode = 0;  // what the drive's inode index records for the slot
  std::uint8_t drive = 0;
  // The name index's extension key of the entry (ntfs_cache::name_extension): "\x00" for a folder,
  // "\x01" for a name without ".", else the bytes after the last "." with A-Z made small.
  std::string extension;
  bool operator==(const ContentTarget&) const = default;
};

// The target of one hit, or none when the hit is not one: its drive or slot is out of range, the
// drive is mounted from a peer (its local flag is not 1), the slot is free, or the drive's inode
// index does not hold the slot as live. Folders pass (with the extension "\x00"); the caller picks
// the handler by extension. The caller holds the read side of the name index's lock.
std::optional<ContentTarget> content_target_of_hit(const ntfs_cache::CoreData& core,
                                                   ntfs_cache::ViewEntry hit);

// The name index as the selection reads it: the data and its process-wide lock.
struct CoreRef {
  std::shared_mutex* lock = nullptr;
  const ntfs_cache::CoreData* data = nullptr;
};

using Selection = std::unordered_map<FileKey, std::string, FileKeyHash>;

// Every file the (normalised) rules select -> its handler. Runs one full name search per rule
// (a failed search selects nothing) and keeps the targets of its hits (content_target_of_hit)
// whose extension the rule's profile maps; folders and names without an extension are never
// selected. The first rule that gives a file a handler decides.
Selection content_name_prefilter(const settings_records::RulesExtHandler& rules, CoreRef core);

// The rules snapshot one live batch works with.
struct RulesSnapshot {
  std::vector<settings_records::StoredRule> rules;
  std::shared_ptr<const ProfileMap> profiles;
  std::string default_profile;
};
RulesSnapshot snapshot_rules(const settings_records::RulesExtHandler& rules);

// The handler of the first rule that gives the file one and whose name search, restricted to the
// one entry, matches it; none otherwise. The caller must not hold the name index's lock.
std::optional<std::string> match_content_rule(const RulesSnapshot& rules, std::string_view ext_lower,
                                              CoreRef core, std::uint8_t drive, std::uint32_t slot);

// match_content_rule for many files of one drive at once: one name search per rule over the
// candidates still unmatched, instead of one per file and rule. The same answers, in input order.
struct LiveCandidate {
  std::uint32_t slot = 0;
  std::string ext_lower;
};
std::vector<std::optional<std::string>> match_content_rules(const RulesSnapshot& rules,
                                                            std::span<const LiveCandidate> candidates,
                                                            CoreRef core, std::uint8_t drive);

}  // namespace vandrelle::com::content
