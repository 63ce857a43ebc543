/*
 * Acts as a session-bus service that never replies. It opens a bus connection of its own and
 * installs a filter that logs each incoming method call as "interface.member" and then drops it.
 * The filter fills the log in Shared on GDBus's thread, and calls() copies it out under the same
 * mutex. The constructor sets up the connection and the filter, own() then claims names over that
 * connection, and the destructor closes it before deleting Shared.
 */
#include "testing/silent_service.hpp"

#include <gio/gio.h>

#include <mutex>

namespace quorvel::testing {

// Kept on the heap and handed to the filter as a raw pointer, so its address stays fixed for as
// long as the filter can run.
struct SilentService::Shared {
    mutable std::mutex mutex;
    std::vector<std::string> calls;
};

namespace {

// Runs on GDBus's own thread for every message that arrives. Calls are dropped before GDBus could answer
// them with "no such object", so that they get no answer at all; everything else (the bus's own replies
// included) goes on.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    auto* shared = static_cast<SilentService::Shared*>(data);
    char const* interface_name = g_dbus_message_get_interface(message);
    char const* member = g_dbus_message_get_member(message);
    {
        std::lock_guard lock(shared->mutex);
        // A missing interface or member is logged as empty, so a call with no interface shows as
        // ".Member".
        shared->calls.push_back(std::string(interface_name ? interface_name : "") + "." +
                                (member ? member : ""));
    }
    // GDBus gives the filter its reference to the message, so dropping one means releasing that
    // reference and returning null.
    g_object_unref(message);
    return nullptr;
}

} // namespace

SilentService::SilentService() : m_shared(new Shared) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address)
        m_connection = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    g_free(address);
    // With no address, or a failed connect, m_connection stays null and the reason is kept for
    // own() to report.
    if (!m_connection) {
        m_error = error ? error->message : "no session bus";
        if (error)
            g_error_free(error);
        return;
    }
    m_filter = g_dbus_connection_add_filter(m_connection, &drop_calls, m_shared, nullptr);
}

SilentService::~SilentService() {
    if (m_connection) {
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_dbus_connection_remove_filter(m_connection, m_filter);
        g_object_unref(m_connection);
    }
    // Once the connection is closed no message reaches the filter any more.
    delete m_shared;
}

bool SilentService::own(std::string const& name, std::string& why_not) {
    if (!m_connection) {
        why_not = "the stand-in for " + name + " can't reach the session bus: " + m_error;
        return false;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        why_not = "the stand-in can't take " + name + ": " + error->message;
        g_error_free(error);
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // Any result other than primary owner is reported as a refusal.
    if (result != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) {
        why_not = name + " is owned by another program on this bus";
        return false;
    }
    return true;
}

// Returns a copy taken under the lock, so the test gets a snapshot while the filter keeps
// appending.
std::vector<std::string> SilentService::calls() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->calls;
}

} // namespace quorvel::testing
