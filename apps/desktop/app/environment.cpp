#include "apps/desktop/app/environment.hpp"

#include "base/text.hpp"
#include "base/url.hpp"

#include <cstdlib>

namespace quorvel::app {

namespace {

// C0 (tab, line breaks and the rest below the space) and DEL.
bool is_ascii_control(char c) {
    auto const byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

} // namespace

std::string remote_base_url(std::optional<std::string_view> env_value, std::string_view built_in) {
    return base_url_setting(env_value, built_in);
}

Result<std::string> start_url(std::optional<std::string_view> env_value, std::string_view app_origin) {
    std::string path;
    if (env_value && is_valid_utf8(*env_value)) {
        // A URL reader drops tabs and line breaks wherever they stand, and the other control characters
        // (C0 and DEL) are no part of a path the program's pages have: all of them go alike. Dropping them
        // first also keeps "\t//host" from turning into a reference to another host once its leading "/" are
        // gone.
        for (char const c : *env_value)
            if (!is_ascii_control(c))
                path += c;
    }
    std::size_t const slashes = path.find_first_not_of('/');
    path.erase(0, slashes == std::string::npos ? path.size() : slashes);
    return resolve_url(app_origin, path);
}

std::optional<std::string_view> env(char const* name) {
    char const* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string_view(value);
}

} // namespace quorvel::app
