// The WebKitGTK 4.1 backend (GTK 3): one GtkWindow holding one WebKitWebView per shell window, all sharing
// one WebKitWebContext with the sandbox on. Everything here runs on the GTK main thread, except post() and
// quit(), which any thread may call.

#include "base/json.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/backends/webkitgtk/body_input_stream.hpp"
#include "shell/backends/webkitgtk/range_stream.hpp"
#include "shell/page_script.hpp"
#include "shell/window.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvel::shell::detail {

namespace {

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

std::string safe(char const* text) {
    return text ? std::string(text) : std::string();
}

// WebKit's objects may be let go only on the main thread, yet what holds them for an answer (a held scheme
// request, a page's reply) can end on a worker: a task posted once the loop is over is dropped where it was
// posted. There the release is handed to the main loop; once the backend has let go of the platform, a
// release still waiting there is skipped, as nothing of WebKit may be touched any more.
struct ReleaseGate {
    // The backend's main thread, the one it is built on.
    std::thread::id main = std::this_thread::get_id();
    bool open = true; // main thread only
};

void release_on_main(std::shared_ptr<ReleaseGate> const& gate, GDestroyNotify release, gpointer object) {
    if (std::this_thread::get_id() == gate->main) {
        release(object);
        return;
    }
    struct Pending {
        std::shared_ptr<ReleaseGate> gate;
        GDestroyNotify release;
        gpointer object;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto const& pending = *static_cast<Pending*>(data);
            if (pending.gate->open)
                pending.release(pending.object);
            return G_SOURCE_REMOVE;
        },
        new Pending{gate, release, object}, [](gpointer data) { delete static_cast<Pending*>(data); });
}

class WebkitBackend;

class WebkitWindow final : public WindowBackend {
  public:
    WebkitWindow(WebkitBackend& backend, Window& window) : m_backend(backend), m_window(window) {}
    ~WebkitWindow() override;

    Result<void> build(WebKitWebContext* context, std::vector<std::string> const& scripts);

    Result<void> minimize() override {
        QV_TRY(alive());
        gtk_window_iconify(GTK_WINDOW(m_widget));
        return {};
    }
    Result<void> unminimize() override {
        QV_TRY(alive());
        gtk_window_deiconify(GTK_WINDOW(m_widget));
        return {};
    }
    Result<void> focus() override {
        QV_TRY(alive());
        gtk_window_present(GTK_WINDOW(m_widget));
        return {};
    }
    Result<void> set_fullscreen(bool on) override {
        QV_TRY(alive());
        if (on)
            gtk_window_fullscreen(GTK_WINDOW(m_widget));
        else
            gtk_window_unfullscreen(GTK_WINDOW(m_widget));
        return {};
    }
    Result<void> navigate(std::string const& url) override {
        QV_TRY(alive());
        webkit_web_view_load_uri(m_view, url.c_str());
        return {};
    }
    Result<void> set_title(std::string const& title) override {
        QV_TRY(alive());
        gtk_window_set_title(GTK_WINDOW(m_widget), title.c_str());
        return {};
    }
    Result<void> deliver_event(std::string const& event, Json const& payload) override;
    Result<void> set_taskbar_progress(ProgressState, unsigned) override { return alive(); }
    void destroy() override {
        if (m_widget)
            gtk_widget_destroy(m_widget);
    }
    void* native_toplevel() override { return m_widget; }

    Window& window() { return m_window; }
    WebKitWebView* view() { return m_view; }
    std::string const& document_url() const { return m_document_url; }
    // What the user did for a navigation action, as WebKit tells it.
    UserAction user_action(WebKitNavigationAction* action) const {
        return {webkit_navigation_action_is_user_gesture(action) != FALSE, m_input};
    }

  private:
    Result<void> alive() const {
        if (!m_widget)
            return fail("The window " + m_window.label() + " is closed.");
        return {};
    }
    void disconnect();

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self);
    static gboolean on_input(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);

    WebkitBackend& m_backend;
    Window& m_window;
    GtkWidget* m_widget = nullptr;
    WebKitWebView* m_view = nullptr;
    WebKitUserContentManager* m_content = nullptr;
    // The key of this view's page interface; messages carrying another view's key are refused.
    std::string const m_key = App::new_invoke_key();
    // The address the top frame's document was loaded from, taken when it is committed. The history API
    // changes the view's URI but not this, so a page can't pass for another by its address.
    std::string m_document_url;
    // The number of the latest real input event (a button or a key pressed) the view received; 0: none yet.
    std::uint64_t m_input = 0;
    // When the page was last loaded again after its web process ended (monotonic µs), the oldest first.
    std::deque<gint64> m_page_restarts;
    int m_x = 0, m_y = 0, m_width = 0, m_height = 0;
};

