// The watcher thread: reading the inotify queue, pairing moves, and turning records into events.
#include "watcher/inotify_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "watcher/status_text.hpp"

namespace vandrelle::watcher {

// ---------------------------------------------------------------------------------------------
// The thread

void InotifyLoop::run() {
  thread_id_.store(std::this_thread::get_id());
  ::pthread_setname_np(::pthread_self(), "vandrelle-watch");  // 15 bytes, the kernel's limit
  started_ = true;
  emit_status(status::kLive, tree_.root_path());
  if (!options_.fallback_reason.empty() && !muted_.load()) {
    sink_(Event{now_ns(), status::text(status::kInotify, tree_.root_path()), options_.fallback_reason,
                EffectType::other, PathType::watcher});
  }
  for (auto& event : startup_status_) {
    if (muted_.load()) break;
    sink_(event);
  }
  startup_status_.clear();
  pollfd fds[2] = {{inotify_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
  while (!stop_requested_.load()) {
    int ready = ::poll(fds, 2, poll_timeout_ms());
    if (ready < 0 && errno != EINTR) break;
    if (stop_requested_.load()) break;
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      if (!read_available()) break;
    } else {
      process();
      if (pending_.empty()) retry_deferred(/*final_round=*/true);
    }
  }
  // A move still waiting for its partner is dropped rather than guessed to be a move out: its
  // other half may sit unread in the queue, and a wrong destroy would cost the entry.
  if (!muted_.load()) emit_status(status::kDie, tree_.root_path());
}

int InotifyLoop::poll_timeout_ms() const {
  // Deferred folders are retried soon even when nothing else happens.
  if (pending_.empty()) return deferred_.empty() ? -1 : 5;
  auto left = pending_.front().pair_deadline - SteadyClock::now();
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms < 1 ? 1 : static_cast<int>(ms);
}

bool InotifyLoop::read_available() {
  if (buffer_.empty()) buffer_.resize(256 * 1024);
  char* buffer = buffer_.data();
  while (!stop_requested_.load()) {
    ssize_t n = ::read(inotify_fd_.get(), buffer, buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return false;
    }
    if (n == 0) break;
    // Repeated modifies of one path are folded only within what one read returned: a later
    // modify is a later change and must reach the index.
    last_modify_path_.reset();
    const auto deadline = SteadyClock::now() + options_.pair_window;
    for (ssize_t offset = 0; offset < n;) {
      const auto* raw = reinterpret_cast<const inotify_event*>(buffer + offset);
      RawEvent event{raw->wd, raw->mask, raw->cookie, {}, deadline};
      if (raw->len > 0) event.name.assign(raw->name, ::strnlen(raw->name, raw->len));
      pending_.push_back(std::move(event));
      offset += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
    }
    process();
  }
  process();
  if (pending_.empty()) retry_deferred(/*final_round=*/true);
  return true;
}

void InotifyLoop::process() {
  while (!pending_.empty() && !stop_requested_.load()) {
    if ((pending_.front().mask & IN_MOVED_FROM) == 0) {
      RawEvent event = std::move(pending_.front());
      pending_.pop_front();
      handle(event);
      continue;
    }
    const std::size_t end = std::min(pending_.size(), 1 + kPairLookahead);
    std::size_t match = 0;
    for (std::size_t i = 1; i < end; ++i) {
      if ((pending_[i].mask & IN_MOVED_TO) != 0 && pending_[i].cookie == pending_.front().cookie) {
        match = i;
        break;
      }
    }
    if (match == 0 && pending_.size() <= kPairLookahead &&
        SteadyClock::now() < pending_.front().pair_deadline) {
      return;  // the move-to may still come; poll_timeout_ms() wakes us at the deadline
    }
    RawEvent from = std::move(pending_.front());
    pending_.pop_front();
    if (match == 0) {
      handle_move_out(from);
      continue;
    }
    RawEvent to = std::move(pending_[match - 1]);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(match - 1));
    handle_pair(from, to);
  }
}

// ---------------------------------------------------------------------------------------------
// Events

void InotifyLoop::handle(const RawEvent& event) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    on_overflow();
    return;
  }
  if (root_gone_) return;
  if ((event.mask & IN_IGNORED) != 0) {
    if (tree_.root_wd() == event.wd) {
      on_root_gone(/*deleted=*/true);
    } else {
      drop_watches(tree_.remove(event.wd));
    }
    return;
  }
  if (!tree_.contains(event.wd)) return;  // a watch we already dropped
  const bool is_dir = (event.mask & IN_ISDIR) != 0;
  if (event.name.empty()) {
    // Events on a watched folder itself. For any folder but the root its parent's watch
    // reports the same change by name, so only the root's own events count.
    if (tree_.root_wd() != event.wd) return;
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
      on_root_gone((event.mask & IN_DELETE_SELF) != 0);
    } else if ((event.mask & IN_ATTRIB) != 0) {
      emit(EffectType::modify, PathType::dir, tree_.root_path());
    }
    return;
  }
  std::string path = *tree_.child_path(event.wd, event.name);
  if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    on_appeared(event.wd, event.name, path, is_dir);
  } else if ((event.mask & IN_DELETE) != 0) {
    emit(EffectType::destroy, is_dir ? PathType::dir : PathType::file, path);
    if (is_dir) drop_watches(tree_.remove_child(event.wd, event.name));
  } else if ((event.mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
    // A mode or time change (chmod, touch) is a modify: the index keeps the executable flag and
    // the modified time, and would miss both as an "owner" change.
    emit(EffectType::modify, is_dir ? PathType::dir : PathType::file, std::move(path));
  }
}

