// The access check's reading of a page's URL: parts come out normalised, a URL put back together from its
// parts reads to the same parts and gets the same decisions, and a URL that can't be read is granted nothing.
//
// Input: a window label, a NUL, then the page's URL.

#include "config/grants.hpp"
#include "config/permission_sets.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quorvel;

namespace {

config::AccessTable const& table() {
    static config::AccessTable const t = [] {
        auto created =
            config::AccessTable::create(config::app_capabilities(), config::build_permission_sets());
        if (!created)
            fuzz::broken("the application's grants compile", __FILE__, __LINE__);
        return std::move(*created);
    }();
    return t;
}

std::string joined(config::UrlParts const& url) {
    std::string text = url.scheme + "://" + url.host;
    if (!url.port.empty())
        text += ":" + url.port;
    text += url.path;
    if (!url.query.empty())
        text += "?" + url.query;
    if (!url.fragment.empty())
        text += "#" + url.fragment;
    return text;
}

bool is_lower(std::string_view text) {
    for (char c : text)
        if (c >= 'A' && c <= 'Z')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const [window, url] = fuzz::split_at_nul(fuzz::as_text(data, size));
    auto const parts = config::UrlParts::parse(url);

    std::optional<std::string> again_text;
    if (parts) {
        QV_FUZZ_CHECK(is_lower(parts->scheme) && is_lower(parts->host));
        QV_FUZZ_CHECK(parts->path.starts_with('/'));
        for (auto const* part :
             {&parts->scheme, &parts->host, &parts->port, &parts->path, &parts->query, &parts->fragment})
            QV_FUZZ_CHECK(part->find_first_of(" \t\r\n\\") == std::string::npos);
        QV_FUZZ_CHECK(parts->port.find_first_not_of("0123456789") == std::string::npos);
        again_text = joined(*parts);
        auto const again = config::UrlParts::parse(*again_text);
        QV_FUZZ_CHECK(again.has_value());
        QV_FUZZ_CHECK(again->scheme == parts->scheme && again->host == parts->host &&
                      again->port == parts->port && again->path == parts->path &&
                      again->query == parts->query && again->fragment == parts->fragment);
    }

    for (auto const& [command, entries] : table().allowed()) {
        auto const decision = table().check(command, window, window, url);
        bool const checked = table().has_own_permission_set() || command.starts_with("plugin:");
        if (!checked)
            continue;
        if (!parts)
            QV_FUZZ_CHECK(decision.has_value());
        if (again_text)
            QV_FUZZ_CHECK(table().check(command, window, window, *again_text) == decision);
    }
    return 0;
}
