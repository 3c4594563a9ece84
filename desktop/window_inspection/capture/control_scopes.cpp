#include "desktop/window_inspection/capture/control_scopes.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/util/pinyin/pinyin.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/core/desktop_log.hpp"
#include "desktop/window_inspection/capture/pointer_context.hpp"
#include "desktop/window_inspection/scope_context.hpp"
#include "desktop/window_inspection/scopes.hpp"

namespace vandrelle::desktop::capture {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kNodeCacheLimit = 12000;
constexpr std::size_t kRowLimit = 3000;
constexpr std::size_t kVisitLimit = 5000;
constexpr std::size_t kDepthLimit = 64;
constexpr auto kLookupBudget = 1500ms;
constexpr std::size_t kPrefetch = 16;  // nodes of a row walk read at once

// Nodes read from applications by the scope workers of this process, hits of the caches excluded.
std::atomic<std::size_t> node_reads{0};

// A validation asked of the worker, answered once.
struct Validation {
  std::string node_id;
  bool for_highlight = false;
  std::mutex lock;
  std::condition_variable answered;
  std::optional<std::expected<ContextElement, DesktopError>> answer;
};

struct ScopeState {
  std::string session_id;
  std::vector<ControlScope> scopes;
  std::vector<ContextElement> scope_controls;
  std::optional<std::string> message;
  std::map<std::string, std::vector<ContextElement>> rows;
  InspectionStatus status = InspectionStatus::pending;
  std::deque<std::string> requests;  // scope ids whose rows are wanted
  std::deque<std::shared_ptr<Validation>> validations;
};

struct Shared {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<ScopeState> state;
};

// Never destroyed: the scope thread of the last session may still wait on it when the program
// ends, and destroying a condition variable that a thread waits on blocks the exit for good.
Shared& shared() {
  static Shared& s = *new Shared;
  return s;
}

bool settled(InspectionStatus s) {
  return s == InspectionStatus::ready || s == InspectionStatus::unavailable || s == InspectionStatus::failed;
}

// The worker's caches for one lookup.
class Lookup {
 public:
  Lookup(std::string session_id, ScopeWindowContext ctx)
      : session_(std::move(session_id)), ctx_(std::move(ctx)) {}

  std::expected<void, DesktopError> run(std::int32_t px, std::int32_t py);

 private:
  std::expected<atspi::ScopeNode, DesktopError> fetch(const AccessibleRef& ref);
  void forget_class_name(atspi::ScopeNode& node) const;
  void prefetch(const std::vector<AccessibleRef>& refs);
  void collect_rows(const std::string& scope_id);
  std::expected<ContextElement, DesktopError> validate(const std::string& node_id, bool for_highlight);
  std::string node_id(const AccessibleRef& ref) {
    auto [it, added] = ids_.try_emplace(ref, fmt::format("scope-control-{}", ids_.size()));
    return it->second;
  }

