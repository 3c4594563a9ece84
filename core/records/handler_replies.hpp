// The small fixed replies of the feature handlers, the platform kind, the remote-disk request an
// instance sends to a peer, and the desktop's context-inspection record.
//
// Every reply writer returns the compact body of the JSON reply frame (paged_reply.hpp); members
// come in the fixed orders below and "always" members are written even when empty or null. The
// mount status rows list their keys in name order, as their first form (a document tree) did.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/messages.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::records {

struct BootAutostartStatus {
  bool supported = false;
  std::string manager{msg::kAutostartManager};
  bool enabled_in_config = false;
  bool installed = false;
  bool active = false;
  bool run_as_root_now = false;
  bool has_saved_system_password = false;
  std::optional<std::string> last_error;  // null when none
};

struct SettingsBundleImportRes {
  bool success = false;
  bool restart_required = false;
  bool rules_reindex_required = false;
  std::vector<std::string> warnings;
  std::vector<std::string> applied_modules;
};

// The operating system of an instance, in ordinal order; this system is kLinux.
enum class PlatformKind : std::uint8_t { kWindows = 0, kMacos = 1, kLinux = 2, kUnknown = 3 };
std::string_view platform_name(PlatformKind kind);

// What a login to one remote server yielded. The stored record is the settings records'; this
// is the form the replies and the settings bundle write.
struct RemoteServerToken {
  std::string base_url;
  std::uint64_t protocol = 0;
  std::string token;  // a credential: written only into the bundle, never into API replies
  PlatformKind platform = PlatformKind::kUnknown;

  bool operator==(const RemoteServerToken&) const = default;
};
// Server name -> token, in the table's own iteration order.
using RemoteTokenTable = std::vector<std::pair<std::string, RemoteServerToken>>;

// One registered remote server as the login reply lists it: no user name, no password.
struct RemoteServerSummary {
  std::string name;
  std::string base_url;
  std::uint64_t protocol = 0;
  // Why the server is not logged in now; written as "last_error" only when not empty.
  std::string last_error;
};

struct UpdateApplyResJson {
  std::string status{msg::kUpdateApplying};
  std::string version;
  std::string package_name;
};

struct ClipboardResJson {
  bool success = false;
  std::string message;
};

// "file_name", "mime" and "data_base64" are left out when empty.
struct ClipboardImageResJson {
  bool success = false;
  std::string message;
  std::string file_name;
  std::string mime;
  std::string data_base64;
};

struct MountStatus {
  std::string name;
  bool success = false;
  std::string status;
  std::string last_error;
  std::uint64_t last_success_at = 0;  // Unix seconds; 0 when never
  bool auto_mount = false;
};

// The body an instance sends to a peer's remote-disk routes. Every member is always written;
// the unmount request sends empty texts for what it does not use.
struct RemoteInstanceRequest {
  std::string base_url;
  std::int64_t protocol = 0;
  std::string server_name;
  std::string callback_token;  // same text as the request's "Authorization" header
  std::string instance_id;
  std::string mount_session_id;
};

enum class InspectionKind : std::uint8_t { kControls, kOcr };
enum class InspectionStatus : std::uint8_t { kDeferred, kPending, kReady, kUnavailable, kFailed };

// The desktop's context inspection: its own four members, then the members of the session's
// controls record, each already in the JSON form its owner writes.
struct ContextInspection {
  InspectionKind kind = InspectionKind::kControls;
  InspectionStatus status = InspectionStatus::kDeferred;
  json::RawValue rows{std::string("[]")};
  std::optional<std::string> message;
  json::RawValue session_id{std::string("null")};
  json::RawValue controls_status{std::string("null")};
  json::RawValue controls{std::string("null")};
  json::RawValue controls_message{std::string("null")};
  json::RawValue ocr_status{std::string("null")};
  json::RawValue ocr_regions{std::string("null")};
  json::RawValue ocr_message{std::string("null")};
};

// How many files the rules of an index select, asked before they are saved (POST
// "/api/content_rules/matches", "/api/visual_rules/matches", "/api/audio_rules/matches"): each
// rule alone, in rule order, and all of them together (a file two rules select counts once).
struct RuleMatchCounts {
  std::vector<std::uint64_t> rules;
  std::uint64_t total = 0;
};
// The counts of a rules record (any record with a `rules` list) by `selected`, the number of files
// a rules record selects, asked for each rule alone and then for all of them: one selection per
// rule and one more, so each index counts with its own selection and nothing else.
template <typename Rules, typename Selected>
RuleMatchCounts count_rule_matches(const Rules& rules, Selected&& selected) {
  RuleMatchCounts out;
  for (const auto& rule : rules.rules) {
    Rules one = rules;
    one.rules = {rule};
    out.rules.push_back(selected(one));
  }
  out.total = rules.rules.empty() ? 0 : selected(rules);
  return out;
}

// --- Reply bodies.
std::string write_boot_autostart_status(const BootAutostartStatus& v);
// {"rules": [counts], "total": count}.
std::string write_rule_match_counts(const RuleMatchCounts& v);
std::string write_bundle_import_response(const SettingsBundleImportRes& v);
// Always {"success":true}.
std::string write_success_response();
// `tokens` null gives "remote_server_tokens":null; tokens themselves are never written here.
std::string write_login_remote_response(const std::vector<RemoteServerSummary>& servers,
                                        const RemoteTokenTable* tokens);
std::string write_update_apply_response(const UpdateApplyResJson& v);
std::string write_clipboard_response(const ClipboardResJson& v);
std::string write_clipboard_image_response(const ClipboardImageResJson& v);
// {"server_names": [rows]}, each row's members sorted by key.
std::string write_mount_statuses(const std::vector<MountStatus>& rows);
// The compact request body; the sender adds "Content-Type: application/json" when unset.
std::string write_remote_instance_request(const RemoteInstanceRequest& v);
std::string serialize_context_inspection(const ContextInspection& v);
// The language-model configuration reply: the record itself, no wrapper, written by its own
// writer (found by argument-dependent lookup; the record belongs to the settings records).
template <class LlmConfigRecord>
std::string write_llm_config_response(const LlmConfigRecord& config) {
  return json::to_text(config);
}

// --- Member writers into an open object.
// The table as one object, name -> {"base_url","protocol"[,"token"],"platform"}.
void write_remote_server_tokens(json::Writer& w, const RemoteTokenTable& tokens, bool include_tokens);
// "remote_tokens": the full records, tokens included (the settings bundle only).
void write_remote_tokens_field(json::Writer& w, const RemoteTokenTable& tokens);
void write_platform_field(json::Writer& w, PlatformKind kind);

// --- Platform readers. read_platform: the word as a string or {"word": null}; another word
// fails with "unknown variant `Linux`, expected one of `windows`, `macos`, `linux`, `unknown`",
// any other value with "expected value". read_platform_name: a string only.
json::Result<PlatformKind> read_platform(json::Reader& r);
json::Result<PlatformKind> read_platform_name(json::Reader& r);
json::Status read_json(json::Reader& r, PlatformKind& out);
json::Status read_json(json::Reader& r, RemoteServerToken& out);
void write_json(json::Writer& w, PlatformKind v);
// The full record as the settings bundle holds it: "base_url", "protocol", "token", "platform".
void write_json(json::Writer& w, const RemoteServerToken& v);

}  // namespace vandrelle::records
