/*
 * Checks XdgDirs through an injected environment: where the two data folders land for set, empty,
 * relative and missing variables, and which downloads folder each user-dirs.dirs text yields.
 */
#include "platform/dirs.hpp"

#include "base/files.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quorvel::platform {
namespace {

TEST(XdgDirs, PutsBothDataFoldersUnderXdgDataHome) {
    struct Case {
        char const* name;
        std::map<std::string, std::string> env;
        std::optional<std::filesystem::path> data;
    };
    // Empty and relative XDG_DATA_HOME fall back as if unset; a relative HOME counts as no home,
    // since the injected lookup leaves no other source for it.
    Case const CASES[] = {
        {"set", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}}, "/data/es.brivok.quorvel"},
        {"unset", {{"HOME", "/home/u"}}, "/home/u/.local/share/es.brivok.quorvel"},
        {"empty", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}}, "/home/u/.local/share/es.brivok.quorvel"},
        {"relative is ignored",
         {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "data"}},
         "/home/u/.local/share/es.brivok.quorvel"},
        {"no home", {}, std::nullopt},
        {"relative home", {{"HOME", "u"}}, std::nullopt},
        {"no home but a data home", {{"XDG_DATA_HOME", "/data"}}, "/data/es.brivok.quorvel"},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        // Each case sees only its own map; names not in it are unset.
        XdgDirs dirs("es.brivok.quorvel", [&](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(std::string(name));
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        EXPECT_EQ(dirs.roaming_data_dir(), c.data);
        // The local folder must equal the roaming one in every case.
        EXPECT_EQ(dirs.local_data_dir(), c.data);
    }
}

TEST(XdgDirs, ReadsTheDownloadsFolderFromUserDirs) {
    struct Case {
        char const* name;
        char const* text;
        std::filesystem::path expected;
    };
    // Each rejected form falls back to /home/u/Downloads, the default built from the injected
    // HOME, rather than to nothing.
    Case const CASES[] = {
        {"home-relative", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", "/home/u/Téléchargements"},
        {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
        {"comments, other keys, no final newline",
         "# written by "
         "xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"",
         "/home/u/Dl"},
        {"the last line wins", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/u/b"},
        {"backslash escapes", "XDG_DOWNLOAD_DIR=\"$HOME/my \\\"dl\\\" \\$x\"\n", "/home/u/my \"dl\" $x"},
        {"the home folder itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/u"},
        {"unquoted is not the format", "XDG_DOWNLOAD_DIR=$HOME/Dl\n", "/home/u/Downloads"},
        {"relative is not the format", "XDG_DOWNLOAD_DIR=\"Dl\"\n", "/home/u/Downloads"},
        {"$HOMEX is not $HOME", "XDG_DOWNLOAD_DIR=\"$HOMEX/Dl\"\n", "/home/u/Downloads"},
        {"unterminated", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\n", "/home/u/Downloads"},
        {"text after the quote", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\" x\n", "/home/u/Downloads"},
        {"a longer key", "XDG_DOWNLOAD_DIRS=\"/x\"\n", "/home/u/Downloads"},
        {"no entry", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "/home/u/Downloads"},
    };
    // One file under the test temp folder is rewritten for each case, with XDG_CONFIG_HOME
    // pointing at its folder.
    std::filesystem::path config = ::testing::TempDir() + "qv-dirs-config";
    std::filesystem::create_directories(config);
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file_atomic(config / "user-dirs.dirs", c.text));
        // HOME is fixed so each expected path can be written out in full.
        XdgDirs dirs("es.brivok.quorvel", [&](std::string_view name) -> std::optional<std::string> {
            if (name == "HOME")
                return "/home/u";
            if (name == "XDG_CONFIG_HOME")
                return config.string();
            return std::nullopt;
        });
        EXPECT_EQ(dirs.downloads_dir(), c.expected);
    }
    std::filesystem::remove_all(config);

    // Without XDG_CONFIG_HOME the file is looked for in /home/u/.config, where the test expects
    // none, so the default applies.
    XdgDirs no_file("es.brivok.quorvel", [&](std::string_view name) -> std::optional<std::string> {
        return name == "HOME" ? std::optional<std::string>("/home/u") : std::nullopt;
    });
    EXPECT_EQ(no_file.downloads_dir(), std::filesystem::path("/home/u/Downloads"));
}

} // namespace
} // namespace quorvel::platform
