/*
 * Serves the HTTP routes that read and change search annotations: pins and groups attached to
 * local paths. Reading routes take the store's current state as a snapshot and write JSON from it.
 * Changing routes parse a body, check what can be checked without the state, then hand a step to
 * run_change, which applies it to a private copy, saves that copy and publishes it. A step refuses
 * by returning a text, and status_from_refusal turns the text into a status. Published states are
 * never edited in place, so a reader keeps a consistent view while a change is under way.
 */
#include "core/com/search_annotations/annotation_routes.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::search_annotations {

namespace {

// These texts are what the client reads, and for the change steps they also decide the status:
// status_from_refusal compares against them. A new step refusal has to be added there too, or it
// is answered with 500.
constexpr std::string_view kInvalidBody = "Invalid request body";
constexpr std::string_view kPathRequired = "full_path is required";
constexpr std::string_view kNotLocal = "Only local entries can be managed";
constexpr std::string_view kEntryNotFound = "Entry not found";
constexpr std::string_view kGroupNotFound = "Group not found";
// This text and the next are recognised by the words "must resolve", so rewording either one
// changes its status from 400 to 500.
constexpr std::string_view kPinMustResolve = "Entry must resolve to a local object before pinning";
constexpr std::string_view kAssignMustResolve =
    "Entry must resolve to a local object before assigning a group";
constexpr std::string_view kNameRequired = "Group name is required";
constexpr std::string_view kNameExists = "Group name already exists";
// The limits' refusals; the numbers are those of settings_records.
constexpr std::string_view kNameTooLong = "Group name is too long (at most 256 characters)";
constexpr std::string_view kColorTooLong = "Group color is too long (at most 64 characters)";
constexpr std::string_view kTooManyGroups = "Too many groups (at most 256)";
constexpr std::string_view kTooManyPins = "Too many pinned entries (at most 10000)";
constexpr std::string_view kTooManyGrouped = "Too many grouped entries (at most 10000)";
// The messages spell the limits out as digits, so a changed limit stops the build here until its
// message is changed as well.
static_assert(settings_records::kMaxGroupNameChars == 256 && settings_records::kMaxGroupColorChars == 64 &&
              settings_records::kMaxGroups == 256 && settings_records::kMaxPinnedEntries == 10000 &&
              settings_records::kMaxGroupedEntries == 10000);

struct EnabledReq {
  bool enabled = false;
};
struct PinReq {
  std::string server_name;
  std::string full_path;
  bool pinned = false;
};
struct AssignGroupReq {
  std::string server_name;
  std::string full_path;
  // No value means "take the entry out of its group", not "leave it as it is".
  std::optional<std::string> group_id;
};
struct CreateGroupReq {
  std::string name;
  std::string color;
};
struct UpdateGroupReq {
  std::string id;
  std::string name;
  std::string color;
};
struct DeleteGroupReq {
  std::string id;
};

json::Status read_json(json::Reader& r, EnabledReq& out) {
  return json::read_record(r, "EnabledReq", {json::required("enabled", out.enabled)});
}
json::Status read_json(json::Reader& r, PinReq& out) {
  return json::read_record(
      r, "PinReq",
      {json::required("server_name", out.server_name), json::required("full_path", out.full_path),
       json::required("pinned", out.pinned)});
}
json::Status read_json(json::Reader& r, AssignGroupReq& out) {
  return json::read_record(
      r, "AssignGroupReq",
      {json::required("server_name", out.server_name), json::required("full_path", out.full_path),
       json::optional("group_id", out.group_id)});
}
// The colour must be present in the body but may be blank; group_texts demands text for the name
// alone.
json::Status read_json(json::Reader& r, CreateGroupReq& out) {
  return json::read_record(r, "CreateGroupReq",
                           {json::required("name", out.name), json::required("color", out.color)});
}
json::Status read_json(json::Reader& r, UpdateGroupReq& out) {
  return json::read_record(
      r, "UpdateGroupReq",
      {json::required("id", out.id), json::required("name", out.name), json::required("color", out.color)});
}
json::Status read_json(json::Reader& r, DeleteGroupReq& out) {
  return json::read_record(r, "DeleteGroupReq", {json::required("id", out.id)});
}

// Every change route refuses a body it cannot read the same way.
constexpr http::Refusal kBodyRefusal{http::RefusalStyle::json_error, kInvalidBody};

// An empty result means that the refusal is already in the reply, so callers just return and must
// not write another one.
template <class T>
std::optional<T> read_body(http::RequestContext& context) {
  return http::read_json_body<T>(context, kBodyRefusal);
}

// A change step edits the copy and answers an error text, or none on success.
using ChangeStep = std::function<std::optional<std::string>(AnnotationState&, const ntfs_cache::CoreData&)>;
using StatusOf = std::function<std::uint16_t(std::string_view)>;

// The one change procedure of every change route: update lock, private copy, change under the
// index's read lock, save, publish, in that order. The read lock is released before the file is
// written so index writers never wait on the disk.
void run_change(http::RequestContext& context, const AnnotationRoutes& routes,
                const std::function<AnnotationState(const AnnotationState&)>& copy, const ChangeStep& step,
                const StatusOf& status_of) {
  // The core source may be unset, or may yield no index; either way the change is answered with
  // 500 before any lock is taken.
  const auto core = routes.core ? routes.core(context) : std::nullopt;
  if (!core || core->lock == nullptr || core->data == nullptr) {
    http::render_json_error(context.reply, 500, "Core data unavailable");
    return;
  }
  AnnotationStore& store = *routes.store;
  // Held until after publish. Without it two requests could copy the same state, and the later
  // publish would silently undo the earlier change. The order is this lock first and the index
  // lock second; code that needs both must keep to it, or the two can deadlock.
  std::lock_guard update(store.update_lock());
  // The copy is the route's choice: most clone the whole state, while the enabled route takes over
  // just the parts it needs.
  AnnotationState next = copy(*store.current());
  std::optional<std::string> refused;
  {
    // The block ends the read lock before the save. The refusal is therefore kept outside it and
    // answered afterwards.
    std::shared_lock read(*core->lock);
    refused = step(next, *core->data);
  }
  // A refused step may have edited the copy already; returning here discards the copy, and nothing
  // is saved or published.
  if (refused) {
    http::render_json_error(context.reply, status_of(*refused), *refused);
    return;
  }
  // Saving comes before publishing, so after a failed write readers still see the old state, and a
  // change that was not stored is not shown as made. A full disk is passed on separately from
  // other failures.
  if (auto saved = store.save(next); !saved) {
    http::render_store_failure(context.reply, saved.error().is_no_space(), 500, saved.error().to_string());
    return;
  }
  // Swaps in the new state as a whole. Readers that still hold the previous pointer finish with
  // the previous state.
  store.publish(std::make_shared<const AnnotationState>(std::move(next)));
  http::reply_json(context.reply, R"({"success":true})");
}

AnnotationState clone(const AnnotationState& s) { return s; }

// Maps a step's refusal to a status: "Group not found" gives 400, while a text not recognised here
// gives 500. The two "must resolve" messages are matched by that part of their text, the others by
// equality.
std::uint16_t status_from_refusal(std::string_view message) {
  const bool own_check = message == kEntryNotFound || message == kGroupNotFound || message == kNameExists ||
                         message == kTooManyGroups || message == kTooManyPins || message == kTooManyGrouped ||
                         message.find("must resolve") != std::string_view::npos;
  return own_check ? 400 : 500;
}

// Checks the path and the server name of an entry request, in that order; none after replying.
std::optional<std::string> entry_key(http::RequestContext& context, const AnnotationRoutes& routes,
                                     std::string_view server_name, std::string_view full_path) {
  // The normalised path is the map key of the entry, so the check for an empty path is made on
  // that form and not on the raw text.
  std::string key = normalize_path_string(full_path);
  if (key.empty()) {
    http::render_bad_request(context.reply, kPathRequired);
    return std::nullopt;
  }
  // Blanks around the requested server name are ignored; apart from that it must equal the local
  // name exactly.
  if (trim_white_space(server_name) != routes.local_server_name) {
    http::render_json_error(context.reply, 403, kNotLocal);
    return std::nullopt;
  }
  return key;
}

// The entry routes (pin, group/assign) differ only in their body and their change step: read the
// body, check the entry's path and server, then run `step(state, core, key, body)` as the change.
template <class Req, class Step>
http::Handler entry_change_handler(AnnotationRoutes routes, Step step) {
  // The handler outlives this call, so it takes ownership of the routes and the step.
  return [routes = std::move(routes), step = std::move(step)](http::RequestContext& context) {
    const auto body = read_body<Req>(context);
    if (!body) return;
    const auto key = entry_key(context, routes, body->server_name, body->full_path);
    if (!key) return;
    run_change(
        context, routes, clone,
        [&](AnnotationState& s, const ntfs_cache::CoreData& core) { return step(s, core, *key, *body); },
        status_from_refusal);
  };
}

// Code points of UTF-8 text (malformed bytes count as one each): what a user calls characters.
std::size_t char_count(std::string_view text) {
  // Bytes of the form 10xxxxxx continue a character and are not counted. "é" is the bytes C3 A9:
  // C3 counts, A9 does not, so the result is 1.
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The trimmed name and colour of a group body; none after answering 400 when the name is blank
// or either text is longer than its limit.
std::optional<std::pair<std::string, std::string>> group_texts(http::RequestContext& context,
                                                               std::string_view name,
                                                               std::string_view color) {
  // Trimming comes before measuring, so surrounding blanks neither use up the limit nor make a
  // blank name pass.
  std::string trimmed = trim_white_space(name);
  if (trimmed.empty()) {
    http::render_bad_request(context.reply, kNameRequired);
    return std::nullopt;
  }
  // The limit itself is allowed: 256 characters pass and 257 are refused.
  if (char_count(trimmed) > settings_records::kMaxGroupNameChars) {
    http::render_bad_request(context.reply, kNameTooLong);
    return std::nullopt;
  }
  // A colour that is empty after trimming is accepted.
  std::string trimmed_color = trim_white_space(color);
  if (char_count(trimmed_color) > settings_records::kMaxGroupColorChars) {
    http::render_bad_request(context.reply, kColorTooLong);
    return std::nullopt;
  }
  return std::pair{std::move(trimmed), std::move(trimmed_color)};
}

// True when one more entry of the kind may be added: an entry that already has the mark does not
// count as new, so unpinning, regrouping and re-pinning always pass.
bool pin_room(const AnnotationState& s, const std::string& key) {
  const auto it = s.entries.find(key);
  if (it != s.entries.end() && it->second.pinned) return true;
  // Counted anew on each call, as no running total is kept. The comparison below is strict: with
  // 9999 pins one more fits, and with 10000 a new one is refused.
  const auto pinned =
      std::count_if(s.entries.begin(), s.entries.end(), [](const auto& e) { return e.second.pinned; });
  return static_cast<std::size_t>(pinned) < settings_records::kMaxPinnedEntries;
}

// The same rule for groups. The count covers entries in any group, so moving an entry from one
// group to another passes even at the limit.
bool group_room(const AnnotationState& s, const std::string& key) {
  const auto it = s.entries.find(key);
  if (it != s.entries.end() && it->second.group_id) return true;
  const auto grouped = std::count_if(s.entries.begin(), s.entries.end(),
                                     [](const auto& e) { return e.second.group_id.has_value(); });
  return static_cast<std::size_t>(grouped) < settings_records::kMaxGroupedEntries;
}

// Stores `entry` under `key` afresh (unresolved) and resolves it.
void store_and_resolve(AnnotationState& s, const ntfs_cache::CoreData& core, const std::string& key,
                       AnnotationEntry entry) {
  // An old location may no longer fit the index, so the entry starts out unresolved and is looked
  // up again.
  entry.location.reset();
  entry.resolved = false;
  s.entries.insert_or_assign(key, std::move(entry));
  // Must follow the insertion, because the entry is looked up in the state by its key.
  resolve_annotation_entry(s, core, key);
}

// Pins and groups are an entry's two marks, set and cleared apart. Setting one stores a fresh entry
// with it, carrying over the other mark (`keep(fresh, old)`) from the entry it replaces.
template <class Keep>
void set_mark(AnnotationState& s, const ntfs_cache::CoreData& core, const std::string& key,
              AnnotationEntry entry, Keep keep) {
  // Both steps need the old entry intact: keep copies its other mark, and unindexing uses the
  // entry as it was indexed. store_and_resolve then overwrites it. Pinning an entry that is in a
  // group thus gives a fresh entry with pinned set and the old group_id.
  if (const auto it = s.entries.find(key); it != s.entries.end()) {
    keep(entry, it->second);
    unindex_annotation_entry(s, it->second);
  }
  store_and_resolve(s, core, key, std::move(entry));
}

// Clearing one (`clear`) drops the entry when the other is not set on it either (`has_other`).
template <class HasOther, class Clear>
std::optional<std::string> clear_mark(AnnotationState& s, const ntfs_cache::CoreData& core,
                                      const std::string& key, HasOther has_other, Clear clear) {
  // Clearing a mark on a path without an entry is refused. An entry left without marks is erased,
  // so unpinning an ungrouped entry removes it, while unpinning a grouped one keeps it with its
  // group.
  const auto it = s.entries.find(key);
  if (it == s.entries.end()) return std::string(kEntryNotFound);
  // Done before the entry is erased or replaced, so that the lookup indexes keep no reference to
  // it.
  unindex_annotation_entry(s, it->second);
  if (!has_other(it->second)) {
    s.entries.erase(it);
    return std::nullopt;
  }
  // Works on a copy, because store_and_resolve takes the entry by value and replaces the one in
  // the map.
  AnnotationEntry entry = it->second;
  clear(entry);
  store_and_resolve(s, core, key, std::move(entry));
  return std::nullopt;
}

// Unpinning does not look the path up in the index, so the pin of a file that has since
// disappeared can still be removed. Pinning requires the path to be found in the index now.
std::optional<std::string> pin_step(AnnotationState& s, const ntfs_cache::CoreData& core,
                                    const std::string& key, bool pinned) {
  if (!pinned) {
    return clear_mark(
        s, core, key, [](const AnnotationEntry& e) { return e.group_id.has_value(); },
        [](AnnotationEntry& e) { e.pinned = false; });
  }
  // The limit is checked before the path, so at a full list a new pin gets the limit's message
  // even if its path does not exist.
  if (!pin_room(s, key)) return std::string(kTooManyPins);
  if (!locate_path_in_drives(core, key)) return std::string(kPinMustResolve);
  AnnotationEntry entry;
  entry.pinned = true;
  set_mark(s, core, key, std::move(entry),
           [](AnnotationEntry& fresh, const AnnotationEntry& old) { fresh.group_id = old.group_id; });
  return std::nullopt;
}

std::optional<std::string> assign_step(AnnotationState& s, const ntfs_cache::CoreData& core,
                                       const std::string& key, const std::optional<std::string>& group_id) {
  if (!group_id) {
    return clear_mark(
        s, core, key, [](const AnnotationEntry& e) { return e.pinned; },
        [](AnnotationEntry& e) { e.group_id.reset(); });
  }
  // Keeps an entry from pointing at a group that does not exist; the delete route keeps the same
  // rule from the other side.
  if (!s.groups.contains(*group_id)) return std::string(kGroupNotFound);
  if (!group_room(s, key)) return std::string(kTooManyGrouped);
  if (!locate_path_in_drives(core, key)) return std::string(kAssignMustResolve);
  AnnotationEntry entry;
  entry.group_id = *group_id;
  // The fresh entry starts without a pin, so the old one has to be carried over, or assigning a
  // group would unpin the entry.
  set_mark(s, core, key, std::move(entry),
           [](AnnotationEntry& fresh, const AnnotationEntry& old) { fresh.pinned = old.pinned; });
  return std::nullopt;
}

// Names are compared exactly, so "Work" and "work" are two names. A non-null except_id leaves that
// group out, which lets an update keep its own name.
bool name_taken(const AnnotationState& s, const std::string& name, const std::string* except_id) {
  return std::any_of(s.groups.begin(), s.groups.end(), [&](const auto& g) {
    return g.second.name == name && (except_id == nullptr || g.first != *except_id);
  });
}

std::vector<GroupMeta> groups_by_name(const AnnotationState& s) {
  std::vector<GroupMeta> groups;
  for (const auto& [id, g] : s.groups) groups.push_back(g);
  // Sorted for the reply, so that its order does not depend on the map. Names compare byte by
  // byte, which puts "Zed" before "alpha"; equal names fall back to the id.
  std::stable_sort(groups.begin(), groups.end(), [](const GroupMeta& a, const GroupMeta& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  return groups;
}

}  // namespace

http::Handler search_annotations_state_handler(AnnotationRoutes routes) {
  return [routes = std::move(routes)](http::RequestContext& context) {
    // All the numbers come from this one snapshot, so they agree with each other even if a change
    // is published meanwhile.
    const auto state = routes.store->current();
    std::uint64_t pinned = 0, grouped = 0, unresolved = 0;
    // An entry that is both pinned and grouped counts in both sums, so pinned plus grouped can
    // exceed the total: one such entry gives a total of 1 with 1 pinned and 1 grouped.
    for (const auto& [key, e] : state->entries) {
      pinned += e.pinned ? 1 : 0;
      grouped += e.group_id ? 1 : 0;
      unresolved += e.resolved ? 0 : 1;
    }
    json::Writer w;
    w.begin_object();
    w.member("enabled", state->enabled);
    w.member("local_server_name", routes.local_server_name);
    w.member("groups", groups_by_name(*state));
    w.member("total_entries", static_cast<std::uint64_t>(state->entries.size()));
    w.member("pinned_entries", pinned);
    w.member("grouped_entries", grouped);
    w.member("unresolved_entries", unresolved);
    w.end_object();
    http::reply_json(context.reply, std::move(w).take());
  };
}

http::Handler search_annotations_entries_handler(AnnotationRoutes routes) {
  return [routes = std::move(routes)](http::RequestContext& context) {
    // Holding the pointer keeps this state alive until the reply is written, even if a newer one
    // is published in between.
    const auto state = routes.store->current();
    json::Writer w;
    w.begin_object();
    w.key("entries");
    w.begin_array();
    for (const AnnotationEntryReply& item : annotation_entries_reply(*state)) {
      w.begin_object();
      w.member("path", item.path);
      w.member("pinned", item.pinned);
      w.member("group", item.group);
      w.member("resolved", item.resolved);
      w.end_object();
    }
    w.end_array();
    w.end_object();
    http::reply_json(context.reply, std::move(w).take());
  };
}

http::Handler search_annotations_enabled_handler(AnnotationRoutes routes) {
  return [routes = std::move(routes)](http::RequestContext& context) {
    const auto body = read_body<EnabledReq>(context);
    if (!body) return;
    // Takes over the groups and entries and leaves the rest at its defaults, because the step
    // builds a complete new state from these two and the requested flag.
    const auto copy_parts = [&](const AnnotationState& s) {
      AnnotationState c;
      c.groups = s.groups;
      c.entries = s.entries;
      return c;
    };
    run_change(
        context, routes, copy_parts,
        [enabled = body->enabled](AnnotationState& s,
                                  const ntfs_cache::CoreData& core) -> std::optional<std::string> {
          // The groups and entries are moved out of s before the result is assigned back to it, so
          // they are not copied a second time. This step has no refusal of its own.
          s = set_annotations_enabled(enabled, std::move(s.groups), std::move(s.entries), core);
          return std::nullopt;
        },
        status_from_refusal);
  };
}

http::Handler search_annotations_pin_handler(AnnotationRoutes routes) {
  return entry_change_handler<PinReq>(
      std::move(routes), [](AnnotationState& s, const ntfs_cache::CoreData& core, const std::string& key,
                            const PinReq& body) { return pin_step(s, core, key, body.pinned); });
}

// A body without group_id takes the entry out of its group; otherwise the group must exist and the
// path must be found in the index.
http::Handler search_annotations_group_assign_handler(AnnotationRoutes routes) {
  return entry_change_handler<AssignGroupReq>(
      std::move(routes), [](AnnotationState& s, const ntfs_cache::CoreData& core, const std::string& key,
                            const AssignGroupReq& body) { return assign_step(s, core, key, body.group_id); });
}

// A route that names or colours a group: the body's name and colour are checked first, then
// `step(state, body, name, color)` runs under the update lock and answers its refusal.
template <class Req, class Step>
http::Handler group_change_handler(AnnotationRoutes routes, Step step) {
  return [routes = std::move(routes), step](http::RequestContext& context) {
    const auto body = read_body<Req>(context);
    if (!body) return;
    // Checked before run_change, so a bad name or colour costs neither a lock nor a copy of the
    // state.
    const auto texts = group_texts(context, body->name, body->color);
    if (!texts) return;
    // The names refer into texts, which lives until run_change has returned.
    const auto& [name, color] = *texts;
    run_change(
        context, routes, clone,
        [&](AnnotationState& s, const ntfs_cache::CoreData&) -> std::optional<std::string> {
          return step(s, *body, name, color);
        },
        status_from_refusal);
  };
}

http::Handler search_annotations_group_create_handler(AnnotationRoutes routes) {
  return group_change_handler<CreateGroupReq>(std::move(routes),
                                              [](AnnotationState& s, const CreateGroupReq&, const auto& name,
                                                 const auto& color) -> std::optional<std::string> {
                                                // The name is checked before the limit, so a
                                                // duplicate gets its own message even when the list
                                                // is full.
                                                if (name_taken(s, name, nullptr))
                                                  return std::string(kNameExists);
                                                // At 255 groups one more is accepted, making 256;
                                                // from then on creation is refused.
                                                if (s.groups.size() >= settings_records::kMaxGroups)
                                                  return std::string(kTooManyGroups);
                                                // Made under the update lock against the copy, so two
                                                // creations never share an id.
                                                std::string id =
                                                    settings_records::new_annotation_group_id(s.groups);
                                                // The id is stored both as the map key and inside
                                                // the group, and the two must stay equal, because
                                                // groups_by_name passes on the values without their
                                                // keys.
                                                s.groups.emplace(id, GroupMeta{id, name, color});
                                                return std::nullopt;
                                              });
}

http::Handler search_annotations_group_update_handler(AnnotationRoutes routes) {
  return group_change_handler<UpdateGroupReq>(
      std::move(routes),
      [](AnnotationState& s, const UpdateGroupReq& body, const auto& name,
         const auto& color) -> std::optional<std::string> {
        const auto it = s.groups.find(body.id);
        if (it == s.groups.end()) return std::string(kGroupNotFound);
        // Passing the group's own id allows a change of colour under an unchanged name.
        if (name_taken(s, name, &body.id)) return std::string(kNameExists);
        // Entries refer to a group by id, and the id stays the same, so renaming touches no entry.
        it->second = GroupMeta{body.id, name, color};
        return std::nullopt;
      });
}

http::Handler search_annotations_group_delete_handler(AnnotationRoutes routes) {
  return [routes = std::move(routes)](http::RequestContext& context) {
    const auto body = read_body<DeleteGroupReq>(context);
    if (!body) return;
    run_change(
        context, routes, clone,
        [&](AnnotationState& s, const ntfs_cache::CoreData&) -> std::optional<std::string> {
          if (s.groups.erase(body->id) == 0) return std::string(kGroupNotFound);
          // Takes the deleted group off its entries and erases those that are not pinned either:
          // an entry that was merely grouped goes, a pinned one stays. The iterator advances
          // through the result of erase or through ++it, never both, so no entry is skipped.
          for (auto it = s.entries.begin(); it != s.entries.end();) {
            if (it->second.group_id == body->id) it->second.group_id.reset();
            if (!it->second.group_id && !it->second.pinned) {
              it = s.entries.erase(it);
            } else {
              ++it;
            }
          }
          // The loop erases entries without unindexing them one by one, so the lookup indexes are
          // rebuilt once at the end. Without this they could still refer to erased entries.
          rebuild_annotation_indexes(s);
          return std::nullopt;
        },
        status_from_refusal);
  };
}

}  // namespace vandrelle::com::search_annotations
