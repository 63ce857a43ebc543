#pragma once

// Plain types of the web-view application shell: window options and handlers, window events, the shell's
// configuration. No platform types; any thread may copy them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell {

class App;
class Window;

// Says whether a page may invoke a command: the refusal text, or nothing when the call is admitted.
// Called on the main thread for every invocation, before any dispatcher sees it. `page_url` is the address
// the sending view's document was loaded from, which the page's own scripts can't change.
using AccessCheck = std::function<std::optional<std::string>(
    App& app, std::string_view command_key, std::string_view window_label, std::string_view webview_label,
    std::string_view page_url)>;

struct ShellConfig {
    // The application identifier; it names the data folders.
    std::string identifier{};
    // Scripts run at document start in each window's top frame, after the page interface, in this order.
    std::vector<std::string> page_scripts{};
    // Null admits every call (only tests do that).
    AccessCheck access_check{};
    // The name of the page interface's global object; empty: the last dot-separated part of `identifier`.
    std::string page_object{};
    // Folder overrides, for tests and builds run from their tree; empty: the standard places.
    std::filesystem::path resource_dir{};
    std::filesystem::path data_dir{};
    std::filesystem::path local_data_dir{};
    std::filesystem::path cache_dir{};
    // SIGTERM, SIGINT and SIGHUP end the application the orderly way (the exit hooks run); a second one
    // while it ends ends the process at once. Off by default: a test process keeps its own signals.
    bool end_on_signals = false;
};

enum class WindowEventKind {
    close_requested,
    destroyed,
    focused,
    unfocused,
    resized,
    moved,
    minimized,
    restored
};

char const* to_string(WindowEventKind kind);

// Events the shell tells plug-ins about: every window event, and the end of the event loop.
struct RunEvent {
    enum class Kind { window, exiting };
    Kind kind = Kind::window;
    std::string window_label{};
    WindowEventKind window_event = WindowEventKind::close_requested;
};

enum class ProgressState { none, normal, indeterminate, paused, error };

char const* to_string(ProgressState state);

// The one decision the shell supports for a page's request of a new window: the page gets none. The handler
// may open the URL elsewhere (the default browser).
enum class NewWindowDecision { deny };

// A download a page started, asked about twice: when it is requested (the handler may replace
// `destination`; answering false cancels it), and when it has finished (`succeeded` says how).
struct DownloadEvent {
    enum class Kind { requested, finished };
    Kind kind = Kind::requested;
    std::string url{};
    std::filesystem::path destination{};
    bool succeeded = false;
};

// What the user did for a navigation or a new-window request. `gesture`: the web view says the action came
// from the user's own input (a click, a key) rather than from a script acting alone; a script that acts
// while handling that input (a click handler's synthetic clicks) carries it too. `input` numbers the
// window's latest real input event (0: none yet), so that a handler can spend one user action only once.
// Actions the view can't trace to the user (a script's move, a frame's load, one met only at its answer)
// carry no gesture.
struct UserAction {
    bool gesture = false;
    std::uint64_t input = 0;
};

// A page's navigation or new-window request as its window's handlers hear it. A handler that needs only the
// address takes it as the URL.
struct NavigationRequest {
    std::string url{};
    UserAction action{};

    operator std::string const&() const { return url; }
};

// All handlers run on the main thread.
using NavigationHandler = std::function<bool(NavigationRequest const& request)>; // true allows
using NewWindowHandler = std::function<NewWindowDecision(NavigationRequest const& request)>;
using DownloadHandler = std::function<bool(DownloadEvent& event)>;
using WindowEventHook = std::function<void(Window& window, WindowEventKind kind)>;

struct WindowOptions {
    std::string label{};
    std::string url{};
    std::string title{};
    int width = 800; // inner size, logical pixels
    int height = 600;
    int min_width = 0; // 0: no minimum
    int min_height = 0;
    bool visible = true;
    // Null allows every navigation. Called for the top frame's navigations, and for a frame's own where they
    // can't be told apart before anything loads (what the user does, and addresses other than http(s));
    // a frame's page on the web loads as in a browser, and the network form of the app's own schemes
    // ("<scheme>.localhost") never loads in a frame.
    NavigationHandler on_navigation{};
    // Null refuses silently.
    NewWindowHandler on_new_window{};
    // Null cancels every download.
    DownloadHandler on_download{};
    WindowEventHook on_event{};
};

} // namespace quorvel::shell
