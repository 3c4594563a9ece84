#include "core/peer/login_routes.hpp"

#include <exception>
#include <future>
#include <map>

#include "base/log.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/request_paths.hpp"
#include "core/peer/messages.hpp"
#include "core/peer/remote_login.hpp"
#include "core/util/json/record_reader.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::peer {

namespace {

// The body of POST and DELETE: {"remote_servers": [...]} (other members ignored), or [[...]].
struct LoginRemoteReqJson {
  std::vector<RemoteServerStruct> remote_servers;
};

json::Status read_json(json::Reader& r, LoginRemoteReqJson& out) {
  return json::read_record(r, "LoginRemoteReqJson", {json::required("remote_servers", out.remote_servers)});
}

void log_line(std::string_view head, std::string_view error) {
  base::log(base::LogLevel::error, "peer", std::string(head) + std::string(error));
}

// The reply with "login_errors" added when some names did not log in: {name: the login's error
// text}. A refused password and a server that cannot be reached fail alike otherwise, and the
// page must tell the person which of the two to fix. The texts name no secret.
std::string with_login_errors(std::string reply, const std::map<std::string, std::string>& errors) {
  if (errors.empty() || reply.empty() || reply.back() != '}') return reply;
  json::Writer w;
  w.begin_object();
  for (const auto& [name, text] : errors) w.member(name, text);
  w.end_object();
  reply.pop_back();
  return reply + R"(,"login_errors":)" + w.str() + "}";
}

}  // namespace

http::Handler login_remote_handler(std::shared_ptr<RemoteRegistry> registry) {
  return [registry = std::move(registry)](http::RequestContext& context) {
    auto body = http::read_json_body<LoginRemoteReqJson>(context);
    if (!body) return;
    const std::vector<RemoteServerStruct>& entries = body->remote_servers;
    // The tokens held before, put back should the logins made here not be stored.
    const settings_records::RemoteTokens tokens_before = registry->tokens();
    // The logins run side by side; each is bounded by the login limit (twice with the HTTP/3
    // fallback), so the reply waits seconds at most.
    std::vector<
        std::optional<std::future<std::expected<std::pair<std::string, RemoteServerToken>, PeerError>>>>
        tasks;
    tasks.reserve(entries.size());
    for (const RemoteServerStruct& entry : entries) {
      if (http::trim_unicode(entry.name).empty()) {
        // A token under a blank name could never be listed, forwarded to or removed.
        tasks.emplace_back();
        continue;
      }
      try {
        tasks.emplace_back(std::async(std::launch::async, [&registry = *registry, entry] {
          return login_to_remote_server(registry, entry);
        }));
      } catch (const std::exception& e) {
        log_line(msg::kLoginJoinFailedLine, e.what());
        tasks.emplace_back();
      }
    }
    // Which entry logged in under each name: the one stored is the one whose password worked.
    std::map<std::string, std::size_t> logged_in;
    std::map<std::string, std::string> failed;
    std::vector<std::optional<RemoteServerToken>> tokens_of(entries.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (!tasks[i]) {
        if (http::trim_unicode(entries[i].name).empty()) log_line(msg::kLoginFailedLine, msg::kBlankName);
        continue;
      }
      try {
        auto result = tasks[i]->get();
        if (!result) {
          log_line(msg::kLoginFailedLine, result.error().message);
          failed.insert_or_assign(entries[i].name, result.error().message);
          continue;
        }
        logged_in.insert_or_assign(result->first, i);
        tokens_of[i] = std::move(result->second);
      } catch (const std::exception& e) {
        log_line(msg::kLoginJoinFailedLine, e.what());
      }
    }
    std::vector<RemoteServerStruct> selected;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto it = logged_in.find(entries[i].name);
      if (it != logged_in.end() && it->second == i) selected.push_back(entries[i]);
    }
    if (!selected.empty()) {
      // A login whose server cannot be written down would be gone at the next start while the
      // page showed it logged in: it is refused as a whole, and the stored servers stay.
      if (auto stored = registry->store_servers(selected); !stored) {
        for (const auto& [name, index] : logged_in) {
          if (const auto it = tokens_before.find(name); it != tokens_before.end())
            registry->put_token(name, it->second);
          else
            registry->drop_token(name);
        }
        return http::render_store_failure(context.reply, stored.error().is_no_space(), 500,
                                          "Failed to save data: " + stored.error().message());
      }
    }
    // Two entries of one name that both logged in finish in any order: the token kept is the one
    // of the entry stored.
    for (const auto& [name, index] : logged_in) registry->put_token(name, *tokens_of[index]);
    // A login made here lets other features reach the server at once, as one the keeper makes.
    if (registry->hooks().logged_in)
      for (const auto& [name, index] : logged_in) registry->hooks().logged_in(name);
    // A name that logged in under another of its entries did not fail.
    for (const auto& [name, index] : logged_in) failed.erase(name);
    if (logged_in.empty()) {
      http::reply_json(context.reply, with_login_errors(registry->login_remote_reply(nullptr), failed));
      return;
    }
    const settings_records::RemoteTokens tokens = registry->tokens();
    http::reply_json(context.reply, with_login_errors(registry->login_remote_reply(&tokens), failed));
  };
}

http::Handler get_login_remote_handler(std::shared_ptr<RemoteRegistry> registry) {
  return [registry = std::move(registry)](http::RequestContext& context) {
    const settings_records::RemoteTokens tokens = registry->tokens();
    http::reply_json(context.reply, registry->login_remote_reply(tokens.empty() ? nullptr : &tokens));
  };
}

http::Handler logout_remote_handler(std::shared_ptr<RemoteRegistry> registry) {
  return [registry = std::move(registry)](http::RequestContext& context) {
    auto body = http::read_json_body<LoginRemoteReqJson>(context);
    if (!body) return;
    std::vector<std::string> names;
    for (const RemoteServerStruct& entry : body->remote_servers) names.push_back(entry.name);
    registry->remove(names);
    const settings_records::RemoteTokens tokens = registry->tokens();
    http::reply_json(context.reply, registry->login_remote_reply(&tokens));
  };
}

}  // namespace vandrelle::peer
