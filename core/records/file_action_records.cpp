/*
 * Fills each request record of the file routes in one json::read_record call, which ties every key
 * to a member of `out`.
 */
#include "core/records/file_action_records.hpp"

namespace vandrelle::records {

json::Status read_json(json::Reader& r, FolderPreviewReq& out) {
  // Only "path" must be present; "limit" may be missing.
  return json::read_record(r, "FolderPreviewReq",
                           {json::required("path", out.path), json::optional("limit", out.limit)});
}

json::Status read_json(json::Reader& r, OpenfileReqJson& out) {
  return json::read_record(r, "OpenfileReqJson",
                           {json::required("path", out.path), json::required("work_folder", out.work_folder),
                            json::required("admin", out.admin)});
}

}  // namespace vandrelle::records
