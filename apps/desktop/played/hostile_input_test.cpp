// Hostile and huge inputs, each fed to its reader in a process of its own (the probe) whose peak memory is
// read from the outside: every case must end with its own text, stay within a small memory budget above the
// idle process, write nothing outside its folder and use no more disk than the declared sizes allow.

#include "testing/probe.hpp"
#include "testing/temp_dir.hpp"
#include "testing/zip_builder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace quorvel::played {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr char const* MANIFEST = R"({"id":"g","version":"1.0"})";

using testing::ProbeRun;

ProbeRun run_probe(std::string const& which, fs::path const& folder, fs::path const& output_file) {
    return testing::run_probe({QV_HOSTILE_INPUT_PROBE, which, folder.string()}, {}, output_file);
}

// The disk the folder's files take, inputs named in `inputs` left out.
std::uint64_t disk_used(fs::path const& folder, std::vector<std::string> const& inputs) {
    std::uint64_t used = 0;
    std::error_code ec;
    for (auto const& item : fs::recursive_directory_iterator(folder, ec)) {
        struct stat info {};
        if (::lstat(item.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        std::string const relative = fs::relative(item.path(), folder).string();
        if (std::find(inputs.begin(), inputs.end(), relative) != inputs.end())
            continue;
        used += std::uint64_t(info.st_blocks) * 512;
    }
    return used;
}

// The archive with its entry `name`'s declared size changed to `size` in both the local and the central
// header, so that the two agree and only the data says otherwise.
void declare_size(fs::path const& file, std::string const& name, std::uint32_t size) {
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto put = [&bytes](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
        if (bytes.compare(at, 4, "PK\x03\x04", 4) == 0 && bytes.compare(at + 30, name.size(), name) == 0)
            put(at + 22, size);
        if (bytes.compare(at, 4, "PK\x01\x02", 4) == 0 && bytes.compare(at + 46, name.size(), name) == 0)
            put(at + 24, size);
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(HostileInput, EndsWithItsOwnTextInBoundedMemoryAndDisk) {
    struct Case {
        char const* which;
        std::function<void(fs::path const& folder)> prepare;
        std::string message;
        std::uint64_t disk_allowed;              // beyond the inputs
        std::uint64_t memory_allowed = 64 * MIB; // above the idle probe's peak
    };
    auto const package = [](fs::path const& folder, std::vector<testing::FilledZipEntry> entries) {
        testing::write_filled_zip(folder / "package.zip", entries);
    };
    Case const cases[] = {
        {"manifest",
         [&](fs::path const& folder) {
             package(folder,
                     {{"zelmar.manifest.json", "", 600 * MIB, ' '}, {"dist/index.html", "<p>", 0, 0}});
         },
         "The package's manifest can't be read: it is larger than 1 MiB", 0},
        {"zeros",
         [&](fs::path const& folder) {
             package(folder, {{"zelmar.manifest.json", MANIFEST, 0, 0},
                              {"dist/index.html", "<p>", 0, 0},
                              {"zeros.bin", "", 1024 * MIB, '\0'}});
         },
         "This computer couldn't unpack the game: No space left on device", 0},
        {"overlong",
         [&](fs::path const& folder) {
             package(folder, {{"zelmar.manifest.json", MANIFEST, 0, 0},
                              {"dist/index.html", "<p>", 0, 0},
                              {"big.bin", "", 100 * MIB, 'x'}});
             declare_size(folder / "package.zip", "big.bin", 10);
         },
         "The package is damaged (big.bin failed its check). Ask the developer to publish it again.", 0},
        // 300,000 empty entries whose classic end record counts them modulo 65,536: every record is read, one
        // at a time, to open and to plan the install, and nothing is kept of them.
        {"entries",
         [](fs::path const& folder) {
             testing::write_empty_entries_zip(folder / "package.zip", MANIFEST, 300000,
                                              testing::EndShape::ClassicModulo);
         },
         "This computer couldn't unpack the game: No space left on device", 0, 16 * MIB},
        // 1,000 names of 2,000 folders each, every folder a new one: two million folders for the plan to
        // count.
        {"deep",
         [](fs::path const& folder) {
             std::string deep;
             for (int level = 0; level < 2000; ++level)
                 deep += "x/";
             testing::write_raw_zip(folder / "package.zip", 1002, [&deep](std::uint64_t i) {
                 if (i == 0)
                     return testing::RawZipEntry{"zelmar.manifest.json", MANIFEST, {}, {}, {}};
                 return testing::RawZipEntry{
                     i == 1 ? "dist/index.html" : std::to_string(i) + "/" + deep + "f", "", {}, {}, {}};
             });
         },
         "This computer couldn't unpack the game: No space left on device", 0, 16 * MIB},
        {"directory", [](fs::path const&) {}, "The package isn't a valid zip. (1 request)", 0},
        {"played", [](fs::path const&) {}, "stored " + std::to_string(256 * MIB) + " bytes", 256 * MIB + MIB},
    };

    testing::TempDir root;
    fs::path const results = root.path() / "results";
    fs::create_directories(results);
    fs::create_directories(root.path() / "idle");
    ProbeRun const idle = run_probe("idle", root.path() / "idle", results / "idle");
    ASSERT_EQ(idle.output, "idle");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.which);
        fs::path const folder = root.path() / c.which;
        fs::create_directories(folder);
        c.prepare(folder);
        // A child's peak counts the peak its parent had when it was started, and making a case's input can
        // raise this process's own: the case is measured against an idle child started after it.
        ProbeRun const before = run_probe("idle", root.path() / "idle", results / "idle");
        ProbeRun const run = run_probe(c.which, folder, results / c.which);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, c.message);
        EXPECT_LT(run.peak_bytes, before.peak_bytes + c.memory_allowed)
            << "peak " << run.peak_bytes / MIB << " MiB, idle " << before.peak_bytes / MIB << " MiB";
        std::printf("%s: peak %.1f MiB above idle\n", c.which,
                    (static_cast<double>(run.peak_bytes) - static_cast<double>(before.peak_bytes)) / MIB);
        EXPECT_LE(disk_used(folder, {"package.zip"}), c.disk_allowed);
        EXPECT_FALSE(fs::exists(folder / "games" / "g" / ".unpacking"));
        EXPECT_FALSE(fs::exists(folder / "games" / "g" / "1.0"));
        fs::remove_all(folder);
    }
    // Nothing was written anywhere but in the cases' folders.
    std::vector<std::string> left;
    for (auto const& item : fs::directory_iterator(root.path()))
        left.push_back(item.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"idle", "results"}));
}

} // namespace
} // namespace quorvel::played
