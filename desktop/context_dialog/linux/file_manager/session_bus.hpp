// Session-bus calls for the file-manager readers: one blocking call bounded by the caller's
// deadline (and cancellable), its reply owned.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <gio/gio.h>

#include "desktop/context_dialog/dialog_error.hpp"

namespace vandrelle::desktop::context_dialog {

struct GUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
  void operator()(GError* e) const { g_error_free(e); }
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
  void operator()(GCancellable* c) const { g_object_unref(c); }
};
using OwnedVariant = std::unique_ptr<GVariant, GUnref>;
using OwnedBus = std::unique_ptr<GDBusConnection, GUnref>;

// A private connection is not needed: the process's shared session-bus connection.
std::expected<OwnedBus, DialogError> session_bus();

// A method call; `args` is consumed. Past the deadline nothing is sent and the answer is `late`.
std::expected<OwnedVariant, DialogError> bus_call(GDBusConnection* bus, const std::string& dest,
                                                  const std::string& path, const char* interface,
                                                  const char* method, GVariant* args, const char* reply_type,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  GCancellable* cancel = nullptr,
                                                  std::string_view late = "Operation timed out");
// A property read through org.freedesktop.DBus.Properties.Get: the inner value.
std::expected<OwnedVariant, DialogError> bus_property(GDBusConnection* bus, const std::string& dest,
                                                      const std::string& path, const char* interface,
                                                      const char* name,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      GCancellable* cancel = nullptr);

}  // namespace vandrelle::desktop::context_dialog
