#pragma once

// Game ids, versions and the package manifest "zelmar.manifest.json": the character rules of the games
// library, the one reader of a package's manifest, and the names under which a game hosted on the site keeps
// the package's files. Pure functions and plain values; any thread (in practice the blocking pool).

#include "apps/desktop/archives/byte_source.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::games {

inline constexpr std::string_view MANIFEST_FILE_NAME = "zelmar.manifest.json";

// A real manifest is a few hundred bytes; one larger than this is refused unread ("it is larger than 1 MiB").
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1024 * 1024;

// 1 to 64 bytes of lower-case ASCII letters, digits and "-", the first a letter or a digit.
bool is_slug(std::string_view text);

// 1 to 64 bytes of ASCII letters, digits, "+", "-", "." and "_", neither "." nor "..".
bool is_valid_version(std::string_view text);

// A version that may also name a folder: a valid version that does not begin with ".", so that it can never
// be taken for the working folders ".download", ".unpacking" or ".notes" beside the version folders.
bool is_version_folder_name(std::string_view text);

// A non-empty safe relative path whose "/"-separated segments are all non-empty and not ".".
bool is_safe_entry_path(std::string_view text);

// The manifest as a package writes it. `path`, `entry` and `achievements` are absent when the package leaves
// them out or gives null.
struct Manifest {
    std::string id;
    std::string version;
    std::optional<std::string> path;
    std::optional<std::string> entry;
    std::optional<std::string> achievements;
};

// What an installed game needs of its manifest, defaults applied and checks passed.
struct PackageLayout {
    std::string path;                        // a slug; the id when the manifest gives none
    std::string entry;                       // a safe entry path to the start page
    std::optional<std::string> achievements; // a safe entry path when present

    bool operator==(PackageLayout const&) const = default;
};

enum class ManifestField { Id, Version, Path, Entry, Achievements, Ignored };

ManifestField manifest_field_index(std::string_view key);

std::string_view default_manifest_entry(); // "dist/index.html"

// Reads and checks a manifest for the game `id` at `version` (the download job's). Fails with
// "The package's manifest can't be read: {cause}", "The package is {} {}, not {} {}." or
// "The package's manifest has an invalid path, entry or achievements file.".
Result<PackageLayout> read_package_manifest(archives::ByteSource& source, std::string_view id,
                                            std::string_view version);

// The same, from the manifest's text.
Result<PackageLayout> read_package_manifest(std::string_view text, std::string_view id,
                                            std::string_view version);

// The same, from a file, which is closed again before this returns (the caller may then move its folder).
Result<PackageLayout> read_package_manifest_file(std::filesystem::path const& file, std::string_view id,
                                                 std::string_view version);

// The name under which the game hosted on the site keeps the package's file `package_path`: "game.html" for
// the start page, "achievements.json" for the declared achievements file, else the path relative to the start
// page's folder. Nothing for a file the hosted copy does not have.
std::optional<std::string> hosted_file_name(PackageLayout const& layout, std::string_view package_path);

} // namespace quorvel::games
