#pragma once

// The session bus for the platform services. Not part of the library's public interface.

#include "base/result.hpp"
#include "platform/private/glib_ptr.hpp"

#include <gio/gio.h>

namespace quorvel::platform {

// Fails at once, without touching GIO, when the environment names no session bus: GIO would otherwise try to
// autolaunch one, which leaves a stray bus behind or waits for a display. The error is the plain cause.
Result<void> check_session_bus_address();

// The process's shared session-bus connection (a new reference), or the plain cause of the failure.
Result<GObjectPtr<GDBusConnection>> session_bus();

} // namespace quorvel::platform
