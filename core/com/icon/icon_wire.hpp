// The two JSON records of POST "/api/icons_vec": the request (`IconsRequest`) that the web page and
// peer instances send, and the reply (`IconsVecResponse`) that this instance writes and the peer
// fetch reads. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records/icon_records.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::icon {

struct IconsRequest {
  std::vector<std::string> paths;                 // required
  std::uint32_t size = 32;                        // unsigned integer, default 32
  std::vector<records::IconItemKind> item_kinds;  // "file", "directory", "unknown"
  bool raw_errors = false;                        // true: misses stay errors
};

struct IconsVecResponse {
  std::vector<records::IconResult> icons;
  std::uint64_t total = 0;
  std::uint64_t success = 0;
  std::uint64_t failed = 0;
};

json::Status read_json(json::Reader& r, IconsRequest& out);
// All four members required; "total", "success" and "failed" must be unsigned integers.
json::Status read_json(json::Reader& r, IconsVecResponse& out);
void write_json(json::Writer& w, const IconsRequest& v);
// "icons", "total", "success", "failed" in this order.
void write_json(json::Writer& w, const IconsVecResponse& v);

}  // namespace vandrelle::com::icon
