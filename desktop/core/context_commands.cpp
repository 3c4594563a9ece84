#include "desktop/core/context_commands.hpp"

#include <memory>

#include "desktop/core/context_session.hpp"
#include "desktop/core/context_text_match.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/core/flags.hpp"
#include "desktop/core/idle.hpp"
#include "desktop/core/window_inspection.hpp"

namespace vandrelle::desktop {

using nlohmann::json;

namespace {

// How the window around a command is handled.
enum class WindowStep {
  none,
  context_only,     // focus and highlights: the context window, no fallback
  context_or_main,  // switch and selection: the context window, else the main window
};

struct Task {
  std::string failure;  // prefix of a worker failure's text ("" for the worker's own text)
  WindowStep step = WindowStep::none;
  std::string reason;
  bool keep_open = true;
  bool counted = false;  // held in CONTEXT_OPERATIONS_IN_FLIGHT
};

Task plain_task(std::string failure) {
  Task t;
  t.failure = std::move(failure);
  return t;
}

Task window_task(WindowStep step, std::string reason, bool keep_open) {
  Task t;
  t.step = step;
  t.reason = std::move(reason);
  t.keep_open = keep_open;
  t.counted = true;
  return t;
}

void run_context_task(CommandHost& host, Resolver resolve, Task task, std::function<CommandAnswer()> work) {
  std::shared_ptr<ContextOperationGuard> guard;
  if (task.counted) guard = std::make_shared<ContextOperationGuard>();
  std::optional<std::string> window;
  if (task.step != WindowStep::none) {
    if (host.window_exists("contextsearch"))
      window = "contextsearch";
    else if (task.step == WindowStep::context_or_main && host.window_exists("main"))
      window = "main";
    if (!task.keep_open && window) {
      if (*window == "main") {
        g_startup_auto_show_pending = false;
        g_main_window_hidden_by_user = true;
      }
      (void)host.hide_window(*window, task.reason);  // a failed hide is ignored
    }
  }
  host.run_blocking([&host, resolve = std::move(resolve), task = std::move(task), work = std::move(work),
                     window, guard]() mutable {
    CommandAnswer answer;
    try {
      answer = work();
    } catch (const std::exception& e) {
      answer = desktop_failure(DesktopError::Kind::failed, task.failure + e.what());
    } catch (...) {
      answer = desktop_failure(DesktopError::Kind::failed, task.failure + "unknown failure");
    }
    // The guard goes with this job: answered, or destroyed unrun when the loop is gone.
    host.post_to_main([&host, resolve = std::move(resolve), task = std::move(task),
                       answer = std::move(answer), window, guard = std::move(guard)]() mutable {
      if (!answer && !task.keep_open && task.step != WindowStep::none) {
        host.restore_after_context_operation(window, false);
        if (task.step == WindowStep::context_or_main && window) {
          host.present_window(*window);
          host.present_window_after(*window, 80);
          host.present_window_after(*window, 220);
        }
      }
      resolve(std::move(answer));
    });
  });
}

CommandAnswer null_or_error(const std::expected<void, DesktopError>& done) {
  if (!done) return std::unexpected(done.error());
  return json(nullptr);
}

}  // namespace

bool dispatch_context_command(const CommandCall& call, const Args& args, CommandHost& host,
                              Resolver& resolve) {
  const std::string_view name = call.name;
  const auto fail = [&](const DesktopError& error) {
    resolve(std::unexpected(error));
    return true;
  };

  if (name == "get_context_session") {
    auto id = args.text("session_id");
    if (!id) return fail(id.error());
    auto session = get_context_session(*id);
    if (!session) return fail(session.error());
    resolve(to_json(*session));
    return true;
  }
  if (name == "take_pending_context_session") {
    auto label = args.text("window_label");
    if (!label) return fail(label.error());
    auto id = args.optional_text("session_id");
    if (!id) return fail(id.error());
    auto session = take_pending_context_session(*label, *id);
    if (!session) return fail(session.error());
    resolve(*session ? to_json(**session) : json(nullptr));
    return true;
  }
  if (name == "list_context_open_folders") {
    auto id = args.text("session_id");
    if (!id) return fail(id.error());
    auto refresh = args.flag("refresh");
    if (!refresh) return fail(refresh.error());
    run_context_task(host, std::move(resolve), plain_task("Open folder task failed: "),
                     [id = *id, refresh = *refresh]() -> CommandAnswer {
                       auto folders = list_open_folders_for_session(id, refresh);
                       if (!folders) return std::unexpected(folders.error());
                       return to_json(*folders);
                     });
    return true;
  }
  if (name == "get_context_inspection") {
    auto id = args.text("session_id");
    if (!id) return fail(id.error());
    auto kind_text = args.text("kind");
    if (!kind_text) return fail(kind_text.error());
    const auto kind = inspection_kind_from(*kind_text);
    if (!kind)
      return fail(DesktopError{
          DesktopError::Kind::arguments,
          fmt::format(
              "invalid args `kind` for command `{}`: unknown variant `{}`, expected `controls` or `ocr`",
              call.name, *kind_text)});
    run_context_task(host, std::move(resolve), plain_task("Window inspection task failed: "),
                     [id = *id, kind = *kind]() -> CommandAnswer {
                       auto part = wait_context_inspection(id, kind);
                       if (!part) return std::unexpected(part.error());
                       return to_json(*part);
                     });
    return true;
  }
  if (name == "get_context_control_scope") {
    auto id = args.text("session_id");
    if (!id) return fail(id.error());
    auto scope = args.optional_text("scope_id");
    if (!scope) return fail(scope.error());
    run_context_task(
        host, std::move(resolve), plain_task("Control scope task failed: "),
        [id = *id, scope = *scope]() -> CommandAnswer { return get_control_scope_rows(id, scope); });
    return true;
  }
  if (name == "focus_context_element" || name == "highlight_context_element" ||
      name == "highlight_context_ocr_region") {
    auto id = args.text("session_id");
    if (!id) return fail(id.error());
    auto item = args.text("item_id");
    if (!item) return fail(item.error());
    auto keep_open = args.flag("keep_open");
    if (!keep_open) return fail(keep_open.error());
    bool activate = true;
    if (name != "focus_context_element") {
      const json* raw = args.raw("activate_target");
      if (raw) {
        auto flag = args.flag("activate_target");
        if (!flag) return fail(flag.error());
        activate = *flag;
      }
    }
    Task task = window_task(WindowStep::context_only, "", *keep_open);
    std::function<CommandAnswer()> work;
    if (name == "focus_context_element") {
      task.failure = "Component focus worker stopped: ";
      task.reason = "focus context element";
      work = [id = *id, item = *item] { return null_or_error(focus_inspected_element(id, item)); };
    } else if (name == "highlight_context_element") {
      task.failure = "Component locator stopped: ";
      task.reason = "highlight context element";
      work = [id = *id, item = *item, activate] {
        return null_or_error(highlight_inspected_element(id, item, activate));
      };
    } else {
      task.failure = "OCR locator stopped: ";
      task.reason = "highlight context OCR region";
      work = [id = *id, item = *item, activate] {
        return null_or_error(highlight_inspected_ocr_region(id, item, activate));
      };
    }
    run_context_task(host, std::move(resolve), std::move(task), std::move(work));
    return true;
  }
  if (name == "highlight_context_texts") {
    auto query = args.text("query");
    auto pinyin = query ? args.flag("pinyin") : std::unexpected(query.error());
    auto initials = pinyin ? args.flag("initials") : std::unexpected(pinyin.error());
    auto texts = initials ? args.text_list("texts") : std::unexpected(initials.error());
    if (!texts) return fail(texts.error());
    auto matcher = build_context_text_matcher(*query, *pinyin, *initials);
    if (!matcher) {
      // No term: one empty list per text, without a worker.
      json out = json::array();
      for (std::size_t i = 0; i < texts->size(); ++i) out.push_back(json::array());
      resolve(out);
      return true;
    }
    run_context_task(host, std::move(resolve), plain_task("Highlight task failed: "),
                     [matcher = std::move(*matcher), texts = std::move(*texts)]() -> CommandAnswer {
                       json out = json::array();
                       for (auto& spans : context_text_spans(matcher, texts)) out.push_back(std::move(spans));
                       return out;
                     });
    return true;
  }
  if (name == "switch_context_path" || name == "apply_context_selection") {
    const bool apply = name == "apply_context_selection";
    auto id = args.text("session_id");
    if (!id) return fail(id.error());
    auto path = args.text("path");
    if (!path) return fail(path.error());
    bool confirm = false;
    if (apply) {
      auto is_folder = args.flag("is_folder");
      if (!is_folder) return fail(is_folder.error());
      auto c = args.flag("confirm");
      if (!c) return fail(c.error());
      confirm = *c;
    }
    auto keep_open = args.flag("keep_open");
    if (!keep_open) return fail(keep_open.error());
    Task task = window_task(WindowStep::context_or_main,
                            apply ? "apply context selection" : "switch context path", *keep_open);
    run_context_task(host, std::move(resolve), std::move(task),
                     [apply, id = *id, path = *path, confirm, keep_open = *keep_open]() -> CommandAnswer {
                       return null_or_error(apply ? apply_session_selection(id, path, confirm, keep_open)
                                                  : switch_session_dialog_path(id, path, keep_open));
                     });
    return true;
  }
  if (name == "open_context_item" || name == "locate_context_item") {
    const bool open = name == "open_context_item";
    auto id = args.text("session_id");
    if (!id) return fail(id.error());
    auto path = args.text("path");
    if (!path) return fail(path.error());
    auto is_folder = args.flag("is_folder");
    if (!is_folder) return fail(is_folder.error());
    run_context_task(
        host, std::move(resolve),
        plain_task(open ? "Linux context item worker failed: " : "Linux context locate worker failed: "),
        [open, id = *id, path = *path, is_folder = *is_folder]() -> CommandAnswer {
          auto handled = dispatch_context_item_action(
              id, path, is_folder, open ? ContextItemAction::open : ContextItemAction::locate);
          if (!handled) return std::unexpected(handled.error());
          return json(*handled);
        });
    return true;
  }
  return false;
}

}  // namespace vandrelle::desktop
