/*
 * Generates the JavaScript injected into a window's pages and checks what the pages post back. The
 * interface script defines a frozen object under a chosen global name; its calls travel as DOM
 * events to a bridge script, which adds the view's key and posts them to the native message
 * handler, and answers come back as events matched by number. admitted_message takes a posted
 * message only when its key matches the view's. The other helpers build event-delivery and reply
 * texts and check event names and identifiers.
 */
#include "shell/page_script.hpp"

#include "base/json.hpp"

namespace quorvel::shell {

namespace {
// The page object lives in the page's world and holds no key: it hands each call to the bridge as a DOM event
// on its document, with a number that the bridge's answer carries back. The bridge runs in a world of its own
// in the top frame only, where the message handler is; it adds the view's key. A frame inside the page has
// neither the bridge nor the handler, and a frame of another origin can't reach the top document. Events
// reach listeners through a non-enumerable delivery function.
constexpr char const* TEMPLATE = R"JS((() => {
  'use strict';
  const NAME = @NAME@;
  if (Object.prototype.hasOwnProperty.call(window, NAME)) return;
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();
  const pending = new Map();
  let next = 1;
  doc.addEventListener(@REPLY_EVENT@, (e) => {
    let answer;
    try { answer = parse(String(e.detail)); } catch (_) { return; }
    const waiter = answer && pending.get(answer.id);
    if (!waiter) return;
    pending.delete(answer.id);
    let reply;
    try { reply = parse(String(answer.reply)); } catch (err) { waiter.reject(String(err)); return; }
    if (reply.ok) waiter.resolve(reply.value); else waiter.reject(reply.error);
  });
  function invoke(cmd, args) {
    const id = next++;
    let detail;
    try {
      detail = stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      dispatch.call(doc, new Custom(@CALL_EVENT@, { detail }));
    });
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

  // The document's own fetch and XMLHttpRequest calls of its own origin say so in a header. No other
  // document can send it without a CORS request, which names its origin; a frame inside this document has
  // none of this script.
  const HEADER = @HEADER@;
  const own = (url) => {
    try { return new URL(String(url), doc.baseURI).origin === location.origin; } catch (_) { return false; }
  };
  const nativeFetch = window.fetch;
  // The call goes on with the page's own input and options, so that its body and its abort signal stay the
  // page's: a request built here would carry a signal that only follows the page's, and that one can be
  // collected before the page aborts.
  window.fetch = function fetch(input, init) {
    try {
      const given = input instanceof Request;
      if (!own(given ? input.url : input)) return nativeFetch.call(window, input, init);
      const headers = new Headers(init && init.headers !== undefined ? init.headers : given ? input.headers : undefined);
      headers.set(HEADER, '1');
      return nativeFetch.call(window, input, Object.assign({}, init, { headers }));
    } catch (_) {
      return nativeFetch.call(window, input, init);
    }
  };
  const XHR = XMLHttpRequest.prototype;
  const open = XHR.open;
  const send = XHR.send;
  const setHeader = XHR.setRequestHeader;
  const targets = new WeakMap();
  XHR.open = function (method, url, ...rest) {
    targets.set(this, url);
    return open.call(this, method, url, ...rest);
  };
  XHR.send = function (body) {
    if (own(targets.get(this))) { try { setHeader.call(this, HEADER, '1'); } catch (_) {} }
    return send.call(this, body);
  };
})();
)JS";

// page_bridge_script fills the placeholders with JSON strings. The script returns early outside
// the top window or when the message handler is missing, so there it adds no listener. A rejected
// post is turned into an ok:false reply text, so the page's promise is still settled.
constexpr char const* BRIDGE = R"JS((() => {
  'use strict';
  const KEY = @KEY@;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[@HANDLER@];
  if (!channel || window !== window.top) return;
  const doc = document;
  doc.addEventListener(@CALL_EVENT@, (e) => {
    let call;
    try { call = JSON.parse(String(e.detail)); } catch (_) { return; }
    if (!call || typeof call.id !== 'number') return;
    const answer = (reply) => doc.dispatchEvent(new CustomEvent(@REPLY_EVENT@, {
      detail: JSON.stringify({ id: call.id, reply: String(reply) }),
    }));
    channel.postMessage(JSON.stringify({ key: KEY, cmd: String(call.cmd), args: call.args }))
      .then(answer, (err) => answer(JSON.stringify({ ok: false, error: String(err && err.message ? err.message : err) })));
  });
})();
)JS";

