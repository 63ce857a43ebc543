#pragma once

// Content types of the files the "quorvel" scheme serves. Pure; any thread.

#include <string_view>

namespace quorvel::games {

// The Content-Type for a file by the extension after the last "." of the whole text (ASCII letters compared
// in lower case); "application/octet-stream" for no extension and for every extension the table lacks.
std::string_view content_type_for(std::string_view path);

} // namespace quorvel::games
