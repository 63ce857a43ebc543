/*
 * Collects plug-ins, URL scheme handlers, the dispatcher and hooks through chained setters that
 * cannot fail, then checks names and builds the App at build time. A scheme registered twice is
 * only recorded when registered and reported by build. build moves the parts and the setup step
 * out of the builder, picks the backend and runs plug-in and user setups inside the backend's
 * start. run builds, runs the loop and shuts the App down on the same thread.
 */
#include "shell/builder.hpp"

#include "runtime/runtime.hpp"
#include "shell/backend.hpp"
#include "shell/page_script.hpp"

#include <set>

namespace quorvel::shell {

namespace {
// The name must start with a lowercase letter, then hold only lowercase letters, digits, '+', '-'
// or '.'; "app+v2" passes, "2app" and "App" fail.
bool is_valid_scheme_name(std::string_view name) {
    if (name.empty() || !(name[0] >= 'a' && name[0] <= 'z'))
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return false;
    return true;
}

Result<void> check_parts(App::Parts const& parts) {
    // Seeding the set makes a plug-in named "event" fail as registered twice.
    std::set<std::string> names{"event"}; // the shell's own event commands live under this name
    for (auto const& plugin : parts.plugins) {
        // Commands are keyed like "plugin:event|listen", with '|' after the plug-in name, so a
        // name holding '|' is refused.
        if (plugin.name.empty() || plugin.name.find('|') != std::string::npos)
            return fail("The plug-in name \"" + plugin.name + "\" is not valid.");
        if (!names.insert(plugin.name).second)
            return fail("The plug-in " + plugin.name + " is registered twice.");
    }
    std::set<std::string> schemes;
    auto check_scheme = [&](std::string const& name) -> Result<void> {
        if (!is_valid_scheme_name(name))
            return fail("The URL scheme name \"" + name + "\" is not valid.");
        if (!schemes.insert(name).second)
            return fail("The URL scheme " + name + " is registered twice.");
        return {};
    };
    for (auto const& [name, h] : parts.sync_schemes)
        QV_TRY(check_scheme(name));
    for (auto const& [name, h] : parts.async_schemes)
        QV_TRY(check_scheme(name));
    return {};
}
} // namespace

Builder& Builder::plugin(Plugin plugin) {
    m_parts.plugins.push_back(std::move(plugin));
    return *this;
}

// A name already in either map is recorded rather than failing the chain; try_emplace keeps the
// first handler, and only the last duplicate name is kept for the error.
Builder& Builder::scheme(std::string name, SyncSchemeHandler handler) {
    if (m_parts.async_schemes.contains(name))
        m_duplicate_scheme = name;
    if (!m_parts.sync_schemes.try_emplace(name, std::move(handler)).second)
        m_duplicate_scheme = name;
    return *this;
}

Builder& Builder::scheme_async(std::string name, AsyncSchemeHandler handler) {
    if (m_parts.sync_schemes.contains(name))
        m_duplicate_scheme = name;
    if (!m_parts.async_schemes.try_emplace(name, std::move(handler)).second)
        m_duplicate_scheme = name;
    return *this;
}

Builder& Builder::invoke_handler(Dispatcher dispatcher) {
    m_parts.dispatcher = std::move(dispatcher);
    return *this;
}

Builder& Builder::setup(std::function<Result<void>(App&)> setup) {
    m_setup = std::move(setup);
    return *this;
}

Builder& Builder::on_exit(std::function<void(App&)> hook) {
    m_parts.on_exit = std::move(hook);
    return *this;
}

Builder& Builder::runtime_options(unsigned workers, unsigned blocking) {
    m_workers = workers;
    m_blocking = blocking;
    return *this;
}

Result<std::shared_ptr<App>> Builder::build(ShellConfig config, BackendKind kind) {
    // This is checked first, so a duplicate scheme is reported before a bad plug-in name.
    if (!m_duplicate_scheme.empty())
        return fail("The URL scheme " + m_duplicate_scheme + " is registered twice.");
    QV_TRY(check_parts(m_parts));
    // An empty page object name skips the identifier check.
    if (!config.page_object.empty() && !is_valid_js_identifier(config.page_object))
        return fail("The page object name \"" + config.page_object + "\" is not valid.");

    std::unique_ptr<detail::Backend> backend;
    if (kind == BackendKind::headless) {
        backend = detail::make_headless_backend();
    } else {
        QV_ASSIGN_OR_RETURN(backend, detail::make_webkit_backend());
    }
    auto parts = std::move(m_parts);
    m_parts = {};
    parts.config = std::move(config);
    parts.runtime = std::make_unique<runtime::Runtime>(runtime::Runtime::Options{m_workers, m_blocking});
    auto* raw_backend = backend.get();
    auto app = std::make_shared<App>(std::move(parts), std::move(backend));
    app->runtime().keep_alive_while_blocking(app);

    auto setup = std::move(m_setup);
    // The lambda captures locals by reference, so start must run it before returning; plug-in
    // setups run before the user's setup, whose error is wrapped as the cause of a UserError.
    auto started = raw_backend->start([&]() -> Result<void> {
        app->run_plugin_setups();
        if (setup) {
            auto done = setup(*app);
            if (!done)
                return unexpected(UserError("The application's setup step failed").because(done.error()));
        }
        return {};
    });
    // The App and its runtime already exist, so a failed start still shuts them down before the
    // error is returned.
    if (!started) {
        app->shutdown();
        return unexpected(std::move(started).error());
    }
    return app;
}

Result<int> Builder::run(ShellConfig config, BackendKind kind) {
    QV_ASSIGN_OR_RETURN(auto app, build(std::move(config), kind));
    int const code = app->run();
    app->shutdown();
    return code;
}

} // namespace quorvel::shell
