/*
 * Looks up environment variables, through a test-set function when one is given, and reads PATH
 * only as valid UTF-8.
 */
#include "plugins/orx/state.hpp"

#include "base/text.hpp"

#include <cstdlib>

namespace quorvel::orx {

std::optional<std::string> State::env(std::string_view name) const {
    // A set `environment` answers alone, even when it returns nothing; the process environment is
    // not consulted then.
    if (environment)
        return environment(name);
    char const* value = std::getenv(std::string(name).c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::string read_path_env() {
    char const* value = std::getenv("PATH");
    if (!value || !is_valid_utf8(value))
        return {};
    return value;
}

} // namespace quorvel::orx
