#include "core/com/bookmarks/bookmark_routes.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <queue>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/com/bookmarks/bookmark_highlight.hpp"
#include "core/com/bookmarks/discovery.hpp"
#include "core/com/bookmarks/peer_messages.hpp"
#include "core/com/bookmarks/ranking.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/media_type.hpp"
#include "core/settings/config.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::bookmarks {

using records::BookmarkServerError;
using records::BookmarkSourceInfo;

namespace {

constexpr std::size_t kMaxPageHits = 1000;

// ---- The search body ----

struct SourceRefValue {
  std::optional<std::string> server_name;  // none: a bare id of this instance
  std::string source_id;
};

json::Status read_source_ref(json::Reader& r, SourceRefValue& out) {
  if (r.peek() == json::Kind::kString) {
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    out.source_id = std::move(*s);
    return {};
  }
  const json::Error mismatch =
      json::Error::custom("data did not match any variant of untagged enum SourceRef");
  if (r.peek() != json::Kind::kObject) {
    if (auto s = r.skip_value(); !s) return s;
    return std::unexpected(mismatch);
  }
  std::string server, id;
  json::RawMembers rest;
  if (auto s = json::read_record(r, json::RecordOptions{.name = "SourceRef", .rest = &rest},
                                 std::initializer_list<json::Member>{json::required("server_name", server),
                                                                     json::required("source_id", id)});
      !s)
    return std::unexpected(mismatch);
  out.server_name = std::move(server);
  out.source_id = std::move(id);
  return {};
}

struct SearchBody {
  records::SearchRequest query;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::vector<SourceRefValue>> sources;
  bool refresh = false;
  std::optional<bool> highlight;
};

json::Status read_sources_member(json::Reader& r, std::optional<std::vector<SourceRefValue>>& out) {
  auto is_null = r.take_null();
  if (!is_null) return std::unexpected(is_null.error());
  if (*is_null) {
    out.reset();
    return {};
  }
  std::vector<SourceRefValue> refs;
  if (auto s = r.begin_array("a sequence"); !s) return s;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    SourceRefValue v;
    if (auto s = read_source_ref(r, v); !s) return s;
    refs.push_back(std::move(v));
  }
  if (auto s = r.end_array(); !s) return s;
  out = std::move(refs);
  return {};
}

json::Status read_json(json::Reader& r, SearchBody& out) {
  json::RawMembers rest;
  if (r.peek() != json::Kind::kObject) return std::unexpected(r.invalid_type("struct SearchRequest"));
  if (auto s = json::read_record(
          r, json::RecordOptions{.name = "SearchRequest", .rest = &rest},
          std::initializer_list<json::Member>{
              json::defaulted("start", out.start), json::defaulted("end", out.end),
              json::custom<read_sources_member>("sources", json::Presence::kDefaulted, out.sources),
              json::defaulted("refresh", out.refresh), json::optional("highlight", out.highlight)});
      !s)
    return s;
  auto query = records::read_bookmark_search_request(rest);
  if (!query) return std::unexpected(r.fix(std::move(query.error())));
  out.query = std::move(*query);
  return {};
}

// ---- Targets and shards ----

std::string local_server_name(const http::RequestStateMap& states) {
  if (auto config = states.get(http::kSettingsState)) return (*config)->server_name;
  return {};
}

std::int64_t wall_clock_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

using ShardOutcome = std::variant<ShardAnswer, BookmarkServerError>;

ShardOutcome query_server_bookmarks(const ServerTarget& target, const BookmarkShardRequest& request,
                                    const BookmarkRouteDeps& deps) {
  if (!target.login) return search_local_bookmarks(request, target.name, deps.environment());
  if (!deps.call_peer) return BookmarkServerError{target.name, "unreachable", "no peer client"};
  json::Writer w;
  write_json(w, request);
  auto body = deps.call_peer(target, "/api/bookmarks/search_internal", std::move(w).take());
  if (!body) return body.error();
  auto answer = read_bookmark_hits_message(*body);
  if (!answer) return BookmarkServerError{target.name, "invalid_response", answer.error().message};
  return std::move(*answer);
}

std::variant<SourcesAnswer, BookmarkServerError> query_server_bookmark_sources(const ServerTarget& target,
                                                                               const BookmarkRouteDeps& deps);

// ---- Reply writing ----

void write_spans(json::Writer& w, std::string_view key, const std::vector<std::uint32_t>& spans) {
  if (spans.empty()) return;
  w.key(key);
  w.begin_array();
  for (auto v : spans) w.number(static_cast<std::uint64_t>(v));
  w.end_array();
}

