/*
 * Reads and writes a group and an annotated path as JSON. The readers hand json::read_record a
 * list of fields in the same order as the writers emit the members, so the two have to change
 * together, and the two field writers add one member to an object the caller has open.
 */
#include "core/records/annotation_records.hpp"

#include "core/records/messages.hpp"
#include "core/util/json/record_reader.hpp"

namespace vandrelle::records {

json::Status read_json(json::Reader& r, GroupMeta& out) {
  return json::read_record(
      r, msg::kRecordGroupMeta,
      {json::required("id", out.id), json::required("name", out.name), json::required("color", out.color)});
}

json::Status read_json(json::Reader& r, EntryPersistent& out) {
  return json::read_record(r, msg::kRecordEntryPersistent,
                           {json::required("path", out.path), json::defaulted("pinned", out.pinned),
                            json::defaulted("group_id", out.group_id)});
}

void write_json(json::Writer& w, const GroupMeta& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("name", v.name);
  w.member("color", v.color);
  w.end_object();
}

// Both "pinned" and "group_id" are written without a check, even for an unpinned entry in no
// group, though the reader can do without them.
void write_json(json::Writer& w, const EntryPersistent& v) {
  w.begin_object();
  w.member("path", v.path);
  w.member("pinned", v.pinned);
  w.member("group_id", v.group_id);
  w.end_object();
}

void write_groups_field(json::Writer& w, const std::vector<GroupMeta>& groups) { w.member("groups", groups); }
void write_group_field(json::Writer& w, const std::optional<GroupMeta>& group) { w.member("group", group); }

}  // namespace vandrelle::records
