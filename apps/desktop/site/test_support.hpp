#pragma once

// Helpers shared by this folder's tests: a temporary folder and whole reads of answers.

#include "shell/responders.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <fstream>
#include <string>
#include <string_view>

namespace quorvel::site::test {

using quorvel::testing::TempDir;

inline void write_file(std::filesystem::path const& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_whole(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How long a streamed body may bring nothing before a test gives up on it: far more than any body here needs,
// and far less than the test binary's time-out, so that a body that stopped arriving fails its test, and says
// so, instead of hanging the binary.
inline constexpr std::chrono::seconds BODY_SILENCE_LIMIT{30};

// Reads a response body whole, like shell::read_body, but fails once a streamed body has brought nothing for
// `silence`.
inline Result<std::string> read_body_within(shell::SchemeResponse const& response,
                                            std::chrono::seconds silence = BODY_SILENCE_LIMIT) {
    auto const* stream = std::get_if<std::shared_ptr<shell::BodyStream>>(&response.body);
    if (!stream || !*stream)
        return shell::read_body(response);
    struct Wake {
        std::mutex mutex;
        std::condition_variable changed;
        bool woken = false;
    };
    auto const wake = std::make_shared<Wake>();
    std::string out;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        auto const read = (*stream)->read_or_wait(buffer, [wake] {
            std::lock_guard lock(wake->mutex);
            wake->woken = true;
            wake->changed.notify_all();
        });
        switch (read.kind) {
        case shell::BodyRead::Kind::bytes:
            out.append(buffer.data(), read.size);
            continue;
        case shell::BodyRead::Kind::end:
            return out;
        case shell::BodyRead::Kind::failed:
            return fail(read.error);
        case shell::BodyRead::Kind::waiting:
            break;
        }
        std::unique_lock lock(wake->mutex);
        if (!wake->changed.wait_for(lock, silence, [&] { return wake->woken; })) {
            lock.unlock();
            (*stream)->drop_waiter();
            return fail("No byte of the body came for " + std::to_string(silence.count()) + " s, after " +
                        std::to_string(out.size()) + " bytes");
        }
        wake->woken = false;
    }
}

inline std::string body_of(shell::SchemeResponse const& response) {
    auto body = read_body_within(response);
    EXPECT_TRUE(body.has_value()) << (body ? "" : body.error().message());
    return body ? *body : std::string();
}

} // namespace quorvel::site::test
