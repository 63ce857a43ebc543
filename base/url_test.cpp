/*
 * Checks Url::parse on a hierarchical, an opaque and a custom-scheme URL, and a text it must
 * refuse. It also checks resolve_url against a custom-scheme base with empty, relative and
 * absolute references.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Url, ParsesTheParts) {
    // The scheme and host come back in lower case, while the percent-encoded path stays as
    // written.
    auto const u = Url::parse("HTTP://Quorvel.LOCALHOST:8080/a%20b/c?x=1#frag");
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, "http");
    EXPECT_EQ(u->host, "quorvel.localhost");
    EXPECT_EQ(u->port, 8080u);
    EXPECT_EQ(u->path, "/a%20b/c");
    EXPECT_EQ(u->query, "x=1");
    EXPECT_EQ(u->fragment, "frag");
    EXPECT_EQ(u->origin(), "http://quorvel.localhost:8080");

    auto const data = Url::parse("data:text/html,<p>hi</p>");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->scheme, "data");
    EXPECT_EQ(data->host, "");

    // The lone "?" must come back as an empty query rather than no query.
    auto const custom = Url::parse("quorvel://localhost/library?");
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->scheme, "quorvel");
    EXPECT_EQ(custom->path, "/library");
    EXPECT_EQ(custom->query, "");
    // It has no colon, so it is not opaque, and curl refuses it.
    EXPECT_FALSE(Url::parse("not a url"));
}

TEST(ResolveUrl, ResolvesLikeALink) {
    struct Case {
        std::string_view reference;
        std::string_view resolved;
    };
    // The empty reference resolves to the base itself. The absolute one has an authority, goes
    // through curl and replaces the base.
    Case const CASES[] = {
        {"", "quorvel://localhost/"},
        {"app-settings/", "quorvel://localhost/app-settings/"},
        {"library?tab=2#top", "quorvel://localhost/library?tab=2#top"},
        {"https://example.org/x", "https://example.org/x"},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.reference);
        auto const r = resolve_url("quorvel://localhost/", c.reference);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.resolved);
    }
}

} // namespace
} // namespace quorvel
