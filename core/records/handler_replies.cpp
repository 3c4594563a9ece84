/*
 * Builds reply bodies as JSON text and converts platform words and remote server tokens in both
 * directions. The body writers share one helper that opens and closes the outer object, so each
 * supplies only its members, in a fixed order. Enum values become words by indexing name tables
 * with their ordinal. Token records go through a single writer whose flag decides whether the
 * token itself is written: the login reply turns it off, the settings bundle turns it on.
 */
#include "core/records/handler_replies.hpp"

#include <array>

#include "core/records/messages.hpp"

namespace vandrelle::records {

namespace {

// Indexed by PlatformKind's ordinal when writing and turned back into it when reading, so the
// order must match the enum: kLinux is 2 and entry 2 is "linux". A new kind needs its word at the
// same position.
constexpr std::array<std::string_view, 4> kPlatformNames = {"windows", "macos", "linux", "unknown"};
constexpr std::array<std::string_view, 2> kInspectionKinds = {"controls", "ocr"};
// Same order as InspectionStatus, so kReady, ordinal 2, is written as "ready".
constexpr std::array<std::string_view, 5> kInspectionStatuses = {"deferred", "pending", "ready",
                                                                 "unavailable", "failed"};

// Runs `members` between the braces of one object and returns the finished text. The callable must
// leave nothing open: an array it begins it must also end before it returns.
template <class Fn>
std::string compact_object(Fn&& members) {
  json::Writer w;
  w.begin_object();
  members(w);
  w.end_object();
  return std::move(w).take();
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view platform_name(PlatformKind kind) { return kPlatformNames[static_cast<std::size_t>(kind)]; }

std::string write_boot_autostart_status(const BootAutostartStatus& v) {
  return compact_object([&](json::Writer& w) {
    w.member("supported", v.supported);
    w.member("manager", v.manager);
    w.member("enabled_in_config", v.enabled_in_config);
    w.member("installed", v.installed);
    w.member("active", v.active);
    w.member("run_as_root_now", v.run_as_root_now);
    w.member("has_saved_system_password", v.has_saved_system_password);
    w.member("last_error", v.last_error);
  });
}

std::string write_bundle_import_response(const SettingsBundleImportRes& v) {
  return compact_object([&](json::Writer& w) {
    w.member("success", v.success);
    w.member("restart_required", v.restart_required);
    w.member("rules_reindex_required", v.rules_reindex_required);
    w.member("warnings", v.warnings);
    w.member("applied_modules", v.applied_modules);
  });
}

std::string write_rule_match_counts(const RuleMatchCounts& v) {
  return compact_object([&](json::Writer& w) {
    w.key("rules");
    w.begin_array();
    // One count per rule, in rule order. The total can be below their sum, because a file two
    // rules select counts once: counts 3 and 2 with one shared file give total 4.
    for (const std::uint64_t count : v.rules) w.number(count);
    w.end_array();
    w.member("total", v.total);
  });
}

std::string write_success_response() {
  return compact_object([](json::Writer& w) { w.member("success", true); });
}

std::string write_login_remote_response(const std::vector<RemoteServerSummary>& servers,
                                        const RemoteTokenTable* tokens) {
  return compact_object([&](json::Writer& w) {
    w.key("remote_servers");
    w.begin_array();
    for (const auto& s : servers) {
      w.begin_object();
      w.member("name", s.name);
      w.member("base_url", s.base_url);
      w.member("protocol", s.protocol);
      // A server without an error gets no "last_error" key at all, unlike the autostart and mount
      // replies, which write the key every time.
      if (!s.last_error.empty()) w.member("last_error", s.last_error);
      w.end_object();
    }
    w.end_array();
    w.key("remote_server_tokens");
    // A null pointer and an empty table differ: the first gives null, the second {}.
    if (tokens == nullptr) {
      w.null();
    } else {
      // The page never needs the bearer tokens: every request to a peer goes through the daemon.
      write_remote_server_tokens(w, *tokens, /*include_tokens=*/false);
    }
  });
}

std::string write_update_apply_response(const UpdateApplyResJson& v) {
  return compact_object([&](json::Writer& w) {
    w.member("status", v.status);
    w.member("version", v.version);
    w.member("package_name", v.package_name);
  });
}

std::string write_clipboard_response(const ClipboardResJson& v) {
  return compact_object([&](json::Writer& w) {
    w.member("success", v.success);
    w.member("message", v.message);
  });
}

std::string write_clipboard_image_response(const ClipboardImageResJson& v) {
  return compact_object([&](json::Writer& w) {
    w.member("success", v.success);
    w.member("message", v.message);
    if (!v.file_name.empty()) w.member("file_name", v.file_name);
    if (!v.mime.empty()) w.member("mime", v.mime);
    if (!v.data_base64.empty()) w.member("data_base64", v.data_base64);
  });
}

std::string write_mount_statuses(const std::vector<MountStatus>& rows) {
  return compact_object([&](json::Writer& w) {
    w.key("server_names");
    w.begin_array();
    for (const auto& row : rows) {
      w.begin_object();
      // Keys go out in alphabetical order, not in the order of the struct; a new key belongs at
      // its sorted place.
      w.member("auto_mount", row.auto_mount);
      w.member("last_error", row.last_error);
      w.member("last_success_at", row.last_success_at);
      w.member("name", row.name);
      w.member("status", row.status);
      w.member("success", row.success);
      w.end_object();
    }
    w.end_array();
  });
}

std::string write_remote_instance_request(const RemoteInstanceRequest& v) {
  return compact_object([&](json::Writer& w) {
    w.member("base_url", v.base_url);
    w.member("protocol", v.protocol);
    w.member("server_name", v.server_name);
    w.member("callback_token", v.callback_token);
    w.member("instance_id", v.instance_id);
    w.member("mount_session_id", v.mount_session_id);
  });
}

std::string serialize_context_inspection(const ContextInspection& v) {
  return compact_object([&](json::Writer& w) {
    w.member("kind", kInspectionKinds[static_cast<std::size_t>(v.kind)]);
    w.member("status", kInspectionStatuses[static_cast<std::size_t>(v.status)]);
    // `rows` and the members from `session_id` on already hold JSON text, so each must be one
    // complete value or the whole body breaks.
    w.member("rows", v.rows);
    w.member("message", v.message);
    w.member("session_id", v.session_id);
    w.member("controls_status", v.controls_status);
    w.member("controls", v.controls);
    w.member("controls_message", v.controls_message);
    w.member("ocr_status", v.ocr_status);
    w.member("ocr_regions", v.ocr_regions);
    w.member("ocr_message", v.ocr_message);
  });
}

namespace {

// The one place that lays out a token record, so the forms with and without the token cannot drift
// apart.
void write_token_record(json::Writer& w, const RemoteServerToken& t, bool include_token) {
  w.begin_object();
  w.member("base_url", t.base_url);
  w.member("protocol", t.protocol);
  if (include_token) w.member("token", t.token);
  write_platform_field(w, t.platform);
  w.end_object();
}

}  // namespace

void write_json(json::Writer& w, const RemoteServerToken& v) {
  write_token_record(w, v, /*include_token=*/true);
}

void write_remote_server_tokens(json::Writer& w, const RemoteTokenTable& tokens, bool include_tokens) {
  w.begin_object();
  // The table is a vector, so nothing here merges names: one listed twice yields a repeated key.
  for (const auto& [name, t] : tokens) {
    w.key(name);
    write_token_record(w, t, include_tokens);
  }
  w.end_object();
}

void write_remote_tokens_field(json::Writer& w, const RemoteTokenTable& tokens) {
  w.key("remote_tokens");
  write_remote_server_tokens(w, tokens, /*include_tokens=*/true);
}

void write_platform_field(json::Writer& w, PlatformKind kind) { w.member("platform", kind); }

void write_json(json::Writer& w, PlatformKind v) { w.string(platform_name(v)); }

json::Result<PlatformKind> read_platform(json::Reader& r) {
  // Gives the position of the matched word in the table, so "macos" yields 1 and casts to kMacos.
  auto index = r.read_variant(kPlatformNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<PlatformKind>(*index);
}

json::Result<PlatformKind> read_platform_name(json::Reader& r) {
  auto name = r.read_string();
  if (!name) return std::unexpected(std::move(name.error()));
  // The comparison is exact and case-sensitive: "Linux" matches nothing and ends in the
  // unknown-variant error below.
  for (std::size_t i = 0; i < kPlatformNames.size(); ++i) {
    if (kPlatformNames[i] == *name) return static_cast<PlatformKind>(i);
  }
  return std::unexpected(r.fix(json::Error::unknown_variant(*name, kPlatformNames)));
}

json::Status read_json(json::Reader& r, PlatformKind& out) {
  auto kind = read_platform(r);
  if (!kind) return std::unexpected(std::move(kind.error()));
  out = *kind;
  return {};
}

// All four members are required, so a record written without its token cannot be read back here.
json::Status read_json(json::Reader& r, RemoteServerToken& out) {
  return json::read_record(
      r, "RemoteServerToken",
      {json::required("base_url", out.base_url), json::required("token", out.token),
       json::required("protocol", out.protocol), json::required("platform", out.platform)});
}

}  // namespace vandrelle::records