class WebkitBackend final : public Backend {
  public:
    WebkitBackend() = default;
    ~WebkitBackend() override {
        stop();
        release_native();
    }
    void release_native() override {
        m_release_gate->open = false;
        for (auto id : std::exchange(m_signal_sources, {}))
            g_source_remove(id);
        if (auto* context = std::exchange(m_context, nullptr))
            g_object_unref(context);
    }

    void bind(App& app) override;
    void post(std::function<void()> task) override;
    bool on_main_thread() const override { return std::this_thread::get_id() == m_release_gate->main; }
    Result<void> start(std::function<Result<void>()> body) override { return body(); }
    int run() override;
    void quit(int code) override;
    void stop() override;
    Result<std::unique_ptr<WindowBackend>> create_window(Window& window) override;

    App& app() { return *m_app; }
    std::shared_ptr<ReleaseGate> const& release_gate() const { return m_release_gate; }
    // The application's window icons, each with a reference the caller drops (main thread). Unreadable files
    // are skipped.
    GList* icon_list();
    bool ended() const { return m_ended.load(); }
    // Whether an http(s) address names one of the app's schemes by its network host form
    // ("<scheme>.localhost"), a real network address on this system.
    bool is_scheme_host_form(std::string const& url) const;
    std::vector<std::string> const& scheme_names() const { return m_schemes; }
    void add_view(WebKitWebView* view, WebkitWindow* window) { m_views[view] = window; }
    void remove_view(WebKitWebView* view) { m_views.erase(view); }
    WebkitWindow* window_of(WebKitWebView* view) {
        auto it = m_views.find(view);
        return it == m_views.end() ? nullptr : it->second;
    }
    // Numbers for real input events, unique across the windows.
    std::uint64_t next_input() { return ++m_inputs; }

  private:
    struct SchemeData {
        WebkitBackend* backend;
        std::string scheme;
    };
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self);
    static void on_download_failed(WebKitDownload* download, GError*, gpointer self);
    static void on_download_finished(WebKitDownload* download, gpointer self);
    void drain();
    void watch_end_signals();
    static gboolean on_end_signal(gpointer self);

    App* m_app = nullptr;
    std::shared_ptr<ReleaseGate> m_release_gate = std::make_shared<ReleaseGate>();
    std::vector<guint> m_signal_sources;
    WebKitWebContext* m_context = nullptr;
    std::mutex m_mutex;
    std::atomic<bool> m_ended{false};
    int m_code = 0;
    GMainLoop* m_loop = nullptr;
    std::map<WebKitWebView*, WebkitWindow*> m_views;
    std::vector<std::string> m_scheme_hosts;
    std::vector<std::string> m_schemes;
    std::uint64_t m_inputs = 0;
};

// ---- the backend ----

void WebkitBackend::bind(App& app) {
    m_app = &app;
    // WebKit keeps its website data and cache inside the application's own folders, never beside them.
    auto const data_dir = app.paths().data_dir();
    auto const cache_dir = app.paths().cache_dir();
    if (data_dir && cache_dir) {
        auto const webkit_data = *data_dir / "webkit";
        auto const webkit_cache = *cache_dir / "webkit";
        WebKitWebsiteDataManager* manager =
            webkit_website_data_manager_new("base-data-directory", webkit_data.c_str(),
                                            "base-cache-directory", webkit_cache.c_str(), nullptr);
        m_context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
    } else {
        // No folder to keep anything in: nothing is kept.
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
        m_context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
    }
    webkit_web_context_set_sandbox_enabled(m_context, TRUE);
    auto* security = webkit_web_context_get_security_manager(m_context);
    for (auto const& scheme : app.scheme_names()) {
        m_scheme_hosts.push_back(scheme + ".localhost");
        m_schemes.push_back(scheme);
        webkit_web_context_register_uri_scheme(m_context, scheme.c_str(), &WebkitBackend::on_scheme_request,
                                               new SchemeData{this, scheme},
                                               [](gpointer data) { delete static_cast<SchemeData*>(data); });
        // Since 2.46 a navigation to a scheme that is not CORS-enabled is skipped silently.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
    g_signal_connect(m_context, "download-started", G_CALLBACK(&WebkitBackend::on_download_started), this);
    if (app.config().end_on_signals)
        watch_end_signals();
}

namespace {
constexpr int END_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
struct EndSignal {
    WebkitBackend* backend;
    int signal;
};
} // namespace

void WebkitBackend::watch_end_signals() {
    for (int signal : END_SIGNALS)
        m_signal_sources.push_back(g_unix_signal_add_full(
            G_PRIORITY_HIGH, signal, &WebkitBackend::on_end_signal, new EndSignal{this, signal},
            [](gpointer data) { delete static_cast<EndSignal*>(data); }));
}

gboolean WebkitBackend::on_end_signal(gpointer data) {
    auto const source = *static_cast<EndSignal*>(data);
    auto& self = *source.backend;
    // The exit hooks may take a while (editors get their time to stop): a second signal meanwhile ends the
    // process at once, through the default action.
    auto sources = std::exchange(self.m_signal_sources, {});
    for (auto id : sources)
        if (g_main_current_source() == nullptr || id != g_source_get_id(g_main_current_source()))
            g_source_remove(id);
    for (int signal : END_SIGNALS) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    self.app().end_on_signal(source.signal);
    return G_SOURCE_REMOVE;
}

GList* WebkitBackend::icon_list() {
    GList* list = nullptr;
    for (auto const& path : m_app->window_icons())
        if (auto* icon = gdk_pixbuf_new_from_file(path.c_str(), nullptr))
            list = g_list_append(list, icon);
    return list;
}

void WebkitBackend::post(std::function<void()> task) {
    if (m_ended.load())
        return; // dropped: whoever waits on it sees it destroyed unrun
    struct Posted {
        WebkitBackend* backend;
        std::function<void()> task;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* posted = static_cast<Posted*>(data);
            if (!posted->backend->ended())
                runtime::run_guarded(posted->task, "a main-thread task");
            return G_SOURCE_REMOVE;
        },
        new Posted{this, std::move(task)}, [](gpointer data) { delete static_cast<Posted*>(data); });
}

