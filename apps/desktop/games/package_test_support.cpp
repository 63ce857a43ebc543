#include "apps/desktop/games/package_test_support.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"

#include <zip.h>

#include <atomic>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel::games::test {

namespace {
std::atomic<unsigned> s_folders{0};
}

TempFolder::TempFolder() {
    m_path = fs::temp_directory_path() /
             ("qv-downloads." + std::to_string(::getpid()) + "." + std::to_string(s_folders++));
    fs::remove_all(m_path);
    fs::create_directories(m_path);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

std::string make_zip(std::vector<ZipEntry> const& entries, bool compress) {
    TempFolder folder;
    fs::path const file = folder.path() / "out.zip";
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        throw std::runtime_error("zip_open failed");
    for (auto const& entry : entries) {
        // libzip keeps the buffer until the archive is written.
        zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        zip_int64_t const index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error("zip_file_add failed for " + entry.name);
        }
        auto const i = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(archive, i, compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        if (entry.unix_mode)
            zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16);
    }
    if (zip_close(archive) != 0)
        throw std::runtime_error("zip_close failed");
    return read_file(file).value();
}

std::string manifest_json(std::string const& id, std::string const& version, std::string const& entry) {
    Json manifest = Json::object();
    manifest["id"] = id;
    manifest["version"] = version;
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
