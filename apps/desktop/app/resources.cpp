/*
 * Finds the program's resource folder from the program's own path. Each candidate place is joined
 * to the program's folder and normalized, then the candidates are checked in a fixed order.
 */
#include "apps/desktop/app/resources.hpp"

#include <system_error>

#ifndef QV_INSTALLED_RESOURCES
#error "QV_INSTALLED_RESOURCES must name the installed resource folder relative to the program's folder"
#endif
#ifndef QV_BUILD_TREE_RESOURCES
#error "QV_BUILD_TREE_RESOURCES must name the build tree's resource folder relative to the program's folder"
#endif

namespace quorvel::app {

std::filesystem::path resource_dir_for(std::filesystem::path const& program, ResourcePlaces places) {
    auto const folder = program.parent_path();
    // lexically_normal folds the "..": "usr/bin" joined with "../share/quorvel" gives
    // "usr/share/quorvel".
    auto const installed = (folder / places.installed).lexically_normal();
    auto const build_tree = (folder / places.build_tree).lexically_normal();
    // An error from is_directory counts as "not a folder", so a place that can't be read falls
    // through to the next candidate.
    std::error_code ec;
    if (std::filesystem::is_directory(installed, ec))
        return installed;
    if (std::filesystem::is_directory(build_tree, ec))
        return build_tree;
    return installed;
}

std::filesystem::path program_resource_dir() {
    std::error_code ec;
    auto const program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return resource_dir_for(program, {QV_INSTALLED_RESOURCES, QV_BUILD_TREE_RESOURCES});
}

} // namespace quorvel::app
