#include "apps/desktop/downloads/local_build_hook.hpp"

#include "apps/desktop/played/local_build.hpp"

#include <chrono>
#include <optional>
#include <utility>

namespace quorvel::downloads {

namespace {

constexpr auto BUILD_REPORT_INTERVAL = std::chrono::milliseconds(250);

// The hook's coroutine takes everything by value: it must not outlive a closure it would read from.
asio::awaitable<Result<games::Installed>> build_for_job(std::weak_ptr<Downloads> downloads,
                                                        std::shared_ptr<net::HttpClient> http,
                                                        runtime::Runtime* runtime,
                                                        played::LocalBuildRequest request) {
    played::BuildConnection connection{std::move(http), played::real_request_pause(), request.cancel,
                                       runtime};
    // The build reports after every entry, which for a package of many small files would be an event to
    // every window per file: the job hears of it a few times a second, and of the last report when the
    // build ends. Reports come one after another (the build's thread, then this coroutine), so the state
    // needs no lock.
    struct Reports {
        std::optional<std::chrono::steady_clock::time_point> last_sent;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> held;
    };
    auto reports = std::make_shared<Reports>();
    auto const report = [downloads, id = request.id](std::uint64_t received, std::uint64_t total) {
        if (auto const queue = downloads.lock())
            report_build_progress(*queue, id, received, total);
    };
    auto progress = [reports, report](std::uint64_t received, std::uint64_t total) {
        auto const now = std::chrono::steady_clock::now();
        if (reports->last_sent && now - *reports->last_sent < BUILD_REPORT_INTERVAL) {
            reports->held = std::pair{received, total};
            return;
        }
        reports->last_sent = now;
        reports->held.reset();
        report(received, total);
    };
    auto building =
        played::build_package_locally(std::move(request), std::move(connection), std::move(progress));
    auto built = co_await std::move(building);
    if (reports->held)
        report(reports->held->first, reports->held->second);
    co_return built;
}

} // namespace

LocalBuild local_build_hook(std::weak_ptr<Downloads> downloads, std::shared_ptr<net::HttpClient> http,
                            runtime::Runtime& runtime) {
    return [downloads = std::move(downloads), http = std::move(http),
            runtime = &runtime](played::LocalBuildRequest request) {
        return build_for_job(downloads, http, runtime, std::move(request));
    };
}

} // namespace quorvel::downloads
