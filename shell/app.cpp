/*
 * Runs the shell around a Runtime and a backend that owns the main loop and the platform windows.
 * Windows are built on the main thread through call_on_main and kept in a map by label. Page
 * invocations pass an optional access check, then their key routes them to a plugin's dispatcher,
 * the built-in event commands or the app's own dispatcher; scheme requests go to a synchronous
 * handler, else an asynchronous one. Responders made here hand their finish to the main loop, and
 * shared states sit in a map keyed by type. Ending runs the exit hook once, then stops the
 * backend, the runtime and the windows in that order.
 */
#include "shell/app.hpp"

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "runtime/runtime.hpp"
#include "shell/backend.hpp"
#include "shell/main_call.hpp"
#include "shell/page_script.hpp"
#include "shell/window.hpp"

#include <array>
#include <cstring>
#include <cxxabi.h>
#include <exception>

namespace quorvel::shell {

namespace detail {
// Falls back to the raw mangled name when demangling fails; freeing a null result does nothing.
std::string type_name(std::type_info const& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return name;
}
} // namespace detail

namespace {
constexpr std::string_view PLUGIN_PREFIX = "plugin:";
constexpr std::string_view EVENT_PLUGIN = "event";

// Without a configured name, takes the identifier's last dot-separated part, e.g.
// "org.sample.notes" gives "notes"; an identifier with no dot is used whole, and a part that
// is_valid_js_identifier rejects gives "shell".
std::string page_object_for(ShellConfig const& config) {
    if (!config.page_object.empty())
        return config.page_object;
    auto const& id = config.identifier;
    auto dot = id.rfind('.');
    std::string last = dot == std::string::npos ? id : id.substr(dot + 1);
    return is_valid_js_identifier(last) ? last : std::string("shell");
}

std::string not_found_text(std::string const& key) {
    return "Command " + key + " not found";
}
} // namespace

App::App(Parts parts, std::unique_ptr<detail::Backend> backend)
    : m_config(std::move(parts.config)), m_paths(m_config), m_plugins(std::move(parts.plugins)),
      m_sync_schemes(std::move(parts.sync_schemes)), m_async_schemes(std::move(parts.async_schemes)),
      m_dispatcher(std::move(parts.dispatcher)), m_on_exit(std::move(parts.on_exit)),
      m_page_object(page_object_for(m_config)), m_backend(std::move(backend)),
      m_runtime(std::move(parts.runtime)) {
    // A null runtime stops here, before bind lets the backend call into this App.
    QV_CHECK(m_runtime);
    m_backend->bind(*this);
}

// shutdown does nothing if it already ran, so an App shut down early is torn down only once.
App::~App() {
    shutdown();
    // What is left is memory: the run time's queues (whose tasks may still answer pages: answers that are
    // dropped, since the loop has stopped), then the states, then the backend, which stands until the last.
    m_runtime.reset();
    // The states leave the map under its lock and are destroyed after it, so their destructors run
    // without that lock held.
    auto states = m_states.with_lock([](auto& map) { return std::move(map); });
    states.clear();
    m_backend.reset();
}

void App::shutdown() {
    // Only the first call proceeds; setting m_exiting makes build_window_on_main refuse and
    // end_loop return at once from now on.
    if (m_shut_down.exchange(true))
        return;
    m_exiting.store(true);
    // An App that never ran its loop to the end (tests drive it without one) still ends its work first.
    run_exit_hook();
    // The loop goes first, so that nothing new reaches the workers; then the workers, whose last posts to the
    // main thread are dropped, and the blocking pool; then the windows and what the backend holds of the
    // platform, which belong to this thread.
    m_backend->stop();
    m_runtime->stop();
    // The windows leave the map under its lock so that detach runs without it held.
    auto windows = m_windows.with_lock([](auto& map) { return std::move(map); });
    for (auto& [label, window] : windows)
        window->detach();
    windows.clear();
    m_backend->release_native();
}

void App::post_worker_erased(std::function<void()> task) {
    m_runtime->post(std::move(task));
}

// The first state placed for a type stays; a duplicate is reported, dropped, and gives false.
bool App::manage_erased(std::type_info const& type, std::shared_ptr<void> state) {
    bool placed =
        m_states.with_lock([&](auto& states) { return states.try_emplace(type, std::move(state)).second; });
    if (!placed)
        std::fprintf(stderr, "state of type %s is already placed; the first one stays\n",
                     detail::type_name(type).c_str());
    return placed;
}

std::shared_ptr<void> App::try_state_erased(std::type_info const& type) {
    return m_states.with_lock([&](auto& states) -> std::shared_ptr<void> {
        auto it = states.find(type);
        return it == states.end() ? nullptr : it->second;
    });
}

// Unlike try_state_erased, a missing state ends the process instead of giving null.
std::shared_ptr<void> App::state_erased(std::type_info const& type) {
    auto state = try_state_erased(type);
    if (!state) {
        std::fprintf(stderr, "fatal: state of type %s was asked for before it was placed\n",
                     detail::type_name(type).c_str());
        std::fflush(stderr);
        std::abort();
    }
    return state;
}

Result<std::shared_ptr<Window>> App::build_window(WindowOptions options) {
    return detail::call_on_main<std::shared_ptr<Window>>(
        *this,
        [this, options = std::move(options)]() mutable { return build_window_on_main(std::move(options)); });
}

// The label is claimed in the map before the native window is built, so a second request with the
// same label fails early; when the backend fails, the claim is removed, so the label can be used
// again.
Result<std::shared_ptr<Window>> App::build_window_on_main(WindowOptions options) {
    if (options.label.empty())
        return fail("A window needs a label.");
    if (m_exiting.load())
        return fail(detail::CLOSING_TEXT);
    auto label = options.label;
    auto window = std::make_shared<Window>(*this, std::move(options));
    bool added =
        m_windows.with_lock([&](auto& windows) { return windows.try_emplace(label, window).second; });
    if (!added)
        return fail("A window labelled " + label + " already exists.");
    auto native = m_backend->create_window(*window);
    if (!native) {
        m_windows.with_lock([&](auto& windows) { windows.erase(label); });
        return unexpected(UserError("The window " + label + " can't be built").because(native.error()));
    }
    window->attach(std::move(*native));
    // Plugins hear of the webview only after the native window is attached.
    webview_ready(label);
    return window;
}

std::shared_ptr<Window> App::window(std::string_view label) const {
    return m_windows.with_lock([&](auto const& windows) -> std::shared_ptr<Window> {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second;
    });
}

std::vector<std::string> App::window_labels() const {
    return m_windows.with_lock([](auto const& windows) {
        std::vector<std::string> labels;
        for (auto const& [label, w] : windows)
            labels.push_back(label);
        return labels;
    });
}

// The windows are copied out first so that emitting runs without the map's lock; a window whose
// emit fails does not stop the rest.
void App::emit_all(std::string const& event, Json const& payload) {
    auto windows = m_windows.with_lock([](auto const& map) {
        std::vector<std::shared_ptr<Window>> list;
        for (auto const& [label, w] : map)
            list.push_back(w);
        return list;
    });
    for (auto const& w : windows)
        (void)w->emit(event, payload);
}

Result<void> App::emit_to(std::string_view label, std::string const& event, Json const& payload) {
    auto w = window(label);
    if (!w)
        return fail("There is no window " + std::string(label) + ".");
    return w->emit(event, payload);
}

void App::post_main(std::function<void()> task) {
    m_backend->post(std::move(task));
}
bool App::on_main_thread() const {
    return m_backend->on_main_thread();
}
// Ending always happens on the main thread, whatever thread asks.
void App::exit(int code) {
    post_main([this, code] { end_loop(code); });
}

void App::end_loop(int code) {
    // Only the first of end_loop and shutdown gets past this; a later call returns without telling
    // plugins again.
    if (m_exiting.exchange(true))
        return;
    // The exiting event has an empty window label; its window kind carries no meaning for this
    // kind.
    RunEvent event{RunEvent::Kind::exiting, {}, WindowEventKind::destroyed};
    for (auto const& plugin : m_plugins)
        if (plugin.on_event)
            plugin.on_event(*this, event);
    run_exit_hook();
    m_backend->quit(code);
}

void App::run_exit_hook() {
    // Shared by end_loop and shutdown, so the hook runs once whichever of them comes first.
    if (m_exit_hook_ran.exchange(true))
        return;
    if (m_on_exit)
        m_on_exit(*this);
}

void App::set_taskbar_hook(TaskbarHook hook) {
    m_taskbar_hook.with_lock([&](TaskbarHook& h) { h = std::move(hook); });
}

void App::set_window_icons(std::vector<std::filesystem::path> icons) {
    m_window_icons.with_lock([&](auto& list) { list = std::move(icons); });
}

std::vector<std::filesystem::path> App::window_icons() const {
    return m_window_icons.snapshot();
}

void App::end_on_signal(int signal) {
    // sigabbrev_np gives null for a number it does not know, which prints "?".
    std::fprintf(stderr, "Quitting on signal %s\n", sigabbrev_np(signal) ? sigabbrev_np(signal) : "?");
    end_loop(0);
}

void App::report_taskbar(std::string const& label, ProgressState state, unsigned percent) {
    // The hook is copied out first so that it runs without the lock held and may replace itself.
    auto hook = m_taskbar_hook.snapshot();
    if (hook)
        hook(label, state, percent);
}

int App::run() {
    int code = m_backend->run();
    return code;
}

void App::run_plugin_setups() {
    for (auto const& plugin : m_plugins)
        if (plugin.on_setup)
            plugin.on_setup(*this);
}

void App::webview_ready(std::string const& label) {
    for (auto const& plugin : m_plugins)
        if (plugin.on_webview_ready)
            plugin.on_webview_ready(*this, label);
}

void App::window_event(Window& window, WindowEventKind kind) {
    RunEvent event{RunEvent::Kind::window, window.label(), kind};
    for (auto const& plugin : m_plugins)
        if (plugin.on_event)
            plugin.on_event(*this, event);
}

// Closing the last window ends the loop with code 0.
void App::window_gone(std::string const& label) {
    auto [gone, empty] = m_windows.with_lock([&](auto& windows) {
        std::shared_ptr<Window> w;
        if (auto it = windows.find(label); it != windows.end()) {
            w = std::move(it->second);
            windows.erase(it);
        }
        return std::pair{std::move(w), windows.empty()};
    });
    // The window's backend is still on the stack of the native callback that reported this; let it go later.
    if (gone)
        post_main([gone = std::move(gone)] {});
    if (empty)
        end_loop(0);
}

std::string App::new_invoke_key() {
    // Sixteen random bytes give a 32-character hex key.
    std::array<std::uint8_t, 16> bytes{};
    random_bytes(bytes);
    return hex_encode(bytes);
}

std::vector<std::string> App::page_scripts() const {
    // The page interface comes first, then the configured scripts, then each plugin's, in plugin
    // order.
    std::vector<std::string> scripts{page_interface_script(m_page_object)};
    for (auto const& s : m_config.page_scripts)
        scripts.push_back(s);
    for (auto const& plugin : m_plugins)
        if (!plugin.page_script.empty())
            scripts.push_back(plugin.page_script);
    return scripts;
}

CommandResponder App::command_responder(std::function<void(Outcome)> finish) {
    // A responder answers once: its finish moves to the main loop whole, so what it holds (the page's reply)
    // is let go there, never on the thread that answered.
    return CommandResponder([this, finish = std::move(finish)](Outcome outcome) mutable {
        post_main([finish = std::move(finish), outcome = std::move(outcome)]() mutable {
            finish(std::move(outcome));
        });
    });
}

SchemeResponder App::scheme_responder(std::function<void(SchemeResponse)> finish) {
    // As above: the held request is let go on the main loop (WebKit aborts when it is released elsewhere).
    return SchemeResponder([this, finish = std::move(finish)](SchemeResponse response) mutable {
        post_main([finish = std::move(finish), response = std::move(response)]() mutable {
            finish(std::move(response));
        });
    });
}

void App::dispatch_invocation(std::string const& window_label, std::string const& webview_label,
                              std::string const& page_url, std::string const& command_key, Json args,
                              CommandResponder responder) {
    // Without an access check every command is admitted; a refusal is answered here and nothing is
    // dispatched.
    if (m_config.access_check) {
        std::optional<std::string> refusal;
        try {
            refusal = m_config.access_check(*this, command_key, window_label, webview_label, page_url);
        } catch (std::exception const& e) {
            // A check that cannot decide admits nothing.
            std::fprintf(stderr, "the access check of %s threw: %s\n", command_key.c_str(), e.what());
            refusal = "Command " + command_key + " not allowed: the access check failed";
        }
        if (refusal) {
            responder.reject(*refusal);
            return;
        }
    }
    Invocation invocation{command_key,   std::move(args), window_label,
                          webview_label, page_url,        std::move(responder)};

    Dispatcher const* dispatcher = &m_dispatcher;
    bool builtin_events = false;
    // "plugin:dialog|open" goes to the plugin named "dialog" as "open", and "plugin:event|emit" to
    // the built-in event commands. A key with no bar, or an unknown plugin name, leaves no
    // dispatcher and ends in "not found". With two plugins of the same name, the later one wins.
    // Other keys keep their whole text as the command.
    if (command_key.starts_with(PLUGIN_PREFIX)) {
        auto rest = std::string_view(command_key).substr(PLUGIN_PREFIX.size());
        auto bar = rest.find('|');
        dispatcher = nullptr;
        if (bar != std::string_view::npos) {
            auto name = rest.substr(0, bar);
            invocation.command = std::string(rest.substr(bar + 1));
            if (name == EVENT_PLUGIN) {
                builtin_events = true;
            } else {
                for (auto const& plugin : m_plugins)
                    if (plugin.name == name)
                        dispatcher = &plugin.dispatch;
            }
        }
    }

    // A dispatcher that returns true has taken the responder and must answer it itself.
    bool taken = false;
    try {
        if (builtin_events)
            taken = dispatch_event_command(invocation.command, invocation);
        else if (dispatcher && *dispatcher)
            taken = (*dispatcher)(*this, invocation);
    } catch (std::exception const& e) {
        // The responder, if the dispatcher left it, answers with the fixed text as it goes.
        std::fprintf(stderr, "the dispatcher of %s threw: %s\n", command_key.c_str(), e.what());
        return;
    } catch (...) {
        std::fprintf(stderr, "the dispatcher of %s threw\n", command_key.c_str());
        return;
    }
    if (!taken)
        invocation.responder.reject(not_found_text(command_key));
}

// Names other than listen, unlisten, emit and emit_to give false, so the caller answers "not
// found"; any of those four with a bad or missing event name is rejected here.
bool App::dispatch_event_command(std::string const& command, Invocation& invocation) {
    auto const& args = invocation.args;
    auto string_arg = [&](char const* key) -> std::optional<std::string> {
        if (!args.is_object() || !args.contains(key) || !args[key].is_string())
            return std::nullopt;
        return args[key].get<std::string>();
    };
    auto event = string_arg("event");
    if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to")
        return false;
    if (!event || !is_valid_event_name(*event)) {
        invocation.responder.reject(
            "Invalid event name: the event must be a non-empty string of letters, digits, "
            "'-', '/', ':' and '_'.");
        return true;
    }
    // A missing payload is sent as a null Json.
    Json payload = args.contains("payload") ? args["payload"] : Json();
    if (command == "listen" || command == "unlisten") {
        auto w = window(invocation.window_label);
        if (!w) {
            invocation.responder.reject("There is no window " + invocation.window_label + ".");
            return true;
        }
        if (command == "listen") {
            invocation.responder.resolve(w->add_listener(*event));
        } else {
            // A missing or non-unsigned id is ignored, and unlisten still resolves with null.
            if (args.contains("id") && args["id"].is_number_unsigned())
                w->remove_listener(args["id"].get<std::uint64_t>());
            invocation.responder.resolve(nullptr);
        }
        return true;
    }
    if (command == "emit") {
        emit_all(*event, payload);
    } else {
        auto target = string_arg("target");
        if (!target) {
            invocation.responder.reject("Command plugin:event|emit_to needs the string target.");
            return true;
        }
        (void)emit_to(*target, *event, payload);
    }
    invocation.responder.resolve(nullptr);
    return true;
}

bool App::has_scheme(std::string const& scheme) const {
    return m_sync_schemes.contains(scheme) || m_async_schemes.contains(scheme);
}

// Synchronous names come first; a scheme registered both ways appears twice.
std::vector<std::string> App::scheme_names() const {
    std::vector<std::string> names;
    for (auto const& [name, h] : m_sync_schemes)
        names.push_back(name);
    for (auto const& [name, h] : m_async_schemes)
        names.push_back(name);
    return names;
}

void App::dispatch_scheme_request(std::string const& scheme, SchemeRequest request,
                                  SchemeResponder responder) {
    // Synchronous handlers take precedence, and only they are answered here; an asynchronous one
    // takes the responder. A handler that throws gets no answer from here.
    try {
        if (auto it = m_sync_schemes.find(scheme); it != m_sync_schemes.end()) {
            responder.respond(it->second(*this, request));
            return;
        }
        if (auto it = m_async_schemes.find(scheme); it != m_async_schemes.end()) {
            it->second(*this, std::move(request), std::move(responder));
            return;
        }
    } catch (std::exception const& e) {
        std::fprintf(stderr, "the handler of the scheme %s threw: %s\n", scheme.c_str(), e.what());
        return;
    } catch (...) {
        std::fprintf(stderr, "the handler of the scheme %s threw\n", scheme.c_str());
        return;
    }
    // Reached only when neither map holds the scheme.
    responder.respond({404, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string("Not found")});
}

} // namespace quorvel::shell
