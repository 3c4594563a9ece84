// The request records of the file routes: the folder preview and the open request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/util/json/json.hpp"

namespace vandrelle::records {

// POST "/api/folder_preview".
struct FolderPreviewReq {
  std::string path;
  std::optional<std::uint64_t> limit;  // null counts as absent
};
json::Status read_json(json::Reader& r, FolderPreviewReq& out);

// POST "/api/openfile".
struct OpenfileReqJson {
  std::string path;
  std::string work_folder;
  bool admin = false;
};
json::Status read_json(json::Reader& r, OpenfileReqJson& out);

}  // namespace vandrelle::records
