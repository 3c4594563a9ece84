#include "core/records/system_records.hpp"

namespace vandrelle::records {

json::Status read_json(json::Reader& r, DriveCheckReq& out) {
  return json::read_record(r, "CheckRequest", {json::required("items", out.items)});
}

json::Status read_json(json::Reader& r, DriveSuggestReq& out) {
  return json::read_record(r, "SuggestRequest", {json::required("query", out.query)});
}

json::Status read_json(json::Reader& r, BootAutostartApplyReqJson& out) {
  return json::read_record(
      r, "BootAutostartApplyReqJson",
      {json::required("current_password", out.current_password), json::required("enable", out.enable),
       json::optional("system_password", out.system_password)});
}

std::string write_drive_check_reply(const std::vector<DriveCheckItem>& items) {
  json::Writer w;
  w.begin_object();
  w.member("platform", "linux");
  w.key("items");
  w.begin_array();
  for (const auto& item : items) {
    w.begin_object();
    w.member("input", item.input);
    w.member("value", item.value);
    w.member("status", item.status);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

std::string write_drive_suggestions(const std::vector<std::string>& values) {
  json::Writer w;
  w.begin_array();
  for (const auto& value : values) {
    w.begin_object();
    w.member("value", value);
    w.member("status", "ok");
    w.end_object();
  }
  w.end_array();
  return std::move(w).take();
}

}  // namespace vandrelle::records
