/*
 * Decides, for the main and settings windows, which navigations load in place, which are reloaded
 * from the app's own scheme, and which go to the default browser. It also builds the main window's
 * options with those handlers attached. A handler returns false, or deny, to refuse the load in
 * the webview. Browser launches must be admitted by BrowserLaunches and then run on the blocking
 * pool. In-app reloads are posted to the main thread.
 */
#include "apps/desktop/app/windows.hpp"

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/app/link_policy.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "platform/opener.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace quorvel::app {

void open_in_browser(shell::App& app, std::string_view label, shell::NavigationRequest const& request) {
    auto const target = browser_target(remote_state(app)->url, request.url);
    // Nothing opens when browser_target finds no browser form of the link, or when BrowserLaunches
    // refuses this window's action.
    if (!target || !app.state<BrowserLaunches>()->admit(label, request.action))
        return;
    auto const opener = app.state<platform::Opener>();
    app.runtime().post_blocking([opener, target = *target] { (void)opener->open_url(target); });
}

namespace {

// Our pages under the Windows host name: load them from our scheme in the same window instead.
bool redirected_to_own_scheme(shell::App& app, std::string_view label, std::string const& url) {
    auto const ours = own_scheme_form(url);
    if (!ours)
        return false;
    // Not from inside the navigation callback: the new load starts after it has been refused.
    app.post_main([&app, label = std::string(label), target = *ours] {
        // The window is looked up again by label when the task runs, so a window closed in the
        // meantime is skipped; the label is copied because the view may not outlive the call.
        if (auto const window = app.window(label))
            (void)window->navigate(target);
    });
    return true;
}

} // namespace

bool main_window_navigation(shell::App& app, shell::NavigationRequest const& request) {
    // This check comes before is_internal_url, so a page with an own-scheme form is always refused
    // here and reloaded from that scheme.
    if (redirected_to_own_scheme(app, MAIN_WINDOW, request.url))
        return false;
    if (is_internal_url(request.url))
        return true;
    open_in_browser(app, MAIN_WINDOW, request);
    return false;
}

bool settings_window_navigation(shell::App& app, shell::NavigationRequest const& request) {
    // Only settings pages are redirected; any other URL goes to the browser.
    if (is_settings_url(request.url) && redirected_to_own_scheme(app, SETTINGS_WINDOW, request.url))
        return false;
    if (is_settings_url(request.url))
        return true;
    open_in_browser(app, SETTINGS_WINDOW, request);
    return false;
}

shell::NewWindowDecision open_new_window_in_browser(shell::App& app, std::string_view label,
                                                    shell::NavigationRequest const& request) {
    open_in_browser(app, label, request);
    // Every new-window request is denied, whether or not the browser was launched.
    return shell::NewWindowDecision::deny;
}

void close_settings_window(shell::App& app) {
    if (auto const settings = app.window(SETTINGS_WINDOW))
        (void)settings->close();
}

void close_settings_on_main_close(shell::App& app, shell::WindowEventKind kind) {
    // Only a close request closes the settings window; other events are ignored.
    if (kind == shell::WindowEventKind::close_requested)
        close_settings_window(app);
}

shell::WindowOptions main_window_options(shell::App& app, std::string start_url) {
    shell::WindowOptions o;
    o.label = std::string(MAIN_WINDOW);
    o.url = std::move(start_url);
    o.title = "Quorvel";
    o.width = 1280;
    o.height = 800;
    o.min_width = 960;
    o.min_height = 600;
    // The handlers hold the App by reference, so the App must outlive the window.
    o.on_navigation = [&app](shell::NavigationRequest const& r) { return main_window_navigation(app, r); };
    o.on_new_window = [&app](shell::NavigationRequest const& r) {
        return open_new_window_in_browser(app, MAIN_WINDOW, r);
    };
    o.on_event = [&app](shell::Window&, shell::WindowEventKind kind) {
        close_settings_on_main_close(app, kind);
    };
    return o;
}

} // namespace quorvel::app
