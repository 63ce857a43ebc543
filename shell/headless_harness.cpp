/*
 * Drives a headless App from a test thread. Invocations and scheme requests are posted to the main
 * thread with a shared promise that carries the answer back; the other driver calls run there
 * through on_main and wait. Navigation, new-window, download and close calls run the window's own
 * handlers as a backend would. The log readers copy the headless backend's records under its lock,
 * most after a main-thread round trip so that work posted earlier has landed.
 */
#include "shell/headless_harness.hpp"

#include "shell/main_call.hpp"

namespace quorvel::shell {

namespace {
// How long each await waits before reporting a hang instead of blocking the test.
constexpr auto GUARD = std::chrono::seconds(10);
}

Result<std::unique_ptr<HeadlessHarness>> HeadlessHarness::create(Builder builder, ShellConfig config) {
    QV_ASSIGN_OR_RETURN(auto app, builder.build(std::move(config), BackendKind::headless));
    // The constructor is private, so the pointer is built with new here rather than make_unique.
    return std::unique_ptr<HeadlessHarness>(new HeadlessHarness(std::move(app)));
}

HeadlessHarness::HeadlessHarness(std::shared_ptr<App> app) : m_app(std::move(app)) {}
HeadlessHarness::~HeadlessHarness() {
    m_app->shutdown();
}

detail::HeadlessBackend& HeadlessHarness::backend() {
    return static_cast<detail::HeadlessBackend&>(m_app->backend());
}

// The result is dropped: once the loop has ended, fn never runs and the caller gets no sign of it.
// Capturing fn by reference holds because call_on_main waits.
void HeadlessHarness::on_main(std::function<void()> fn) {
    (void)detail::call_on_main<void>(*m_app, [&]() -> Result<void> {
        fn();
        return {};
    });
}

Result<std::shared_ptr<Window>> HeadlessHarness::open_window(WindowOptions options) {
    return m_app->build_window(std::move(options));
}

std::future<Outcome> HeadlessHarness::invoke(std::string const& window_label, std::string const& command_key,
                                             Json args) {
    // If the posted task is dropped unrun, the promise breaks and await reports the answer as
    // dropped.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    m_app->post_main(
        [app = m_app.get(), promise, window_label, command_key, args = std::move(args)]() mutable {
            // The window is looked up when the task runs, so a window closed after posting gives a
            // rejection.
            auto w = app->window(window_label);
            if (!w) {
                promise->set_value(Outcome::rejected("There is no window " + window_label + "."));
                return;
            }
            app->dispatch_invocation(
                window_label, window_label, w->url(), command_key, std::move(args),
                app->command_responder([promise](Outcome o) { promise->set_value(std::move(o)); }));
        });
    return future;
}

std::future<Outcome> HeadlessHarness::invoke(std::string const& window_label, std::string const& page_url,
                                             std::string const& command_key, Json args) {
    // The record moves in its own round trip before the call is posted, and only when the URL
    // differs; invoking with the window's current URL leaves it as it is.
    on_main([&] {
        if (auto w = m_app->window(window_label); w && w->url() != page_url)
            w->page_changed(page_url);
    });
    return invoke(window_label, command_key, std::move(args));
}

Outcome HeadlessHarness::await(std::future<Outcome> future) {
    // A timeout gives a rejected Outcome with a marker text, so a hung call fails the test's
    // comparison; the scheme await below does the same.
    if (future.wait_for(GUARD) != std::future_status::ready)
        return Outcome::rejected("(no answer within the test's time limit)");
    try {
        return future.get();
    } catch (std::future_error const&) {
        return Outcome::rejected("(the answer was dropped)");
    }
}

std::future<SchemeResponse> HeadlessHarness::request(std::string const& url, SchemeRequest request) {
    auto promise = std::make_shared<std::promise<SchemeResponse>>();
    auto future = promise->get_future();
    request.url = url;
    auto colon = url.find(':');
    std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
    m_app->post_main([app = m_app.get(), promise, scheme, request = std::move(request)]() mutable {
        app->dispatch_scheme_request(
            scheme, std::move(request),
            app->scheme_responder([promise](SchemeResponse r) { promise->set_value(std::move(r)); }));
    });
    return future;
}

