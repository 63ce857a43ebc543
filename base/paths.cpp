#include "base/paths.hpp"

namespace quorvel {

bool is_safe_relative_path(std::string_view path) {
    // A NUL byte would cut the path short where the system reads it, so the name checked here would not be
    // the name opened.
    if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
        return false;
    if (path.starts_with('/'))
        return false;
    bool first = true;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view const part = path.substr(start, end - start);
        if (part == "..")
            return false;
        if (part == "." && first)
            return false;
        first = false;
        start = end + 1;
    }
    return true;
}

} // namespace quorvel
