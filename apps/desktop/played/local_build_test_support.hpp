#pragma once

// Running the local build's coroutines to their end from a test's own thread, and a world to build in: a
// games folder, a played folder and a fake site with the package and its files. Test code only.

#include "apps/desktop/games/package_test_support.hpp"
#include "apps/desktop/played/local_build.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"
#include "runtime/asio.hpp"
#include "testing/fake_site.hpp"
#include "testing/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::played::test {

// Runs `operation` on an io_context of this thread until it ends, and gives its value.
template <class T> T run_to_end(asio::awaitable<T> operation) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return future.get();
}

// A pause that only tells `seen` how long it would have been.
inline std::function<asio::awaitable<void>(std::chrono::seconds)>
recorded_pause(std::function<void(std::chrono::seconds)> seen) {
    return [seen = std::move(seen)](std::chrono::seconds pause) -> asio::awaitable<void> {
        if (seen)
            seen(pause);
        co_return;
    };
}

// Where the fake site serves the files of version 1.0 of "g", one by one.
inline constexpr std::string_view FILES_PREFIX = "/api/hosted-files/g/1.0/";

// A file's bytes, or "<missing>".
inline std::string read(std::filesystem::path const& path) {
    return read_file(path).value_or("<missing>");
}

// A games folder with an installed version 0.9 of the game "g", a played folder for version 1.0, and a fake
// site that serves the package's directory and its files one by one.
struct BuildWorld {
    BuildWorld() {
        net::HttpClient::Options options;
        options.user_agent = "Quorvel-Test";
        http = net::HttpClient::create(std::move(options)).value();
        site.add_prefix_handler(std::string(FILES_PREFIX), [this](testing::FakeRequest const& r) {
            std::string const name = percent_decode(std::string_view(r.path).substr(FILES_PREFIX.size()));
            if (on_file)
                on_file(name);
            testing::FakeResponse response;
            auto const it = files.find(name);
            if (it == files.end())
                response.status = 404;
            else
                response.body = it->second;
            return response;
        });
    }

    // Serves the package made of `entries`; the site's file copies are the entries' bytes.
    void serve(std::vector<games::test::ZipEntry> const& entries) {
        package = games::test::make_zip(entries);
        site.add_static("/dl/g.zip", package);
        for (auto const& e : entries)
            files[e.name] = e.data;
    }

    LocalBuildRequest request() const {
        return LocalBuildRequest{games_dir,      "g",
                                 "1.0",          played_dir,
                                 installed_dir,  site.url() + "/dl/g.zip",
                                 package.size(), site.url() + "/api/hosted-files/g/1.0",
                                 cancel};
    }

    Result<games::Installed> build() {
        BuildConnection connection{http, test::recorded_pause(nullptr), cancel};
        return test::run_to_end(
            build_package_locally(request(), connection, [this](std::uint64_t received, std::uint64_t total) {
                progress.emplace_back(received, total);
            }));
    }

    // The entries' names the site was asked for, in order.
    std::vector<std::string> fetched() const {
        std::vector<std::string> out;
        for (auto const& r : site.requests())
            if (r.path.starts_with(FILES_PREFIX))
                out.push_back(percent_decode(std::string_view(r.path).substr(FILES_PREFIX.size())));
        return out;
    }

    testing::TempDir root;
    std::filesystem::path games_dir = root.path() / "games";
    std::filesystem::path played_dir = root.path() / "played" / "g" / "1.0";
    std::optional<std::filesystem::path> installed_dir = games_dir / "g" / "0.9";
    testing::FakeSite site;
    std::shared_ptr<net::HttpClient> http;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::string package;
    std::map<std::string, std::string> files;
    std::function<void(std::string const&)> on_file;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

inline std::string manifest() {
    return games::test::manifest_json("g", "1.0");
}

} // namespace quorvel::played::test