SchemeResponse HeadlessHarness::await(std::future<SchemeResponse> future) {
    if (future.wait_for(GUARD) != std::future_status::ready)
        return {0, {}, std::string("(no answer within the test's time limit)")};
    try {
        return future.get();
    } catch (std::future_error const&) {
        return {0, {}, std::string("(the answer was dropped)")};
    }
}

bool HeadlessHarness::navigate(std::string const& label, std::string const& url, UserAction action) {
    bool allowed = false;
    on_main([&] {
        auto w = m_app->window(label);
        // A missing or closed window refuses; a window with no handler allows any navigation and
        // records it.
        if (!w || w->is_closed())
            return;
        auto const& handler = w->options().on_navigation;
        allowed = !handler || handler({url, action});
        if (allowed)
            w->page_changed(url);
    });
    return allowed;
}

std::optional<NewWindowDecision>
HeadlessHarness::request_new_window(std::string const& label, std::string const& url, UserAction action) {
    std::optional<NewWindowDecision> decision;
    on_main([&] {
        auto w = m_app->window(label);
        if (!w)
            return;
        // The request is logged before the handler runs, so it is recorded even when denied; with
        // no handler the answer is deny.
        backend().logs().with_lock([&](detail::HeadlessBackend::Logs& logs) {
            logs.windows[label].new_window_requests.push_back(url);
        });
        auto const& handler = w->options().on_new_window;
        decision = handler ? handler({url, action}) : NewWindowDecision::deny;
    });
    return decision;
}

std::optional<std::filesystem::path> HeadlessHarness::download(std::string const& label,
                                                               std::string const& url,
                                                               std::filesystem::path proposed,
                                                               bool succeeds) {
    std::optional<std::filesystem::path> destination;
    on_main([&] {
        auto w = m_app->window(label);
        if (!w || !w->options().on_download)
            return;
        // The handler may set `requested.destination`; a false answer cancels, and then no
        // finished event follows.
        DownloadEvent requested{DownloadEvent::Kind::requested, url, proposed, false};
        if (!w->options().on_download(requested))
            return;
        destination = requested.destination;
        DownloadEvent finished{DownloadEvent::Kind::finished, url, requested.destination, succeeds};
        w->options().on_download(finished);
    });
    return destination;
}

void HeadlessHarness::close(std::string const& label) {
    on_main([&] {
        if (auto w = m_app->window(label))
            w->close_requested_by_user();
    });
}

std::vector<EmittedEvent> HeadlessHarness::events(std::string const& label) {
    // Events are posted to the main thread; one round trip there makes those sent before this call visible.
    on_main([] {});
    // The lambda returns the list by value, so the test keeps a copy after the lock is released.
    return backend().logs().with_lock(
        [&](detail::HeadlessBackend::Logs& logs) { return logs.windows[label].events; });
}

std::vector<TaskbarProgress> HeadlessHarness::taskbar(std::string const& label) {
    on_main([] {});
    return backend().logs().with_lock(
        [&](detail::HeadlessBackend::Logs& logs) { return logs.windows[label].taskbar; });
}

// No round trip: request_new_window logs its entries on the main thread before it returns.
std::vector<std::string> HeadlessHarness::new_window_requests(std::string const& label) {
    return backend().logs().with_lock(
        [&](detail::HeadlessBackend::Logs& logs) { return logs.windows[label].new_window_requests; });
}

std::vector<std::string> HeadlessHarness::closed_windows() {
    on_main([] {});
    return backend().logs().with_lock([](detail::HeadlessBackend::Logs& logs) { return logs.closed; });
}

std::optional<int> HeadlessHarness::wait_for_exit(std::chrono::milliseconds timeout) {
    return backend().wait_for_exit(timeout);
}

} // namespace quorvel::shell