void write_hit(json::Writer& w, const BookmarkHit& h, const std::optional<BookmarkHighlight>& hl) {
  w.begin_object();
  w.member("server_name", h.server_name);
  w.member("id", h.id);
  w.member("title", h.title);
  w.member("url", h.url);
  w.member("domain", h.domain);
  records::write_occurrences_field(w, h.occurrences);
  w.member("source_ids", h.source_ids);
  w.member("preferred_source_id", h.preferred_source_id);
  w.member("date_added_ms", h.date_added_ms);
  w.member("last_used_ms", h.last_used_ms);
  records::write_score_field(w, h.score);
  if (hl) {
    w.key("hl");
    w.begin_object();
    write_spans(w, "title", hl->title);
    write_spans(w, "url", hl->url);
    write_spans(w, "domain", hl->domain);
    write_spans(w, "folder", hl->folder);
    if (!hl->folder_text.empty()) w.member("folder_text", hl->folder_text);
    w.end_object();
  }
  w.end_object();
}

template <class T, class Fn>
std::vector<T> run_per_target(const std::vector<ServerTarget>& targets, Fn&& fn, auto&& on_failure) {
  // Every target is asked before any answer is awaited; answers are used in target order.
  std::vector<std::future<T>> running;
  for (const auto& t : targets)
    running.push_back(std::async(std::launch::async, [&fn, &t] { return fn(t); }));
  std::vector<T> out;
  for (std::size_t i = 0; i < running.size(); ++i) {
    try {
      out.push_back(running[i].get());
    } catch (const std::exception& e) {
      out.push_back(on_failure(targets[i], e.what()));
    }
  }
  return out;
}

void search_bookmarks(http::RequestContext& context, const BookmarkRouteDeps& deps) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<SearchBody> body;
  if (http::has_json_content_type(context.request))
    if (auto parsed = json::parse<SearchBody>(http::json_body_text(context.request)))
      body = std::move(*parsed);
  if (!body) return http::render_bad_request(context.reply, "invalid request");
  if (body->end < body->start) return http::render_bad_request(context.reply, "end must be >= start");
  const QueryOptions options = query_options_of(body->query);
  const CompileOutcome compiled = compile_bookmark_query(body->query.query, options);
  if (const auto* bad = std::get_if<QueryCompileError>(&compiled)) {
    json::Writer w;
    w.begin_object();
    w.member("error", "invalid_regex");
    w.member("message", bad->message);
    w.end_object();
    context.reply.status = 400;
    context.reply.headers.set("content-type", "application/json; charset=utf-8");
    context.reply.write(w.str());
    return;
  }
  const bool terms = has_terms(compiled);
  const auto targets = list_search_servers(context.states, deps);
  const std::uint64_t page_end = std::min<std::uint64_t>(body->end, body->start + (kMaxPageHits - 1));
  const std::uint64_t limit = page_end + 1;
  const std::int64_t now_ms = wall_clock_ms();

  // Which sources each target searches: none named means all of them.
  std::vector<std::optional<std::vector<std::string>>> lists(targets.size());
  if (body->sources) {
    for (auto& l : lists) l.emplace();
    for (const auto& ref : *body->sources) {
      std::optional<std::size_t> at;
      for (std::size_t i = 0; i < targets.size() && !at; ++i)
        if (ref.server_name ? targets[i].name == *ref.server_name : targets[i].is_local) at = i;
      if (!at) continue;
      auto& l = *lists[*at];
      if (std::find(l.begin(), l.end(), ref.source_id) == l.end()) l.push_back(ref.source_id);
    }
  }

  const auto outcomes = run_per_target<ShardOutcome>(
      targets,
      [&](const ServerTarget& t) {
        const std::size_t i = static_cast<std::size_t>(&t - targets.data());
        BookmarkShardRequest shard{body->query, lists[i], body->refresh, limit, now_ms};
        return query_server_bookmarks(t, shard, deps);
      },
      [](const ServerTarget& t, const char* what) {
        return ShardOutcome(BookmarkServerError{t.name, "internal", what});
      });

  std::vector<BookmarkServerError> server_errors;
  std::vector<BookmarkSourceInfo> sources;
  std::vector<records::BookmarkSourceError> errors;
  std::vector<std::vector<BookmarkHit>> per_server;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    if (const auto* e = std::get_if<BookmarkServerError>(&outcomes[i])) {
      server_errors.push_back(*e);
      continue;
    }
    ShardAnswer a = std::get<ShardAnswer>(outcomes[i]);
    if (!a.error_code.empty()) {
      server_errors.push_back({t.name, a.error_code, a.error_message});
      continue;
    }
    total += a.total;
    for (auto& s : a.sources) sources.push_back({std::move(s), t.name, t.is_local});
    for (auto& e : a.errors) {
      e.server_name = t.name;
      errors.push_back(std::move(e));
    }
    for (auto& h : a.hits) h.server_name = t.name;
    if (a.hits.size() > limit) a.hits.resize(limit);
    per_server.push_back(std::move(a.hits));
  }
  std::vector<BookmarkHit> merged =
      merge_server_hits(std::move(per_server), body->query.sort_asc, body->query.sort_by, terms, limit);

  std::vector<BookmarkHit> page;
  std::uint64_t start = total, end = total;
  if (body->start < total && body->start < merged.size()) {
    const std::uint64_t last = std::min({page_end, total - 1, static_cast<std::uint64_t>(merged.size() - 1)});
    page.assign(merged.begin() + static_cast<std::ptrdiff_t>(body->start),
                merged.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    start = body->start;
    end = last;
  }
  std::string local_name;
  for (const auto& t : targets)
    if (t.is_local) {
      local_name = t.name;
      break;
    }

  std::vector<std::optional<BookmarkHighlight>> highlights(page.size());
  if (body->highlight) {
    if (auto h = build_bookmark_highlighter(body->query.query, options, body->query.content_plugin,
                                            *body->highlight)) {
      std::map<std::string, std::vector<records::BookmarkSource>> by_server;
      for (const auto& s : sources) by_server[s.server_name].push_back(s.source);
      highlights = highlight_bookmarks(page, *h, by_server, body->query.root_labels);
    }
  }

  json::Writer w;
  w.begin_object();
  w.member("total", total);
  w.member("start", start);
  w.member("end", end);
  w.key("data");
  w.begin_array();
  for (std::size_t i = 0; i < page.size(); ++i) write_hit(w, page[i], highlights[i]);
  w.end_array();
  records::write_sources_field(w, sources);
  records::write_errors_field(w, errors);
  if (!server_errors.empty()) records::write_server_errors_field(w, server_errors);
  w.member("local_server_name", local_name);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  records::write_elapsed_ms_field(w, static_cast<unsigned __int128>(elapsed.count()));
  w.end_object();
  http::reply_json(context.reply, w.str());
}

