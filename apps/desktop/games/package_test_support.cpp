/*
 * Builds fixtures for package tests: a temporary folder removed with its contents when the object
 * goes, ZIP bytes from the test ZIP builder, a manifest JSON, a minimal game package, and a hex
 * SHA-256.
 */
#include "apps/desktop/games/package_test_support.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"

#include "testing/zip_builder.hpp"

#include <atomic>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel::games::test {

namespace {
// Counts the folders made in this process; with the pid it keeps each folder's name unique across
// threads and processes.
std::atomic<unsigned> s_folders{0};
}

TempFolder::TempFolder() {
    m_path = fs::temp_directory_path() /
             ("qv-downloads." + std::to_string(::getpid()) + "." + std::to_string(s_folders++));
    // Clears whatever an earlier process of the same pid left under this name.
    fs::remove_all(m_path);
    fs::create_directories(m_path);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // The error-code overload, so that a failed removal doesn't throw from the destructor.
    fs::remove_all(m_path, ec);
}

std::string make_zip(std::vector<ZipEntry> const& entries, bool compress) {
    std::vector<testing::ZipEntry> made;
    for (auto const& entry : entries)
        made.push_back({entry.name, entry.data, entry.unix_mode});
    return testing::make_zip(made,
                             compress ? testing::ZipCompression::Deflate : testing::ZipCompression::Store);
}

std::string manifest_json(std::string const& id, std::string const& version, std::string const& entry) {
    Json manifest = Json::object();
    manifest["id"] = id;
    manifest["version"] = version;
    // An empty entry leaves the key out of the manifest altogether.
    if (!entry.empty())
        manifest["entry"] = entry;
    return dump_json(manifest);
}

std::string game_package(std::string const& id, std::string const& version, std::vector<ZipEntry> extra,
                         bool compress) {
    std::vector<ZipEntry> entries{{"zelmar.manifest.json", manifest_json(id, version), std::nullopt},
                                  {"dist/index.html", "<h1>" + id + " " + version + "</h1>", std::nullopt}};
    for (auto& e : extra)
        entries.push_back(std::move(e));
    return make_zip(entries, compress);
}

std::string sha256_of(std::string const& bytes) {
    return sha256_hex(bytes);
}

} // namespace quorvel::games::test
