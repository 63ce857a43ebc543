/*
 * Checks `content_type_for` against a table of paths: only the text after the last dot decides,
 * letters match in either case, and an unlisted extension, an empty one or none at all gets the
 * generic binary type.
 */
#include "apps/desktop/games/content_type.hpp"

#include <gtest/gtest.h>

namespace quorvel::games {
namespace {

TEST(ContentType, FollowsTheLastDotOfTheWholeText) {
    struct Case {
        std::string_view path;
        std::string_view type;
    };
    // In "games\\1.2\\data" the last dot leaves "2\\data" as the extension, which the table lacks,
    // so backslashes never count as folder separators here.
    constexpr Case CASES[] = {
        {"index.HTML", "text/html; charset=utf-8"},
        {"app.min.js", "text/javascript; charset=utf-8"},
        {"a/b.mjs", "text/javascript; charset=utf-8"},
        {"font.WOFF2", "font/woff2"},
        {"scene.glb", "model/gltf-binary"},
        {"notes.md", "text/plain; charset=utf-8"},
        {"x.map", "application/json"},
        {"archive.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"name.", "application/octet-stream"},
        {"games\\1.2\\data", "application/octet-stream"},
        {"page.htm", "application/octet-stream"},
        {"a.jsx", "application/octet-stream"},
        {"feed.xml", "application/octet-stream"},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(content_type_for(c.path), c.type);
    }
}

} // namespace
} // namespace quorvel::games
