/*
 * Checks that a session bus can be reached before asking GIO for the shared session connection. A
 * non-empty DBUS_SESSION_BUS_ADDRESS is enough; otherwise a socket must exist at
 * $XDG_RUNTIME_DIR/bus.
 */
#include "platform/private/session_bus.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace quorvel::platform {

Result<void> check_session_bus_address() {
    if (char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return {};
    // Without the variable, GIO looks for the per-user bus socket that systemd and dbus-broker start.
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::string socket = std::string(runtime) + "/bus";
        struct stat st {};
        // Only a socket passes: a plain file or folder named bus does not.
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return {};
    }
    return fail("no session bus is running");
}

Result<GObjectPtr<GDBusConnection>> session_bus() {
    QV_TRY(check_session_bus_address());
    ErrorSlot error;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (!connection)
        return fail(error.message());
    return GObjectPtr<GDBusConnection>(connection);
}

} // namespace quorvel::platform
