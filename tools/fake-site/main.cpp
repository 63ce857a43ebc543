// The fake site as a program of its own, for the demo: it serves a folder of files on 127.0.0.1, offers a
// sample game ("/api/games" lists it, its package is under "/games/"), and answers every other "/api/..."
// path with a small JSON object. The first line on standard output is the base URL.
//
//   fake-site [--port N] [--root FOLDER]      (port 0, the default, lets the system choose)

#include "testing/fake_site.hpp"
#include "tools/fake-site/sample_game.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>

namespace {

int usage() {
    std::fprintf(stderr, "usage: fake-site [--port N] [--root FOLDER]\n");
    return 2;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv) {
    long port = 0;
    std::optional<std::filesystem::path> root;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535)
                return usage();
        } else if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else {
            return usage();
        }
    }
    if (root && !std::filesystem::is_directory(*root)) {
        std::fprintf(stderr, "fake-site: %s is not a folder\n", root->c_str());
        return 2;
    }

    quorvel::demo::SampleGame game;
    try {
        game = quorvel::demo::make_sample_game();
    } catch (std::exception const& e) {
        std::fprintf(stderr, "fake-site: the sample game can't be built: %s\n", e.what());
        return 1;
    }

    // The server's threads must not take the stop signals: block them here, before the threads exist, and
    // wait for them below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    quorvel::testing::FakeSite site(static_cast<std::uint16_t>(port));
    if (root)
        site.add_folder("/", *root);
    site.add_prefix_handler("/api/", [](quorvel::testing::FakeRequest const& request) {
        quorvel::testing::FakeResponse response;
        response.headers.emplace_back("Content-Type", "application/json");
        response.headers.emplace_back("Cache-Control", "no-cache");
        response.body = "{\"ok\":true,\"method\":" + json_string(request.method) +
                        ",\"path\":" + json_string(request.path) + "}";
        return response;
    });
    // The package is a static route, so downloads get an ETag and byte ranges and can resume.
    site.add_static(quorvel::demo::sample_package_path(game), game.package,
                    {{"Content-Type", "application/zip"}}, "\"" + game.sha256.substr(0, 16) + "\"");
    site.add_handler("/api/games", [listing = quorvel::demo::games_listing(game, site.url())](
                                       quorvel::testing::FakeRequest const&) {
        quorvel::testing::FakeResponse response;
        response.headers.emplace_back("Content-Type", "application/json");
        response.headers.emplace_back("Cache-Control", "no-cache");
        response.body = listing;
        return response;
    });

    std::printf("%s\n", site.url().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}
