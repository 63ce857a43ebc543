/*
 * Checks the exact error texts that `ArgReader` builds and how absent, `null` and non-object
 * arguments read. The first test triggers one failure of each kind against one argument object.
 * The second test reads each kind of value when it is present and well typed.
 */
#include "base/args.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ArgReader, NamesTheCommandAndTheKey) {
    // The object holds a string that looks like a boolean, a `null`, an integer, a map with one
    // non-string entry, and an `extra` key that no read asks for and that must cause no error.
    Json const args = {{"on", "true"}, {"id", nullptr}, {"n", 3}, {"notes", {{"a", "x"}, {"b", 1}}}, {"extra", 1}};
    ArgReader const r("window_fullscreen", args);

    EXPECT_EQ(r.boolean("on").error().message(),
              "invalid args `on` for command `window_fullscreen`: invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(r.boolean("off").error().message(),
              "invalid args `off` for command `window_fullscreen`: command window_fullscreen missing required key off");
    EXPECT_EQ(r.string("id").error().message(),
              "invalid args `id` for command `window_fullscreen`: command window_fullscreen missing required key id");
    // `null` read through an optional getter is "not given", not an error.
    EXPECT_EQ(*r.optional_string("id"), std::nullopt);
    EXPECT_EQ(r.optional_string("n").error().message(),
              "invalid args `n` for command `window_fullscreen`: invalid type: integer `3`, expected a string");
    EXPECT_EQ(r.optional_string_map("notes").error().message(),
              "invalid args `notes` for command `window_fullscreen`: invalid type: integer `1`, expected a string");
}

TEST(ArgReader, ReadsPresentValuesAndTreatsNonObjectsAsEmpty) {
    Json const args = {{"section", "storage"}, {"auto", false}, {"notes", {{"default", "/n/1"}}}};
    ArgReader const r("x", args);
    EXPECT_EQ(**r.optional_string("section"), "storage");
    EXPECT_EQ(**r.optional_boolean("auto"), false);
    EXPECT_EQ((**r.optional_string_map("notes")).at("default"), "/n/1");

    // An array argument value reads as an object with no keys, so every optional read comes back
    // empty.
    Json const not_object = Json::array();
    EXPECT_FALSE(ArgReader("y", not_object).optional_string("section")->has_value());
}

} // namespace
} // namespace quorvel
