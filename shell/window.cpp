/*
 * Runs a window's actions on the main thread and keeps a locked snapshot of its state that any
 * thread may read. Callers on other threads go through on_main or call_on_main, which hold a
 * shared reference to the window and check the backend when the queued call runs. The snapshot
 * holds the URL, title, minimized, focused, fullscreen and closed flags. Backend callbacks update
 * it through the note_* methods and page_changed. fire passes each window event to the window's
 * own hook and then to the App, and on destroyed also tells the App the window is gone.
 */
#include "shell/window.hpp"

#include "base/json.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/main_call.hpp"

#include <algorithm>

namespace quorvel::shell {

// Returns the enumerator's name; a value outside the enum, such as a cast integer, gives
// "unknown".
char const* to_string(WindowEventKind kind) {
    switch (kind) {
    case WindowEventKind::close_requested:
        return "close_requested";
    case WindowEventKind::destroyed:
        return "destroyed";
    case WindowEventKind::focused:
        return "focused";
    case WindowEventKind::unfocused:
        return "unfocused";
    case WindowEventKind::resized:
        return "resized";
    case WindowEventKind::moved:
        return "moved";
    case WindowEventKind::minimized:
        return "minimized";
    case WindowEventKind::restored:
        return "restored";
    }
    return "unknown";
}

char const* to_string(ProgressState state) {
    switch (state) {
    case ProgressState::none:
        return "none";
    case ProgressState::normal:
        return "normal";
    case ProgressState::indeterminate:
        return "indeterminate";
    case ProgressState::paused:
        return "paused";
    case ProgressState::error:
        return "error";
    }
    return "unknown";
}

Window::Window(App& app, WindowOptions options)
    : m_app(app), m_label(options.label), m_options(std::move(options)) {
    // The snapshot starts from the requested URL and title, so url() and title() have an answer
    // before the page loads.
    m_snapshot.with_lock([&](Snapshot& s) {
        s.url = m_options.url;
        s.title = m_options.title;
    });
}

Window::~Window() = default;

// Each getter copies under the snapshot lock. The values change only through the note_* calls,
// page_changed, detach and fire, so they can lag the backend.
std::string Window::url() const {
    return m_snapshot.with_lock([](Snapshot const& s) { return s.url; });
}
std::string Window::title() const {
    return m_snapshot.with_lock([](Snapshot const& s) { return s.title; });
}
bool Window::is_minimized() const {
    return m_snapshot.with_lock([](Snapshot const& s) { return s.minimized; });
}
bool Window::is_focused() const {
    return m_snapshot.with_lock([](Snapshot const& s) { return s.focused; });
}
bool Window::is_fullscreen() const {
    return m_snapshot.with_lock([](Snapshot const& s) { return s.fullscreen; });
}
bool Window::is_closed() const {
    return m_snapshot.with_lock([](Snapshot const& s) { return s.closed; });
}

UserError Window::closed_error() const {
    return UserError("The window " + m_label + " is closed.");
}

// The check runs when the queued call executes, not when it is made. A close queued earlier
// therefore makes later calls fail with closed_error, even though the window looked open when they
// were made.
Result<void> Window::on_main(std::function<Result<void>(detail::WindowBackend&)> op) {
    auto self = shared_from_this();
    return detail::call_on_main<void>(m_app, [self, op = std::move(op)]() -> Result<void> {
        if (!self->m_backend || self->m_closing)
            return unexpected(self->closed_error());
        return op(*self->m_backend);
    });
}

Result<void> Window::minimize() {
    return on_main([](detail::WindowBackend& b) { return b.minimize(); });
}
Result<void> Window::unminimize() {
    return on_main([](detail::WindowBackend& b) { return b.unminimize(); });
}
Result<void> Window::focus() {
    return on_main([](detail::WindowBackend& b) { return b.focus(); });
}
Result<void> Window::set_fullscreen(bool on) {
    return on_main([on](detail::WindowBackend& b) { return b.set_fullscreen(on); });
}
Result<void> Window::navigate(std::string const& url) {
    return on_main([url](detail::WindowBackend& b) { return b.navigate(url); });
}
Result<void> Window::set_title(std::string const& title) {
    // Capturing this is enough here, because on_main keeps the window alive. The snapshot takes
    // the title only after the backend accepted it.
    return on_main([this, title](detail::WindowBackend& b) -> Result<void> {
        QV_TRY(b.set_title(title));
        note_title(title);
        return {};
    });
}

Result<void> Window::set_taskbar_progress(ProgressState state, unsigned percent) {
    // Clamps the percentage, so 250 becomes 100 before it reaches the backend and the App.
    percent = std::min(percent, 100u);
    return on_main([this, state, percent](detail::WindowBackend& b) -> Result<void> {
        QV_TRY(b.set_taskbar_progress(state, percent));
        m_app.report_taskbar(m_label, state, percent);
        return {};
    });
}

// The closed check is only a fast path. Once the delivery is queued, the call reports success even
// if the window closes before it runs, and any delivery result is dropped.
Result<void> Window::emit(std::string const& event, Json const& payload) {
    if (is_closed())
        return unexpected(closed_error());
    auto self = shared_from_this();
    auto deliver = [self, event, payload] {
        if (self->m_backend && !self->m_closing)
            (void)self->m_backend->deliver_event(event, payload);
    };
    // On the main thread the event is delivered at once; from any other thread it is posted.
    if (m_app.on_main_thread())
        deliver();
    else
        m_app.post_main(std::move(deliver));
    return {};
}

Result<void> Window::close() {
    auto self = shared_from_this();
    return detail::call_on_main<void>(m_app, [self] { return self->close_on_main(); });
}

Result<void> Window::close_on_main() {
    if (!m_backend || m_closing)
        return unexpected(closed_error());
    // The hook may close other windows, or this one again; the flag keeps that from recursing.
    m_closing = true;
    // The hook fires while the backend is still attached, so the hook can still reach it. The
    // destroyed event is fired separately through fire.
    fire(WindowEventKind::close_requested);
    m_backend->destroy();
    return {};
}

void Window::close_requested_by_user() {
    (void)close_on_main();
}

void Window::attach(std::unique_ptr<detail::WindowBackend> backend) {
    m_backend = std::move(backend);
}

// After this, on_main, close and emit all refuse the window.
void Window::detach() {
    m_backend.reset();
    m_snapshot.with_lock([](Snapshot& s) { s.closed = true; });
}

void Window::page_changed(std::string const& url) {
    // Listener ids from the earlier page stop counting, so has_listener is false until the new
    // page adds its own.
    m_listeners.clear();
    m_snapshot.with_lock([&](Snapshot& s) { s.url = url; });
}

void Window::note_url(std::string const& url) {
    m_snapshot.with_lock([&](Snapshot& s) { s.url = url; });
}

void Window::note_title(std::string const& title) {
    m_snapshot.with_lock([&](Snapshot& s) { s.title = title; });
}

void Window::note_state(std::optional<bool> minimized, std::optional<bool> focused,
                        std::optional<bool> fullscreen) {
    m_snapshot.with_lock([&](Snapshot& s) {
        // An empty optional leaves that flag unchanged. For example, note_state({}, true, {}) sets
        // only focused.
        if (minimized)
            s.minimized = *minimized;
        if (focused)
            s.focused = *focused;
        if (fullscreen)
            s.fullscreen = *fullscreen;
    });
}

void Window::fire(WindowEventKind kind) {
    auto self = shared_from_this(); // the hook or the App may drop the last other reference
    // The window is marked closed before the hooks run, so is_closed is true inside them and emit
    // refuses.
    if (kind == WindowEventKind::destroyed) {
        m_snapshot.with_lock([](Snapshot& s) {
            s.closed = true;
            s.focused = false;
        });
    }
    if (m_options.on_event)
        m_options.on_event(*this, kind);
    m_app.window_event(*this, kind);
    // After the hooks, m_closing makes on_main refuse even while a backend is still attached. The
    // App hears window_gone last.
    if (kind == WindowEventKind::destroyed) {
        m_closing = true;
        m_listeners.clear();
        m_app.window_gone(m_label);
    }
}

std::uint64_t Window::add_listener(std::string const& event) {
    // Ids count up and are not reused, and one event may hold several ids. Removing an unknown id
    // does nothing.
    auto id = m_next_listener++;
    m_listeners.emplace(id, event);
    return id;
}

void Window::remove_listener(std::uint64_t id) {
    m_listeners.erase(id);
}

bool Window::has_listener(std::string const& event) const {
    return std::any_of(m_listeners.begin(), m_listeners.end(),
                       [&](auto const& l) { return l.second == event; });
}

void* Window::native_toplevel() const {
    // Returns null once the backend is detached or was never attached.
    return m_backend ? m_backend->native_toplevel() : nullptr;
}

} // namespace quorvel::shell
