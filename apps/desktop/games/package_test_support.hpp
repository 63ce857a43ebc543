#pragma once

// Helpers for the tests of installs, and of whatever reads packages: temporary folders, ZIP packages built
// by the test ZIP builder, manifests, and the SHA-256 of bytes. Test code only; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::games::test {

class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;
    std::filesystem::path const& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

struct ZipEntry {
    std::string name;
    std::string data;
    std::optional<std::uint32_t> unix_mode; // with the file type bits, e.g. S_IFLNK | 0777
};

// A ZIP archive of the entries, stored uncompressed (so that tests can find and damage an entry's bytes) or
// deflated.
std::string make_zip(std::vector<ZipEntry> const& entries, bool compress = false);

std::string manifest_json(std::string const& id, std::string const& version, std::string const& entry = {});

// A package of a game: its manifest, dist/index.html and the extra entries.
std::string game_package(std::string const& id, std::string const& version, std::vector<ZipEntry> extra = {},
                         bool compress = false);

std::string sha256_of(std::string const& bytes);

} // namespace quorvel::games::test
