// A small program that feeds one hostile or huge input to one reader and prints how it ended, so that a test
// can read its peak memory from the outside. Usage: hostile_input_probe CASE FOLDER, where FOLDER holds the
// inputs the test prepared; everything the probe writes stays inside it.

#include "apps/desktop/archives/safe_unpack.hpp"
#include "apps/desktop/games/package_install.hpp"
#include "apps/desktop/played/local_build_test_support.hpp"
#include "apps/desktop/played/package_directory.hpp"
#include "apps/desktop/played/played.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "testing/fake_site.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

std::string end_record_claiming(std::uint64_t directory_size) {
    std::string record("PK\x05\x06", 4);
    auto le = [&record](std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            record.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    le(0, 2);              // this disk
    le(0, 2);              // the directory's disk
    le(1, 2);              // entries on this disk
    le(1, 2);              // entries
    le(directory_size, 4); // the directory's size
    le(0, 4);              // its offset
    le(0, 2);              // comment length
    return record;
}

std::string run(std::string const& which, fs::path const& folder) {
    // Every case starts the same machinery, so that the idle case measures what they share.
    testing::FakeSite site;
    net::HttpClient::Options options;
    options.user_agent = "Quorvel-Test";
    auto http = net::HttpClient::create(std::move(options)).value();
    runtime::Runtime runtime(runtime::Runtime::Options{2, 2});

    if (which == "idle")
        return "idle";
    auto const install = [&folder] {
        auto installed = games::install_game_package(folder / "games", "g", "1.0", folder / "package.zip");
        return installed ? std::string("installed") : installed.error().message();
    };
    if (which == "manifest" || which == "overlong")
        return install();
    if (which == "entries" || which == "deep") {
        // A disk too small for the entries, found once they were all walked twice: opened and planned.
        archives::set_free_space_probe_for_testing([](fs::path const&) {
            return std::optional<archives::DiskRoom>(archives::DiskRoom(64 * MIB, 4096, 1000));
        });
        return install();
    }
    if (which == "zeros") {
        // The disk of a small machine, whatever this one has.
        archives::set_free_space_probe_for_testing(
            [](fs::path const&) { return std::optional<std::uint64_t>(64 * MIB); });
        return install();
    }
    if (which == "directory") {
        std::uint64_t const size = 600 * MIB;
        std::string const tail = end_record_claiming(512 * MIB);
        site.add_generated("/pkg.zip", size, [size, tail](std::uint64_t offset, std::span<char> out) {
            for (std::size_t i = 0; i < out.size(); ++i) {
                std::uint64_t const at = offset + i;
                out[i] = at >= size - tail.size() ? tail[at - (size - tail.size())] : '\0';
            }
        });
        played::BuildConnection connection{http, played::test::recorded_pause(nullptr), nullptr, nullptr};
        auto listed = played::test::run_to_end(
            played::read_package_directory(connection, site.url() + "/pkg.zip", size));
        std::string const message = listed ? "listed" : listed.error().message();
        return message + " (" + std::to_string(site.requests().size()) + " request)";
    }
    if (which == "played") {
        std::uint64_t const size = 256 * MIB;
        site.add_generated("/f.bin", size, testing::pattern_body());
        auto played = played::load_played(folder / "local", http, &runtime).value();
        played::played_file(played, "g", "1.0", "f.bin", site.url() + "/f.bin");
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (played.fetching->with_lock([](auto const& set) { return !set.empty(); }) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::error_code ec;
        auto const stored = fs::file_size(folder / "local" / "played" / "g" / "1.0" / "f.bin", ec);
        return ec ? "not stored" : "stored " + std::to_string(stored) + " bytes";
    }
    return "unknown case " + which;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: hostile_input_probe CASE FOLDER\n");
        return 2;
    }
    std::string const message = run(argv[1], argv[2]);
    std::fwrite(message.data(), 1, message.size(), stdout);
    return 0;
}
