#include "apps/desktop/site/site_files.hpp"

#include "apps/desktop/games/content_type.hpp"
#include "apps/desktop/site/responses.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "shell/app.hpp"

#include <cstdlib>
#include <system_error>

namespace quorvel::site {

namespace {
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
}

RequestTarget split_request_url(std::string_view url) {
    // The fragment never belongs to the request; everything before the path is the scheme and the authority.
    url = url.substr(0, url.find('#'));
    if (auto const scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        url.remove_prefix(scheme_end + 3);
        auto const path_start = url.find_first_of("/?");
        url.remove_prefix(path_start == std::string_view::npos ? url.size() : path_start);
    }
    RequestTarget target;
    auto const question = url.find('?');
    target.path = std::string(url.substr(0, question));
    if (question != std::string_view::npos)
        target.query = std::string(url.substr(question + 1));
    if (target.path.empty())
        target.path.push_back('/'); // not `= "/"`: g++ 12 warns falsely (-Wrestrict) about that assignment here
    return target;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto const lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // the range allowed for the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        if (length == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // The longest valid start of a sequence is replaced as one unit, as browsers and decoders do.
        std::size_t valid = 1;
        while (valid < length && i + valid < bytes.size()) {
            auto const b = static_cast<unsigned char>(bytes[i + valid]);
            bool const ok = valid == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
            if (!ok)
                break;
            ++valid;
        }
        if (valid == length)
            out.append(bytes.substr(i, length));
        else
            out += REPLACEMENT;
        i += valid;
    }
    return out;
}

std::string routing_path(std::string_view received_path) {
    return to_valid_utf8(percent_decode(received_path));
}

std::optional<SiteFile> read_site_file(std::filesystem::path const& root, std::string_view url_path) {
    while (url_path.starts_with('/'))
        url_path.remove_prefix(1);
    if (!is_safe_relative_path(url_path))
        return std::nullopt;
    std::filesystem::path joined = root / std::filesystem::path(std::string(url_path));
    if (joined.empty())
        joined = ".";
    std::error_code ec;
    if (std::filesystem::is_directory(joined, ec))
        joined /= "index.html";
    auto bytes = read_file(joined);
    if (!bytes)
        return std::nullopt;
    return SiteFile{std::move(*bytes), std::string(games::content_type_for(joined.string()))};
}

std::filesystem::path hub_dir(shell::App& app) {
    if (char const* value = std::getenv(std::string(HUB_DIR_ENV).c_str()); value && *value)
        return value;
    auto resources = app.paths().resource_dir();
    if (!resources)
        return {};
    return *resources / "hub";
}

shell::SchemeResponse hub_index_response(std::filesystem::path const& hub) {
    if (auto file = read_site_file(hub, "index.html"))
        return no_cache_response(200, file->content_type, std::move(file->bytes));
    return no_cache_response(500, "text/plain; charset=utf-8", std::string(MISSING_HUB_TEXT));
}

shell::SchemeResponse hub_index_response(shell::App& app) {
    return hub_index_response(hub_dir(app));
}

} // namespace quorvel::site
