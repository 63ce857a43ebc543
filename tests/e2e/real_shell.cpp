/*
 * Runs an App in real WebKitGTK windows on the calling thread and drives it by iterating the
 * default GLib main context. create builds the App, run_until pumps the loop until a condition
 * holds or a deadline passes, and the destructor closes every window and pumps once more before
 * shutdown. serve_folder stands apart from the App: it answers scheme requests from a folder on
 * disk.
 */
#include "tests/e2e/real_shell.hpp"

#include "base/files.hpp"
#include "shell/window.hpp"

#include <glib.h>

namespace quorvel::e2e {

Result<std::unique_ptr<RealShell>> RealShell::create(shell::Builder builder, shell::ShellConfig config) {
    // Any build failure, such as having no display, is returned to the caller unchanged.
    QV_ASSIGN_OR_RETURN(auto app, builder.build(std::move(config), shell::BackendKind::webkitgtk));
    return std::unique_ptr<RealShell>(new RealShell(std::move(app)));
}

RealShell::~RealShell() {
    for (auto const& label : m_app->window_labels())
        if (auto w = m_app->window(label))
            (void)w->close();
    // Let the windows' destruction run through the loop before the App goes.
    run_until([] { return false; }, std::chrono::milliseconds(50));
    // Shutdown comes only after the closes have been processed by the loop above.
    m_app->shutdown();
    m_app.reset();
}

bool RealShell::run_until(std::function<bool()> const& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A short periodic wake-up, so the wait below notices the deadline even when nothing else happens.
    guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = false;
    for (;;) {
        // `done` is checked before each iteration, so a condition that already holds returns true
        // without running the loop at all.
        if (done()) {
            ok = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        // This blocks until some source is ready; the 20 ms tick bounds each wait, so the deadline
        // is overshot by about one tick.
        g_main_context_iteration(nullptr, TRUE);
    }
    // Removed so the tick does not outlive this call.
    g_source_remove(tick);
    return ok;
}

namespace {
std::string content_type(std::filesystem::path const& path) {
    auto ext = path.extension().string();
    if (ext == ".html")
        return "text/html; charset=utf-8";
    if (ext == ".js")
        return "text/javascript; charset=utf-8";
    if (ext == ".css")
        return "text/css; charset=utf-8";
    return "application/octet-stream";
}
} // namespace

shell::SyncSchemeHandler RealShell::serve_folder(std::filesystem::path root) {
    return
        [root = std::move(root)](shell::App&, shell::SchemeRequest const& request) -> shell::SchemeResponse {
            auto not_found =
                shell::SchemeResponse{404, {{"Content-Type", "text/plain"}}, std::string("Not found")};
            auto after_scheme = request.url.find("://");
            if (after_scheme == std::string::npos)
                return not_found;
            auto slash = request.url.find('/', after_scheme + 3);
            std::string path = slash == std::string::npos ? "/" : request.url.substr(slash);
            path = path.substr(0, path.find_first_of("?#"));
            if (path == "/")
                path = "/index.html";
            // "/a/./b" and "/a/../b" are refused outright, not normalised.
            std::filesystem::path relative(path.substr(1));
            for (auto const& part : relative)
                if (part == ".." || part == ".")
                    return not_found;
            auto bytes = read_file(root / relative);
            if (!bytes)
                return not_found;
            // The type comes from the extension alone and is case-sensitive, so ".HTML" is served
            // as application/octet-stream.
            return {200, {{"Content-Type", content_type(relative)}}, std::move(*bytes)};
        };
}

} // namespace quorvel::e2e