int WebkitBackend::run() {
    if (!m_ended.load()) {
        {
            std::lock_guard lock(m_mutex);
            m_loop = g_main_loop_new(nullptr, FALSE);
        }
        if (!m_ended.load())
            g_main_loop_run(m_loop);
        std::lock_guard lock(m_mutex);
        g_main_loop_unref(m_loop);
        m_loop = nullptr;
    }
    drain();
    return m_code;
}

void WebkitBackend::quit(int code) {
    std::lock_guard lock(m_mutex);
    if (!m_ended.exchange(true))
        m_code = code;
    if (m_loop)
        g_main_loop_quit(m_loop);
}

void WebkitBackend::drain() {
    // Tasks still queued are dropped (the ended flag skips them) and their captures released.
    // Bounded, since WebKit may keep sources of its own going for as long as it is iterated.
    if (on_main_thread())
        for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
}

void WebkitBackend::stop() {
    quit(0);
    drain();
}

Result<std::unique_ptr<WindowBackend>> WebkitBackend::create_window(Window& window) {
    auto native = std::make_unique<WebkitWindow>(*this, window);
    QV_TRY(native->build(m_context, m_app->page_scripts()));
    return std::unique_ptr<WindowBackend>(std::move(native));
}

namespace {
// Stops the loading of a frame's document of one of `schemes` when any frame above it is of another origin
// (the parser stops with it, before the page's first script) and leaves the frame blank.
std::string foreign_frame_guard_script(std::vector<std::string> const& schemes) {
    std::string list;
    for (auto const& scheme : schemes)
        list += (list.empty() ? "" : ",") + dump_json(Json(scheme + ":"));
    return "(() => { if (window === window.top || ![" + list +
           "].includes(location.protocol)) return;"
           " const above = location.ancestorOrigins; let foreign = !above;"
           " for (let i = 0; above && i < above.length; i++)"
           " if (above[i] !== location.origin) foreign = true;"
           " if (foreign) { window.stop(); location.replace('about:blank'); } })();";
}

constexpr char const* CSP_HEADER = "Content-Security-Policy";
constexpr char const* FRAME_ANCESTORS_RULE = "frame-ancestors 'self'";
} // namespace

namespace {

// What watches a held scheme request: the page's side lets go of it when its load ends or is stopped.
struct RequestWatch {
    std::weak_ptr<RequestAbort> abort;
    WebKitURISchemeRequest* request;
};

void on_request_toggled(gpointer data, GObject*, gboolean only_ours) {
    // WebKit gives up a request it no longer waits for (its load was stopped, or its page went away), and
    // then ours is the last reference. Before the answer that is the page aborting; after it, nothing
    // listens any more.
    if (only_ours)
        if (auto abort = static_cast<RequestWatch*>(data)->abort.lock())
            abort->abort();
}

// Keeps the request until it is finished on the main loop, through a toggle reference that tells `abort`
// when WebKit has let go of it.
std::shared_ptr<WebKitURISchemeRequest> hold_scheme_request(WebKitURISchemeRequest* request,
                                                            std::shared_ptr<ReleaseGate> const& gate,
                                                            std::shared_ptr<RequestAbort> const& abort) {
    auto* watch = new RequestWatch{abort, request};
    g_object_add_toggle_ref(G_OBJECT(request), on_request_toggled, watch);
    return std::shared_ptr<WebKitURISchemeRequest>(request, [gate, watch](WebKitURISchemeRequest*) {
        release_on_main(
            gate,
            [](gpointer data) {
                auto* w = static_cast<RequestWatch*>(data);
                g_object_remove_toggle_ref(G_OBJECT(w->request), on_request_toggled, w);
                delete w;
            },
            watch);
    });
}

} // namespace

void WebkitBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* scheme = static_cast<SchemeData*>(data);
    auto& backend = *scheme->backend;

    SchemeRequest r;
    r.method = safe(webkit_uri_scheme_request_get_http_method(request));
    if (r.method.empty())
        r.method = "GET";
    r.url = safe(webkit_uri_scheme_request_get_uri(request));
    if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](char const* name, char const* value, gpointer out) {
                static_cast<std::vector<std::pair<std::string, std::string>>*>(out)->emplace_back(name,
                                                                                                  value);
            },
            &r.headers);
    }
    // WebKit hands the body over as an in-memory stream, so reading it here does not wait on anything.
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        char buffer[64 * 1024];
        for (;;) {
            gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
            if (n <= 0)
                break;
            r.body.append(buffer, static_cast<std::size_t>(n));
        }
        g_object_unref(body);
    }
    if (auto* view = webkit_uri_scheme_request_get_web_view(request))
        if (auto* w = backend.window_of(view)) {
            r.webview_label = w->window().label();
            r.page_url = w->document_url();
        }

    r.abort = std::make_shared<RequestAbort>();
    auto held = hold_scheme_request(request, backend.release_gate(), r.abort);
    auto responder = backend.app().scheme_responder([held](SchemeResponse response) {
        GInputStream* stream = nullptr;
        gint64 length = 0;
        if (auto const* bytes = std::get_if<std::string>(&response.body)) {
            GBytes* chunk = g_bytes_new(bytes->data(), bytes->size());
            stream = g_memory_input_stream_new_from_bytes(chunk);
            g_bytes_unref(chunk);
            length = static_cast<gint64>(bytes->size());
        } else if (auto const* body = std::get_if<std::shared_ptr<BodyStream>>(&response.body)) {
            // Read as it arrives; of unknown length unless the answer's task knew it in advance.
            auto const known = *body ? (*body)->length() : std::optional<std::uint64_t>(0);
            stream = *body ? body_input_stream_new(*body, webkit_uri_scheme_request_get_web_view(held.get()))
                           : g_memory_input_stream_new();
            length = known ? static_cast<gint64>(*known) : -1;
        } else {
            auto const& range = std::get<FileRange>(response.body);
            // The answer's own descriptor, duplicated for the stream: the path is never opened again here.
            int fd = range.file ? ::fcntl(range.file->get(), F_DUPFD_CLOEXEC, 0) : -1;
            if (fd < 0) {
                response = {500,
                            {{"Content-Type", "text/plain; charset=utf-8"}},
                            std::string("The file can't be read.")};
                auto const& text = std::get<std::string>(response.body);
                GBytes* chunk = g_bytes_new(text.data(), text.size());
                stream = g_memory_input_stream_new_from_bytes(chunk);
                g_bytes_unref(chunk);
                length = static_cast<gint64>(text.size());
            } else {
                stream = range_input_stream_new(fd, range.offset, range.length);
                length = static_cast<gint64>(range.length);
            }
        }
        WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length);
        webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status),
                                              soup_status_get_phrase(static_cast<guint>(response.status)));
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // The app's own pages never run as a frame of a page of another origin. The rule goes beside the
        // answer's own policies, as one more policy of the same header: each policy is enforced on its own,
        // so none loosens another.
        std::string policies;
        for (auto const& [name, value] : response.headers) {
            if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
                webkit_uri_scheme_response_set_content_type(answer, value.c_str());
            if (g_ascii_strcasecmp(name.c_str(), CSP_HEADER) == 0) {
                policies += value + ", ";
                continue;
            }
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        policies += FRAME_ANCESTORS_RULE;
        soup_message_headers_append(headers, CSP_HEADER, policies.c_str());
        webkit_uri_scheme_response_set_http_headers(answer, headers); // takes the headers
        webkit_uri_scheme_request_finish_with_response(held.get(), answer);
        g_object_unref(answer);
        g_object_unref(stream);
    });
    backend.app().dispatch_scheme_request(scheme->scheme, std::move(r), std::move(responder));
}