// ---- Sources ----

SourcesAnswer list_local_source_statuses(const LocalEnvironment& env) {
  SourcesAnswer answer;
  try {
    const LocalSources local = list_local_bookmark_sources(env);
    for (const auto& source : local.sources) {
      BookmarkSourceStatus st;
      st.source = source;
      if (const auto cached = read_cache_file_shared(local.cache_dir, source.id)) {
        st.cached = true;
        st.item_count = cached->items.size();
      }
      const auto fp = fingerprint_source_files(source);
      st.available = fp.has_value();
      if (!fp)
        st.error =
            records::BookmarkSourceError{source.id, fp.error().code, fp.error().message, st.cached, {}};
      answer.statuses.push_back(std::move(st));
    }
  } catch (const std::exception&) {
    answer.statuses.clear();
  }
  answer.default_browser = env.default_browser ? env.default_browser() : std::nullopt;
  return answer;
}

std::variant<SourcesAnswer, BookmarkServerError> query_server_bookmark_sources(
    const ServerTarget& target, const BookmarkRouteDeps& deps) {
  if (!target.login) return list_local_source_statuses(deps.environment());
  if (!deps.call_peer) return BookmarkServerError{target.name, "unreachable", "no peer client"};
  auto body = deps.call_peer(target, "/api/bookmarks/sources_internal", "{}");
  if (!body) return body.error();
  auto answer = read_bookmark_sources_message(*body);
  if (!answer) return BookmarkServerError{target.name, "invalid_response", answer.error().message};
  return std::move(*answer);
}

}  // namespace

std::vector<ServerTarget> list_search_servers(const http::RequestStateMap& states,
                                              const BookmarkRouteDeps& deps) {
  std::vector<ServerTarget> targets{{local_server_name(states), std::nullopt, true}};
  if (!deps.peers) return targets;
  auto peers = deps.peers(states);
  std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& p : peers) {
    if (!p.login || p.name == targets.front().name) continue;
    if (targets.size() > 1 && targets.back().name == p.name) continue;
    p.is_local = false;
    targets.push_back(std::move(p));
  }
  return targets;
}

