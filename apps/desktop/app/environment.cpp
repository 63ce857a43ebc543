#include "apps/desktop/app/environment.hpp"

#include "base/text.hpp"
#include "base/url.hpp"

#include <cstdlib>

namespace quorvel::app {

std::string remote_base_url(std::optional<std::string_view> env_value, std::string_view built_in) {
    return base_url_setting(env_value, built_in);
}

Result<std::string> start_url(std::optional<std::string_view> env_value, std::string_view app_origin) {
    std::string_view path;
    if (env_value && is_valid_utf8(*env_value))
        path = *env_value;
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return resolve_url(app_origin, path);
}

std::optional<std::string_view> env(char const* name) {
    char const* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string_view(value);
}

} // namespace quorvel::app
