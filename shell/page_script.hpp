#pragma once

// The page interface: the script injected at document start into each window's top frame. It defines one
// frozen global object (its name configurable) with `core.invoke` and `event.listen / unlisten / emit /
// emit_to`, which talk to the native side over a script-message handler with reply. Pure functions; any
// thread.

#include "base/json_fwd.hpp"

#include <string>
#include <string_view>

namespace quorvel::shell {

// The name of the script-message handler the interface posts to.
inline constexpr char const* MESSAGE_HANDLER_NAME = "shellIpc";

// `object_name` must be a plain JavaScript identifier; `invoke_key` is the per-process key the native side
// checks on every message, which frames other than the top one never see.
std::string page_interface_script(std::string_view object_name, std::string_view invoke_key);

// The script that hands one event to the page's listeners.
std::string event_delivery_script(std::string_view object_name, std::string const& event,
                                  Json const& payload);

// The reply text of a command, as the interface reads it: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}.
std::string reply_text(bool ok, Json const& value_or_error);

bool is_valid_event_name(std::string_view name);
bool is_valid_js_identifier(std::string_view name);

} // namespace quorvel::shell
