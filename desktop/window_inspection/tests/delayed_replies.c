/* Preloaded into a GTK fixture (LD_PRELOAD), it holds every reply the application's accessibility
 * bridge sends back for 2 ms before it goes out, as an application on a slow link or under load
 * would: the latency of each request grows, while the application keeps answering the next
 * requests in the meantime (the replies wait on the main loop, not in a sleep), so a client with
 * several requests in flight gains over one that waits for each answer.
 *
 * Replies keep their order: all wait the same time on one main loop. Messages that are not replies
 * (signals, the bridge's own calls) and sends that ask for the serial go out at once. */
#define _GNU_SOURCE
#include <dbus/dbus.h>
#include <dlfcn.h>
#include <glib.h>
#include <stdlib.h>

enum { kReplyDelayMs = 2 };

typedef dbus_bool_t (*SendFn)(DBusConnection*, DBusMessage*, dbus_uint32_t*);

static SendFn real_send(void) {
  static SendFn fn;
  if (fn == NULL) fn = (SendFn)dlsym(RTLD_NEXT, "dbus_connection_send");
  return fn;
}

typedef struct {
  DBusConnection* connection;
  DBusMessage* message;
} Pending;

static gboolean send_later(gpointer data) {
  Pending* p = data;
  real_send()(p->connection, p->message, NULL);
  dbus_connection_flush(p->connection);
  dbus_message_unref(p->message);
  dbus_connection_unref(p->connection);
  free(p);
  return G_SOURCE_REMOVE;
}

dbus_bool_t dbus_connection_send(DBusConnection* connection, DBusMessage* message, dbus_uint32_t* serial) {
  int type = dbus_message_get_type(message);
  if (serial != NULL || (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR))
    return real_send()(connection, message, serial);
  Pending* p = malloc(sizeof *p);
  if (p == NULL) return real_send()(connection, message, serial);
  p->connection = dbus_connection_ref(connection);
  p->message = dbus_message_ref(message);
  g_timeout_add(kReplyDelayMs, send_later, p);
  return TRUE;
}
