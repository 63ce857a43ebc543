/*
 * Table tests for `origin_of` and the shared loopback test: each case pairs an input with the
 * expected result, and origins are compared whole through `Origin`'s defaulted `==`.
 */
#include "apps/desktop/remote/origin.hpp"

#include <gtest/gtest.h>

namespace quorvel::remote {
namespace {

// Mixed-case schemes and hosts come out in lower case, and a query with no path still ends the
// authority. Refused are other schemes, a missing "//", an empty host, user information, escapes,
// a backslash, an empty, zero, too large or signed port, an unclosed bracket and text after the
// bracket.
TEST(Origin, ReadsHttpAndHttpsUrlsAndRefusesAmbiguousForms) {
    struct Case {
        std::string_view url;
        std::optional<Origin> origin;
    };
    Case const CASES[] = {
        {"https://hub.brivok.es", Origin{"https", "hub.brivok.es", 443}},
        {"https://hub.brivok.es/api/x?y#z", Origin{"https", "hub.brivok.es", 443}},
        {"HTTPS://Hub.Brivok.ES:443/", Origin{"https", "hub.brivok.es", 443}},
        {"http://127.0.0.1:8080/file", Origin{"http", "127.0.0.1", 8080}},
        {"http://[::1]:9000/", Origin{"http", "[::1]", 9000}},
        {"http://[::1]", Origin{"http", "[::1]", 80}},
        {"http://localhost?x", Origin{"http", "localhost", 80}},
        {"ftp://hub.brivok.es/", std::nullopt},
        {"quorvel://localhost/", std::nullopt},
        {"https:hub.brivok.es", std::nullopt},
        {"https://", std::nullopt},
        {"https://:443/", std::nullopt},
        {"https://hub.brivok.es@evil.example/", std::nullopt},
        {"https://user:pw@hub.brivok.es/", std::nullopt},
        {"https://hub%2ebrivok.es/", std::nullopt},
        {"https://hub.brivok.es\\@evil.example/", std::nullopt},
        {"https://hub.brivok.es:/", std::nullopt},
        {"https://hub.brivok.es:0/", std::nullopt},
        {"https://hub.brivok.es:65536/", std::nullopt},
        {"https://hub.brivok.es:+443/", std::nullopt},
        {"http://[::1/", std::nullopt},
        {"http://[::1]x/", std::nullopt},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(origin_of(c.url), c.origin);
    }
}

// Only "localhost", "[::1]" and four-part 127 addresses without leading zeros count; short forms,
// a trailing dot, subdomains, parts over 255 and the empty host do not.
TEST(Origin, TakesOnlyPlainLoopbackFormsForLoopback) {
    struct Case {
        std::string_view host;
        bool loopback;
    };
    constexpr Case CASES[] = {
        {"localhost", true},    {"127.0.0.1", true},          {"127.255.3.4", true},  {"[::1]", true},
        {"128.0.0.1", false},   {"127.0.0", false},           {"127.0.0.1.2", false}, {"127.0.0.256", false},
        {"0127.0.0.1", false},  {"127.0.0.01", false},        {"127.1", false},       {"localhost.", false},
        {"a.localhost", false}, {"quorvel.localhost", false}, {"[::2]", false},       {"", false},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_loopback_host(c.host), c.loopback);
    }
}

} // namespace
} // namespace quorvel::remote
