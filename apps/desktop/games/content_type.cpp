/*
 * Picks a response content type from a path's extension. The text after the last dot is
 * lower-cased and looked up in a fixed table. A path with no extension, or one not in the table,
 * gets application/octet-stream.
 */
#include "apps/desktop/games/content_type.hpp"

#include "base/text.hpp"

#include <string>

namespace quorvel::games {

namespace {

struct TypeByExtension {
    std::string_view extension;
    std::string_view type;
};

constexpr std::string_view OCTET_STREAM = "application/octet-stream";

// Extensions are stored lower-case without the dot and searched in order, so the first match wins.
constexpr TypeByExtension TYPES[] = {
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"wasm", "application/wasm"},
    {"bin", OCTET_STREAM},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"ktx2", "image/ktx2"},
    {"gltf", "model/gltf+json"},
    {"glb", "model/gltf-binary"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
};

} // namespace

std::string_view content_type_for(std::string_view path) {
    // The last dot anywhere in the path is used: "a.tar.gz" gives "gz", while "dir.v2/file" gives
    // "v2/file", which matches nothing and falls back.
    std::size_t const dot = path.rfind('.');
    // A path ending in a dot, such as "name.", has an empty extension and falls back.
    if (dot == std::string_view::npos || dot + 1 == path.size())
        return OCTET_STREAM;
    // Lower-casing lets "INDEX.HTML" match "html".
    std::string const extension = to_lower_ascii(path.substr(dot + 1));
    for (auto const& t : TYPES)
        if (t.extension == extension)
            return t.type;
    return OCTET_STREAM;
}

} // namespace quorvel::games
