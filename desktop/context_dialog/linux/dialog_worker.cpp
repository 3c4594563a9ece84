/*
 * Turns calls from other threads into work for one long-lived thread. A requester wraps its
 * arguments and a promise in a `Request`, `send_and_wait` queues it on the shared `Channel`, and
 * the worker loop passes it to `handle`, which runs the installed operation and fulfils the
 * promise. The captured dialog and its generation number live on the worker's stack, so they need
 * no lock; the queue and the installed operations each have a mutex of their own.
 */
#include "desktop/context_dialog/linux/dialog_worker.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "desktop/core/context_session.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

struct CaptureRequest {
  std::promise<std::expected<std::optional<DialogCapture>, DialogError>> reply;
};
struct NavigateRequest {
  std::string path;
  std::uint64_t generation = 0;
  std::promise<std::expected<void, DialogError>> reply;
};
struct ReadOpenFoldersRequest {
  std::promise<std::expected<OpenFolderList, DialogError>> reply;
};
// Move-only, because each body owns the promise its requester waits on. The deadline is an
// absolute instant, so it keeps its meaning however long the request stays queued.
struct Request {
  Deadline deadline;
  std::variant<CaptureRequest, NavigateRequest, ReadOpenFoldersRequest> body;
};

// `mutex` guards `queue`; `ready` is notified after each push.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Request> queue;
};

std::mutex operations_mutex;
DialogOperations installed_operations;

// Hands out a copy, so the lock is not held while an operation runs. Installing other operations
// during a request takes effect from the next request on.
DialogOperations operations() {
  std::lock_guard lock(operations_mutex);
  return installed_operations;
}

template <typename T>
std::expected<T, DialogError> timed_out() {
  return dialog_failure(DialogFailure::timed_out, kRequestTimedOut);
}

// The worker's own state: touched by the worker thread alone.
struct WorkerState {
  std::uint64_t generation = 0;
  std::optional<CapturedFileDialog> current_dialog;
};

void handle(WorkerState& state, Request& request) {
  // Judged once, when the request leaves the queue: a capture with a 6 s budget that sat 8 s
  // behind a navigation is late and starts no operation.
  const bool late = Clock::now() >= request.deadline;
  const DialogOperations ops = operations();
  std::visit(
      [&](auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, CaptureRequest>) {
          // A capture forgets the held dialog first, also when it fails: a navigation of an older
          // session can then never reach a dialog captured later.
          state.current_dialog.reset();
          // Counts failed and late captures too. The first capture gets 1; if a second one then
          // fails, the number is 2 with no dialog held, and a navigation that still carries 1 is
          // refused.
          ++state.generation;
          if (late) return body.reply.set_value(timed_out<std::optional<DialogCapture>>());
          // Finding no dialog is a success with an empty optional, not an error.
          if (!ops.capture_file_dialog) return body.reply.set_value(std::optional<DialogCapture>());
          auto found = wait_for_dialog_operation<std::optional<FoundFileDialog>>(
              request.deadline, [op = ops.capture_file_dialog, d = request.deadline] { return op(d); },
              "Linux file dialog capture timed out");
          if (!found) return body.reply.set_value(std::unexpected(found.error()));
          if (!*found) return body.reply.set_value(std::optional<DialogCapture>());
          state.current_dialog = (*found)->dialog;
          body.reply.set_value(shape_capture_reply((*found)->locations, state.generation));
        } else if constexpr (std::is_same_v<Body, NavigateRequest>) {
          if (late) return body.reply.set_value(timed_out<void>());
          // The dialog stays held after a navigation, so several navigations may follow one
          // capture.
          if (!state.current_dialog || body.generation != state.generation || !ops.set_dialog_location)
            return body.reply.set_value(dialog_failure(DialogFailure::gone, kDialogSessionExpired));
          // The closure owns copies of the dialog and the path: the wait gives up `kCancelGrace`
          // after the deadline, and an operation that has not ended by then may outlive this
          // request.
          auto done = wait_for_dialog_operation<std::monostate>(
              request.deadline,
              [op = ops.set_dialog_location, d = request.deadline, dialog = *state.current_dialog,
               path = body.path] { return op(d, dialog, path); },
              "Linux file dialog navigation timed out");
          if (!done) return body.reply.set_value(std::unexpected(done.error()));
          body.reply.set_value({});
        } else {
          if (late) return body.reply.set_value(timed_out<OpenFolderList>());
          if (!ops.read_open_folders) return body.reply.set_value(OpenFolderList{});
          auto read = wait_for_dialog_operation<FileManagerLocations>(
              request.deadline, [op = ops.read_open_folders, d = request.deadline] { return op(d); },
              "Reading open file manager folders timed out");
          if (!read) return body.reply.set_value(std::unexpected(read.error()));
          body.reply.set_value(shape_open_folders_reply(*read));
        }
      },
      request.body);
}

