#pragma once

// Reads a command's arguments from its JSON argument object, with messages that name the command and the key.
// Missing keys and `null` read as "not given" for optional arguments; keys nobody asks for are ignored.
// Pure; any thread.

#include "base/json_fwd.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class ArgReader {
public:
    // `args` is the call's argument value; anything but an object reads as an object with no keys.
    ArgReader(std::string_view command, Json const& args);

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    Result<std::optional<std::map<std::string, std::string>>> optional_string_map(std::string_view key) const;

    // The raw value of a key, or nothing when it is missing or null.
    Json const* find(std::string_view key) const;

    UserError missing(std::string_view key) const;
    // "invalid args `key` for command `cmd`: {why}"
    UserError invalid(std::string_view key, std::string_view why) const;
    // The reader's text for a value of the wrong type: "invalid type: string \"x\", expected a boolean".
    static std::string invalid_type(Json const& value, std::string_view expected);

    std::string_view command() const { return m_command; }

private:
    std::string m_command;
    Json const* m_args;
};

} // namespace quorvel
