/*
 * Builds a session from the first source that answers: an open file dialog, then the folder read
 * from the file manager's window, then the shell helper's folder, and failing those an unsupported
 * session with a message. The file manager is read on its own thread while the dialog capture is
 * polled, so the two waits overlap. Both threads answer through shared promises, which lets the
 * caller stop waiting while a thread still runs. Services come from set_capture_services, and one
 * that is not set is skipped.
 */
#include "desktop/context_dialog/context_capture.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/text_case.hpp"
#include "base/utf8.hpp"
#include "desktop/core/desktop_log.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

std::mutex services_mutex;
CaptureServices installed;

// Returns a copy, so the callbacks run without the lock and a capture keeps one set of services
// even if another is installed meanwhile.
CaptureServices services() {
  std::lock_guard lock(services_mutex);
  return installed;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string quoted(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

ContextCapture unsupported(std::string message, std::optional<std::string> source_app) {
  ContextCapture out;
  out.session.mode = ContextSessionMode::unsupported;
  out.session.title = std::string(kContextSessionTitle);
  out.session.message = std::move(message);
  out.session.source_app = std::move(source_app);
  return out;
}

// The file-manager capture's answer with its time.
struct FileManagerRead {
  std::expected<FileManagerCapture, DialogError> captured;
  Clock::duration took{};
};

// Starts the file-manager capture on a thread of its own, through the dialog run time under
// `deadline`; the answer may be left unread, since the thread ends by the deadline. Without a
// thread to spare it runs here, before the dialog's capture.
std::shared_future<FileManagerRead> read_file_manager_beside(
    const std::function<Awaited<FileManagerCapture>(Deadline)>& op, Deadline deadline) {
  // Shared with the thread, which may still be running after the caller has dropped the future.
  auto answer = std::make_shared<std::promise<FileManagerRead>>();
  std::shared_future<FileManagerRead> future = answer->get_future().share();
  const auto read = [answer, op, deadline] {
    const Clock::time_point started = Clock::now();
    auto captured = wait_for_dialog_operation<FileManagerCapture>(
        deadline, [op, deadline] { return op(deadline); }, "Capturing the original file manager timed out");
    answer->set_value(FileManagerRead{std::move(captured), Clock::now() - started});
  };
  try {
    // std::thread throws system_error when no thread can be started; the same closure then runs
    // here, and the future is ready on return.
    std::thread(read).detach();
  } catch (const std::system_error&) {
    read();
  }
  return future;
}

// The folder as the shell helper hands one on: no trailing separator, and an existing folder.
std::optional<std::string> existing_folder(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // "/home/a//" has become "/home/a" by now, while "/" is kept by the size check. With the error
  // code, a path that can't be examined counts as no folder instead of throwing.
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

// The source app of a folder session, as the shell helper names it: the window's application name.
std::optional<std::string> shell_source_app(const std::optional<ActiveWindowInfo>& window) {
  if (!window) return std::nullopt;
  const std::string_view name = trim(window->application_name);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

// Charges the time since the previous mark to this step. A name marked twice is summed: 3 ms and
// then 4 ms give one entry of 7 ms. The mark moves on even without a trace.
void StepClock::done(std::string_view step) {
  const Clock::time_point now = Clock::now();
  if (trace_) {
    const auto same =
        std::find_if(trace_->begin(), trace_->end(), [&](const CaptureStep& s) { return s.name == step; });
    if (same == trace_->end())
      trace_->push_back({step, now - since_});
    else
      same->took += now - since_;
  }
  since_ = now;
}

std::string trace_text(const CaptureTrace& trace) {
  std::string out;
  for (const CaptureStep& step : trace) {
    if (!out.empty()) out += ' ';
    out +=
        fmt::format("{}_ms={:.1f}", step.name, std::chrono::duration<double, std::milli>(step.took).count());
  }
  return out;
}

void set_capture_services(CaptureServices s) {
  std::lock_guard lock(services_mutex);
  installed = std::move(s);
}

// Cancellation is tested first, so a capture both cancelled and late reports the cancellation. A
// null flag means it can't be cancelled, and the exact deadline already counts as late.
std::optional<std::string> check_capture_control(const CaptureControl& control) {
  if (control.cancel && control.cancel->load()) return std::string(kCaptureCancelled);
  if (Clock::now() >= control.deadline) return std::string(kCaptureLate);
  return std::nullopt;
}

std::optional<std::string> context_source_app(const ActiveWindowInfo& window) {
  const std::string_view name = trim(window.application_name);
  if (!name.empty()) return std::string(name);
  // Reached when the application name is empty or only whitespace: "/usr/bin/nemo" gives "nemo". A
  // file name that isn't valid UTF-8 gives no source app.
  const std::string last = std::filesystem::path(window.executable_path).filename().string();
  if (!last.empty() && base::is_valid_utf8(last)) return last;
  return std::nullopt;
}

std::string_view unsupported_message_for_title(std::string_view title) {
  // Only the English words need lowering; the Chinese ones are searched in the title as it is.
  // Words match anywhere in it, so "Save As" and "Reopen" both select the dialog message.
  const std::string lower = base::ascii_lower(title);
  for (std::string_view word : {"open", "save", "choose"})
    if (lower.find(word) != std::string::npos) return kUnsupportedDialog;
  for (std::string_view word : {"打开", "保存", "另存", "选择"})
    if (title.find(word) != std::string_view::npos) return kUnsupportedDialog;
  return kUnsupportedFileManager;
}

// The dialog request blocks and takes no cancel flag, so it runs on a detached thread while this
// one polls its future every 25 ms. After a cancel or timeout the late reply goes into the shared
// promise unread.
std::expected<std::optional<DialogCapture>, DialogError> request_dialog_capture_cancellable(
    Deadline deadline, const std::shared_ptr<std::atomic<bool>>& cancel) {
  using Reply = std::expected<std::optional<DialogCapture>, DialogError>;
  auto reply = std::make_shared<std::promise<Reply>>();
  auto future = reply->get_future();
  try {
    std::thread([reply, deadline] { reply->set_value(request_dialog_capture(deadline)); }).detach();
  } catch (const std::system_error&) {
    return dialog_failure(DialogFailure::unavailable, "File dialog worker is unavailable");
  }
  // Waits a little past the deadline, so that the worker's own answer or error, given right at the
  // deadline, is preferred to the general timeout below.
  const auto give_up = deadline + kReplyGrace;
  while (future.wait_for(std::chrono::milliseconds(25)) != std::future_status::ready) {
    if (cancel && cancel->load()) return dialog_failure(DialogFailure::cancelled, kCaptureCancelled);
    if (Clock::now() >= give_up)
      return dialog_failure(DialogFailure::timed_out, "File dialog capture timed out");
  }
  return future.get();
}

Clock::duration file_manager_capture_limit(const std::optional<CaptureControl>& control,
                                           Clock::time_point now) {
  if (!control) return kFileManagerCaptureLimit;
  // Clamped at zero, since a deadline already passed would otherwise give a negative limit.
  const Clock::duration left = control->deadline > now ? control->deadline - now : Clock::duration::zero();
  return std::min<Clock::duration>(kFileManagerCaptureLimit, left);
}

ContextCapture capture_linux_context(const std::optional<CaptureControl>& control, CaptureTrace* trace) {
  StepClock steps(trace);
  if (control)
    if (auto stop = check_capture_control(*control)) return unsupported(std::move(*stop), std::nullopt);
  const CaptureServices s = services();
  const std::optional<ActiveWindowInfo> window = s.active_window ? s.active_window() : std::nullopt;
  const std::optional<std::string> source_app = window ? context_source_app(*window) : std::nullopt;

  // The file-manager window is read beside the dialog's capture: neither needs the other, and when
  // a file dialog is found its answer is simply not used (the read ends by its own deadline).
  std::optional<std::shared_future<FileManagerRead>> file_manager;
  // Must start before the dialog request below, which blocks; started after it, the two times
  // would add up.
  if (s.capture_original_file_manager)
    file_manager = read_file_manager_beside(s.capture_original_file_manager,
                                            Clock::now() + file_manager_capture_limit(control));

  std::optional<std::string> dialog_error;
  auto dialog =
      request_dialog_capture_cancellable(Clock::now() + kCaptureBudget, control ? control->cancel : nullptr);
  steps.done("dialog");
  // Three outcomes: a capture, an empty value when there is no dialog, or an error. Only the first
  // ends here with a session.
  if (dialog && *dialog) {
    ContextCapture out;
    out.session.mode = ContextSessionMode::dialog_search;
    out.session.title = std::string(kDialogSessionTitle);
    out.session.open_paths = (*dialog)->open_paths;
    out.session.source_app = source_app;
    out.session.switch_supported = true;
    // The capture id is what request_dialog_navigation later needs to move this same dialog.
    out.target = FileDialogContextTarget{(*dialog)->capture_id};
    return out;
  }
  if (!dialog) {
    // A cancellation ends the capture. Other errors are kept, the file manager is still tried, and
    // the message is shown only if no folder is found either.
    if (dialog.error().code == DialogFailure::cancelled)
      return unsupported(dialog.error().message, source_app);
    dialog_error = dialog.error().message;
    desktop_log("Linux file dialog capture: " + *dialog_error);
  }

  const std::optional<std::string> process_name =
      window ? std::optional(
                   base::ascii_lower(std::filesystem::path(window->executable_path).filename().string()))
             : std::nullopt;
  desktop_log(
      fmt::format("Linux context capture source_app={} process_name={} app_name={} window_title=\"{}\"",
                  quoted(source_app), quoted(process_name),
                  quoted(source_app ? std::optional(base::ascii_lower(*source_app)) : std::nullopt),
                  window ? window->title : std::string()));
  if (control)
    if (auto stop = check_capture_control(*control)) return unsupported(std::move(*stop), source_app);

  std::optional<FileManagerTarget> target;
  std::optional<std::string> window_folder;
  if (file_manager) {
    // Blocks until the read has answered. The reference points into the future's shared state,
    // which file_manager keeps alive.
    const FileManagerRead& read = file_manager->get();
    // The read's whole time, unlike file_manager_wait, which is just what was left after the
    // dialog: a read of 80 ms beside a dialog of 60 ms shows about 20 ms of waiting.
    if (trace) trace->push_back({"file_manager", read.took});
    if (read.captured) {
      target = read.captured->window;
      window_folder = read.captured->folder;
    } else {
      desktop_log("Linux file manager target capture: " + read.captured.error().message);
    }
    steps.done("file_manager_wait");
  }

  // Starts as a failure, which stands when the window showed no usable folder and no helper is
  // installed.
  std::expected<ShellFolder, DialogError> folder =
      dialog_failure(DialogFailure::unsupported, kUnsupportedFileManager);
  // A folder read from the window itself wins and spares the helper call; one that no longer
  // exists falls through to the helper.
  if (auto shown = window_folder ? existing_folder(*window_folder) : std::nullopt) {
    folder = ShellFolder{std::move(*shown), shell_source_app(window), FileManagerKind::other};
  } else if (s.run_shell_helper) {
    folder =
        s.run_shell_helper(control, window, target ? std::optional(target->application_id) : std::nullopt);
    steps.done("folder");
  }
  if (folder) {
    // A captured window decides the kind over the folder's own value: "dolphin" gives dolphin,
    // another id nautilus. This has to happen before the target is moved into the session below.
    FileManagerKind kind = folder->kind;
    if (target)
      kind = target->application_id == "dolphin" ? FileManagerKind::dolphin : FileManagerKind::nautilus;
    desktop_log(fmt::format("Linux context search path=\"{}\"", folder->folder));
    ContextCapture out;
    out.session.mode = ContextSessionMode::search;
    out.session.title = std::string(kContextSessionTitle);
    out.session.scope_path = folder->folder;
    out.session.source_app = folder->source_app;
    out.target = FileManagerContextTarget{std::move(target), kind};
    return out;
  }
  desktop_log("Linux full context unavailable: " + folder.error().message);
  const std::string_view fixed = unsupported_message_for_title(window ? window->title : std::string());
  desktop_log(fmt::format("Linux context capture unsupported message={}", fixed));
  // An earlier dialog error outranks the message chosen from the title, as it tells more about
  // what failed.
  return unsupported(dialog_error.value_or(std::string(fixed)), source_app);
}

}  // namespace vandrelle::desktop::context_dialog
