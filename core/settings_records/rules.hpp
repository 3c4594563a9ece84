// The three content-rules files: "config/rules.json" (`RulesExtHandler`, content indexing),
// "config/visual_rules.json" (`VisualRules`) and "config/audio_rules.json" (`AudioRules`). Each
// holds saved searches (`StoredRule`), an extension-to-handler map (`ExtHandler`) and named
// alternative maps (`ExtHandlerProfile`). The three records are written alike; they differ only
// in which members a reader requires: a `RulesExtHandler` needs "rules" and "ext_handler_map",
// the other two need nothing.
//
// Readers take the object or the positional form (a `StoredRule` only the object form), refuse
// null for every key, and fail the whole read on the first error. A rule's "search_content" and
// "path" are normalised into the matcher's token form while reading; a rule whose expression does
// not check out fails the read with the normaliser's message. Writers put the texts back as they
// were read, never the normalised ones. All functions are pure and thread-safe except
// write_rules_file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/search_request.hpp"
#include "core/settings_records/error.hpp"
#include "core/util/json/reader.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::settings_records {

// Saved rules embed the name-search request of the API records.
using records::HighlightMode;
using records::SearchReqJson;

struct ExtHandler {
  std::string ext;      // a file-name extension, with or without its dot
  std::string handler;  // the feature's handler name

  bool operator==(const ExtHandler&) const = default;
};

struct ExtHandlerProfile {
  std::string name;
  std::vector<ExtHandler> ext_handler_map;

  bool operator==(const ExtHandlerProfile&) const = default;
};

// One saved search. `request` holds the normalised expressions the matcher runs; the raw texts
// are what the file holds and what the writers put back.
struct StoredRule {
  SearchReqJson request;
  std::string expression_syntax = "advanced";
  std::string raw_search_content;
  std::optional<std::string> raw_path;

  bool operator==(const StoredRule&) const = default;
};

struct RulesExtHandler {
  std::vector<StoredRule> rules;
  std::vector<ExtHandler> ext_handler_map;
  std::vector<ExtHandlerProfile> ext_handler_profiles;

  bool operator==(const RulesExtHandler&) const = default;
};

struct VisualRules {
  std::vector<StoredRule> rules;
  std::vector<ExtHandler> ext_handler_map;
  std::vector<ExtHandlerProfile> ext_handler_profiles;

  bool operator==(const VisualRules&) const = default;
};

struct AudioRules {
  std::vector<StoredRule> rules;
  std::vector<ExtHandler> ext_handler_map;
  std::vector<ExtHandlerProfile> ext_handler_profiles;

  bool operator==(const AudioRules&) const = default;
};

// Value readers, usable as members of any record and for lists (std::vector<T>).
json::Status read_json(json::Reader& r, ExtHandler& out);
json::Status read_json(json::Reader& r, ExtHandlerProfile& out);
json::Status read_json(json::Reader& r, StoredRule& out);
json::Status read_json(json::Reader& r, RulesExtHandler& out);
json::Status read_json(json::Reader& r, VisualRules& out);
json::Status read_json(json::Reader& r, AudioRules& out);

// Writers in the writer's style (compact or indented); the three file records always emit
// "rules", "ext_handler_map" and "ext_handler_profiles" in this order.
void write_json(json::Writer& w, const ExtHandler& v);
void write_json(json::Writer& w, const ExtHandlerProfile& v);
void write_json(json::Writer& w, const StoredRule& v);
void write_json(json::Writer& w, const RulesExtHandler& v);
void write_json(json::Writer& w, const VisualRules& v);
void write_json(json::Writer& w, const AudioRules& v);

// The member writers the feature modules compose their own replies and files from; each writes
// its key and list into the object being written, compact or indented as the writer is.
void write_rules_field(json::Writer& w, const std::vector<StoredRule>& rules);
void write_ext_handler_map_field(json::Writer& w, const std::vector<ExtHandler>& map);
void write_ext_handler_profiles_field(json::Writer& w, const std::vector<ExtHandlerProfile>& profiles);

// The list readers of the three members, for the feature modules' own file and body readers: a
// JSON array at the reader's position, each element read by the rules above.
json::Result<std::vector<StoredRule>> deserialize_stored_rule(json::Reader& r);
json::Result<std::vector<ExtHandler>> deserialize_ext_handler(json::Reader& r);
json::Result<std::vector<ExtHandlerProfile>> deserialize_ext_handler_profile(json::Reader& r);

// A whole audio rules document (the file); only white space may follow.
json::Result<AudioRules> read_audio_rules(std::string_view text);
// A request body that replaces the stored visual or audio rules: the object form only, with at
// least one of the three keys and no other (json::RecordOptions::strict), then only white space.
// `[]`, `{}` or another record's keys would otherwise store an empty rule set over the user's.
json::Result<VisualRules> read_visual_rules_request(std::string_view body);
json::Result<AudioRules> read_audio_rules_request(std::string_view body);
// A `RulesExtHandler` standing as a value at the reader's position (a request body, the "rules"
// member of a settings bundle); the reader is left just after it.
json::Result<RulesExtHandler> deserialize_rules_ext_handler(json::Reader& r);

// The compact text (an API reply) and the indented text (the file) of the content rules.
std::string write_rules_ext_handler(const RulesExtHandler& rules);
std::string write_rules_ext_handler_pretty(const RulesExtHandler& rules);

// The record written when "config/rules.json" does not exist: no rules, six extensions (txt,
// docx, xlsx, pptx, pdf, html to their handlers) and one profile "Default" with the same map.
RulesExtHandler default_rules_ext_handler();

// Writes the indented text to "config/rules.json" under `root` (the working directory by
// default), creating "config" when missing. The file is replaced atomically. Answers the file
// system's message on failure.
std::expected<void, Error> write_rules_file(const RulesExtHandler& rules,
                                            const std::filesystem::path& root = {});

}  // namespace vandrelle::settings_records