namespace {
std::string download_url(WebKitDownload* download) {
    auto* request = webkit_download_get_request(download);
    return request ? safe(webkit_uri_request_get_uri(request)) : std::string();
}
constexpr char const* DOWNLOAD_LABEL = "shell-window-label";
constexpr char const* DOWNLOAD_FAILED = "shell-download-failed";
} // namespace

void WebkitBackend::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    auto& backend = *static_cast<WebkitBackend*>(self);
    auto* view = webkit_download_get_web_view(download);
    auto* w = view ? backend.window_of(view) : nullptr;
    if (!w || !w->window().options().on_download) {
        webkit_download_cancel(download);
        return;
    }
    g_object_set_data_full(G_OBJECT(download), DOWNLOAD_LABEL, g_strdup(w->window().label().c_str()), g_free);
    g_signal_connect(download, "decide-destination", G_CALLBACK(&WebkitBackend::on_decide_destination), self);
    g_signal_connect(download, "failed", G_CALLBACK(&WebkitBackend::on_download_failed), self);
    g_signal_connect(download, "finished", G_CALLBACK(&WebkitBackend::on_download_finished), self);
}

gboolean WebkitBackend::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self) {
    auto& backend = *static_cast<WebkitBackend*>(self);
    auto label = safe(static_cast<char const*>(g_object_get_data(G_OBJECT(download), DOWNLOAD_LABEL)));
    auto window = backend.app().window(label);
    if (!window || !window->options().on_download) {
        webkit_download_cancel(download);
        return TRUE;
    }
    auto folder = backend.app().paths().download_dir().value_or(std::filesystem::path(g_get_tmp_dir()));
    // The suggested name comes from the site: keep only its last component.
    std::string name = suggested ? std::filesystem::path(suggested).filename().string() : std::string();
    DownloadEvent event{DownloadEvent::Kind::requested, download_url(download),
                        name.empty() ? folder : folder / name, false};
    if (!window->options().on_download(event)) {
        webkit_download_cancel(download);
        return TRUE;
    }
    GString_ uri(g_filename_to_uri(event.destination.c_str(), nullptr, nullptr));
    if (!uri) {
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_destination(download, uri.get());
    return TRUE;
}

void WebkitBackend::on_download_failed(WebKitDownload* download, GError*, gpointer) {
    g_object_set_data(G_OBJECT(download), DOWNLOAD_FAILED, GINT_TO_POINTER(1));
}

void WebkitBackend::on_download_finished(WebKitDownload* download, gpointer self) {
    auto& backend = *static_cast<WebkitBackend*>(self);
    auto label = safe(static_cast<char const*>(g_object_get_data(G_OBJECT(download), DOWNLOAD_LABEL)));
    auto window = backend.app().window(label);
    if (!window || !window->options().on_download)
        return;
    std::filesystem::path destination;
    if (auto const* uri = webkit_download_get_destination(download)) {
        GString_ path(g_filename_from_uri(uri, nullptr, nullptr));
        if (path)
            destination = path.get();
    }
    bool failed = g_object_get_data(G_OBJECT(download), DOWNLOAD_FAILED) != nullptr;
    DownloadEvent event{DownloadEvent::Kind::finished, download_url(download), destination, !failed};
    window->options().on_download(event);
}

// ---- one window ----

Result<void> WebkitWindow::build(WebKitWebContext* context, std::vector<std::string> const& scripts) {
    auto const& options = m_window.options();
    m_content = webkit_user_content_manager_new();
    // Top frame only: frames inside the page never get the interface. The bridge and the handler live in a
    // world of their own, which no page script enters.
    auto* bridge = webkit_user_script_new_for_world(
        page_bridge_script(m_key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, INTERFACE_WORLD_NAME, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content, bridge);
    webkit_user_script_unref(bridge);
    // A page of our schemes never runs as a frame inside a page of another origin: WebKit checks the
    // frame-ancestors rule of our answers only for what its network process loads, which our schemes
    // bypass, so the same rule is kept here before any script of the page runs.
    auto* guard = webkit_user_script_new_for_world(
        foreign_frame_guard_script(m_backend.scheme_names()).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, INTERFACE_WORLD_NAME, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content, guard);
    webkit_user_script_unref(guard);
    for (auto const& source : scripts) {
        auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_content, script);
        webkit_user_script_unref(script);
    }
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            m_content, MESSAGE_HANDLER_NAME, INTERFACE_WORLD_NAME))
        return fail("The page interface can't be registered.");
    std::string signal = std::string("script-message-with-reply-received::") + MESSAGE_HANDLER_NAME;
    g_signal_connect(m_content, signal.c_str(), G_CALLBACK(&WebkitWindow::on_message), this);

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", m_content, nullptr));
    // Without this WebKit drops a script's window.open() before the create signal, and the window's
    // new-window handler never hears of it; the handler still refuses every new view, and hears whether the
    // user asked for it.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(m_view), TRUE);
    // Going back reloads the page from its address: a document kept from before would come back under the
    // address its scripts last gave it, which the access check must never take for where it came from.
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(m_view), FALSE);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(&WebkitWindow::on_decide_policy), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(&WebkitWindow::on_load_failed), this);
    g_signal_connect(m_view, "create", G_CALLBACK(&WebkitWindow::on_create), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(&WebkitWindow::on_load_changed), this);
    g_signal_connect(m_view, "notify::uri", G_CALLBACK(&WebkitWindow::on_uri_changed), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(&WebkitWindow::on_web_process_terminated),
                     this);
    // Before the view's own handling: an action the page takes for this input arrives later, from its
    // process.
    g_signal_connect(m_view, "button-press-event", G_CALLBACK(&WebkitWindow::on_input), this);
    g_signal_connect(m_view, "key-press-event", G_CALLBACK(&WebkitWindow::on_input), this);

    m_widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A window group of its own: a modal dialog of this window (it joins the group by being transient for
    // it) leaves the other windows usable.
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, GTK_WINDOW(m_widget));
    g_object_unref(group);
    gtk_window_set_title(GTK_WINDOW(m_widget), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(m_widget), options.width, options.height);
    if (GList* icons = m_backend.icon_list()) {
        gtk_window_set_icon_list(GTK_WINDOW(m_widget), icons);
        g_list_free_full(icons, g_object_unref);
    }
    if (options.min_width > 0 || options.min_height > 0)
        gtk_widget_set_size_request(GTK_WIDGET(m_view), options.min_width > 0 ? options.min_width : -1,
                                    options.min_height > 0 ? options.min_height : -1);
    gtk_container_add(GTK_CONTAINER(m_widget), GTK_WIDGET(m_view));
    g_signal_connect(m_widget, "delete-event", G_CALLBACK(&WebkitWindow::on_delete), this);
    g_signal_connect(m_widget, "destroy", G_CALLBACK(&WebkitWindow::on_destroy), this);
    g_signal_connect(m_widget, "focus-in-event", G_CALLBACK(&WebkitWindow::on_focus_in), this);
    g_signal_connect(m_widget, "focus-out-event", G_CALLBACK(&WebkitWindow::on_focus_out), this);
    g_signal_connect(m_widget, "configure-event", G_CALLBACK(&WebkitWindow::on_configure), this);
    g_signal_connect(m_widget, "window-state-event", G_CALLBACK(&WebkitWindow::on_window_state), this);
    m_backend.add_view(m_view, this);

    webkit_web_view_load_uri(m_view, options.url.c_str());
    if (options.visible)
        gtk_widget_show_all(m_widget);
    return {};
}

