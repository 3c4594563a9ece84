// The HTTP routes of search annotations: the two read routes (state, entries) and the change
// routes (enabled, pin, group/assign, group/create, group/update, group/delete).
//
// Change routes serialise on the store's update lock, change a private copy of the state under
// the read side of the index lock, save it, and publish it only after the save succeeded, so a
// failed change or save leaves both the published state and the file as they were. Replies are
// compact JSON: {"success":true}, or {"error": text} with the status the text calls for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/com/search_annotations/annotation_state.hpp"
#include "core/http/router.hpp"

namespace vandrelle::com::search_annotations {

// The index and its reader-writer lock, as found for one request (the daemon reads them from the
// route state "core_data_arc_rwlock"). Both outlive the request.
using CoreAccess = ntfs_cache::CoreAccess;
// None answers 500 "Core data unavailable".
using CoreLookup = std::function<std::optional<CoreAccess>(http::RequestContext&)>;

// What the change routes share. `local_server_name` is the configured server name: only entries
// named by it can be managed.
struct AnnotationRoutes {
  std::shared_ptr<AnnotationStore> store;
  std::string local_server_name;
  CoreLookup core;
};

// GET search_annotations/state and search_annotations/entries: read the snapshot, no lock.
http::Handler search_annotations_state_handler(AnnotationRoutes routes);
http::Handler search_annotations_entries_handler(AnnotationRoutes routes);
// POST search_annotations/enabled, /pin, /group/assign.
http::Handler search_annotations_enabled_handler(AnnotationRoutes routes);
http::Handler search_annotations_pin_handler(AnnotationRoutes routes);
http::Handler search_annotations_group_assign_handler(AnnotationRoutes routes);
// POST search_annotations/group/create, /group/update, /group/delete.
http::Handler search_annotations_group_create_handler(AnnotationRoutes routes);
http::Handler search_annotations_group_update_handler(AnnotationRoutes routes);
http::Handler search_annotations_group_delete_handler(AnnotationRoutes routes);

}  // namespace vandrelle::com::search_annotations
