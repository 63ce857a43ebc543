#include "apps/desktop/app/plugins.hpp"

#include "base/args.hpp"
#include "base/json.hpp"
#include "platform/opener.hpp"
#include "plugins/orx/orx.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::app {

char const OPENER_PAGE_SCRIPT[] = R"js(
(function () {
  // Links to web pages are left to the window's own policy, which hears whether the user made the click;
  // mail and telephone links, which no window shows, go to the opener.
  const OPENABLE = ["mailto:", "tel:"];
  document.addEventListener("click", function (event) {
    if (!event.isTrusted || event.defaultPrevented || event.button !== 0) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch (e) { return; }
    if (!OPENABLE.includes(url.protocol)) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    event.preventDefault();
    window.quorvel.core.invoke("plugin:opener|open_url", { url: url.href })
      .catch(function () { window.open(url.href, "_blank"); });
  }, true);
})();
)js";

namespace {

shell::Plugin named(std::string name) {
    shell::Plugin p;
    p.name = std::move(name);
    return p;
}

shell::Plugin opener_plugin() {
    shell::Plugin p = named("opener");
    p.page_script = OPENER_PAGE_SCRIPT;
    p.dispatch = [](shell::App& app, shell::Invocation& invocation) {
        if (invocation.command != "open_url")
            return false;
        auto call = std::make_shared<shell::Invocation>(std::move(invocation));
        // Starting the browser waits for it to be started: on the blocking pool, never a worker.
        app.runtime().post_blocking([&app, call] {
            auto const url = ArgReader("plugin:opener|open_url", call->args).string("url");
            if (!url) {
                call->responder.reject(url.error().message());
                return;
            }
            auto const opened = app.state<platform::Opener>()->open_url(*url);
            if (opened)
                call->responder.resolve(nullptr);
            else // the opener says why, after the sentence that says what
                call->responder.reject("Quorvel couldn't open the link: " + opened.error().message());
        });
        return true;
    };
    return p;
}

} // namespace

std::vector<shell::Plugin> app_plugins(std::filesystem::path const& editor_component_dir) {
    std::vector<shell::Plugin> plugins;
    plugins.push_back(opener_plugin());
    plugins.push_back(named("dialog"));
    plugins.push_back(named("notification"));
    plugins.push_back(named("updater"));
    plugins.push_back(named("autostart"));
    // The editor's plug-in is given its component folder from the start, installed or not; its commands come
    // with the editor component.
    plugins.push_back(orx::orx_init(editor_component_dir));
    // Does nothing on this system: its one hook runs when a web view is ready and ignores it.
    shell::Plugin frame_rate = named("frame-rate");
    frame_rate.on_webview_ready = [](shell::App&, std::string const&) {};
    plugins.push_back(std::move(frame_rate));
    return plugins;
}

} // namespace quorvel::app