// Both scripts use these names: the page object sends call events that the bridge listens for, and
// the bridge answers with reply events that the page object listens for.
constexpr char const* CALL_EVENT = "__shell_call";
constexpr char const* REPLY_EVENT = "__shell_reply";

// The next search starts after the inserted value, so a value that holds the marker is not
// expanded again: "@X@" replaced by "a@X@" in "@X@@X@" gives "a@X@a@X@".
void replace(std::string& text, std::string_view marker, std::string const& value) {
    for (auto pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + value.size()))
        text.replace(pos, marker.size(), value);
}
} // namespace

// Each placeholder gets a JSON string, which JavaScript reads as a string literal, so quotes or
// backslashes in the name come out escaped instead of breaking the script.
std::string page_interface_script(std::string_view object_name) {
    std::string script = TEMPLATE;
    replace(script, "@NAME@", dump_json(Json(std::string(object_name))));
    replace(script, "@CALL_EVENT@", dump_json(Json(CALL_EVENT)));
    replace(script, "@REPLY_EVENT@", dump_json(Json(REPLY_EVENT)));
    replace(script, "@HEADER@", dump_json(Json(TOP_DOCUMENT_HEADER)));
    return script;
}

// The key is written into the bridge's text, which sends it with every call for admitted_message
// to compare.
std::string page_bridge_script(std::string_view invoke_key) {
    std::string script = BRIDGE;
    replace(script, "@KEY@", dump_json(Json(std::string(invoke_key))));
    replace(script, "@HANDLER@", dump_json(Json(MESSAGE_HANDLER_NAME)));
    replace(script, "@CALL_EVENT@", dump_json(Json(CALL_EVENT)));
    replace(script, "@REPLY_EVENT@", dump_json(Json(REPLY_EVENT)));
    return script;
}

// An empty view key admits nothing. The message must be a JSON object with a string key equal to
// view_key and a string cmd; args may be of any JSON type and defaults to an empty object, so
// {"key":"k","cmd":"c"} with view key "k" gives cmd "c" and args {}.
std::optional<CommandMessage> admitted_message(std::string_view text, std::string_view view_key) {
    if (view_key.empty())
        return std::nullopt;
    auto message = parse_json(text);
    if (!message || !message->is_object())
        return std::nullopt;
    auto const key = message->find("key");
    auto const cmd = message->find("cmd");
    if (key == message->end() || !key->is_string() || key->get<std::string>() != view_key ||
        cmd == message->end() || !cmd->is_string())
        return std::nullopt;
    auto const args = message->find("args");
    return CommandMessage{cmd->get<std::string>(), args == message->end() ? Json::object() : *args};
}

// The name is joined in unescaped to match the '__' + NAME + '_deliver' property the interface
// script defines, and the build step checks it as an identifier. The guard skips delivery on a
// page without that property.
std::string event_delivery_script(std::string_view object_name, std::string const& event,
                                  Json const& payload) {
    std::string fn = "window.__" + std::string(object_name) + "_deliver";
    return "if (" + fn + ") " + fn + "(" + dump_json(Json(event)) + ", " + dump_json(payload) + ");";
}

// Gives the text the page object parses as its reply: {"ok":true,"value":…} or
// {"ok":false,"error":…}.
std::string reply_text(bool ok, Json const& value_or_error) {
    Json reply = Json::object();
    reply["ok"] = ok;
    reply[ok ? "value" : "error"] = value_or_error;
    return dump_json(reply);
}

// At least one character, each an ASCII letter, digit, '-', '/', ':' or '_'; "app:ready" passes
// and "app ready" fails.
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

// ASCII letters, '_' and '$' anywhere, digits only after the first character; "__app$" passes,
// while "1app" and "my-app" fail. Reserved words are not checked.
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
