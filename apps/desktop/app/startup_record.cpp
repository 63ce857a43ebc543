/*
 * Converts the start-up choice between the struct, JSON and startup.json in a data folder. Reading
 * uses the strict parser and treats any failure as minimized false. Writing creates the folder and
 * hands the serialised text to the atomic file writer.
 */
#include "apps/desktop/app/startup_record.hpp"

#include "base/files.hpp"
#include "base/json.hpp"

#include <system_error>

namespace quorvel::app {

Json startup_json(Startup const& startup) {
    Json j = Json::object();
    j["enabled"] = startup.enabled;
    j["minimized"] = startup.minimized;
    return j;
}

std::string serialize_startup(Startup const& startup) {
    return dump_json(startup_json(startup));
}

Result<Startup> deserialize_startup(std::string_view text) {
    JsonReadOptions options;
    // Duplicates are an error only for the two known keys at the top level, so a repeated key
    // inside an unknown value is still accepted.
    options.duplicate_is_error = [](std::string_view key, std::size_t depth) {
        return depth == 0 && (key == "enabled" || key == "minimized");
    };
    QV_ASSIGN_OR_RETURN(Json j, parse_json(text, options));
    if (!j.is_object())
        return fail("invalid type: " + json_type_name(j) + ", expected struct Startup");
    Startup out;
    // Each key writes through a pointer into out, so an absent key keeps the false default.
    // {"minimized":1} fails here as not a boolean.
    for (auto const& [key, field] : {std::pair{"enabled", &out.enabled}, std::pair{"minimized", &out.minimized}}) {
        auto const it = j.find(key);
        if (it == j.end())
            continue;
        if (!it->is_boolean())
            return fail(std::string("invalid type: ") + json_type_name(*it) + ", expected a boolean");
        *field = it->get<bool>();
    }
    return out;
}

std::filesystem::path startup_file_path(std::filesystem::path const& data_dir) { return data_dir / "startup.json"; }

bool read_startup_minimized(std::filesystem::path const& data_dir) {
    auto const text = read_file(startup_file_path(data_dir));
    if (!text)
        return false;
    auto const startup = deserialize_startup(*text);
    return startup && startup->minimized;
}

Result<void> write_startup(std::filesystem::path const& data_dir, Startup const& startup) {
    auto const path = startup_file_path(data_dir);
    std::error_code ec;
    // The folder may not exist on a first write; creating it is a no-op when it already exists.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return fail(ec.message());
    return write_file_atomic(path, serialize_startup(startup));
}

} // namespace quorvel::app