void WebkitWindow::disconnect() {
    if (m_content)
        g_signal_handlers_disconnect_by_data(m_content, this);
    if (m_view) {
        g_signal_handlers_disconnect_by_data(m_view, this);
        m_backend.remove_view(m_view);
    }
    if (m_widget)
        g_signal_handlers_disconnect_by_data(m_widget, this);
}

WebkitWindow::~WebkitWindow() {
    disconnect();
    if (m_widget)
        gtk_widget_destroy(m_widget);
    if (m_content)
        g_object_unref(m_content);
}

Result<void> WebkitWindow::deliver_event(std::string const& event, Json const& payload) {
    QV_TRY(alive());
    // Only a page that listens for the event (through the access-checked listen command) receives it.
    if (!m_window.has_listener(event))
        return {};
    auto script = event_delivery_script(m_backend.app().page_object(), event, payload);
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    return {};
}

gboolean WebkitWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    auto& self = *static_cast<WebkitWindow*>(data);
    auto* context = jsc_value_get_context(value);
    auto answer_now = [&](std::string const& error) {
        auto text = reply_text(false, Json(error));
        JSCValue* v = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    };
    if (!self.m_view || !jsc_value_is_string(value)) {
        answer_now("The message is not a command call.");
        return TRUE;
    }
    GString_ text(jsc_value_to_string(value));
    auto& app = self.m_backend.app();
    // Only the bridge of this view's top frame knows this view's key.
    auto message = admitted_message(text ? text.get() : "", self.m_key);
    if (!message) {
        answer_now("The message is not a command call.");
        return TRUE;
    }
    auto command = std::move(message->command);
    Json args = std::move(message->args);

    struct Held {
        Held(WebKitScriptMessageReply* r, JSCContext* c, std::shared_ptr<ReleaseGate> g)
            : reply(r), context(c), gate(std::move(g)) {}
        Held(Held const&) = delete;
        Held& operator=(Held const&) = delete;
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        std::shared_ptr<ReleaseGate> gate;
        ~Held() {
            release_on_main(
                gate,
                [](gpointer r) {
                    webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(r));
                },
                reply);
            release_on_main(gate, g_object_unref, context);
        }
    };
    auto held = std::make_shared<Held>(webkit_script_message_reply_ref(reply),
                                       static_cast<JSCContext*>(g_object_ref(context)),
                                       self.m_backend.release_gate());
    auto responder = app.command_responder([held](Outcome outcome) {
        auto reply_json =
            outcome.ok() ? reply_text(true, *outcome.value) : reply_text(false, Json(outcome.error));
        JSCValue* v = jsc_value_new_string(held->context, reply_json.c_str());
        webkit_script_message_reply_return_value(held->reply, v);
        g_object_unref(v);
    });
    // The label and the page URL come from the view itself, never from the message.
    auto const& label = self.m_window.label();
    app.dispatch_invocation(label, label, self.m_document_url, command, std::move(args),
                            std::move(responder));
    return TRUE;
}