void run_file_dialog_worker(Channel& channel) {
  WorkerState state;
  for (;;) {
    Request request;
    {
      std::unique_lock lock(channel.mutex);
      channel.ready.wait(lock, [&] { return !channel.queue.empty(); });
      // Moved out under the lock but handled after it is released, so other threads can queue
      // requests while an operation runs.
      request = std::move(channel.queue.front());
      channel.queue.pop_front();
    }
    // A requester that stopped waiting still holds its future: the late reply lands there unread.
    handle(state, request);
  }
}

// Ends the process when the thread cannot start, since queued requests would otherwise have nobody
// to answer them. The channel is never deleted because the detached thread uses it for as long as
// the process lives.
Channel* start_file_dialog_worker() {
  auto* channel = new Channel;
  try {
    std::thread([channel] { run_file_dialog_worker(*channel); }).detach();
  } catch (...) {
    std::fputs("file dialog worker could not be started\n", stderr);
    std::abort();
  }
  return channel;
}

Channel& file_dialog_worker() {
  static Channel* channel = start_file_dialog_worker();
  return *channel;
}

template <typename T, typename Body>
std::expected<T, DialogError> send_and_wait(Deadline deadline, Body body, std::string_view timeout_text) {
  // The future must be taken before `body` is moved into the queue, as the promise goes with it.
  auto future = body.reply.get_future();
  try {
    Channel& channel = file_dialog_worker();
    {
      std::lock_guard lock(channel.mutex);
      channel.queue.push_back(Request{deadline, std::move(body)});
    }
    channel.ready.notify_one();
  } catch (const std::exception&) {
    return dialog_failure(DialogFailure::unavailable, "File dialog worker is unavailable");
  }
  // The extra second lets the worker's own answer win: an operation cancelled at its deadline is
  // abandoned at most 500 ms later, inside the 1 s grace. `timeout_text` is therefore mostly for a
  // request still waiting behind another one.
  if (future.wait_until(deadline + kReplyGrace) != std::future_status::ready)
    return dialog_failure(DialogFailure::timed_out, timeout_text);
  return future.get();
}

std::vector<std::string> first_occurrences(const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  for (const std::string& text : texts)
    if (std::find(kept.begin(), kept.end(), text) == kept.end()) kept.push_back(text);
  return kept;
}

// No texts give no message at all rather than an empty one; {"a", "b"} gives "a\nb".
std::optional<std::string> joined(const std::vector<std::string>& texts) {
  if (texts.empty()) return std::nullopt;
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

}  // namespace

void set_dialog_operations(DialogOperations ops) {
  std::lock_guard lock(operations_mutex);
  installed_operations = std::move(ops);
}

DialogOperations dialog_operations() { return operations(); }

OpenFolderList shape_open_folders_reply(const FileManagerLocations& locations) {
  return OpenFolderList{first_occurrences(locations.folders), joined(first_occurrences(locations.warnings))};
}

DialogCapture shape_capture_reply(const FileManagerLocations& locations, std::uint64_t generation) {
  std::vector<std::string> folders = first_occurrences(locations.folders);
  std::vector<std::string> warnings = first_occurrences(locations.warnings);
  // Added only when the reader has not already reported the same text, so it appears once. No
  // folders and one warning "w" give "w", a line break and the no-folders text.
  if (folders.empty() && std::find(warnings.begin(), warnings.end(), kNoOpenFolders) == warnings.end())
    warnings.emplace_back(kNoOpenFolders);
  return DialogCapture{std::move(folders), joined(warnings), generation};
}

std::expected<std::optional<DialogCapture>, DialogError> request_dialog_capture(Deadline deadline) {
  return send_and_wait<std::optional<DialogCapture>>(deadline, CaptureRequest{},
                                                     "File dialog capture timed out");
}

std::expected<void, DialogError> request_dialog_navigation(std::uint64_t capture_id, const std::string& path,
                                                           Deadline deadline) {
  return send_and_wait<void>(deadline, NavigateRequest{path, capture_id, {}},
                             "File dialog navigation timed out");
}

std::expected<OpenFolderList, DialogError> request_open_folders(Deadline deadline) {
  return send_and_wait<OpenFolderList>(deadline, ReadOpenFoldersRequest{}, "Reading open folders timed out");
}

void install_file_dialog_services() {
  // Starts from the services already installed and replaces two of them, so the others survive the
  // final set. The closures pass no deadline: the default argument is evaluated at each call, so
  // the 6 s or 60 s budget starts then and not at installation.
  ContextSessionServices services = context_session_services();
  services.read_open_folders = []() -> std::expected<OpenFolderRead, DesktopError> {
    auto list = request_open_folders();
    if (!list) return std::unexpected(desktop_error_of(list.error()));
    return OpenFolderRead{std::move(list->folders), std::move(list->message)};
  };
  services.navigate_dialog = [](std::uint64_t capture_id,
                                const std::string& path) -> std::expected<void, DesktopError> {
    auto moved = request_dialog_navigation(capture_id, path);
    if (!moved) return std::unexpected(desktop_error_of(moved.error()));
    return {};
  };
  set_context_session_services(std::move(services));
}

}  // namespace vandrelle::desktop::context_dialog