  std::string session_;
  ScopeWindowContext ctx_;
  std::unordered_map<AccessibleRef, atspi::ScopeNode, AccessibleRefHash> nodes_;
  std::unordered_map<AccessibleRef, atspi::ScopeNode, AccessibleRefHash> ahead_;  // read ahead, no id yet
  std::unordered_map<AccessibleRef, std::string, AccessibleRefHash> ids_;
  std::map<std::string, AccessibleRef> candidates_;
};

// A name GTK 4 made up from the widget's class reads as none.
void Lookup::forget_class_name(atspi::ScopeNode& node) const {
  if (ctx_.gtk_toolkit && is_widget_class_name(node.element.name, ctx_.class_prefix))
    node.element.name.clear();
}

std::expected<atspi::ScopeNode, DesktopError> Lookup::fetch(const AccessibleRef& ref) {
  if (auto it = nodes_.find(ref); it != nodes_.end()) return it->second;
  if (auto it = ahead_.find(ref); it != ahead_.end()) {
    atspi::ScopeNode node = std::move(it->second);
    ahead_.erase(it);
    node.element.id = node_id(ref);
    forget_class_name(node);
    return nodes_.emplace(ref, std::move(node)).first->second;
  }
  if (nodes_.size() + ahead_.size() >= kNodeCacheLimit)
    return desktop_failure(DesktopError::Kind::failed, std::string("scope_cache_limit"));
  node_reads.fetch_add(1, std::memory_order_relaxed);
  auto node = atspi::scope_request<atspi::ScopeNode>([&](atspi::Loop& loop) {
    return atspi::read_scope_node(loop, *ctx_.connection, ctx_.origin, ref, false);
  });
  if (!node) return std::unexpected(node.error());
  node->element.id = node_id(ref);
  forget_class_name(*node);
  nodes_.emplace(ref, *node);
  return node;
}

// Reads several nodes at once, each on its own thread under its own 350 ms deadline, and keeps
// those that answer in the node cache, with ids in the order given. A long list walked one node at
// a time waits on every round trip in turn; a busy toolkit answers many requests in flight far
// sooner. A node that fails here is simply read again when the walk reaches it. The nodes read
// ahead get their ids only when the walk reaches them, so ids keep the order of first sight.
void Lookup::prefetch(const std::vector<AccessibleRef>& refs) {
  std::vector<std::optional<std::expected<atspi::ScopeNode, DesktopError>>> read(refs.size());
  {
    std::vector<std::jthread> readers;
    readers.reserve(refs.size());
    try {
      for (std::size_t i = 0; i < refs.size(); ++i)
        readers.emplace_back([&, i] {
          node_reads.fetch_add(1, std::memory_order_relaxed);
          read[i] = atspi::scope_request<atspi::ScopeNode>([&](atspi::Loop& loop) {
            return atspi::read_scope_node(loop, *ctx_.connection, ctx_.origin, refs[i], false);
          });
        });
    } catch (const std::system_error&) {
      // No more threads: the nodes not started here are read one by one as the walk reaches them.
    }
  }
  for (std::size_t i = 0; i < refs.size() && nodes_.size() + ahead_.size() < kNodeCacheLimit; ++i)
    if (read[i] && *read[i] && !nodes_.contains(refs[i])) ahead_.emplace(refs[i], std::move(**read[i]));
}

std::expected<void, DesktopError> Lookup::run(std::int32_t px, std::int32_t py) {
  auto start = atspi::find_pointer_element(ctx_, px, py);
  if (!start) return std::unexpected(start.error());
  const auto budget_end = std::chrono::steady_clock::now() + kLookupBudget;
  auto spent = [&] { return std::chrono::steady_clock::now() >= budget_end; };

  // Up from the component under the pointer to the window.
  std::vector<AccessibleRef> ancestors;
  std::unordered_set<AccessibleRef, AccessibleRefHash> seen;
  AccessibleRef current = *start;
  while (!(current == ctx_.window)) {
    if (ancestors.size() >= kDepthLimit || seen.contains(current) || spent())
      return desktop_failure(DesktopError::Kind::not_found, std::string("scope_ancestry_unavailable"));
    seen.insert(current);
    ancestors.push_back(current);
    auto parent = atspi::scope_request<std::optional<AccessibleRef>>(
        [&](atspi::Loop& loop) { return atspi::accessible_parent(loop, *ctx_.connection, current); });
    if (!parent) return std::unexpected(parent.error());
    if (!*parent || (*parent)->is_null())
      return desktop_failure(DesktopError::Kind::not_found, std::string("pointer_outside_window"));
    current = **parent;
  }
  // Read the window and the chain, top down.
  if (auto w = fetch(ctx_.window); !w) return std::unexpected(w.error());
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    if (spent())
      return desktop_failure(DesktopError::Kind::not_found, std::string("scope_ancestry_unavailable"));
    if (auto n = fetch(*it); !n) return std::unexpected(n.error());
  }
  std::vector<std::pair<AccessibleRef, bool>> candidates;
  for (const auto& ref : ancestors)
    if (nodes_.at(ref).container && candidates.size() < 8) candidates.push_back({ref, false});
  if (candidates.empty()) {
    for (const auto& ref : ancestors) {
      if (spent() || candidates.size() >= 8) break;
      auto node = fetch(ref);
      if (!node) return std::unexpected(node.error());
      if (node->scope_role != "panel" && node->scope_role != "section" && node->scope_role != "scroll_area")
        continue;
      std::map<std::pair<std::string, bool>, int> kinds;
      for (std::size_t i = 0; i < node->children.size() && i < 12 && !spent(); ++i) {
        auto child = fetch(node->children[i]);
        if (!child) continue;
        const std::string& k = child->scope_role;
        if (k == "scroll_bar" || k == "menu_item" || k == "separator" || k == "button") continue;
        if (child->element.name.empty() && child->children.empty()) continue;
        ++kinds[{k, !child->children.empty()}];
      }
      for (const auto& [kind, count] : kinds)
        if (count >= 3) {
          candidates.push_back({ref, true});
          break;
        }
    }
  }
  if (candidates.empty())
    return desktop_failure(DesktopError::Kind::not_found, std::string("no_suitable_container"));

