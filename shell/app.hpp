#pragma once

// The application as the shell runs it: the run time, the state registry, the windows, events, the folders,
// and the two pipelines (commands and URL schemes) that backends feed.
//
// One per process, built by `Builder` and shared: its owner (the builder's run, a test's harness) holds it,
// and so does every body on the run time's blocking pool while it runs, so that a body still running when the
// application ends touches nothing that is gone. The owner calls shutdown() on the thread that runs the App
// once the loop has ended; the last reference, wherever it drops, then only lets go of plain memory. Methods
// may be called from any thread unless they say otherwise.

#include "base/guarded.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "shell/responders.hpp"
#include "shell/types.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

namespace quorvel::shell {

class Window;

namespace detail {
class Backend;
struct Registry;
std::string type_name(std::type_info const& type);
} // namespace detail

struct Plugin {
    std::string name{};
    Dispatcher dispatch{};     // null: the plug-in has no commands
    std::string page_script{}; // injected after the config's page scripts
    std::function<void(App&)> on_setup{};
    std::function<void(App&, std::string const& webview_label)> on_webview_ready{};
    std::function<void(App&, RunEvent const&)> on_event{};
};

// The folders of the application. Any thread.
class Paths {
  public:
    explicit Paths(ShellConfig const& config) : m_config(config) {}
    // The installation's resource folder: the configured one, else "../share/<name>" beside the program,
    // <name> being the identifier's last dot-separated part.
    Result<std::filesystem::path> resource_dir() const;
    // $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>.
    Result<std::filesystem::path> data_dir() const;
    // The same as data_dir on Linux.
    Result<std::filesystem::path> local_data_dir() const;
    // $XDG_CACHE_HOME/<identifier>, else ~/.cache/<identifier>.
    Result<std::filesystem::path> cache_dir() const;
    // The user's downloads folder: XDG_DOWNLOAD_DIR of user-dirs.dirs, else ~/Downloads.
    Result<std::filesystem::path> download_dir() const;

  private:
    ShellConfig const& m_config;
};

using TaskbarHook =
    std::function<void(std::string const& window_label, ProgressState state, unsigned percent)>;

class App : public std::enable_shared_from_this<App> {
  public:
    struct Parts {
        ShellConfig config;
        std::vector<Plugin> plugins;
        std::map<std::string, SyncSchemeHandler> sync_schemes;
        std::map<std::string, AsyncSchemeHandler> async_schemes;
        Dispatcher dispatcher;
        // Runs once when the application ends, while the run time still serves: the place to stop work that
        // would otherwise call back into a run time being torn down (transfers in flight, for instance).
        std::function<void(App&)> on_exit;
        std::unique_ptr<runtime::Runtime> runtime;
    };

    App(Parts parts, std::unique_ptr<detail::Backend> backend);
    ~App();
    App(App const&) = delete;
    App& operator=(App const&) = delete;

    runtime::Runtime& runtime() { return *m_runtime; }

    // Runs `task` on a worker. Unlike Runtime::post it takes move-only callables (a task that owns a
    // responder), boxing them in a shared holder.
    template <class F> void post_worker(F&& task) {
        auto box = std::make_shared<std::decay_t<F>>(std::forward<F>(task));
        post_worker_erased([box] { (*box)(); });
    }
    ShellConfig const& config() const { return m_config; }
    Paths const& paths() const { return m_paths; }

    // Places a state object, once per type. A second placement keeps the first, says so on standard error
    // and gives false.
    template <class T> bool manage(std::shared_ptr<T> state) {
        return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
    }
    // The state object of that type. Asking for one that was never placed is a programming error: the process
    // ends naming the type. The registry's lock is held only for the look-up.
    template <class T> std::shared_ptr<T> state() {
        return std::static_pointer_cast<T>(state_erased(typeid(T)));
    }
    // Like state(), but null when it was never placed.
    template <class T> std::shared_ptr<T> try_state() {
        return std::static_pointer_cast<T>(try_state_erased(typeid(T)));
    }

    // Builds a window and opens it on its URL. Fails when a window of that label exists, or when the shell is
    // closing.
    Result<std::shared_ptr<Window>> build_window(WindowOptions options);
    std::shared_ptr<Window> window(std::string_view label) const;
    std::vector<std::string> window_labels() const;