namespace {
// How the window's policy meets an address. A page on the web: the navigation action doesn't say which frame
// it is for, so the policy hears of it once its answer shows whether it is the top frame's page. The network
// form of one of our schemes (http://quorvel.localhost...) waits for its answer too, whatever started it: the
// policy (and its move to our own scheme) is for the top frame only, and a frame never loads it. Every other
// URL (our schemes, data, blob, about, mailto...) is decided before anything loads.
enum class Address { decided_at_action, web, scheme_host };

Address address_kind(WebkitBackend const& backend, std::string const& url) {
    auto const colon = url.find(':');
    if (colon == std::string::npos)
        return Address::decided_at_action;
    auto const scheme = g_ascii_strdown(url.c_str(), static_cast<gssize>(colon));
    bool const web = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
    g_free(scheme);
    if (!web)
        return Address::decided_at_action;
    return backend.is_scheme_host_form(url) ? Address::scheme_host : Address::web;
}
} // namespace

bool WebkitBackend::is_scheme_host_form(std::string const& url) const {
    GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed)
        return false;
    auto const* host = g_uri_get_host(parsed);
    bool ours = false;
    for (auto const& form : m_scheme_hosts)
        ours = ours || (host && g_ascii_strcasecmp(host, form.c_str()) == 0);
    g_uri_unref(parsed);
    return ours;
}

gboolean WebkitWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
    auto& self = *static_cast<WebkitWindow*>(data);
    auto const& options = self.m_window.options();
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto url = safe(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            if (options.on_new_window)
                (void)options.on_new_window({url, self.user_action(action)});
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // A frame's own load and a script's move come as "other" and can't be told apart here: those wait for
        // the answer, where the top frame is known. What the user does (a click, a form, back or reload) is
        // decided before anything is sent, so a refused link never reaches its server from here.
        auto const kind = address_kind(self.m_backend, url);
        if (kind == Address::scheme_host ||
            (kind == Address::web &&
             webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER))
            return FALSE;
        if (options.on_navigation && !options.on_navigation({url, self.user_action(action)})) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        auto url = safe(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
        auto const kind = address_kind(self.m_backend, url);
        // The top frame's page on the web meets the window's policy now; frames inside it load as in a
        // browser, but never our schemes' network form. What started the load is no longer known here: the
        // policy hears it as no user's action.
        if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
            if (kind != Address::decided_at_action && options.on_navigation &&
                !options.on_navigation({url})) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        } else if (kind == Address::scheme_host) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

gboolean WebkitWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                      gpointer data) {
    auto& self = *static_cast<WebkitWindow*>(data);
    auto const& options = self.m_window.options();
    if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        return FALSE; // stopped by the window's own decision or by a newer navigation
    // A page on the web that never answered still meets the window's policy: a refused one leaves the window
    // on its page (and may open elsewhere) instead of showing an error page.
    std::string const url = safe(uri);
    if (address_kind(self.m_backend, url) != Address::decided_at_action && options.on_navigation &&
        !options.on_navigation({url}))
        return TRUE;
    return FALSE;
}

GtkWidget* WebkitWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto& self = *static_cast<WebkitWindow*>(data);
    auto url = safe(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    if (self.m_window.options().on_new_window)
        (void)self.m_window.options().on_new_window({url, self.user_action(action)});
    return nullptr;
}

void WebkitWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& self = *static_cast<WebkitWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        self.m_document_url = safe(webkit_web_view_get_uri(view));
        self.m_window.page_changed(self.m_document_url);
    }
}

