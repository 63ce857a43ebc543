// The fake site as a program of its own, for the demo: it serves a folder of files on 127.0.0.1 and answers
// every other "/api/..." path with a small JSON object. The first line on standard output is the base URL.
//
//   fake-site [--port N] [--root FOLDER]      (port 0, the default, lets the system choose)

#include "testing/fake_site.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

    std::printf("%s\n", site.url().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}