  std::vector<ControlScope> scopes;
  std::vector<ContextElement> controls;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& node = nodes_.at(candidates[i].first);
    ControlScope scope;
    scope.id = fmt::format("pointer-scope-{}", i);
    scope.control_id = node.element.id;
    scope.name = node.element.name;
    scope.role = node.scope_role;
    scope.bounds = node.element.bounds;
    scope.inferred = candidates[i].second;
    scopes.push_back(scope);
    controls.push_back(node.element);
    candidates_.emplace(scope.id, candidates[i].first);
  }
  Shared& s = shared();
  {
    std::lock_guard hold(s.lock);
    if (!s.state || s.state->session_id != session_) return {};
    s.state->scopes = std::move(scopes);
    s.state->scope_controls = std::move(controls);
    s.state->scopes.front().status = InspectionStatus::pending;
    s.state->status = InspectionStatus::ready;
  }
  s.changed.notify_all();
  collect_rows("pointer-scope-0");
  // Serve requests until the session is replaced or cleared.
  for (;;) {
    std::string wanted;
    std::shared_ptr<Validation> check;
    {
      std::unique_lock hold(s.lock);
      s.changed.wait(hold, [&] {
        return !s.state || s.state->session_id != session_ || !s.state->requests.empty() ||
               !s.state->validations.empty();
      });
      if (!s.state || s.state->session_id != session_) return {};
      if (!s.state->validations.empty()) {
        check = s.state->validations.front();
        s.state->validations.pop_front();
      } else {
        wanted = s.state->requests.front();
        s.state->requests.pop_front();
      }
    }
    if (!check) {
      collect_rows(wanted);
      continue;
    }
    auto answer = validate(check->node_id, check->for_highlight);
    {
      std::lock_guard hold(check->lock);
      check->answer = std::move(answer);
    }
    check->answered.notify_all();
  }
}

