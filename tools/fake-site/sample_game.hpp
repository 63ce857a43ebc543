#pragma once

// The sample game the demo's fake site offers: a small package built in memory at start-up, and the games
// list that tells the Hub where to download it. Plain values; any thread.

#include "testing/zip_builder.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::demo {

struct SampleGame {
    std::string id;
    std::string version;
    std::string title;
    std::vector<testing::ZipEntry> files; // what the package holds, in its order
    std::string package;                  // the ZIP archive's bytes
    std::string sha256;                   // of `package`, lower-case hex
};

SampleGame make_sample_game();

// Where the site serves each of the package's files one by one, as it does for a game played from the site:
// "/api/hosted-files/{id}/{version}" followed by "/" and the file's name.
std::string hosted_files_prefix(SampleGame const& game);

// Where the site serves the package: "/games/{id}/{id}-{version}.zip", under the download prefix the app
// accepts for the game.
std::string sample_package_path(SampleGame const& game);

// The answer of "/api/games": a JSON array with one object per game, its id, title, version and download
// {url, size, sha256}; the url is absolute, on `base_url` (no trailing "/").
std::string games_listing(SampleGame const& game, std::string_view base_url);

} // namespace quorvel::demo
