#pragma once

// "startup.json": the start-minimised choice (and the last asked start-with-the-computer switch, written but
// never read back). Pure functions and one blocking read; any thread.

#include "base/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::app {

struct Startup {
    bool enabled = false;
    bool minimized = false;
    bool operator==(Startup const&) const = default;
};

// Compact JSON with the two keys in order: {"enabled":true,"minimized":false}.
std::string serialize_startup(Startup const& startup);

// One object; unknown keys skipped; missing keys false; a known key given twice or not a boolean, malformed
// JSON or trailing text make it unreadable.
Result<Startup> deserialize_startup(std::string_view text);

std::filesystem::path startup_file_path(std::filesystem::path const& data_dir);

// The `minimized` of the file, false when it is missing or unreadable.
bool read_startup_minimized(std::filesystem::path const& data_dir);

} // namespace quorvel::app
