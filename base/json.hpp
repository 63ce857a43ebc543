#pragma once

// The one JSON reader of the program, and the typed look-ups built on it.
//
// `parse_json` is strict where the library is lenient: a byte-order mark, trailing data, a duplicate key or
// invalid UTF-8 is an error, and integers keep their kind (unsigned, negative or floating) so that a reader
// asking for an unsigned count refuses -1, 1.5 and 1e3. Errors read "{what} at line {} column {}", lines and
// columns counted from 1 (columns in bytes). Pure functions; any thread.

#include "base/json_fwd.hpp"
#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct JsonReadOptions {
    // Says whether a repeated key at this depth (0 for the top-level object) is an error. Null: always.
    bool (*duplicate_is_error)(std::string_view key, std::size_t depth) = nullptr;
    // Deepest nesting accepted, so hostile input can't exhaust the stack.
    std::size_t max_depth = 128;
};

// Reads one JSON value that fills the whole text (white space around it is allowed). The error is the plain
// cause, such as "duplicate field `id` at line 1 column 20"; callers put their own sentence in front.
Result<Json> parse_json(std::string_view text, JsonReadOptions const& options = {});

// Reads one JSON array that fills the whole text, as `parse_json` would, but hands each element to `each`
// as soon as it is read instead of keeping the array, so a long list costs one element's value at a time.
// Fails as `parse_json` does (also after elements were handed over), when the value is not an array, or when
// `each` returns false.
Result<void> parse_json_array(std::string_view text, std::function<bool(Json&&)> const& each,
                              JsonReadOptions const& options = {});

// Writes a value as text. Invalid UTF-8 inside strings is replaced, never thrown over.
std::string dump_json(Json const& value, int indent = -1);

// The name of a value's JSON type as messages use it ("a string", "an unsigned integer", ...).
std::string json_type_name(Json const& value);

} // namespace quorvel
