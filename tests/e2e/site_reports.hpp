/*
 * Reports are found by scanning every request the FakeSite has recorded, and waiting for one polls
 * that list every 50 ms until a deadline. Memory and descriptor counts are read from Linux's /proc
 * for the program's pid, and Program ends that process when it goes out of scope.
 */
#pragma once

// The real program against a fake site, as a test meets it: its page reports each step to the site
// ("/api/report/<step>"), the test reads those reports and the program's memory, and ends the program when it
// is done.

#include "testing/fake_site.hpp"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quorvel::e2e {

// Returns the number after the first line starting with field, skipping field and the one
// separator character after it; for "VmHWM:\t 10240 kB" and field "VmHWM:" that is 10240, since
// stoull stops at " kB". Gives 0 when the file or the field is missing.
inline std::uint64_t status_kib(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field))
            return std::stoull(line.substr(field.size() + 1));
    return 0;
}

inline std::optional<testing::FakeRequest> report_of(testing::FakeSite const& site, std::string_view step) {
    for (auto const& request : site.requests())
        if (request.path == "/api/report/" + std::string(step))
            return request;
    return std::nullopt;
}

inline bool wait_for_report(testing::FakeSite const& site, std::string_view step,
                            std::chrono::seconds limit) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!report_of(site, step)) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

inline testing::FakeResponse generated(std::uint64_t size, std::optional<std::uint64_t> drop = std::nullopt) {
    testing::FakeResponse response;
    response.headers = {{"Content-Type", "application/octet-stream"}};
    response.generator = testing::pattern_body();
    response.generated_size = size;
    response.drop_after = drop;
    return response;
}

inline std::size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++count;
    return count;
}

struct Program {
    pid_t pid = -1;
    ~Program() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            // Allows up to 300 polls of 100 ms (30 s) for the process to exit after SIGTERM, then
            // sends SIGKILL and does a blocking waitpid so the child is reaped.
            for (int i = 0; i < 300 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
};

} // namespace quorvel::e2e
