// The fake site as a program of its own, for the demo: it serves a folder of files on 127.0.0.1 and the
// demo's routes (demo_site.hpp): the sample game, a browser sign-in, the sample editor component and "no
// update". The first line on standard output is the base URL; each request for a path below
// "/api/test-report/" (a page's report to a test that runs the program itself) follows as a line of its own.
//
//   fake-site [--port N] [--root FOLDER]      (port 0, the default, lets the system choose)

#include "testing/fake_site.hpp"
#include "tools/fake-site/demo_site.hpp"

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
    try {
        quorvel::demo::add_demo_routes(site);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "fake-site: the sample content can't be built: %s\n", e.what());
        return 1;
    }

    std::printf("%s\n", site.url().c_str());
    std::fflush(stdout);
    site.add_prefix_handler("/api/test-report/", [](quorvel::testing::FakeRequest const& request) {
        std::printf("%s\n", request.target.c_str());
        std::fflush(stdout);
        quorvel::testing::FakeResponse answer;
        answer.status = 204;
        return answer;
    });
    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}
