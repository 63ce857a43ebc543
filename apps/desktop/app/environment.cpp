#include "apps/desktop/app/environment.hpp"

#include "base/text.hpp"
#include "base/url.hpp"

#include <cstdlib>

namespace quorvel::app {

std::string remote_base_url(std::optional<std::string_view> env_value, std::string_view built_in) {
    return base_url_setting(env_value, built_in);
}

Result<std::string> start_url(std::optional<std::string_view> env_value, std::string_view app_origin) {
    std::string path;
    if (env_value && is_valid_utf8(*env_value)) {
        // A URL reader drops these wherever they stand. Dropping them first also keeps "\t//host" from
        // turning into a reference to another host once its leading "/" are gone.
        for (char const c : *env_value)
            if (c != '\t' && c != '\n' && c != '\r')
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
