#pragma once

// One window of the application: a native window holding one web view, known by its label.
//
// Owned by the App's window registry from its building until it is destroyed; others hold shared references,
// which stay valid (and answer "closed") after the window is gone. Every method may be called from any
// thread: from a worker the operation runs on the main thread and waits for it (the main thread never waits
// for a worker, so this cannot deadlock); on the main thread it runs directly.

#include "base/guarded.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "shell/types.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quorvel::shell {

namespace detail {
class WindowBackend;
}

class Window : public std::enable_shared_from_this<Window> {
  public:
    Window(App& app, WindowOptions options);
    ~Window();
    Window(Window const&) = delete;
    Window& operator=(Window const&) = delete;

    std::string const& label() const { return m_label; }
    std::string url() const; // the page shown now
    std::string title() const;
    bool is_minimized() const;
    bool is_focused() const;
    bool is_fullscreen() const;
    bool is_closed() const;

    Result<void> minimize();
    Result<void> unminimize();
    Result<void> focus();
    // Asks the window to close: its hook hears the close request, then the window is destroyed.
    Result<void> close();
    Result<void> set_fullscreen(bool on);
    Result<void> navigate(std::string const& url);
    Result<void> set_title(std::string const& title);
    // Sends an event to the page's listeners. Does not wait for the main thread; events keep their order.
    Result<void> emit(std::string const& event, Json const& payload);
    // percent is clamped to 100.
    Result<void> set_taskbar_progress(ProgressState state, unsigned percent);

    App& app() const { return m_app; }

    // The native toplevel (a GtkWindow under WebKitGTK) for the platform layer's dialogs, or null when the
    // window is closed or has none. Main thread only.
    void* native_toplevel() const;

    // The backend side, main thread only.
    WindowOptions const& options() const { return m_options; }
    void attach(std::unique_ptr<detail::WindowBackend> backend);
    // The App is going away: the native side goes first, while its backend still exists. Holders of the
    // window then find it closed.
    void detach();
    // The page changed: a new document was committed at `url`; its event listeners are gone.
    void page_changed(std::string const& url);
    // The URL changed within the same document (a fragment, the history API).
    void note_url(std::string const& url);
    void note_title(std::string const& title);
    void note_state(std::optional<bool> minimized, std::optional<bool> focused,
                    std::optional<bool> fullscreen);
    // A native event; destroyed also removes the window from the App.
    void fire(WindowEventKind kind);
    // The user asked to close the window (its close button).
    void close_requested_by_user();
    std::uint64_t add_listener(std::string const& event);
    void remove_listener(std::uint64_t id);
    bool has_listener(std::string const& event) const;

  private:
    struct Snapshot {
        std::string url;
        std::string title;
        bool minimized = false;
        bool focused = false;
        bool fullscreen = false;
        bool closed = false;
    };

    Result<void> on_main(std::function<Result<void>(detail::WindowBackend&)> op);
    Result<void> close_on_main();
    UserError closed_error() const;

    App& m_app;
    std::string const m_label;
    WindowOptions const m_options;
    Guarded<Snapshot> m_snapshot;
    // Main thread only.
    std::unique_ptr<detail::WindowBackend> m_backend;
    std::map<std::uint64_t, std::string> m_listeners;
    std::uint64_t m_next_listener = 1;
    bool m_closing = false;
};

} // namespace quorvel::shell
