/*
 * Checks how the resource folder is chosen in two ways: a table of folder layouts, each built in a
 * fresh temporary folder, and a run against the real build tree, which must hold the Hub's page
 * and the configured window icons.
 */
#include "apps/desktop/app/resources.hpp"

#include "config/app_context.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>

namespace quorvel::app {
namespace {

// The installed place is one level up from the program's folder and the build tree's is three. A
// program in "b/apps/desktop/app" therefore looks for "b/apps/desktop/share/quorvel" first, then
// "b/share/quorvel".
constexpr ResourcePlaces PLACES{"../share/quorvel", "../../../share/quorvel"};

TEST(ResourceDir, InstalledFolderFirstThenTheBuildTree) {
    struct Case {
        char const* name;
        std::initializer_list<char const*> folders; // relative to the temporary folder
        std::initializer_list<char const*> files;
        char const* program;
        char const* found;
    };
    Case const CASES[] = {
        {"installed", {"usr/bin", "usr/share/quorvel"}, {}, "usr/bin/quorvel", "usr/share/quorvel"},
        {"build tree",
         {"b/apps/desktop/app", "b/share/quorvel"},
         {},
         "b/apps/desktop/app/quorvel",
         "b/share/quorvel"},
        {"both: the installation wins",
         {"b/apps/desktop/app", "b/apps/desktop/share/quorvel", "b/share/quorvel"},
         {},
         "b/apps/desktop/app/quorvel",
         "b/apps/desktop/share/quorvel"},
        {"a file in the installed place is no folder",
         {"b/apps/desktop/app", "b/share/quorvel"},
         {"b/apps/desktop/share/quorvel"},
         "b/apps/desktop/app/quorvel",
         "b/share/quorvel"},
        {"neither: names the installed folder",
         {"opt/q/bin"},
         {},
         "opt/q/bin/quorvel",
         "opt/q/share/quorvel"},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        // Each case gets a new temporary folder, so folders made for one case can't satisfy
        // another.
        testing::TempDir dir;
        for (char const* folder : c.folders)
            std::filesystem::create_directories(dir.path() / folder);
        // A regular file fails is_directory, so a file standing in the installed place still sends
        // the choice on to the build tree.
        for (char const* file : c.files)
            testing::write_test_file(dir.path() / file, "not a folder");
        EXPECT_EQ(resource_dir_for(dir.path() / c.program, PLACES), dir.path() / c.found);
    }
}

// This test runs from the build tree, beside the program: what the build put there is what the program finds.
TEST(ResourceDir, TheBuildTreeShipsTheHubAndTheWindowIcons) {
    auto const dir = program_resource_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "hub" / "index.html")) << dir;
    auto const context = config::build_app_context();
    ASSERT_TRUE(context) << context.error().message();
    // Comparing counts checks that the icons found under this folder are as many as the context
    // lists.
    EXPECT_EQ(config::installed_window_icons(*context, dir).size(), context->window_icons.size());
    EXPECT_FALSE(context->window_icons.empty());
}

} // namespace
} // namespace quorvel::app
