// A streamed scheme answer in a real window, fed as fast as the feeder can while its page takes it slowly:
// what the stream hands WebKit beyond what the page's process is known to have taken stays within the pace
// window, measured in the stream itself.

#include "base/json.hpp"
#include "shell/backends/webkitgtk/body_input_stream.hpp"
#include "shell/body_stream.hpp"
#include "testing/service_skip.hpp"
#include "tests/e2e/real_shell.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvel::e2e {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t SIZE = 96 * MIB;

// Each piece the page reads keeps its process busy for a moment, so it takes what it is sent more slowly
// than the feeder brings it.
constexpr char const* SLOW_PAGE = R"(<!doctype html><html><body><script>
(async () => {
  let bytes = 0, error = "";
  try {
    const reader = (await fetch("e2e://localhost/big")).body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      bytes += value.length;
      const until = performance.now() + 3;
      while (performance.now() < until) {}
    }
  } catch (e) { error = String(e); }
  await window.quorvel.core.invoke("report", { bytes, error });
})();
</script></body></html>)";

TEST(RealWindowPacing, APageThatReadsSlowlyHasNoMoreThanTheWindowHandedOverAheadOfIt) {
    std::optional<Json> report;
    std::thread feeder;
    shell::Builder builder;
    builder.runtime_options(2, 1);
    builder.scheme_async(
        "e2e", [&](shell::App&, shell::SchemeRequest request, shell::SchemeResponder responder) {
            if (request.url != "e2e://localhost/big") {
                responder.respond({200, {{"Content-Type", "text/html"}}, std::string(SLOW_PAGE)});
                return;
            }
            auto [feed, body] = shell::open_body_stream(SIZE);
            responder.respond({200, {{"Content-Type", "application/octet-stream"}}, std::move(body)});
            feeder = std::thread([feed = std::move(feed)]() mutable {
                std::mutex mutex;
                std::condition_variable room;
                bool woken = false;
                std::string const piece(256 * 1024, 'x');
                for (std::uint64_t sent = 0; sent < SIZE;) {
                    if (!feed.room_or_wait([&] {
                            std::lock_guard lock(mutex);
                            woken = true;
                            room.notify_all();
                        })) {
                        std::unique_lock lock(mutex);
                        room.wait(lock, [&] { return woken; });
                        woken = false;
                        continue;
                    }
                    if (!feed.write(std::string_view(piece)))
                        return;
                    sent += piece.size();
                }
                feed.finish();
            });
        });
    builder.invoke_handler([&](shell::App&, shell::Invocation& call) {
        if (call.command != "report")
            return false;
        report = call.args;
        call.responder.resolve(nullptr);
        return true;
    });
    shell::ShellConfig config;
    config.identifier = "test.e2e";
    config.page_object = "quorvel";
    config.access_check = [](shell::App&, std::string_view, std::string_view, std::string_view,
                             std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto real = RealShell::create(std::move(builder), std::move(config));
    if (!real)
        QV_SKIP_WITHOUT_SERVICE() << real.error().message();
    shell::detail::reset_body_input_stream_peak();
    shell::WindowOptions options;
    options.label = "main";
    options.url = "e2e://localhost/";
    options.on_navigation = [](std::string const& url) { return url.starts_with("e2e://"); };
    auto window = (*real)->app().build_window(options);
    ASSERT_TRUE(window) << window.error().message();
    bool const done = (*real)->run_until([&] { return report.has_value(); }, std::chrono::seconds(120));
    if (feeder.joinable())
        feeder.join();
    ASSERT_TRUE(done) << "the page never finished reading";
    EXPECT_EQ((*report)["error"], "") << report->dump();
    EXPECT_EQ((*report)["bytes"], SIZE) << report->dump();
    auto const peak = shell::detail::body_input_stream_peak_unanswered();
    std::fprintf(stderr, "most handed over ahead of the page: %.1f MiB\n", static_cast<double>(peak) / MIB);
    // The window is 4 MiB, and one read of WebKit's may start just below it.
    EXPECT_LE(peak, 5 * MIB) << "the stream handed WebKit " << peak / MIB << " MiB ahead of its page";
    EXPECT_GT(peak, MIB) << "the page read as fast as it was fed: the bound was not exercised";
}

} // namespace
} // namespace quorvel::e2e