void InotifyLoop::on_appeared(int parent_wd, const std::string& name, const std::string& path, bool is_dir) {
  if (!is_dir) {
    struct stat st {};
    PathType type =
        ::lstat(path.c_str(), &st) == 0 ? path_type_of_mode(st.st_mode, st.st_nlink) : PathType::file;
    emit(EffectType::create, type, path);
    return;
  }
  watch_new_folder(parent_wd, name, /*announce=*/true);
}

void InotifyLoop::handle_pair(const RawEvent& from, const RawEvent& to) {
  if (root_gone_) return;
  auto from_path = tree_.child_path(from.wd, from.name);
  auto to_path = tree_.child_path(to.wd, to.name);
  if (!from_path) {
    if (to_path) on_appeared(to.wd, to.name, *to_path, (to.mask & IN_ISDIR) != 0);
    return;
  }
  if (!to_path) {
    handle_move_out(from);
    return;
  }
  const bool is_dir = (from.mask & IN_ISDIR) != 0;
  PathType type = PathType::dir;
  if (!is_dir) {
    struct stat st {};
    type = ::lstat(to_path->c_str(), &st) == 0 ? path_type_of_mode(st.st_mode, st.st_nlink) : PathType::file;
  }
  emit(EffectType::rename, type, *from_path, *to_path);
  if (!is_dir) return;
  if (auto replaced = tree_.move(from.wd, from.name, to.wd, to.name)) {
    drop_watches(*replaced);
    // A folder deferred because this rename was unread can be found now; reporting its contents
    // here keeps them ahead of the events that follow.
    if (!deferred_.empty()) retry_deferred(/*final_round=*/false);
    return;
  }
  // The folder was not watched at its old place (created and moved before its create was
  // read, or its watch failed): watch it now and report its contents.
  watch_new_folder(to.wd, to.name, /*announce=*/false);
}

void InotifyLoop::handle_move_out(const RawEvent& from) {
  if (root_gone_) return;
  auto path = tree_.child_path(from.wd, from.name);
  if (!path) return;
  const bool is_dir = (from.mask & IN_ISDIR) != 0;
  emit(EffectType::destroy, is_dir ? PathType::dir : PathType::file, std::move(*path));
  // The kernel keeps watching a folder wherever it goes; outside the tree its events would carry
  // paths that no longer exist.
  if (is_dir) drop_watches(tree_.remove_child(from.wd, from.name));
}

void InotifyLoop::on_root_gone(bool deleted) {
  if (root_gone_) return;
  if (deleted) emit(EffectType::destroy, PathType::dir, tree_.root_path());
  emit_status(status::kRootGone, tree_.root_path());
  root_gone_ = true;
  drop_watches(tree_.all());
  if (auto wd = tree_.root_wd()) tree_.remove(*wd);
}

void InotifyLoop::emit(EffectType effect, PathType type, std::string path,
                       std::optional<std::string> associated) {
  if (muted_.load()) return;
  if (effect == EffectType::modify) {
    if (last_modify_path_ == path) return;  // the same change reported by several records
    last_modify_path_ = path;
  } else {
    last_modify_path_.reset();
  }
  sink_(Event{now_ns(), std::move(path), std::move(associated), effect, type});
}

void InotifyLoop::emit_status(std::string_view prefix, std::string_view path) {
  emit(EffectType::other, PathType::watcher, status::text(prefix, path));
}

}  // namespace vandrelle::watcher
