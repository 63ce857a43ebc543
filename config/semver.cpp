/*
 * Parses strict semantic versions and orders them by precedence. parse cuts off the build part at
 * the first "+" and then the pre-release part at the first "-". It checks each part with
 * valid_identifiers and requires exactly three numeric core parts. operator<=> compares the core
 * numbers first, then the pre-release identifiers pairwise through compare_identifier, and never
 * looks at the build part.
 */
#include "config/semver.hpp"

#include <vector>

namespace quorvel::config {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_numeric(std::string_view s) {
    for (char const c : s)
        if (!is_digit(c))
            return false;
    return !s.empty();
}

// Always yields at least one part: "" gives one empty part, and "a..b" gives "a", "" and "b". This
// lets callers reject empty identifiers.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto const dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        s.remove_prefix(dot + 1);
    }
}

// A numeric part of a version: digits only, no leading zero, and small enough for 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (!is_numeric(s) || (s.size() > 1 && s[0] == '0'))
        return false;
    out = 0;
    for (char const c : s) {
        auto const digit = static_cast<std::uint64_t>(c - '0');
        // The check runs before multiplying. With out at 1844674407370955161, the digit 5 passes
        // because (UINT64_MAX − 5) / 10 equals out, giving UINT64_MAX. The digit 6 fails because
        // the bound drops to 1844674407370955160.
        if (out > (UINT64_MAX - digit) / 10)
            return false;
        out = out * 10 + digit;
    }
    return true;
}

bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
    for (auto const part : split_dots(s)) {
        if (part.empty())
            return false;
        for (char const c : part) {
            bool const ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok)
                return false;
        }
        // Leading zeros are refused only for numeric pre-release identifiers. Build identifiers
        // such as "001" pass because parse calls this with false for them.
        if (numeric_without_leading_zero && is_numeric(part) && part.size() > 1 && part[0] == '0')
            return false;
    }
    return true;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    bool const a_num = is_numeric(a);
    bool const b_num = is_numeric(b);
    if (a_num && b_num) {
        // Without leading zeros the longer number is the larger one.
        if (a.size() != b.size())
            return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below an alphanumeric one, so "1.0.0-1" comes before
    // "1.0.0-alpha".
    if (a_num != b_num)
        return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

} // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    auto const invalid = [&] { return fail("\"" + std::string(text) + "\" is not a semantic version"); };
    SemVer v;
    std::string_view rest = text;
    // The build part is cut first so that a "-" inside it, as in "1.0.0+x-y", is not taken for the
    // pre-release separator. The pre-release keeps any later dashes, as in "x-y.z--".
    if (auto const plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
        if (!valid_identifiers(v.build, false))
            return invalid();
    }
    if (auto const dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
        if (!valid_identifiers(v.pre, true))
            return invalid();
    }
    // A stray dash ends up here too: "1.-1.0" splits off the pre-release "1.0" and leaves "1.",
    // which has only two core parts.
    auto const core = split_dots(rest);
    if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
        !parse_number(core[2], v.patch))
        return invalid();
    return v;
}

std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty())
        out += "-" + pre;
    if (!build.empty())
        out += "+" + build;
    return out;
}

std::strong_ordering SemVer::operator<=>(SemVer const& other) const {
    if (auto const c = major <=> other.major; c != 0)
        return c;
    if (auto const c = minor <=> other.minor; c != 0)
        return c;
    if (auto const c = patch <=> other.patch; c != 0)
        return c;
    // A version without a pre-release outranks one with it, because true compares greater than
    // false. Two empty pre-releases compare equal.
    if (pre.empty() || other.pre.empty())
        return pre.empty() <=> other.pre.empty();
    auto const mine = split_dots(pre);
    auto const theirs = split_dots(other.pre);
    for (std::size_t i = 0; i < mine.size() && i < theirs.size(); ++i)
        if (auto const c = compare_identifier(mine[i], theirs[i]); c != 0)
            return c;
    // When all shared identifiers are equal, the longer list wins, so "alpha" comes before
    // "alpha.1".
    return mine.size() <=> theirs.size();
}

} // namespace quorvel::config
