#pragma once

// Components: optional parts of the application downloaded from the site after installation, of which the
// editor ORX is the one this program knows. Where a component lives on disk, the record "component.json"
// that describes an installed one, and the record with which the site offers a build. Pure functions and
// plain values, except `read_installed_meta`, which reads one file; any thread.

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::components {

// The one component id this program knows, compared byte for byte.
inline constexpr std::string_view EDITOR_ID = "orx";

// The highest plug-in interface version this program offers to components.
inline constexpr std::uint32_t SUPPORTED_PLUGIN = 2;

// The names inside a component's folder.
inline constexpr std::string_view CURRENT_FOLDER = "current";
inline constexpr std::string_view DOWNLOAD_FILE = ".download.zip";
inline constexpr std::string_view UNPACKING_FOLDER = ".unpacking";
inline constexpr std::string_view OLD_FOLDER = ".old";
inline constexpr std::string_view META_FILE = "component.json";
inline constexpr std::string_view EDITOR_LOCK_FILE = "orx.lock";

// Fails with "Quorvel has no component called {id}." for every id but the editor's.
Result<void> check_component_id(std::string_view id);

// The installed component's folder: the data folder ($XDG_DATA_HOME, else ~/.local/share), `identifier`,
// "components", `id`, "current". Computed without touching the file system; relative (beginning with the
// identifier) when no data folder can be found.
std::filesystem::path component_dir(std::string_view identifier, std::string_view id);

// The folder that holds "current", the download and the working folders: the parent of `component_dir`.
std::filesystem::path component_root(std::string_view identifier, std::string_view id);

// "component.json": what every component archive carries at its top and keeps after installation.
struct Meta {
    std::string id;
    std::string version; // never parsed
    std::string target;
    std::uint32_t plugin = 1;       // the plug-in interface version it needs
    std::optional<std::string> app; // a program inside "current" that replaces the launcher window

    bool operator==(Meta const&) const = default;
};

// Reads a record from its text. Other keys are ignored; the error is the plain cause ("missing field `id`"),
// naming the record "struct Meta" where its shape is wrong.
Result<Meta> read_meta(std::string_view text);

// A record is a few hundred bytes; a larger one is refused, in an archive and on disk alike.
inline constexpr std::uint64_t MAX_META_BYTES = 1024 * 1024;

// The installed record of component `id`, or nothing when it is missing or can't be read. Never an error, and
// it never waits: only a regular file of at most MAX_META_BYTES is read, opened without blocking, so a FIFO
// or a link to a device under the name counts as not installed.
std::optional<Meta> read_installed_meta(std::string_view identifier, std::string_view id);

// A build the site offers.
struct Build {
    std::string version;
    std::uint64_t size = 0; // shown to the user and the progress total when the download gives no length
    std::string sha256;     // 64 lower-case hexadecimal digits
    std::string url;        // absolute, or a reference resolved against the site's base URL

    bool operator==(Build const&) const = default;
};

Result<Build> read_build(std::string_view text);

} // namespace quorvel::components
