/*
 * Tests that the argument structs accept the forms callers send and refuse bad input with messages
 * that name the command and the key. The read helper parses a JSON text, halts through QV_CHECK
 * when it is not valid JSON, and calls the struct's read with an ArgReader for the given command.
 * One table-driven test compares exact error strings. The other checks successful reads of both
 * Source forms, null optionals and unknown keys.
 */
#include "apps/desktop/app/command_args.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

template <class Args> Result<Args> read(std::string_view command, std::string_view args_json) {
    auto const args = parse_json(args_json);
    QV_CHECK(args.has_value());
    return Args::read(ArgReader(command, *args));
}

// Serves as the sha256 value in both Source forms below, so the two reads can compare equal;
// read_source only checks that it is a string.
constexpr std::string_view SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(CommandArgs, RefusalsNameTheCommandAndTheKey) {
    struct Case {
        std::string_view command;
        std::string_view args;
        std::string_view error;
    };
    // Each expected message is "invalid args `key` for command `name`:" followed by the cause. The
    // size cases show -1 refused by the sign test and 1.5 reported as floating point. The
    // startup_set case shows the first missing required key being named.
    Case const CASES[] = {
        {"window_fullscreen", "{}",
         "invalid args `on` for command `window_fullscreen`: command window_fullscreen missing required key on"},
        {"window_fullscreen", R"({"on":"true"})",
         "invalid args `on` for command `window_fullscreen`: invalid type: string \"true\", expected a boolean"},
        {"game_running", R"({"id":5})",
         "invalid args `id` for command `game_running`: invalid type: integer `5`, expected a string"},
        {"game_install", R"({"version":"1.0"})",
         "invalid args `id` for command `game_install`: command game_install missing required key id"},
        {"game_install", R"({"id":"a","version":"1","notes":{"default":1}})",
         "invalid args `notes` for command `game_install`: invalid type: integer `1`, expected a string"},
        {"game_install", R"({"id":"a","version":"1","download":["u",1,"s","x"]})",
         "invalid args `download` for command `game_install`: invalid length 4, expected struct Source with 3 elements"},
        {"game_install", R"({"id":"a","version":"1","download":{"url":"u","size":-1,"sha256":"s"}})",
         "invalid args `download` for command `game_install`: invalid type: integer `-1`, expected u64"},
        {"game_install", R"({"id":"a","version":"1","download":{"url":"u","size":1.5,"sha256":"s"}})",
         "invalid args `download` for command `game_install`: invalid type: floating point `1.5`, expected u64"},
        {"game_install", R"({"id":"a","version":"1","download":{"url":"u","sha256":"s"}})",
         "invalid args `download` for command `game_install`: missing field `size`"},
        {"game_install", R"({"id":"a","version":"1","download":"u"})",
         "invalid args `download` for command `game_install`: invalid type: string \"u\", expected struct Source"},
        {"game_install", R"({"id":"a","version":"1","auto":"yes"})",
         "invalid args `auto` for command `game_install`: invalid type: string \"yes\", expected a boolean"},
        {"startup_set", R"({"enabled":true})",
         "invalid args `minimized` for command `startup_set`: command startup_set missing required key minimized"},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.args);
        UserError error;
        // The command name only picks which struct to read, and any other name falls through to
        // GameInstallArgs, so a case for another struct needs its own branch here.
        if (c.command == "window_fullscreen")
            error = read<WindowFullscreenArgs>(c.command, c.args).error();
        else if (c.command == "game_running")
            error = read<GameRunningArgs>(c.command, c.args).error();
        else if (c.command == "startup_set")
            error = read<StartupSetArgs>(c.command, c.args).error();
        else
            error = read<GameInstallArgs>(c.command, c.args).error();
        EXPECT_EQ(error.message(), c.error);
    }
}

TEST(CommandArgs, SourceFormsNullOptionalsAndExtraKeys) {
    // The object form lists its keys out of order and carries an extra member, and the top level
    // carries an unknown "x"; none of these makes the read fail.
    auto const object = read<GameInstallArgs>(
        "game_install", R"({"id":"a","version":"1","download":{"sha256":")" + std::string(SHA) +
                            R"(","url":"https://dl/x.zip","size":10,"extra":1},"auto":null,"notes":null,"x":2})");
    ASSERT_TRUE(object) << object.error().message();
    auto const array = read<GameInstallArgs>(
        "game_install", R"({"id":"a","version":"1","download":["https://dl/x.zip",10,")" + std::string(SHA) + R"("]})");
    ASSERT_TRUE(array) << array.error().message();
    // Equal downloads show that the array and object forms yield the same Source.
    EXPECT_EQ(object->download, array->download);
    EXPECT_EQ(object->download->size, 10u);
    EXPECT_FALSE(object->auto_);
    EXPECT_TRUE(object->notes.empty());

    // A null download reads as no download, not as an invalid Source.
    auto const no_download = read<GameInstallArgs>("game_install", R"({"id":"a","version":"1","download":null})");
    ASSERT_TRUE(no_download);
    EXPECT_FALSE(no_download->download);

    // A null optional string and a missing one both give an empty optional.
    EXPECT_FALSE(read<GameRunningArgs>("game_running", R"({"id":null})")->id);
    EXPECT_FALSE(read<GameRunningArgs>("game_running", "{}")->id);
    EXPECT_FALSE(read<AppSettingsOpenArgs>("app_settings_open", "{}")->section);
    EXPECT_EQ(read<AppSettingsOpenArgs>("app_settings_open", R"({"section":"storage"})")->section, "storage");
}

} // namespace
} // namespace quorvel::app
