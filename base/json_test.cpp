#include "base/json.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ParseJson, RefusesWhatLenientReadersAccept) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    Case const CASES[] = {
        {"\xEF\xBB\xBF{}", "expected value, found a byte-order mark at line 1 column 1"},
        {"{\"id\":1,\n \"id\":2}", "duplicate field `id` at line 2 column 6"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{\"a\":\"\xC3\x28\"}", "invalid unicode in string at line 1 column 7"},
        {"[1,2", "EOF while parsing a list at line 1 column 5"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.text);
        auto const r = parse_json(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST(ParseJson, KeepsKeyOrderNumberKindsAndEscapes) {
    auto const r = parse_json(" {\"z\":1,\"a\":-1,\"m\":1.5,\"e\":1e3,\"s\":\"\\u00e9\\ud83d\\ude00\\n\"} \n");
    ASSERT_TRUE(r) << r.error().message();
    Json const& j = *r;
    EXPECT_EQ(j.begin().key(), "z");
    EXPECT_TRUE(j["z"].is_number_unsigned());
    EXPECT_TRUE(j["a"].is_number_integer() && !j["a"].is_number_unsigned());
    EXPECT_TRUE(j["m"].is_number_float());
    EXPECT_TRUE(j["e"].is_number_float());
    EXPECT_EQ(j["s"].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\n");
    EXPECT_EQ(dump_json(j), R"({"z":1,"a":-1,"m":1.5,"e":1000.0,"s":"é😀\n"})");
}

TEST(ParseJson, DuplicatePolicyAndDepthLimit) {
    JsonReadOptions options;
    options.duplicate_is_error = [](std::string_view key, std::size_t depth) { return depth == 0 && key == "id"; };
    auto const tolerated = parse_json(R"({"x":1,"x":2,"id":"a"})", options);
    ASSERT_TRUE(tolerated);
    EXPECT_EQ((*tolerated)["x"], 2);
    EXPECT_FALSE(parse_json(R"({"id":"a","id":"b"})", options));
    // A tolerated repeat takes the first one's place; the members between keep theirs.
    EXPECT_EQ(dump_json(parse_json(R"({"x":1,"y":3,"x":2,"z":{"x":4,"x":5}})", options).value()),
              R"({"x":2,"y":3,"z":{"x":5}})");
    // In a large object the repeat of its first member is still found, at its own place.
    std::string large = "{";
    for (int i = 0; i < 10000; ++i)
        large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    large += "\"k0\":0}";
    auto const repeated = parse_json(large);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message(),
              "duplicate field `k0` at line 1 column " + std::to_string(large.size() - 2));
    large.replace(large.size() - 6, 2, "kk");
    auto const distinct = parse_json(large);
    ASSERT_TRUE(distinct) << distinct.error().message();
    EXPECT_EQ(distinct->size(), 10001u);
    EXPECT_EQ(distinct->back(), 0);

    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto const r = parse_json(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 129");
}

TEST(DumpJson, ReplacesInvalidUtf8InsteadOfThrowing) {
    Json j = std::string("a\xFF");
    EXPECT_EQ(dump_json(j), "\"a\xEF\xBF\xBD\"");
}

} // namespace
} // namespace quorvel
