#pragma once

// Where the program's resources are (the Hub, the window icons, the editor runtime): found from the program's
// own path, so that a build run from its build folder, an installation under any prefix and an AppDir each
// find their own. Any thread; it only looks at which folders exist.

#include <filesystem>
#include <string_view>

namespace quorvel::app {

// Where the resource folder lies relative to the folder that holds the program: once installed, and in the
// build tree.
struct ResourcePlaces {
    std::string_view installed;
    std::string_view build_tree;
};

// The installed resource folder when it exists, else the build tree's when it exists, else the installed one
// (which then names the folder that is missing).
std::filesystem::path resource_dir_for(std::filesystem::path const& program, ResourcePlaces places);

// The resource folder of the running program (/proc/self/exe); empty when the program's path can't be read.
std::filesystem::path program_resource_dir();

} // namespace quorvel::app
