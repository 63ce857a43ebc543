/*
 * Runs the headless backend: each window's native half is a record that keeps the Window's
 * minimized, focused and fullscreen state and fires the events a real window would, while events,
 * taskbar states and closings go to the logs under their lock. The main thread is a thread that
 * start() launches; it runs posted tasks in order until quit() or stop() ends it, and run() waits
 * for that end. The live list lets focus() reach the other windows, and only records on the main
 * thread change it.
 */
#include "shell/backends/headless/headless_backend.hpp"

#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

#include <algorithm>
#include <future>

namespace quorvel::shell::detail {

namespace {
class HeadlessWindow final : public WindowBackend {
  public:
    // Creates the window's empty log entry, so a window that never received anything still appears
    // in logs.windows.
    HeadlessWindow(HeadlessBackend& backend, Window& window) : m_backend(backend), m_window(window) {
        m_backend.live_windows().push_back(&m_window);
        m_backend.logs().with_lock([&](HeadlessBackend::Logs& logs) { logs.windows[m_window.label()]; });
    }
    // Leaves the live list even when destroy() never ran; a second forget() finds nothing to
    // erase.
    ~HeadlessWindow() override { forget(); }

    Result<void> minimize() override {
        if (m_window.is_minimized())
            return {};
        bool was_focused = m_window.is_focused();
        // Minimizing also drops focus, and unfocused fires before minimized, only for a window
        // that had focus.
        m_window.note_state(true, false, std::nullopt);
        if (was_focused)
            m_window.fire(WindowEventKind::unfocused);
        m_window.fire(WindowEventKind::minimized);
        return {};
    }
    Result<void> unminimize() override {
        if (!m_window.is_minimized())
            return {};
        m_window.note_state(false, std::nullopt, std::nullopt);
        m_window.fire(WindowEventKind::restored);
        return {};
    }
    Result<void> focus() override {
        // A minimized window is restored first, so restored fires before focused.
        QV_TRY(unminimize());
        if (m_window.is_focused())
            return {};
        // Each other focused window hears unfocused before this one hears focused.
        for (Window* other : m_backend.live_windows()) {
            if (other != &m_window && other->is_focused()) {
                other->note_state(std::nullopt, false, std::nullopt);
                other->fire(WindowEventKind::unfocused);
            }
        }
        m_window.note_state(std::nullopt, true, std::nullopt);
        m_window.fire(WindowEventKind::focused);
        return {};
    }
    Result<void> set_fullscreen(bool on) override {
        m_window.note_state(std::nullopt, std::nullopt, on);
        return {};
    }
    Result<void> navigate(std::string const& url) override {
        auto const& handler = m_window.options().on_navigation;
        // With no handler every URL is taken; a refused one leaves the page as it was.
        if (!handler || handler({url}))
            m_window.page_changed(url);
        return {};
    }
    Result<void> set_title(std::string const&) override { return {}; }
    Result<void> deliver_event(std::string const& event, Json const& payload) override {
        log([&](HeadlessBackend::WindowLog& log) { log.events.push_back({event, payload}); });
        return {};
    }
    Result<void> set_taskbar_progress(ProgressState state, unsigned percent) override {
        log([&](HeadlessBackend::WindowLog& log) { log.taskbar.push_back({state, percent}); });
        return {};
    }
    void destroy() override {
        // A second destroy does nothing, so destroyed fires once and closed lists the label once.
        if (m_destroyed)
            return;
        m_destroyed = true;
        forget();
        m_backend.logs().with_lock(
            [&](HeadlessBackend::Logs& logs) { logs.closed.push_back(m_window.label()); });
        m_window.fire(WindowEventKind::destroyed);
    }

  private:
    template <class F> void log(F&& f) {
        // The map's operator[] creates the window's entry if it is missing.
        m_backend.logs().with_lock([&](HeadlessBackend::Logs& logs) { f(logs.windows[m_window.label()]); });
    }
    void forget() {
        auto& live = m_backend.live_windows();
        live.erase(std::remove(live.begin(), live.end(), &m_window), live.end());
    }

    HeadlessBackend& m_backend;
    Window& m_window;
    bool m_destroyed = false;
};
} // namespace

std::unique_ptr<Backend> make_headless_backend() {
    return std::make_unique<HeadlessBackend>();
}

HeadlessBackend::~HeadlessBackend() {
    stop();
}

void HeadlessBackend::post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_ended) {
            m_queue.push_back(std::move(task));
            m_wake.notify_all();
            return;
        }
    }
    // Dropped: whoever waits on the task sees it destroyed unrun. Destroyed outside the lock, since a task's
    // captures may post again.
    task = nullptr;
}

bool HeadlessBackend::on_main_thread() const {
    return std::this_thread::get_id() == m_main_id;
}

void HeadlessBackend::loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            // The end wins over queued work: tasks still queued when quit() comes are destroyed
            // after the loop, outside the lock, not run.
            m_wake.wait(lock, [&] { return m_ended || !m_queue.empty(); });
            if (m_ended)
                break;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Runs outside the lock, so a task may post again.
        runtime::run_guarded(task, "a main-thread task");
    }
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_queue);
    }
    dropped.clear();
}

Result<void> HeadlessBackend::start(std::function<Result<void>()> body) {
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    // The thread reports its id before looping, and the body is posted only after m_main_id is
    // set, so on_main_thread() holds inside the body.
    m_thread = std::thread([this, &started] {
        started.set_value(std::this_thread::get_id());
        loop();
    });
    m_main_id = id.get();
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto result = done->get_future();
    post([done = std::move(done), body = std::move(body)] { done->set_value(body()); });
    try {
        return result.get();
    } catch (std::future_error const&) {
        return fail("The event loop ended before the application was set up.");
    }
}

int HeadlessBackend::run() {
    {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_ended; });
    }
    if (m_thread.joinable() && !on_main_thread())
        m_thread.join();
    return m_code;
}

std::optional<int> HeadlessBackend::wait_for_exit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // Gives nothing when the timeout passes first.
    if (!m_wake.wait_for(lock, timeout, [&] { return m_ended; }))
        return std::nullopt;
    return m_code;
}

void HeadlessBackend::quit(int code) {
    std::lock_guard lock(m_mutex);
    // Only the first code counts: quit(3) followed by stop()'s quit(0) leaves 3.
    if (!m_ended) {
        m_ended = true;
        m_code = code;
    }
    m_wake.notify_all();
}

void HeadlessBackend::stop() {
    quit(0);
    if (m_thread.joinable()) {
        // A thread cannot join itself, so stop() from the loop thread detaches it.
        if (on_main_thread())
            m_thread.detach();
        else
            m_thread.join();
    }
}

Result<std::unique_ptr<WindowBackend>> HeadlessBackend::create_window(Window& window) {
    auto native = std::make_unique<HeadlessWindow>(*this, window);
    // The first page goes through the navigation handler, as a real view's first load does.
    auto const& handler = window.options().on_navigation;
    auto const& url = window.options().url;
    // The record exists, and so the window is live, before its first page is set; a refused first
    // URL becomes about:blank.
    window.page_changed(!handler || handler({url}) ? url : std::string("about:blank"));
    return std::unique_ptr<WindowBackend>(std::move(native));
}

} // namespace quorvel::shell::detail
