// The peer of the start-up benchmark: the least a WebKitGTK program needs to show a page of a folder from a
// custom scheme. One 1280×800 window, one view, the "quorvel" scheme registered secure and CORS-enabled (or
// WebKit skips the navigation), files answered from the folder, "/api/..." answered with a small JSON object
// so that the page's calls end as they do against the fake site. When the page asks for "/api/bench-painted"
// the program writes "painted" on standard output, which the benchmark reads.
//
//   startup_bare_window FOLDER [--sandbox]     (--sandbox: the web process in WebKit's sandbox)
//
// Everything runs on the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string g_folder;

char const* content_type_of(std::string_view path) {
    auto const ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
    if (ends(".html"))
        return "text/html";
    if (ends(".js"))
        return "text/javascript";
    if (ends(".css"))
        return "text/css";
    if (ends(".json"))
        return "application/json";
    if (ends(".png"))
        return "image/png";
    if (ends(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

// Only plain relative paths reach the disk: a page can't read outside the folder.
bool is_plain_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto const part = path.substr(start, end - start);
        if (part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

void finish_with(WebKitURISchemeRequest* request, std::string body, char const* content_type) {
    auto* bytes = g_bytes_new(body.data(), body.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), content_type);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (path == "/api/bench-painted") {
        std::fputs("painted\n", stdout);
        std::fflush(stdout);
    }
    if (path.starts_with("/api/")) {
        finish_with(request, "{\"ok\":true}", "application/json");
        return;
    }
    while (path.starts_with('/'))
        path.remove_prefix(1);
    std::string relative(path.empty() ? "index.html" : path);
    gchar* contents = nullptr;
    gsize length = 0;
    if (is_plain_path(relative)) {
        std::string const file = g_folder + "/" + relative;
        if (g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
            finish_with(request, std::string(contents, length), content_type_of(relative));
            g_free(contents);
            return;
        }
    }
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", relative.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

} // namespace

int main(int argc, char** argv) {
    bool sandbox = false;
    bool usage = argc < 2;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sandbox") == 0)
            sandbox = true;
        else if (g_folder.empty() && argv[i][0] != '\0')
            g_folder = argv[i];
        else
            usage = true;
    }
    if (usage || g_folder.empty()) {
        std::fprintf(stderr, "usage: startup_bare_window FOLDER [--sandbox]\n");
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "startup_bare_window: no display\n");
        return 1;
    }

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context, sandbox ? TRUE : FALSE);
    webkit_web_context_register_uri_scheme(context, "quorvel", &on_request, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "quorvel");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorvel");

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, "quorvel://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
