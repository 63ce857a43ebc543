#pragma once

// The environment variables that steer start-up, read into the values the program uses. Pure functions.

#include "base/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::app {

// QUORVEL_REMOTE when it is set, valid UTF-8 and not blank (used untrimmed), else the built-in base URL;
// then every trailing "/" removed.
std::string remote_base_url(std::optional<std::string_view> env_value, std::string_view built_in);

// The main window's first page: the start path (QUORVEL_START_PATH when set and valid UTF-8, else empty)
// without its control characters (C0, tab and line breaks among them, and DEL), then without its leading "/"
// characters, resolved against the application's origin.
Result<std::string> start_url(std::optional<std::string_view> env_value, std::string_view app_origin);

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string_view> env(char const* name);

} // namespace quorvel::app