std::expected<ContextElement, DesktopError> Lookup::validate(const std::string& node_id, bool for_highlight) {
  std::optional<AccessibleRef> ref;
  for (const auto& [r, id] : ids_)
    if (id == node_id) ref = r;
  const auto cached = ref ? nodes_.find(*ref) : nodes_.end();
  std::expected<ContextElement, DesktopError> fresh =
      desktop_failure(DesktopError::Kind::not_found, std::string());
  if (for_highlight) {
    if (!ref || cached == nodes_.end())
      return desktop_failure(DesktopError::Kind::not_found, std::string("Component snapshot expired"));
    if (auto inside = atspi::verify_in_window(ctx_, *ref); !inside) return std::unexpected(inside.error());
    if (auto origin = atspi::calibrate_window_origin(ctx_, locate_window); !origin)
      return std::unexpected(origin.error());
    fresh = atspi::refresh_saved_element(ctx_, *ref, cached->second.element);
  } else {
    if (!ref)
      return desktop_failure(DesktopError::Kind::not_found,
                             std::string("The original component is no longer available"));
    if (auto inside = atspi::verify_in_window(ctx_, *ref); !inside) return std::unexpected(inside.error());
    fresh = atspi::read_scope_element(ctx_, *ref);
    if (fresh && cached == nodes_.end())
      return desktop_failure(DesktopError::Kind::not_found, std::string("Component snapshot expired"));
  }
  if (!fresh) return std::unexpected(fresh.error());
  if (fresh->name != cached->second.element.name || fresh->role != cached->second.element.role)
    return desktop_failure(DesktopError::Kind::not_found,
                           std::string("The original component has changed; press Alt+Q again"));
  fresh->id = node_id;
  return fresh;
}

void Lookup::collect_rows(const std::string& scope_id) {
  const auto found = candidates_.find(scope_id);
  if (found == candidates_.end()) return;
  const auto started = std::chrono::steady_clock::now();
  struct Entry {
    AccessibleRef ref;
    std::size_t depth;
    std::string path;
  };
  std::vector<Entry> stack{{found->second, 0, "Window / \u2026"}};
  std::unordered_set<AccessibleRef, AccessibleRefHash> visited;
  std::vector<ContextElement> rows;
  bool partial = false;
  while (!stack.empty()) {
    if (rows.size() >= kRowLimit || visited.size() >= kVisitLimit ||
        std::chrono::steady_clock::now() - started >= kLookupBudget ||
        (visited.size() % 32 == 0 && !scope_session_is_current(session_))) {
      partial = true;
      break;
    }
    if (!nodes_.contains(stack.back().ref) && !ahead_.contains(stack.back().ref) &&
        !visited.contains(stack.back().ref)) {
      // The next entries are the next nodes the walk reads, in its order: read them together.
      std::vector<AccessibleRef> ahead;
      for (auto it = stack.rbegin(); it != stack.rend() && ahead.size() < kPrefetch; ++it)
        if (!nodes_.contains(it->ref) && !ahead_.contains(it->ref) && !visited.contains(it->ref) &&
            std::ranges::find(ahead, it->ref) == ahead.end())
          ahead.push_back(it->ref);
      if (ahead.size() > 1) prefetch(ahead);
    }
    Entry entry = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(entry.ref).second) continue;
    auto node = fetch(entry.ref);
    if (!node) {
      partial = true;
      continue;
    }
    std::string label = node->element.name;
    if (label.empty()) label = node->element.role;
    const std::string path = entry.path + " / " + label;
    // The container itself is a row too when it qualifies: a focusable list can be picked whole.
    if (node->element.focusable || !node->element.name.empty() || !node->element.description.empty()) {
      ContextElement row = node->element;
      row.path = path;
      rows.push_back(std::move(row));
    }
    if (node->children_truncated) partial = true;
    if (entry.depth >= kDepthLimit) {
      if (!node->children.empty()) partial = true;
      continue;
    }
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
      stack.push_back({*it, entry.depth + 1, path});
  }
  for (auto& row : rows) {
    const std::string text = row.name + "\n" + row.role + "\n" + row.description + "\n" + row.path;
    row.search_pinyin = pinyin::to_pinyin(text);
    row.search_pinyin_initials = pinyin::to_pinyin_initials(text);
  }
  desktop_log(fmt::format(
      "[CTX-SCOPE] scope={} elapsed_ms={} rows={} partial={}", scope_id,
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count(),
      rows.size(), partial ? "true" : "false"));
  Shared& s = shared();
  {
    std::lock_guard hold(s.lock);
    if (!s.state || s.state->session_id != session_) return;
    for (auto& scope : s.state->scopes)
      if (scope.id == scope_id) {
        scope.partial = partial;
        scope.status = rows.empty() && partial ? InspectionStatus::failed : InspectionStatus::ready;
      }
    s.state->rows[scope_id] = std::move(rows);
  }
  s.changed.notify_all();
}