    void emit_all(std::string const& event, Json const& payload);
    Result<void> emit_to(std::string_view label, std::string const& event, Json const& payload);

    // Runs `task` on the main thread, after what is already queued there. Dropped once the loop has ended.
    void post_main(std::function<void()> task);
    bool on_main_thread() const;

    // Ends the event loop with this exit code. Any thread.
    void exit(int code);

    // Where window taskbar progress goes; the platform layer installs it. Any thread.
    void set_taskbar_hook(TaskbarHook hook);

    // The icon files (PNG, smallest first) every window built from now on shows. Any thread.
    void set_window_icons(std::vector<std::filesystem::path> icons);
    std::vector<std::filesystem::path> window_icons() const;

    // Runs the event loop until it ends (the last window closed, or exit()), then tells the plug-ins.
    // The thread that built the App calls it.
    int run();

    // Ends the application's work, on the thread that built it, once the loop has ended (or instead of
    // running it): the exit hook, the main thread's queue, the run time (with the blocking pool's grace for
    // bodies still running), the windows and the backend's native side. A body that outlives it still finds
    // the states and the run time; its posts to the main thread and to the run time are dropped and it can
    // build no window. Once only; the destructor calls it for an owner that did not.
    void shutdown();
    // Whether the application has begun to end: set before the plug-ins hear the exit, and for good.
    bool closing() const { return m_exiting.load(); }

    // The backend side, main thread only.
    void dispatch_invocation(std::string const& window_label, std::string const& webview_label,
                             std::string const& page_url, std::string const& command_key, Json args,
                             CommandResponder responder);
    bool has_scheme(std::string const& scheme) const;
    std::vector<std::string> scheme_names() const;
    void dispatch_scheme_request(std::string const& scheme, SchemeRequest request, SchemeResponder responder);
    // A responder whose answer reaches `finish` on the main thread.
    CommandResponder command_responder(std::function<void(Outcome)> finish);
    SchemeResponder scheme_responder(std::function<void(SchemeResponse)> finish);
    // The scripts of the page's own world: the interface first, then the configured ones.
    std::vector<std::string> page_scripts() const;
    // A fresh key for one web view's page interface.
    static std::string new_invoke_key();
    // A signal asked the application to end (main thread).
    void end_on_signal(int signal);
    void window_event(Window& window, WindowEventKind kind);
    void webview_ready(std::string const& label);
    void window_gone(std::string const& label);
    void run_plugin_setups();
    void report_taskbar(std::string const& label, ProgressState state, unsigned percent);
    detail::Backend& backend() { return *m_backend; }
    std::string const& page_object() const { return m_page_object; }

  private:
    void post_worker_erased(std::function<void()> task);
    bool manage_erased(std::type_info const& type, std::shared_ptr<void> state);
    std::shared_ptr<void> state_erased(std::type_info const& type);
    std::shared_ptr<void> try_state_erased(std::type_info const& type);
    bool dispatch_event_command(std::string const& command, Invocation& invocation);
    Result<std::shared_ptr<Window>> build_window_on_main(WindowOptions options);
    void run_exit_hook();
    void end_loop(int code);

    ShellConfig const m_config;
    Paths const m_paths;
    std::vector<Plugin> const m_plugins;
    std::map<std::string, SyncSchemeHandler> const m_sync_schemes;
    std::map<std::string, AsyncSchemeHandler> const m_async_schemes;
    Dispatcher const m_dispatcher;
    std::function<void(App&)> const m_on_exit;
    std::string const m_page_object;
    std::unique_ptr<detail::Backend> m_backend;
    std::unique_ptr<runtime::Runtime> m_runtime;
    Guarded<std::map<std::type_index, std::shared_ptr<void>>> m_states;
    Guarded<std::map<std::string, std::shared_ptr<Window>, std::less<>>> m_windows;
    Guarded<TaskbarHook> m_taskbar_hook;
    Guarded<std::vector<std::filesystem::path>> m_window_icons;
    std::atomic<bool> m_exiting{false};
    std::atomic<bool> m_exit_hook_ran{false};
    std::atomic<bool> m_shut_down{false};
};

} // namespace quorvel::shell
