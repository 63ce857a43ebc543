// Real windows: each view's page interface answers only messages that carry that view's own key, so a key
// learnt in one window opens nothing in another.

#include "tests/e2e/real_shell.hpp"

#include "base/json.hpp"
#include "shell/page_script.hpp"
#include "shell/window.hpp"
#include "testing/service_skip.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::e2e {
namespace {

using shell::App;
using shell::Invocation;
using shell::SchemeRequest;
using shell::SchemeResponse;

constexpr char const* PAGE = R"(<!doctype html><html><body><script>
window.quorvel.core.invoke('report', { step: 'ready' });
</script></body></html>)";

// Run in the interface world of a view: the bridge builds each message with this world's JSON.stringify,
// which this wraps to keep the key the bridge adds, as a script that somehow reached that world would.
constexpr char const* KEY_CATCHER = R"((() => {
  const original = JSON.stringify;
  JSON.stringify = function (value, ...rest) {
    if (value && typeof value.key === 'string') window.__caught_key = value.key;
    return original.call(JSON, value, ...rest);
  };
})();)";

// The handler's answer to a message built by hand in a view's interface world, with the key `key`.
constexpr char const* FORGER =
    "return await window.webkit.messageHandlers.shellIpc.postMessage("
    "JSON.stringify({ key, cmd: 'report', args: { step: 'forged' } }));";

// The outcome of one script run in a view, filled in on the main loop.
struct Evaluated {
    bool done = false;
    std::string value;
};

void take_value(JSCValue* value, GError* error, Evaluated& out) {
    if (value) {
        char* text = jsc_value_to_string(value);
        out.value = text ? text : "";
        g_free(text);
        g_object_unref(value);
    } else {
        out.value = std::string("error: ") + (error ? error->message : "?");
    }
    if (error)
        g_error_free(error);
    out.done = true;
}

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    take_value(value, error, *static_cast<Evaluated*>(data));
}

void on_called(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    take_value(value, error, *static_cast<Evaluated*>(data));
}

WebKitWebView* view_of(shell::Window& window) {
    auto* toplevel = static_cast<GtkWidget*>(window.native_toplevel());
    return toplevel ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(toplevel))) : nullptr;
}

struct Report {
    std::string window;
    std::string step;
};

TEST(RealWindow, AViewRefusesAMessageCarryingAnotherViewsKey) {
    // Declared before the shell, so that a callback the shell runs while it goes still finds them.
    Evaluated caught_a, caught_b, forged_in_b, forged_in_a;
    std::vector<Report> reports;
    shell::Builder builder;
    builder.runtime_options(2, 1);
    builder.scheme("e2e", [](App&, SchemeRequest const&) -> SchemeResponse {
        return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::string(PAGE)};
    });
    builder.invoke_handler([&](App&, Invocation& call) {
        reports.push_back({call.window_label, call.args.value("step", "")});
        call.responder.resolve(nullptr);
        return true;
    });
    shell::ShellConfig config;
    config.identifier = "test.keys";
    config.page_object = "quorvel";
    auto real = RealShell::create(std::move(builder), std::move(config));
    if (!real)
        QV_SKIP_WITHOUT_SERVICE() << real.error().message();
    auto& app = (*real)->app();
    auto count = [&](std::string const& window, std::string const& step) {
        return std::count_if(reports.begin(), reports.end(),
                             [&](Report const& r) { return r.window == window && r.step == step; });
    };

    std::vector<std::shared_ptr<shell::Window>> windows;
    for (char const* label : {"a", "b"}) {
        shell::WindowOptions options;
        options.label = label;
        options.url = "e2e://localhost/";
        options.title = label;
        auto window = app.build_window(options);
        ASSERT_TRUE(window) << window.error().message();
        windows.push_back(*window);
    }
    ASSERT_TRUE((*real)->run_until([&] { return count("a", "ready") == 1 && count("b", "ready") == 1; }))
        << "the pages did not load";

    // Each view's key, caught as its bridge sends the page's next call.
    Evaluated* caught[] = {&caught_a, &caught_b};
    for (std::size_t i = 0; i < 2; ++i) {
        WebKitWebView* view = view_of(*windows[i]);
        ASSERT_NE(view, nullptr);
        webkit_web_view_evaluate_javascript(view, KEY_CATCHER, -1, shell::INTERFACE_WORLD_NAME, nullptr, nullptr,
                                            nullptr, nullptr);
        webkit_web_view_evaluate_javascript(view, "window.quorvel.core.invoke('report', { step: 'again' });", -1,
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
        std::string const label = windows[i]->label();
        ASSERT_TRUE((*real)->run_until([&] { return count(label, "again") == 1; })) << label;
        webkit_web_view_evaluate_javascript(view, "String(window.__caught_key)", -1, shell::INTERFACE_WORLD_NAME,
                                            nullptr, nullptr, on_evaluated, caught[i]);
        ASSERT_TRUE((*real)->run_until([&] { return caught[i]->done; })) << label;
        EXPECT_EQ(caught[i]->value.size(), 32u) << caught[i]->value;
    }

    // View a's key, sent to view b's handler from b's own interface world, is refused there; the same message
    // in view a is a command call, so it is the key alone that b refuses.
    auto forge = [&](shell::Window& window, std::string const& key, Evaluated& out) {
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "key", "s", key.c_str());
        webkit_web_view_call_async_javascript_function(view_of(window), FORGER, -1,
                                                       g_variant_dict_end(&arguments),
                                                       shell::INTERFACE_WORLD_NAME, nullptr, nullptr,
                                                       on_called, &out);
        return (*real)->run_until([&] { return out.done; });
    };
    ASSERT_TRUE(forge(*windows[1], caught_a.value, forged_in_b)) << "view b never answered";
    auto const answer = parse_json(forged_in_b.value);
    ASSERT_TRUE(answer && answer->is_object()) << forged_in_b.value;
    EXPECT_EQ(answer->value("error", ""), "The message is not a command call.") << forged_in_b.value;
    EXPECT_EQ(count("b", "forged"), 0) << "view b ran a call that carried view a's key";
    ASSERT_TRUE(forge(*windows[0], caught_a.value, forged_in_a)) << "view a never answered";
    EXPECT_EQ(count("a", "forged"), 1) << forged_in_a.value;
}

} // namespace
} // namespace quorvel::e2e
