// The peers this instance logs in to: `RemoteServerStruct` (stored in
// "config/remote_servers.json", owner-only since it holds passwords that are sent on),
// `RemoteServerToken` (held in memory and in settings bundles only, never in a file), `Platform`
// and the login body posted to a peer.
//
// Readers take the object or the positional form and refuse null everywhere; they check only
// JSON types (any protocol number, empty names and repeated servers are returned as read).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_records/error.hpp"
#include "core/util/json/reader.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::settings_records {

struct RemoteServerStruct {
  std::string name;
  std::string base_url;
  std::uint64_t protocol = 0;  // 1, 2 or 3 in practice
  std::string username;
  std::string password;  // secret, sent to the peer at login

  bool operator==(const RemoteServerStruct&) const = default;
};

enum class Platform { kWindows, kMacos, kLinux, kUnknown };

struct RemoteServerToken {
  std::string base_url;
  std::uint64_t protocol = 0;
  std::string token;  // secret
  Platform platform = Platform::kUnknown;

  bool operator==(const RemoteServerToken&) const = default;
};

// The token table: server name to token, in name order.
using RemoteTokens = std::map<std::string, RemoteServerToken>;

// "windows", "macos", "linux" or "unknown", case-sensitive.
json::Status read_platform(json::Reader& r, Platform& out);
std::string_view platform_name(Platform p);

json::Status read_json(json::Reader& r, RemoteServerStruct& out);
json::Status read_json(json::Reader& r, RemoteServerToken& out);
void write_json(json::Writer& w, const RemoteServerStruct& v);
void write_json(json::Writer& w, const RemoteServerToken& v);

// The whole text of the file: one array, white space around it only.
json::Result<std::vector<RemoteServerStruct>> parse_remote_servers(std::string_view text);
// A list standing as a value at the reader's position.
json::Result<std::vector<RemoteServerStruct>> deserialize_remote_server(json::Reader& r);
// The bundle's "remote_tokens" object; of two members with the same name the later stays.
json::Result<RemoteTokens> deserialize_remote_tokens(json::Reader& r);

// The file text: an indented array, "[]" when empty, no line break at the end.
std::string serialize_remote_servers_file(const std::vector<RemoteServerStruct>& servers);
// Compact members of a settings bundle being written.
void write_remote_servers_field(json::Writer& w, const std::vector<RemoteServerStruct>& servers);
void write_remote_tokens_field(json::Writer& w, const RemoteTokens& tokens);
// {"username":...,"password":...}, compact.
std::string serialize_remote_login_body(std::string_view username, std::string_view password);

// Replaces "config/remote_servers.json" under `root` (creating "config"), owner-only. Answers the
// file system's message on failure.
std::expected<void, Error> write_remote_servers_file(const std::vector<RemoteServerStruct>& servers,
                                                     const std::filesystem::path& root = {});

// The server table's loader: the list in "config/remote_servers.json" under `root`, or an empty
// list when the file is missing or unusable. An unusable file (unreadable, or not a valid list)
// is first renamed to "remote_servers.json.unreadable-<UTC time>" with a line on standard error,
// so that the next save, which writes the whole table, cannot silently drop what it held.
std::vector<RemoteServerStruct> load_remote_servers(const std::filesystem::path& root = {});

// The server table's saver: the whole list, owner-only, into an existing "config" folder (it
// does not create it). The caller may ignore the result.
std::expected<void, Error> save_remote_servers(const std::vector<RemoteServerStruct>& servers,
                                               const std::filesystem::path& root = {});

}  // namespace vandrelle::settings_records
