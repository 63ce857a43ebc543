#pragma once

// The page interface: the script injected at document start into each window's top frame. It defines one
// frozen global object (its name configurable) with `core.invoke` and `event.listen / unlisten / emit /
// emit_to`, which talk to the native side over a script-message handler with reply. Pure functions; any
// thread.

#include "base/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::shell {

// The name of the script-message handler the interface posts to.
inline constexpr char const* MESSAGE_HANDLER_NAME = "shellIpc";

// The script world in which the handler exists and the bridge runs. Page scripts, of the top frame or of any
// frame inside it, never run there, and the bridge is injected into the top frame only, so a message can
// only come from the top frame's bridge.
inline constexpr char const* INTERFACE_WORLD_NAME = "shell-interface";

// The header that the interface adds to its document's own fetch and XMLHttpRequest calls of the document's
// origin. A request carries it without an Origin header of another origin only when a document of the top
// document's origin made it: the top document, or a frame of its origin, which can script the top document
// anyway. A request that no script can add headers to (an image, a style sheet, a script, a navigation, a
// no-cors fetch) never has it, and a document of another origin, opaque ones included, can send it only in a
// CORS request, which names that origin.
inline constexpr char const* TOP_DOCUMENT_HEADER = "X-Shell-Top-Document";

// The page's global object (`object_name`, a plain JavaScript identifier). It reaches the bridge through DOM
// events on its document and holds no key.
std::string page_interface_script(std::string_view object_name);

// The bridge of one web view: it forwards the page object's calls to the handler with the view's own key,
// which no page script can read.
std::string page_bridge_script(std::string_view invoke_key);

// Whether a message the handler received is a command call carrying `view_key`, the key of the view whose
// handler received it. Gives the call's command and arguments.
struct CommandMessage {
    std::string command;
    Json args;
};
std::optional<CommandMessage> admitted_message(std::string_view text, std::string_view view_key);

// The script that hands one event to the page's listeners.
std::string event_delivery_script(std::string_view object_name, std::string const& event,
                                  Json const& payload);

// The reply text of a command, as the interface reads it: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}.
std::string reply_text(bool ok, Json const& value_or_error);

bool is_valid_event_name(std::string_view name);
bool is_valid_js_identifier(std::string_view name);

} // namespace quorvel::shell
