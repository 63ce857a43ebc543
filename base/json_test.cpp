/*
 * Tests the strict reader against inputs that lenient readers accept, checking each error's exact
 * text and position, then what a good read keeps: key order, integer kinds and escapes. Also
 * covers the duplicate-key policy and the depth limit, the streaming array reader compared with a
 * whole read of the same text, and dump_json's replacement of invalid UTF-8.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ParseJson, RefusesWhatLenientReadersAccept) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Each position is the byte where reading stopped, counted from 1; e.g. "[1,2" ends at offset
    // 4, column 5.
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
    auto const r =
        parse_json(" {\"z\":1,\"a\":-1,\"m\":1.5,\"e\":1e3,\"s\":\"\\u00e9\\ud83d\\ude00\\n\"} \n");
    ASSERT_TRUE(r) << r.error().message();
    Json const& j = *r;
    EXPECT_EQ(j.begin().key(), "z");
    EXPECT_TRUE(j["z"].is_number_unsigned());
    EXPECT_TRUE(j["a"].is_number_integer() && !j["a"].is_number_unsigned());
    EXPECT_TRUE(j["m"].is_number_float());
    // 1e3 has an exponent, so it is kept as floating-point and dumped as 1000.0.
    EXPECT_TRUE(j["e"].is_number_float());
    EXPECT_EQ(j["s"].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\n");
    // Non-ASCII text is written unescaped, and the keys come out in their input order z, a, m, e,
    // s.
    EXPECT_EQ(dump_json(j), R"({"z":1,"a":-1,"m":1.5,"e":1000.0,"s":"é😀\n"})");
}

TEST(ParseJson, DuplicatePolicyAndDepthLimit) {
    JsonReadOptions options;
    // Repeats are errors only for "id" in the top-level object; every other repeat is tolerated
    // and keeps its last value.
    options.duplicate_is_error = [](std::string_view key, std::size_t depth) {
        return depth == 0 && key == "id";
    };
    auto const tolerated = parse_json(R"({"x":1,"x":2,"id":"a"})", options);
    ASSERT_TRUE(tolerated);
    EXPECT_EQ((*tolerated)["x"], 2);
    EXPECT_FALSE(parse_json(R"({"id":"a","id":"b"})", options));
    // A tolerated repeat takes the first one's place; the members between keep theirs.
    EXPECT_EQ(dump_json(parse_json(R"({"x":1,"y":3,"x":2,"z":{"x":4,"x":5}})", options).value()),
              R"({"x":2,"y":3,"z":{"x":5}})");
    // In a large object the repeat of its first member is still found, at its own place.
    std::string large = "{";
    // 10000 distinct keys and then a repeat of k0: the hashed look-up finds it, and the error
    // column is the text's length minus 2, the byte after k0's closing quote.
    for (int i = 0; i < 10000; ++i)
        large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    large += "\"k0\":0}";
    auto const repeated = parse_json(large);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message(),
              "duplicate field `k0` at line 1 column " + std::to_string(large.size() - 2));
    // The last seven bytes are "k0":0} and offset size - 6 is the 'k', so the last key becomes kk,
    // giving 10001 distinct members with 0 last.
    large.replace(large.size() - 6, 2, "kk");
    auto const distinct = parse_json(large);
    ASSERT_TRUE(distinct) << distinct.error().message();
    EXPECT_EQ(distinct->size(), 10001u);
    EXPECT_EQ(distinct->back(), 0);

    // 200 nested arrays exceed the default limit of 128; the 129th '[', at offset 128, is refused
    // at column 129.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto const r = parse_json(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 129");
}

TEST(ParseJsonArray, HandsOverEachElementAndFailsAsTheWholeReadWould) {
    struct Case {
        std::string_view text;
        bool ok;
        std::size_t handed; // elements handed over before the end or the fault
    };
    // handed counts elements passed before success or failure: trailing text is found only after
    // every element was handed over, and a non-array hands over none.
    Case const cases[]{
        {"[]", true, 0},
        {" [ {\"a\":[1,{}]} , 2, \"x\" ] \n", true, 3},
        {"[1, 2] x", false, 2},               // trailing text is found after the elements
        {"[1, {\"a\":1,\"a\":2}]", false, 1}, // a fault inside an element
        {"[1, 2", false, 2},
        {"{\"a\":[1]}", false, 0}, // not an array
        {"7", false, 0},
        {"[1, 2, 3]", false, 2}, // the receiver refuses the second element
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        std::vector<Json> handed;
        // Only the last case has the receiver refuse, right after taking the second element.
        bool const refuse_second = i + 1 == std::size(cases);
        auto const read = parse_json_array(cases[i].text, [&](Json&& element) {
            handed.push_back(std::move(element));
            return !(refuse_second && handed.size() == 2);
        });
        EXPECT_EQ(bool(read), cases[i].ok);
        EXPECT_EQ(handed.size(), cases[i].handed);
        auto const whole = parse_json(cases[i].text);
        if (cases[i].ok) {
            ASSERT_TRUE(whole);
            EXPECT_EQ(Json(handed), *whole);
        } else if (!refuse_second && whole) {
            EXPECT_FALSE(whole->is_array());
        }
    }
}

TEST(DumpJson, ReplacesInvalidUtf8InsteadOfThrowing) {
    Json j = std::string("a\xFF");
    EXPECT_EQ(dump_json(j), "\"a\xEF\xBF\xBD\"");
}

} // namespace
} // namespace quorvel
