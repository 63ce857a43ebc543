#pragma once

// What the App needs of a backend. Internal to the shell: only the backends and the App include it.

#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "shell/types.hpp"

#include <functional>
#include <memory>
#include <string>

namespace quorvel::shell::detail {

// The native half of one window. Main thread only.
class WindowBackend {
  public:
    virtual ~WindowBackend() = default;
    virtual Result<void> minimize() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> focus() = 0;
    virtual Result<void> set_fullscreen(bool on) = 0;
    virtual Result<void> navigate(std::string const& url) = 0;
    virtual Result<void> set_title(std::string const& title) = 0;
    virtual Result<void> deliver_event(std::string const& event, Json const& payload) = 0;
    virtual Result<void> set_taskbar_progress(ProgressState state, unsigned percent) = 0;
    // Destroys the native window; it then reports `destroyed` through Window::fire.
    virtual void destroy() = 0;
    // The native toplevel (a GtkWindow for the WebKitGTK backend), or null.
    virtual void* native_toplevel() { return nullptr; }
};

class Backend {
  public:
    virtual ~Backend() = default;
    // Called once by the App it serves, from its constructor.
    virtual void bind(App& app) = 0;
    // Any thread. Tasks posted after stop() are dropped (destroyed unrun).
    virtual void post(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;
    // Runs `body` on the main thread once the loop is ready and waits for it. Called once, by the builder.
    virtual Result<void> start(std::function<Result<void>()> body) = 0;
    // Waits for the loop to end and gives its exit code.
    virtual int run() = 0;
    // Ends the loop. Any thread.
    virtual void quit(int code) = 0;
    // Ends the loop if it runs, and drops every queued task. Called by App::shutdown.
    virtual void stop() = 0;
    // Lets go of what the backend holds of the platform, after stop() and once the windows are gone, on the
    // main thread (App::shutdown). The backend then only drops what is posted to it, and its destruction,
    // which may come later on another thread, touches nothing of the platform.
    virtual void release_native() {}
    // Main thread.
    virtual Result<std::unique_ptr<WindowBackend>> create_window(Window& window) = 0;
};

std::unique_ptr<Backend> make_headless_backend();
Result<std::unique_ptr<Backend>> make_webkit_backend();

} // namespace quorvel::shell::detail
