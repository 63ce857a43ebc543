/*
 * Turns a command call's JSON argument object into typed argument structs, one read function per
 * struct, each pulling named keys through an ArgReader and stopping at the first failure through
 * QV_ASSIGN_OR_RETURN. Download sources have their own reader, read_source, which takes either the
 * array or the object form and reports a bare cause. GameInstallArgs::read wraps that cause with
 * ArgReader::invalid, so the message still names the command and the "download" key.
 */
#include "apps/desktop/app/command_args.hpp"

#include "base/json.hpp"

namespace quorvel::app {

namespace {

Result<std::string> source_string(Json const& v) {
    if (!v.is_string())
        return fail(ArgReader::invalid_type(v, "a string"));
    return v.get<std::string>();
}

// A whole number from 0 up: values built in memory may hold it as a signed integer.
Result<std::uint64_t> source_size(Json const& v) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    // The sign is tested before the cast, so -1 fails with "expected u64" instead of becoming a
    // huge size; 1.5 fails both tests.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return fail(ArgReader::invalid_type(v, "u64"));
}

} // namespace

Result<downloads::Source> read_source(Json const& value) {
    downloads::Source s;
    if (value.is_array()) {
        // The length comes first, so [url, size, sha256, extra] fails with "invalid length 4"
        // before any element is read.
        if (value.size() != 3)
            return fail("invalid length " + std::to_string(value.size()) + ", expected struct Source with 3 elements");
        QV_ASSIGN_OR_RETURN(s.url, source_string(value[0]));
        QV_ASSIGN_OR_RETURN(s.size, source_size(value[1]));
        QV_ASSIGN_OR_RETURN(s.sha256, source_string(value[2]));
        return s;
    }
    if (!value.is_object())
        return fail(ArgReader::invalid_type(value, "struct Source"));
    // All three keys are checked before any value is read, so a missing key reports "missing
    // field" rather than a type error.
    for (char const* key : {"url", "size", "sha256"})
        if (!value.contains(key))
            return fail(std::string("missing field `") + key + "`");
    QV_ASSIGN_OR_RETURN(s.url, source_string(value["url"]));
    QV_ASSIGN_OR_RETURN(s.size, source_size(value["size"]));
    QV_ASSIGN_OR_RETURN(s.sha256, source_string(value["sha256"]));
    return s;
}

Result<IdArgs> IdArgs::read(ArgReader const& r) {
    QV_ASSIGN_OR_RETURN(auto id, r.string("id"));
    return IdArgs{std::move(id)};
}

Result<AppSettingsOpenArgs> AppSettingsOpenArgs::read(ArgReader const& r) {
    QV_ASSIGN_OR_RETURN(auto section, r.optional_string("section"));
    return AppSettingsOpenArgs{std::move(section)};
}

Result<GameInstallArgs> GameInstallArgs::read(ArgReader const& r) {
    GameInstallArgs a;
    QV_ASSIGN_OR_RETURN(a.id, r.string("id"));
    QV_ASSIGN_OR_RETURN(a.version, r.string("version"));
    if (Json const* download = r.find("download")) {
        auto source = read_source(*download);
        // The cause from read_source carries no prefix; r.invalid adds the command and the key, as
        // the tests expect.
        if (!source)
            return unexpected(r.invalid("download", source.error().message()));
        a.download = std::move(*source);
    }
    QV_ASSIGN_OR_RETURN(auto auto_flag, r.optional_boolean("auto"));
    // A missing or null "auto" leaves false, as the test's "auto":null case shows.
    a.auto_ = auto_flag.value_or(false);
    QV_ASSIGN_OR_RETURN(auto notes, r.optional_string_map("notes"));
    if (notes)
        a.notes = std::move(*notes);
    return a;
}

Result<GameRunningArgs> GameRunningArgs::read(ArgReader const& r) {
    QV_ASSIGN_OR_RETURN(auto id, r.optional_string("id"));
    return GameRunningArgs{std::move(id)};
}

Result<StartupSetArgs> StartupSetArgs::read(ArgReader const& r) {
    StartupSetArgs a;
    QV_ASSIGN_OR_RETURN(a.enabled, r.boolean("enabled"));
    QV_ASSIGN_OR_RETURN(a.minimized, r.boolean("minimized"));
    return a;
}

Result<WindowFullscreenArgs> WindowFullscreenArgs::read(ArgReader const& r) {
    QV_ASSIGN_OR_RETURN(auto on, r.boolean("on"));
    return WindowFullscreenArgs{on};
}

} // namespace quorvel::app
