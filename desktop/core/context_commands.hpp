// The commands of the context-search window: thin wrappers that decode their arguments, hide the
// context window for operations that point at something on screen (unless `keep_open`), run the
// work of the session and inspection services on a blocking worker, show the window again when the
// work failed, and answer the page. Operations that act on the target window are counted in
// `CONTEXT_OPERATIONS_IN_FLIGHT` from the start of the command to its answer, on every path, so a
// hidden context window is not released under them.
#pragma once

#include "desktop/core/command_args.hpp"
#include "desktop/core/commands.hpp"

namespace vandrelle::desktop {

// False (and `resolve` untouched) when `call` names none of the eleven commands.
bool dispatch_context_command(const CommandCall& call, const Args& args, CommandHost& host,
                              Resolver& resolve);

}  // namespace vandrelle::desktop