void run_scope_thread(const std::string& session_id, const std::optional<PointerContext>& pointer,
                      const CapturedWindow& window) {
  if (!pointer) {
    mark_scopes_unavailable(session_id, "pointer_unavailable");
    return;
  }
  auto ctx = build_scope_window_context(window);
  if (!ctx) {
    mark_scopes_unavailable(session_id, ctx.error().message);
    return;
  }
  // The pointer must lie on the captured window.
  const ScreenRect& r = ctx->window_rect;
  if (pointer->x < r.x || pointer->y < r.y || std::int64_t{pointer->x} >= std::int64_t{r.x} + r.width ||
      std::int64_t{pointer->y} >= std::int64_t{r.y} + r.height) {
    mark_scopes_unavailable(session_id, "pointer_outside_window");
    return;
  }
  Lookup lookup(session_id, std::move(*ctx));
  if (auto done = lookup.run(pointer->x, pointer->y); !done)
    mark_scopes_unavailable(session_id, done.error().message);
}

nlohmann::json rect_json(const std::optional<ScreenRect>& r) {
  if (!r) return nullptr;
  return {{"x", r->x}, {"y", r->y}, {"width", r->width}, {"height", r->height}};
}

}  // namespace

void start_scope_lookup(const std::string& session_id, const std::optional<PointerContext>& pointer,
                        const CapturedWindow& window) {
  Shared& s = shared();
  {
    std::lock_guard hold(s.lock);
    s.state.emplace();
    s.state->session_id = session_id;
  }
  s.changed.notify_all();
  try {
    std::thread([session_id, pointer, window] {
      pthread_setname_np(pthread_self(), "context-pointer");  // 15 characters at most
      run_scope_thread(session_id, pointer, window);
    }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard hold(s.lock);
      if (s.state && s.state->session_id == session_id) {
        s.state->status = InspectionStatus::failed;
        s.state->message = e.what();
      }
    }
    s.changed.notify_all();
  }
}

void mark_scopes_unavailable(const std::string& session_id, const std::string& message) {
  Shared& s = shared();
  {
    std::lock_guard hold(s.lock);
    if (s.state && s.state->session_id == session_id) {
      s.state->status = InspectionStatus::unavailable;
      s.state->message = message;
    }
  }
  s.changed.notify_all();
}

void clear_scope_state(const std::string& session_id) {
  Shared& s = shared();
  {
    std::lock_guard hold(s.lock);
    if (s.state && s.state->session_id == session_id) s.state.reset();
  }
  s.changed.notify_all();
}

bool scope_session_is_current(const std::string& session_id) {
  Shared& s = shared();
  std::lock_guard hold(s.lock);
  return s.state && s.state->session_id == session_id;
}

std::size_t scope_node_reads() { return node_reads.load(std::memory_order_relaxed); }

bool recollect_scope_rows(const std::string& session_id, const std::string& scope_id) {
  Shared& s = shared();
  {
    std::lock_guard hold(s.lock);
    if (!s.state || s.state->session_id != session_id) return false;
    auto& scopes = s.state->scopes;
    const auto scope = std::ranges::find(scopes, scope_id, &ControlScope::id);
    if (scope == scopes.end()) return false;
    // Pending again until the walk stores its rows, so that a wait sees the new walk's result.
    scope->status = InspectionStatus::pending;
    s.state->requests.push_back(scope_id);
  }
  s.changed.notify_all();
  return true;
}

