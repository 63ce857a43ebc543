#pragma once

// "startup.json": the start-minimised choice (and the last asked start-with-the-computer switch, written but
// never read back). Pure functions and blocking reads and writes; any thread.

#include "base/json_fwd.hpp"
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

// The two keys in order, as commands answer it.
Json startup_json(Startup const& startup);
// Compact JSON with the two keys in order: {"enabled":true,"minimized":false}.
std::string serialize_startup(Startup const& startup);

// One object; unknown keys skipped; missing keys false; a known key given twice or not a boolean, malformed
// JSON or trailing text make it unreadable.
Result<Startup> deserialize_startup(std::string_view text);

std::filesystem::path startup_file_path(std::filesystem::path const& data_dir);

// The `minimized` of the file, false when it is missing or unreadable.
bool read_startup_minimized(std::filesystem::path const& data_dir);

// Writes the record, creating the folders above it: through a temporary file renamed over the old record, so
// that a failed write leaves the old one whole. Fails with the system's text.
Result<void> write_startup(std::filesystem::path const& data_dir, Startup const& startup);

} // namespace quorvel::app