void WebkitWindow::on_uri_changed(GObject*, GParamSpec*, gpointer data) {
    auto& self = *static_cast<WebkitWindow*>(data);
    if (self.m_view)
        self.m_window.note_url(safe(webkit_web_view_get_uri(self.m_view)));
}

namespace {

// A page whose web process keeps ending is loaded again at most this often; past that the window says so.
constexpr std::size_t PAGE_RESTARTS_PER_MINUTE = 3;
constexpr gint64 MINUTE_US = 60 * G_USEC_PER_SEC;

std::string html_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The plain page a window shows once its page has stopped too often: no script, one link back to the page.
std::string page_stopped_html(std::string const& page) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>The page stopped</title></head>"
           "<body style=\"font: 16px sans-serif; margin: 3em; max-width: 40em\">"
           "<h1 style=\"font-size: 1.4em\">The page stopped</h1>"
           "<p>This page stopped working several times in a row, so it wasn't loaded again. Select "
           "\u201cLoad the page again\u201d to get it back.</p><p><a href=\"" +
           html_escaped(page) + "\">Load the page again</a></p></body></html>";
}

char const* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "it used too much memory";
    default:
        return "it was ended";
    }
}

} // namespace

void WebkitWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                             gpointer data) {
    auto& self = *static_cast<WebkitWindow*>(data);
    // Its own page, or the one it was opened on when the last one was the notice below.
    std::string page = self.m_document_url;
    if (page.empty() || page == "about:blank")
        page = self.m_window.options().url;
    gint64 const now = g_get_monotonic_time();
    auto& restarts = self.m_page_restarts;
    while (!restarts.empty() && now - restarts.front() >= MINUTE_US)
        restarts.pop_front();
    auto const& label = self.m_window.label();
    if (restarts.size() < PAGE_RESTARTS_PER_MINUTE) {
        restarts.push_back(now);
        std::fprintf(stderr, "The page of the window %s stopped (%s); loading it again.\n", label.c_str(),
                     termination_text(reason));
        webkit_web_view_load_uri(view, page.c_str());
    } else {
        std::fprintf(stderr, "The page of the window %s stopped (%s) again; it is not loaded again.\n",
                     label.c_str(), termination_text(reason));
        webkit_web_view_load_html(view, page_stopped_html(page).c_str(), nullptr);
    }
}

gboolean WebkitWindow::on_input(GtkWidget*, GdkEvent*, gpointer data) {
    auto& self = *static_cast<WebkitWindow*>(data);
    self.m_input = self.m_backend.next_input();
    return FALSE; // the view handles it as ever
}

gboolean WebkitWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WebkitWindow*>(data)->m_window.close_requested_by_user();
    return TRUE; // the shell destroys the window itself
}

void WebkitWindow::on_destroy(GtkWidget*, gpointer data) {
    auto& self = *static_cast<WebkitWindow*>(data);
    self.disconnect();
    self.m_widget = nullptr;
    self.m_view = nullptr;
    self.m_window.fire(WindowEventKind::destroyed);
}

gboolean WebkitWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto& self = *static_cast<WebkitWindow*>(data);
    self.m_window.note_state(std::nullopt, true, std::nullopt);
    self.m_window.fire(WindowEventKind::focused);
    return FALSE;
}

gboolean WebkitWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto& self = *static_cast<WebkitWindow*>(data);
    self.m_window.note_state(std::nullopt, false, std::nullopt);
    self.m_window.fire(WindowEventKind::unfocused);
    return FALSE;
}

gboolean WebkitWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto& self = *static_cast<WebkitWindow*>(data);
    bool resized = event->width != self.m_width || event->height != self.m_height;
    bool moved = event->x != self.m_x || event->y != self.m_y;
    self.m_width = event->width;
    self.m_height = event->height;
    self.m_x = event->x;
    self.m_y = event->y;
    if (resized)
        self.m_window.fire(WindowEventKind::resized);
    if (moved)
        self.m_window.fire(WindowEventKind::moved);
    return FALSE;
}

gboolean WebkitWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto& self = *static_cast<WebkitWindow*>(data);
    bool minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    bool fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    self.m_window.note_state(minimized, std::nullopt, fullscreen);
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
        self.m_window.fire(minimized ? WindowEventKind::minimized : WindowEventKind::restored);
    return FALSE;
}

} // namespace

Result<std::unique_ptr<Backend>> make_webkit_backend() {
    if (!gtk_init_check(nullptr, nullptr))
        return fail("The window system can't be reached: no display is usable (DISPLAY or WAYLAND_DISPLAY).");
    return std::unique_ptr<Backend>(std::make_unique<WebkitBackend>());
}

} // namespace quorvel::shell::detail
