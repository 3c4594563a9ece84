// Control scopes: the lists, tables and trees (or groups of like children) around the control under
// the pointer, found by walking up the captured window's accessible tree on the thread
// "context-pointer-scope", published for the session, and their rows collected on request. One
// shared state for the current session, behind a mutex with a condition variable that every
// change wakes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/window_inspection.hpp"
#include "desktop/window_inspection/records.hpp"

namespace vandrelle::desktop::capture {

struct ControlScope {
  std::string id;          // "pointer-scope-{}"
  std::string control_id;  // "scope-control-{}"
  std::string name;
  std::string role;
  std::optional<ScreenRect> bounds;
  bool inferred = false;
  bool partial = false;
  InspectionStatus status = InspectionStatus::deferred;
};

struct ControlScopeReply {
  std::string session_id;
  std::vector<ControlScope> scopes;
  std::vector<ContextElement> rows;
  std::optional<std::string> message;
  std::optional<std::string> scope_id;
  InspectionStatus status = InspectionStatus::pending;
};

// Replaces the state with a pending one for the session and starts the lookup thread.
void start_scope_lookup(const std::string& session_id, const std::optional<PointerContext>& pointer,
                        const CapturedWindow& window);
void mark_scopes_unavailable(const std::string& session_id, const std::string& message);
void clear_scope_state(const std::string& session_id);
bool scope_session_is_current(const std::string& session_id);

// Waits (at most 8 s) for the chosen scope (the first when none is given) to settle, asking the
// worker for its rows when they were not asked for yet.
std::expected<ControlScopeReply, DesktopError> wait_for_control_scope(
    const std::string& session_id, const std::optional<std::string>& scope_id);
// A copy of the session's scope element with that id: a scope's own element first (in scope
// order), then the collected rows of every scope. None for another session's state or an unknown id.
std::optional<ContextElement> find_scope_element(const std::string& session_id,
                                                 const std::string& element_id);
// Checks, through the scope worker, that a scope row ("scope-control-…") still denotes the object it
// was read from, and answers a fresh copy (other ids pass unchanged). Waits at most 4 s.
std::expected<ContextElement, DesktopError> validate_scope_control(const std::string& session_id,
                                                                   const ContextElement& element,
                                                                   bool for_highlight);

// Nodes the scope workers of this process have read from applications (cache hits not counted);
// for diagnostics and measurements.
std::size_t scope_node_reads();
// Asks the session's worker to walk a published scope's rows again, whatever its status; the walk
// reuses the nodes the worker has already read. The scope is pending until that walk has stored its
// rows. False for another session's state or an unknown id.
bool recollect_scope_rows(const std::string& session_id, const std::string& scope_id);

// {"session_id","status","message","scopes","scope_id","rows"} as the page reads it.
nlohmann::json control_scopes_json(const ControlScopeReply& reply);

}  // namespace vandrelle::desktop::capture
