#include "core/settings_records/rules.hpp"

#include "core/search/search_expression.hpp"
#include "core/settings/work_paths.hpp"
#include "core/settings_records/messages.hpp"
#include "core/settings_records/settings_file.hpp"
#include "core/util/json/record_reader.hpp"

namespace vandrelle::settings_records {

namespace {

// The rule's expressions in the matcher's form; a regular expression is kept verbatim.
json::Status normalise_rule(StoredRule& rule) {
  SearchReqJson& req = rule.request;
  rule.raw_search_content = req.search_content;
  rule.raw_path = req.path;
  auto content =
      search::normalize_search_expression(req.search_content, rule.expression_syntax, req.mode == "regex");
  if (!content) return std::unexpected(json::Error::custom(content.error().message()));
  req.search_content = std::move(*content);
  if (req.path) {
    const bool regex = req.path_mode && *req.path_mode == "regex";
    auto path = search::normalize_search_expression(*req.path, rule.expression_syntax, regex);
    if (!path) return std::unexpected(json::Error::custom(path.error().message()));
    req.path = std::move(*path);
  }
  return {};
}

template <class Record>
json::Status read_file_record(json::Reader& r, Record& out, std::string_view name, json::Presence lists,
                              bool strict = false) {
  const json::Member members[] = {json::Member{"rules", lists, &out.rules,
                                               [](json::Reader& rr, void* p) {
                                                 return rr.read(*static_cast<std::vector<StoredRule>*>(p));
                                               }},
                                  json::Member{"ext_handler_map", lists, &out.ext_handler_map,
                                               [](json::Reader& rr, void* p) {
                                                 return rr.read(*static_cast<std::vector<ExtHandler>*>(p));
                                               }},
                                  json::defaulted("ext_handler_profiles", out.ext_handler_profiles)};
  return json::read_record(r, json::RecordOptions{.name = name, .strict = strict}, members);
}

// A request body that replaces the stored record whole: strictly its shape, then only white space.
template <class Record>
json::Result<Record> read_request_record(std::string_view body, std::string_view name) {
  json::Reader r(body);
  Record out;
  if (auto s = read_file_record(r, out, name, json::Presence::kDefaulted, /*strict=*/true); !s)
    return std::unexpected(std::move(s.error()));
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

template <class Record>
void write_file_record(json::Writer& w, const Record& v) {
  w.begin_object();
  write_rules_field(w, v.rules);
  write_ext_handler_map_field(w, v.ext_handler_map);
  write_ext_handler_profiles_field(w, v.ext_handler_profiles);
  w.end_object();
}

}  // namespace

json::Status read_json(json::Reader& r, ExtHandler& out) {
  return json::read_record(r, msg::kRecordExtHandler,
                           {json::required("ext", out.ext), json::required("handler", out.handler)});
}

json::Status read_json(json::Reader& r, ExtHandlerProfile& out) {
  return json::read_record(
      r, msg::kRecordExtHandlerProfile,
      {json::required("name", out.name), json::required("ext_handler_map", out.ext_handler_map)});
}

json::Status read_json(json::Reader& r, StoredRule& out) {
  // The rule takes "expression_syntax" itself and hands every other member to the request
  // reader; keeping them in `rest` also restricts the rule to the object form.
  json::RawMembers rest;
  std::string syntax(msg::kSyntaxAdvanced);
  const json::Member members[] = {json::defaulted("expression_syntax", syntax)};
  if (auto s =
          json::read_record(r, json::RecordOptions{.name = msg::kRecordStoredRule, .rest = &rest}, members);
      !s)
    return s;
  auto request = records::read_search_req_buffered(rest);
  if (!request) return std::unexpected(r.fix(std::move(request.error())));
  out.request = std::move(*request);
  out.expression_syntax = std::move(syntax);
  if (auto s = normalise_rule(out); !s) return std::unexpected(r.fix(std::move(s.error())));
  return {};
}

json::Status read_json(json::Reader& r, RulesExtHandler& out) {
  return read_file_record(r, out, msg::kRecordRulesExtHandler, json::Presence::kRequired);
}
json::Status read_json(json::Reader& r, VisualRules& out) {
  return read_file_record(r, out, msg::kRecordVisualRules, json::Presence::kDefaulted);
}
json::Status read_json(json::Reader& r, AudioRules& out) {
  return read_file_record(r, out, msg::kRecordAudioRules, json::Presence::kDefaulted);
}

void write_json(json::Writer& w, const ExtHandler& v) {
  w.begin_object();
  w.member("ext", v.ext);
  w.member("handler", v.handler);
  w.end_object();
}

void write_json(json::Writer& w, const ExtHandlerProfile& v) {
  w.begin_object();
  w.member("name", v.name);
  write_ext_handler_map_field(w, v.ext_handler_map);
  w.end_object();
}

void write_json(json::Writer& w, const StoredRule& v) {
  w.begin_object();
  w.member("expression_syntax", v.expression_syntax);
  records::write_search_req_members(w, v.request, v.raw_search_content, v.raw_path);
  w.end_object();
}

void write_json(json::Writer& w, const RulesExtHandler& v) { write_file_record(w, v); }
void write_json(json::Writer& w, const VisualRules& v) { write_file_record(w, v); }
void write_json(json::Writer& w, const AudioRules& v) { write_file_record(w, v); }

void write_rules_field(json::Writer& w, const std::vector<StoredRule>& rules) { w.member("rules", rules); }
void write_ext_handler_map_field(json::Writer& w, const std::vector<ExtHandler>& map) {
  w.member("ext_handler_map", map);
}
void write_ext_handler_profiles_field(json::Writer& w, const std::vector<ExtHandlerProfile>& profiles) {
  w.member("ext_handler_profiles", profiles);
}

namespace {

template <class T>
json::Result<std::vector<T>> read_list(json::Reader& r) {
  std::vector<T> out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace

json::Result<std::vector<StoredRule>> deserialize_stored_rule(json::Reader& r) {
  return read_list<StoredRule>(r);
}
json::Result<std::vector<ExtHandler>> deserialize_ext_handler(json::Reader& r) {
  return read_list<ExtHandler>(r);
}
json::Result<std::vector<ExtHandlerProfile>> deserialize_ext_handler_profile(json::Reader& r) {
  return read_list<ExtHandlerProfile>(r);
}

json::Result<AudioRules> read_audio_rules(std::string_view text) { return json::parse<AudioRules>(text); }

json::Result<VisualRules> read_visual_rules_request(std::string_view body) {
  return read_request_record<VisualRules>(body, msg::kRecordVisualRules);
}
json::Result<AudioRules> read_audio_rules_request(std::string_view body) {
  return read_request_record<AudioRules>(body, msg::kRecordAudioRules);
}

json::Result<RulesExtHandler> deserialize_rules_ext_handler(json::Reader& r) {
  RulesExtHandler out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

std::string write_rules_ext_handler(const RulesExtHandler& rules) {
  return json::to_text(rules, json::Writer::Style::kCompact);
}

std::string write_rules_ext_handler_pretty(const RulesExtHandler& rules) {
  return json::to_text(rules, json::Writer::Style::kIndented);
}

RulesExtHandler default_rules_ext_handler() {
  const std::vector<ExtHandler> map = {{"txt", "text_handler"},  {"docx", "docx_handler"},
                                       {"xlsx", "xlsx_handler"}, {"pptx", "pptx_handler"},
                                       {"pdf", "pdf_handler"},   {"html", "html_handler"}};
  return RulesExtHandler{
      .rules = {},
      .ext_handler_map = map,
      .ext_handler_profiles = {ExtHandlerProfile{std::string(msg::kDefaultProfileName), map}}};
}

std::expected<void, Error> write_rules_file(const RulesExtHandler& rules, const std::filesystem::path& root) {
  return detail::write_settings_file(root / settings::work_paths::kRulesPath,
                                     write_rules_ext_handler_pretty(rules), detail::FileMode::kOrdinary,
                                     /*create_parents=*/true);
}

}  // namespace vandrelle::settings_records