std::expected<ControlScopeReply, DesktopError> wait_for_control_scope(
    const std::string& session_id, const std::optional<std::string>& scope_id) {
  Shared& s = shared();
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  std::unique_lock hold(s.lock);
  for (;;) {
    if (!s.state || s.state->session_id != session_id)
      return desktop_failure(DesktopError::Kind::not_found, std::string("Window inspection expired"));
    ScopeState& st = *s.state;
    std::optional<std::string> chosen = scope_id;
    if (!chosen && !st.scopes.empty()) chosen = st.scopes.front().id;
    ControlScope* scope = nullptr;
    for (auto& sc : st.scopes)
      if (chosen && sc.id == *chosen) scope = &sc;
    if (scope && scope->status == InspectionStatus::deferred) {
      scope->status = InspectionStatus::pending;
      st.requests.push_back(scope->id);
      s.changed.notify_all();
    }
    if (chosen && !scope && st.status != InspectionStatus::pending)
      return desktop_failure(DesktopError::Kind::not_found, std::string("Unknown control scope"));
    const InspectionStatus status = scope ? scope->status : st.status;
    if (settled(status)) {
      ControlScopeReply reply;
      reply.session_id = session_id;
      reply.scopes = st.scopes;
      reply.message = st.message;
      reply.scope_id = scope ? chosen : std::nullopt;
      if (scope)
        if (auto it = st.rows.find(*chosen); it != st.rows.end()) reply.rows = it->second;
      reply.status = status;
      return reply;
    }
    if (s.changed.wait_until(hold, deadline) == std::cv_status::timeout)
      return desktop_failure(DesktopError::Kind::timed_out,
                             std::string("Control scope inspection timed out"));
  }
}

std::optional<ContextElement> find_scope_element(const std::string& session_id,
                                                 const std::string& element_id) {
  Shared& s = shared();
  std::lock_guard hold(s.lock);
  if (!s.state || s.state->session_id != session_id) return std::nullopt;
  for (const auto& e : s.state->scope_controls)
    if (e.id == element_id) return e;
  for (const auto& [scope_id, rows] : s.state->rows)
    for (const auto& e : rows)
      if (e.id == element_id) return e;
  return std::nullopt;
}

std::expected<ContextElement, DesktopError> validate_scope_control(const std::string& session_id,
                                                                   const ContextElement& element,
                                                                   bool for_highlight) {
  if (!element.id.starts_with("scope-control-")) return element;
  auto check = std::make_shared<Validation>();
  check->node_id = element.id;
  check->for_highlight = for_highlight;
  Shared& s = shared();
  {
    std::lock_guard hold(s.lock);
    if (!s.state || s.state->session_id != session_id)
      return desktop_failure(DesktopError::Kind::not_found, std::string("Window inspection expired"));
    s.state->validations.push_back(check);
  }
  s.changed.notify_all();
  std::unique_lock hold(check->lock);
  if (!check->answered.wait_for(hold, 4s, [&] { return check->answer.has_value(); }))
    return desktop_failure(DesktopError::Kind::timed_out, std::string("Component validation timed out"));
  return *check->answer;
}

nlohmann::json control_scopes_json(const ControlScopeReply& reply) {
  nlohmann::json scopes = nlohmann::json::array();
  for (const auto& s : reply.scopes)
    scopes.push_back({{"id", s.id},
                      {"control_id", s.control_id},
                      {"name", s.name},
                      {"role", s.role},
                      {"inferred", s.inferred},
                      {"bounds", rect_json(s.bounds)},
                      {"status", status_name(s.status)},
                      {"partial", s.partial}});
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& r : reply.rows) rows.push_back(to_json(r));
  nlohmann::json out = nlohmann::json::object();
  out["session_id"] = reply.session_id;
  out["status"] = status_name(reply.status);
  out["message"] = reply.message ? nlohmann::json(*reply.message) : nlohmann::json(nullptr);
  out["scopes"] = std::move(scopes);
  out["scope_id"] = reply.scope_id ? nlohmann::json(*reply.scope_id) : nlohmann::json(nullptr);
  out["rows"] = std::move(rows);
  return out;
}

}  // namespace vandrelle::desktop::capture
