// Install of a package of 200,000 tiny entries against `unzip -q` of the same package. Both run as child
// processes of this one, so that their peak memory (the kernel's maxrss of each) is measured alike; the
// install child is this program started again with "--install" (and the package is written by one started
// with "--write"). Then the peak of an install of 1,000,000 empty entries above that of a child that only
// starts ("--idle"), in each form of end records an archive of so many entries may have. Prints times, peaks
// and the ratio; never fails on them.

#include "apps/desktop/downloads/download_test_support.hpp"
#include "apps/desktop/games/package_install.hpp"
#include "bench/run_program.hpp"
#include "testing/zip_builder.hpp"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace quorvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int ENTRIES = 200000;
constexpr int PER_FOLDER = 1000;
constexpr int ROUNDS = 3;

void write_package(fs::path const& file) {
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    static std::string const manifest = R"({"id":"bench","version":"1.0.0"})";
    static std::string const page = "<p>bench</p>";
    static char const body[] = "tiny entry\n";
    auto add = [archive](std::string const& name, void const* data, std::size_t size) {
        zip_source_t* source = zip_source_buffer(archive, data, size, 0);
        zip_int64_t const index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    };
    add("zelmar.manifest.json", manifest.data(), manifest.size());
    add("dist/index.html", page.data(), page.size());
    char name[64];
    for (int i = 0; i < ENTRIES; ++i) {
        std::snprintf(name, sizeof name, "dist/data/d%03d/f%06d.txt", i / PER_FOLDER, i);
        add(name, body, 1 + static_cast<std::size_t>(i % 10));
    }
    zip_close(archive);
}

constexpr int EMPTY_ENTRIES = 1000000;

struct Shape {
    char const* arg;
    char const* what;
    testing::EndShape shape;
};
constexpr Shape SHAPES[] = {
    {"zip64", "ZIP64 end records", testing::EndShape::Zip64},
    {"modulo", "a classic end record counting modulo 65,536", testing::EndShape::ClassicModulo},
    {"largest", "a classic end record counting 65,535", testing::EndShape::ClassicLargest},
    {"gap", "the modulo count and a byte before the end record", testing::EndShape::GapBeforeEnd},
    {"copy", "the modulo count and a copy of the end record in the comment",
     testing::EndShape::CopyInTheComment},
};

using bench::ProgramRun;
using bench::run_program;

// Installs of the package of 200,000 tiny entries against unzip's; false when one fails.
bool tiny_entries(games::test::TempFolder const& root, fs::path const& package) {
    // Written by a child too: a child's peak memory counts the memory of this process at the moment it was
    // started, which must stay small.
    if (run_program({"/proc/self/exe", "--write", package.string()}).status != 0) {
        std::printf("the package could not be written\n");
        return false;
    }
    std::printf("package: %d entries, %.1f MiB\n", ENTRIES + 2,
                static_cast<double>(fs::file_size(package)) / (1 << 20));
    std::fflush(stdout);

    ProgramRun ours{1e9, 0, 0};
    ProgramRun peer{1e9, 0, 0};
    for (int round = 0; round < ROUNDS; ++round) {
        fs::path const box = root.path() / ("round" + std::to_string(round));
        fs::create_directories(box / "unzip");
        ProgramRun const a =
            run_program({"/proc/self/exe", "--install", package.string(), (box / "games").string()});
        ProgramRun const b = run_program({"unzip", "-q", package.string(), "-d", (box / "unzip").string()});
        if (a.status != 0 || b.status != 0) {
            std::printf("round %d: install ended with %d, unzip with %d\n", round + 1, a.status, b.status);
            return false;
        }
        std::printf("round %d: install %.2f s (peak %.1f MiB), unzip -q %.2f s (peak %.1f MiB)\n", round + 1,
                    a.seconds, a.peak_mib, b.seconds, b.peak_mib);
        std::fflush(stdout);
        ours.seconds = std::min(ours.seconds, a.seconds);
        ours.peak_mib = std::max(ours.peak_mib, a.peak_mib);
        peer.seconds = std::min(peer.seconds, b.seconds);
        peer.peak_mib = std::max(peer.peak_mib, b.peak_mib);
        fs::remove_all(box);
    }
    std::printf(
        "install of %d entries: %.2f s against unzip -q %.2f s, ratio %.2f (goal <= 1.2); peak memory "
        "%.1f MiB (goal <= 64 MiB), unzip's %.1f MiB\n",
        ENTRIES + 2, ours.seconds, peer.seconds, ours.seconds / peer.seconds, ours.peak_mib, peer.peak_mib);

    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
        write_package(argv[2]);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--write-empty") == 0) {
        for (auto const& shape : SHAPES)
            if (std::strcmp(argv[3], shape.arg) == 0)
                testing::write_empty_entries_zip(argv[2], R"({"id":"bench","version":"1.0.0"})",
                                                 EMPTY_ENTRIES, shape.shape);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--idle") == 0)
        return 0;
    if (argc == 4 && std::strcmp(argv[1], "--install") == 0) {
        auto const installed = games::install_game_package(argv[3], "bench", "1.0.0", argv[2]);
        if (!installed)
            std::fprintf(stderr, "%s\n", installed.error().message().c_str());
        return installed ? 0 : 1;
    }
    games::test::TempFolder root;
    // "--shapes" measures the end-record forms alone.
    bool const shapes_only = argc == 2 && std::strcmp(argv[1], "--shapes") == 0;
    fs::path const package = root.path() / "bench.zip";
    if (!shapes_only && !tiny_entries(root, package))
        return 1;
    ProgramRun const idle = run_program({"/proc/self/exe", "--idle"});
    for (auto const& shape : SHAPES) {
        fs::path const empty = root.path() / "empty.zip";
        if (run_program({"/proc/self/exe", "--write-empty", empty.string(), shape.arg}).status != 0) {
            std::printf("the package of empty entries could not be written\n");
            return 1;
        }
        fs::path const box = root.path() / "empty";
        ProgramRun const run =
            run_program({"/proc/self/exe", "--install", empty.string(), (box / "games").string()},
                        bench::Errors::dropped);
        std::printf(
            "install of %d empty entries (%.1f MiB), %s: %s in %.2f s, peak %.1f MiB above idle (goal "
            "< 64 MiB, or refused)\n",
            EMPTY_ENTRIES + 2, static_cast<double>(fs::file_size(empty)) / (1 << 20), shape.what,
            run.ok() ? "installed" : "refused", run.seconds, run.peak_mib - idle.peak_mib);
        std::fflush(stdout);
        fs::remove_all(box);
        fs::remove(empty);
    }
    return 0;
}
