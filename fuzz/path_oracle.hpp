#pragma once

// The name rules of the games library, written again apart from the program's own checks, so that a target
// can tell whether what a reader accepted is really safe: a weakened check in the program is caught here
// rather than agreed with.

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

namespace quorvel::fuzz {

// 1 to 64 lower-case letters, digits and "-", the first not a "-".
inline bool looks_like_slug(std::string_view text) {
    static std::regex const slug("[a-z0-9][a-z0-9-]{0,63}");
    return std::regex_match(text.begin(), text.end(), slug);
}

// 1 to 64 letters, digits, "+", "-", "." and "_", but neither "." nor "..".
inline bool looks_like_version(std::string_view text) {
    static std::regex const version("[A-Za-z0-9+._-]{1,64}");
    return text != "." && text != ".." && std::regex_match(text.begin(), text.end(), version);
}

// Whether `text`, joined to any folder, names a place strictly inside it by exactly the parts it spells: no
// NUL (the system would read a shorter name), no "\" or ":" (read as separators or drives elsewhere), and
// the system's own split of it gives only real names, which joined with "/" spell the text again (so no
// empty, "." or ".." part and no leading or trailing "/").
inline bool stays_inside(std::string_view text) {
    if (text.empty() || text.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
        return false;
    std::filesystem::path const path{std::string(text)};
    if (!path.is_relative())
        return false;
    std::string spelled;
    for (auto const& part : path) {
        auto const name = part.string();
        if (name.empty() || name == "." || name == "..")
            return false;
        spelled += (spelled.empty() ? "" : "/") + name;
    }
    if (spelled != text)
        return false;
    std::filesystem::path const root = "/folder";
    auto const joined = (root / path).lexically_normal();
    auto const relative = joined.lexically_relative(root);
    return !relative.empty() && relative.begin()->string() != "..";
}

// One name inside a folder, not hidden: a folder of versions beside ".unpacking" and the like.
inline bool is_one_visible_name(std::string_view text) {
    return stays_inside(text) && text.find('/') == std::string_view::npos && !text.starts_with('.');
}

} // namespace quorvel::fuzz
