// The two records of search annotations that several files and replies share: a group (`GroupMeta`)
// and an annotated path (`EntryPersistent`). The annotations file (core/settings_records), the
// settings bundle, the state reply and every result row use these one definitions.
//
// Readers take the object form (keys in any order, unknown keys skipped) and the positional form;
// writers emit the members in field order. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/util/json/json.hpp"

namespace vandrelle::records {

// A search-annotation group: its id ("g" and the creation time), name and colour.
struct GroupMeta {
  std::string id;
  std::string name;
  std::string color;

  bool operator==(const GroupMeta&) const = default;
};

// A pinned or grouped result path; `group_id` none when the entry is in no group. "pinned" and
// "group_id" may be missing when read (false, none).
struct EntryPersistent {
  std::string path;
  bool pinned = false;
  std::optional<std::string> group_id;

  bool operator==(const EntryPersistent&) const = default;
};

json::Status read_json(json::Reader& r, GroupMeta& out);
json::Status read_json(json::Reader& r, EntryPersistent& out);
void write_json(json::Writer& w, const GroupMeta& v);
void write_json(json::Writer& w, const EntryPersistent& v);

// Member writers: "groups" (the list) and "group" (the object, or null when given none).
void write_groups_field(json::Writer& w, const std::vector<GroupMeta>& groups);
void write_group_field(json::Writer& w, const std::optional<GroupMeta>& group);

}  // namespace vandrelle::records