std::vector<BookmarkHit> merge_server_hits(std::vector<std::vector<BookmarkHit>> lists, bool sort_asc,
                                           records::BookmarkSortBy sort_by, bool terms, std::size_t limit) {
  std::size_t available = 0;
  for (const auto& l : lists) available += l.size();
  std::vector<BookmarkHit> out;
  out.reserve(std::min(available, limit));
  struct Entry {
    std::size_t list;
    std::size_t pos;
  };
  // The heap's top is the entry that sorts first; ties go to the earlier list.
  auto after = [&](const Entry& a, const Entry& b) {
    const int c = compare_bookmark_hits(lists[a.list][a.pos], lists[b.list][b.pos], sort_by, sort_asc, terms);
    return c != 0 ? c > 0 : a.list > b.list;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(after)> heap(after);
  for (std::size_t i = 0; i < lists.size(); ++i)
    if (!lists[i].empty()) heap.push({i, 0});
  while (out.size() < limit && !heap.empty()) {
    const Entry e = heap.top();
    heap.pop();
    out.push_back(std::move(lists[e.list][e.pos]));
    if (e.pos + 1 < lists[e.list].size()) heap.push({e.list, e.pos + 1});
  }
  return out;
}

http::Handler bookmarks_search_handler(BookmarkRouteDeps deps) {
  return [deps = std::move(deps)](http::RequestContext& context) { search_bookmarks(context, deps); };
}

http::Handler bookmarks_search_internal_handler(BookmarkRouteDeps deps) {
  return [deps = std::move(deps)](http::RequestContext& context) {
    std::optional<BookmarkShardRequest> request;
    if (http::has_json_content_type(context.request))
      if (auto parsed = json::parse<BookmarkShardRequest>(http::json_body_text(context.request)))
        request = std::move(*parsed);
    if (!request) return http::render_bad_request(context.reply, "invalid request");
    std::string name = local_server_name(context.states);
    if (auto header = context.request.headers.get("server_name");
        header && !header->empty() && base::is_valid_utf8(*header))
      name = std::string(*header);
    const ShardAnswer answer = search_local_bookmarks(*request, name, deps.environment());
    auto bytes = write_bookmark_hits_message(answer);
    if (!bytes) return http::render_json_error(context.reply, 500, "internal error");
    context.reply.status = 200;
    context.reply.write(*bytes);
  };
}

http::Handler bookmarks_sources_handler(BookmarkRouteDeps deps) {
  return [deps = std::move(deps)](http::RequestContext& context) {
    const auto targets = list_search_servers(context.states, deps);
    using Outcome = std::variant<SourcesAnswer, BookmarkServerError>;
    const auto outcomes = run_per_target<Outcome>(
        targets, [&](const ServerTarget& t) { return query_server_bookmark_sources(t, deps); },
        [](const ServerTarget& t, const char* what) {
          return Outcome(BookmarkServerError{t.name, "internal", what});
        });
    json::Writer w;
    w.begin_object();
    w.key("sources");
    w.begin_array();
    std::optional<records::BrowserKind> default_browser;
    std::vector<BookmarkServerError> server_errors;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto& t = targets[i];
      if (const auto* e = std::get_if<BookmarkServerError>(&outcomes[i])) {
        server_errors.push_back(*e);
        continue;
      }
      const auto& answer = std::get<SourcesAnswer>(outcomes[i]);
      if (t.is_local) default_browser = answer.default_browser;
      for (const auto& st : answer.statuses) {
        w.begin_object();
        w.key("source");
        records::write_json(w, BookmarkSourceInfo{st.source, t.name, t.is_local});
        w.member("available", st.available);
        w.member("cached", st.cached);
        w.member("item_count", st.item_count);
        w.key("error");
        if (st.error) {
          auto e = *st.error;
          e.server_name = t.name;
          records::write_json(w, e);
        } else {
          w.null();
        }
        w.end_object();
      }
    }
    w.end_array();
    w.key("default_browser");
    if (default_browser)
      records::write_json(w, *default_browser);
    else
      w.null();
    std::string local_name;
    for (const auto& t : targets)
      if (t.is_local) {
        local_name = t.name;
        break;
      }
    w.member("local_server_name", local_name);
    if (!server_errors.empty()) records::write_server_errors_field(w, server_errors);
    w.end_object();
    http::reply_json(context.reply, w.str());
  };
}

http::Handler bookmarks_sources_internal_handler(BookmarkRouteDeps deps) {
  return [deps = std::move(deps)](http::RequestContext& context) {
    auto bytes = write_bookmark_sources_message(list_local_source_statuses(deps.environment()));
    if (!bytes) return http::render_json_error(context.reply, 500, bytes.error().message);
    context.reply.status = 200;
    context.reply.write(*bytes);
  };
}

}  // namespace vandrelle::com::bookmarks
