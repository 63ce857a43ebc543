#include "shell/page_script.hpp"

#include "base/json.hpp"

namespace quorvel::shell {

namespace {
// The interface keeps its handler table and the invoke key inside a closure: frames other than the top one
// (where it is never injected) can reach the message handler, but not the key, so the native side can tell
// their messages apart. Events reach listeners through a non-enumerable delivery function.
constexpr char const* TEMPLATE = R"JS((() => {
  'use strict';
  const NAME = @NAME@;
  const KEY = @KEY@;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[@HANDLER@];
  if (!channel || Object.prototype.hasOwnProperty.call(window, NAME)) return;
  const listeners = new Map();
  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ key: KEY, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    }, (e) => { throw String(e && e.message ? e.message : e); });
  }
  function listen(event, handler) {
    return invoke('plugin:event|listen', { event }).then((id) => {
      listeners.set(id, { event, handler });
      return id;
    });
  }
  function unlisten(event, id) {
    listeners.delete(id);
    return invoke('plugin:event|unlisten', { event, id });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  }
  function emit_to(target, event, payload) {
    return invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload });
  }
  function deliver(event, payload) {
    for (const [id, entry] of listeners) {
      if (entry.event !== event) continue;
      try { entry.handler({ event, payload, id }); } catch (e) { console.error(e); }
    }
  }
  const api = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen, unlisten, emit, emit_to }),
  });
  Object.defineProperty(window, NAME, { value: api, writable: false, configurable: false, enumerable: true });
  Object.defineProperty(window, '__' + NAME + '_deliver', { value: deliver, writable: false, configurable: false, enumerable: false });
})();
)JS";

void replace(std::string& text, std::string_view marker, std::string const& value) {
    auto pos = text.find(marker);
    if (pos != std::string::npos)
        text.replace(pos, marker.size(), value);
}
} // namespace

std::string page_interface_script(std::string_view object_name, std::string_view invoke_key) {
    std::string script = TEMPLATE;
    replace(script, "@NAME@", dump_json(Json(std::string(object_name))));
    replace(script, "@KEY@", dump_json(Json(std::string(invoke_key))));
    replace(script, "@HANDLER@", dump_json(Json(MESSAGE_HANDLER_NAME)));
    return script;
}

std::string event_delivery_script(std::string_view object_name, std::string const& event,
                                  Json const& payload) {
    std::string fn = "window.__" + std::string(object_name) + "_deliver";
    return "if (" + fn + ") " + fn + "(" + dump_json(Json(event)) + ", " + dump_json(payload) + ");";
}

std::string reply_text(bool ok, Json const& value_or_error) {
    Json reply = Json::object();
    reply["ok"] = ok;
    reply[ok ? "value" : "error"] = value_or_error;
    return dump_json(reply);
}

bool is_valid_event_name(std::string_view name) {
    if (name.empty())
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

bool is_valid_js_identifier(std::string_view name) {
    if (name.empty())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
        bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0))
            return false;
    }
    return true;
}

} // namespace quorvel::shell
