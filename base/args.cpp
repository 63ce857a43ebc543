/*
 * Reads typed values out of a command's JSON argument object. Every typed getter first asks
 * `find`, which treats a non-object argument value, a missing key and a `null` value alike as
 * absent. Each required getter wraps its optional getter and turns absence into `missing`, while a
 * value of the wrong type becomes `invalid` with `invalid_type`'s description of what was found.
 * The reader keeps only the address of the argument value, so that value must outlive the reader.
 */
#include "base/args.hpp"

#include "base/json.hpp"

namespace quorvel {

// Only the address of `args` is kept, not a copy.
ArgReader::ArgReader(std::string_view command, Json const& args) : m_command(command), m_args(&args) {}

Json const* ArgReader::find(std::string_view key) const {
    if (!m_args->is_object())
        return nullptr;
    auto const it = m_args->find(std::string(key));
    // A key mapped to `null` counts as absent, so `{"id": null}` makes `optional_string("id")`
    // give an empty optional and `string("id")` report a missing key.
    if (it == m_args->end() || it->is_null())
        return nullptr;
    return &*it;
}

UserError ArgReader::missing(std::string_view key) const {
    // For key `off` and command `window_fullscreen` this reads "invalid args `off` for command
    // `window_fullscreen`: command window_fullscreen missing required key off".
    return UserError("invalid args `" + std::string(key) + "` for command `" + m_command + "`: command " +
                     m_command + " missing required key " + std::string(key));
}

UserError ArgReader::invalid(std::string_view key, std::string_view why) const {
    return UserError("invalid args `" + std::string(key) + "` for command `" + m_command + "`: " + std::string(why));
}

// Names the type that was actually found and, for scalars, its value, so the message shows what
// the caller sent.
std::string ArgReader::invalid_type(Json const& value, std::string_view expected) {
    std::string found;
    switch (value.type()) {
    case Json::value_t::null: found = "null"; break;
    case Json::value_t::boolean: found = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`"; break;
    // The string is dumped as JSON so it keeps its quotes, e.g. `string "true"`.
    case Json::value_t::string: found = "string " + dump_json(value); break;
    case Json::value_t::number_integer:
    // Signed and unsigned JSON integers are both reported as "integer".
    case Json::value_t::number_unsigned: found = "integer `" + dump_json(value) + "`"; break;
    case Json::value_t::number_float: found = "floating point `" + dump_json(value) + "`"; break;
    case Json::value_t::object: found = "map"; break;
    case Json::value_t::array: found = "sequence"; break;
    // Any other value type is reported only as "value".
    default: found = "value"; break;
    }
    return "invalid type: " + found + ", expected " + std::string(expected);
}

Result<std::string> ArgReader::string(std::string_view key) const {
    // A wrong type is reported by `optional_string` itself; this call only adds the missing-key
    // case.
    QV_ASSIGN_OR_RETURN(auto value, optional_string(key));
    if (!value)
        return unexpected(missing(key));
    return std::move(*value);
}

Result<std::optional<std::string>> ArgReader::optional_string(std::string_view key) const {
    Json const* v = find(key);
    if (v == nullptr)
        return std::optional<std::string>();
    if (!v->is_string())
        return unexpected(invalid(key, invalid_type(*v, "a string")));
    return std::optional<std::string>(v->get<std::string>());
}

Result<bool> ArgReader::boolean(std::string_view key) const {
    QV_ASSIGN_OR_RETURN(auto value, optional_boolean(key));
    if (!value)
        return unexpected(missing(key));
    return *value;
}

Result<std::optional<bool>> ArgReader::optional_boolean(std::string_view key) const {
    Json const* v = find(key);
    if (v == nullptr)
        return std::optional<bool>();
    if (!v->is_boolean())
        return unexpected(invalid(key, invalid_type(*v, "a boolean")));
    return std::optional<bool>(v->get<bool>());
}

Result<std::optional<std::map<std::string, std::string>>> ArgReader::optional_string_map(std::string_view key) const {
    using Map = std::map<std::string, std::string>;
    Json const* v = find(key);
    if (v == nullptr)
        return std::optional<Map>();
    if (!v->is_object())
        return unexpected(invalid(key, invalid_type(*v, "a map")));
    Map out;
    // The first entry that is not a string fails the whole map, and the error names the map's key
    // rather than the entry's name. For example, `notes: {"a": "x", "b": 1}` gives "invalid args
    // `notes` … invalid type: integer `1`, expected a string".
    for (auto const& [name, value] : v->items()) {
        if (!value.is_string())
            return unexpected(invalid(key, invalid_type(value, "a string")));
        out.emplace(name, value.get<std::string>());
    }
    return std::optional<Map>(std::move(out));
}

} // namespace quorvel
