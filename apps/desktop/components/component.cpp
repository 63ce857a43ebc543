/*
 * Reads the component records, "component.json" (Meta) and the site's offered build (Build), from
 * JSON text, and computes a component's folders from the environment. Both readers follow the same
 * order: parse with duplicates of the record's own top-level keys refused, check that the value is
 * an object, then read each member through a RecordReader. The RecordReader turns an absent or
 * mistyped member into an error naming the key and the expected type. `component_dir` is always
 * `component_root` plus "current", so the two paths agree.
 */
#include "apps/desktop/components/component.hpp"

#include "base/files.hpp"
#include "base/json.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

namespace fs = std::filesystem;

namespace quorvel::components {

namespace {

// These are the keys a duplicate is refused for. Any other key, and any key nested below the top
// level, may repeat.
constexpr std::array<std::string_view, 5> META_KEYS{"id", "version", "target", "plugin", "app"};
constexpr std::array<std::string_view, 4> BUILD_KEYS{"version", "size", "sha256", "url"};

template <std::size_t N> bool is_one_of(std::array<std::string_view, N> const& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A record's own keys may not repeat; keys it ignores may, as anything it ignores may be anything.
bool is_meta_key(std::string_view key, std::size_t depth) {
    // Depth 0 means the record object's own members. So `"extra":{"x":1,"x":2}` passes, while a
    // second top-level "id" fails.
    return depth == 0 && is_one_of(META_KEYS, key);
}
bool is_build_key(std::string_view key, std::size_t depth) {
    return depth == 0 && is_one_of(BUILD_KEYS, key);
}

// Reads the members of one record, with the reader's causes for what is missing or of the wrong type.
class RecordReader {
  public:
    // Only references are kept: the parsed Json and the record name must outlive the reader, which
    // is why each reader function keeps both in its own scope.
    RecordReader(Json const& value, std::string_view record) : m_value(value), m_record(record) {}

    Result<void> check_object() const {
        if (m_value.is_object())
            return {};
        return fail("invalid type: " + json_type_name(m_value) + ", expected struct " +
                    std::string(m_record));
    }

    // The pointer refers into the parsed value and is null only when the key is absent. A JSON
    // null is found, so callers that treat null as absent must check it themselves.
    Json const* find(std::string_view key) const {
        auto const it = m_value.find(key);
        return it == m_value.end() ? nullptr : &*it;
    }

    Result<std::string> string(std::string_view key) const {
        Json const* v = find(key);
        if (v == nullptr)
            return missing(key);
        if (!v->is_string())
            return wrong_type(key, *v, "a string");
        return v->get<std::string>();
    }

    // An absent key and a null both give an empty optional. Any other non-string is an error.
    Result<std::optional<std::string>> optional_string(std::string_view key) const {
        Json const* v = find(key);
        if (v == nullptr || v->is_null())
            return std::optional<std::string>();
        if (!v->is_string())
            return wrong_type(key, *v, "a string or null");
        return std::optional<std::string>(v->get<std::string>());
    }

    // Only numbers written as plain non-negative integers count: 1.0, 1e3 and -1 are refused.
    Result<std::uint64_t> unsigned_number(std::string_view key, std::uint64_t max,
                                          char const* expected) const {
        Json const* v = find(key);
        if (v == nullptr)
            return missing(key);
        if (!v->is_number_unsigned())
            return wrong_type(key, *v, expected);
        auto const n = v->get<std::uint64_t>();
        // The bound is checked after the type, so `"plugin":4294967296` reports "invalid value:
        // integer `4294967296`, expected a u32" rather than a type error.
        if (n > max)
            return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + expected +
                        " for `" + std::string(key) + "`");
        return n;
    }

  private:
    Unexpected<UserError> missing(std::string_view key) const {
        return fail("missing field `" + std::string(key) + "`");
    }
    Unexpected<UserError> wrong_type(std::string_view key, Json const& v, std::string_view expected) const {
        return fail("invalid type: " + json_type_name(v) + ", expected " + std::string(expected) + " for `" +
                    std::string(key) + "`");
    }

    Json const& m_value;
    std::string_view m_record;
};

} // namespace

Result<void> check_component_id(std::string_view id) {
    if (id == EDITOR_ID)
        return {};
    return fail("Quorvel has no component called " + std::string(id) + ".");
}

fs::path component_root(std::string_view identifier, std::string_view id) {
    fs::path base;
    // Only absolute values count. A relative XDG_DATA_HOME falls through to HOME. When neither is
    // usable, `base` stays empty and the path begins with the identifier.
    if (char const* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/')
        base = data;
    else if (char const* home = std::getenv("HOME"); home != nullptr && *home == '/')
        base = fs::path(home) / ".local" / "share";
    return base / identifier / "components" / id;
}

fs::path component_dir(std::string_view identifier, std::string_view id) {
    return component_root(identifier, id) / CURRENT_FOLDER;
}

Result<Meta> read_meta(std::string_view text) {
    JsonReadOptions options;
    // The predicate is given each key with its depth. Returning true makes a repeat of that key
    // fail the parse as a duplicate field.
    options.duplicate_is_error = &is_meta_key;
    QV_ASSIGN_OR_RETURN(Json value, parse_json(text, options));
    RecordReader r(value, "Meta");
    QV_TRY(r.check_object());
    Meta meta;
    QV_ASSIGN_OR_RETURN(meta.id, r.string("id"));
    QV_ASSIGN_OR_RETURN(meta.version, r.string("version"));
    QV_ASSIGN_OR_RETURN(meta.target, r.string("target"));
    // Without the key, the default of 1 stays. A "plugin" that is present but null is found by
    // `find` and then refused by `unsigned_number`, so null is not the same as absent here.
    if (r.find("plugin") != nullptr) {
        QV_ASSIGN_OR_RETURN(auto plugin,
                            r.unsigned_number("plugin", std::numeric_limits<std::uint32_t>::max(), "a u32"));
        // The value was bounded by the u32 maximum just above, so the narrowing keeps every bit.
        meta.plugin = static_cast<std::uint32_t>(plugin);
    }
    QV_ASSIGN_OR_RETURN(meta.app, r.optional_string("app"));
    return meta;
}

std::optional<Meta> read_installed_meta(std::string_view identifier, std::string_view id) {
    // A file that can't be read and a record that doesn't parse both become nothing. No error ever
    // leaves this function.
    auto const text = read_regular_file(component_dir(identifier, id) / META_FILE, MAX_META_BYTES);
    if (!text)
        return std::nullopt;
    auto meta = read_meta(*text);
    if (!meta)
        return std::nullopt;
    return std::move(*meta);
}

Result<Build> read_build(std::string_view text) {
    JsonReadOptions options;
    options.duplicate_is_error = &is_build_key;
    QV_ASSIGN_OR_RETURN(Json value, parse_json(text, options));
    RecordReader r(value, "Build");
    QV_TRY(r.check_object());
    Build build;
    QV_ASSIGN_OR_RETURN(build.version, r.string("version"));
    // Any non-negative integer up to the u64 maximum is taken. Floats, negatives and text are
    // refused by type.
    QV_ASSIGN_OR_RETURN(build.size,
                        r.unsigned_number("size", std::numeric_limits<std::uint64_t>::max(), "a u64"));
    QV_ASSIGN_OR_RETURN(build.sha256, r.string("sha256"));
    // The digest and URL are taken as any strings. Their form is not checked here.
    QV_ASSIGN_OR_RETURN(build.url, r.string("url"));
    return build;
}

} // namespace quorvel::components
