/*
 * Parses and resolves URLs with libcurl's URL API for hierarchical URLs and a hand parser for
 * opaque ones. Url::parse and resolve_url both try parse_opaque first and fall back to a curl
 * handle from parse_handle. get_part copies each part out of the handle and frees curl's string at
 * once. A unique_ptr with curl_url_cleanup owns the handle. is_loopback_host looks only at the
 * host text, and loopback_part checks each dotted number.
 */
#include "base/url.hpp"

#include "base/text.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace quorvel {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// A part of a dotted IPv4 address: a plain decimal number up to 255.
std::optional<unsigned> loopback_part(std::string_view digits) {
    // Beyond three digits a number can't fit the range without leading zeros. from_chars must
    // consume every character, so a sign or letter fails.
    if (digits.empty() || digits.size() > 3)
        return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 255)
        return std::nullopt;
    return value;
}

std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    // A failing call, such as one for a part the URL lacks, becomes nullopt.
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr)
        return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

Result<UrlHandle> parse_handle(std::string_view text) {
    UrlHandle u(curl_url());
    QV_CHECK(u != nullptr);
    std::string const copy(text);
    // c_str would stop at an embedded NUL and parse only the prefix, so such text is refused.
    if (copy.find('\0') != std::string::npos)
        return fail("invalid URL");
    // The flags accept schemes curl doesn't know, keep the path as written without removing dot
    // segments, and accept spaces.
    CURLUcode const rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(),
                                      CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE);
    if (rc != CURLUE_OK)
        return fail(curl_url_strerror(rc));
    return u;
}

// URLs without an authority ("data:text/plain,x", "about:blank", "mailto:a@b") are parsed by hand: curl's
// parser only knows hierarchical URLs.
std::optional<Url> parse_opaque(std::string_view text) {
    auto const colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    std::string_view const scheme = text.substr(0, colon);
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char const c = scheme[i];
        bool const alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool const other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        // The first character must be a letter, and later ones may also be digits, "+", "-" or
        // ".". "not a url" never gets here because it has no colon.
        if (!(alpha || (i > 0 && other)))
            return std::nullopt;
    }
    std::string_view rest = text.substr(colon + 1);
    // A "//" after the scheme starts an authority, and that case is left to curl.
    if (rest.starts_with("//"))
        return std::nullopt;
    Url url;
    url.scheme = to_lower_ascii(scheme);
    // The fragment is cut off first, so a "?" inside it stays there: "about:x#a?b" gives path "x"
    // and fragment "a?b".
    if (auto const hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto const q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    url.path = std::string(rest);
    return url;
}

} // namespace

Result<Url> Url::parse(std::string_view text) {
    if (auto const opaque = parse_opaque(text))
        return *opaque;
    QV_ASSIGN_OR_RETURN(UrlHandle u, parse_handle(text));
    Url url;
    url.scheme = to_lower_ascii(get_part(u.get(), CURLUPART_SCHEME).value_or(""));
    url.host = to_lower_ascii(get_part(u.get(), CURLUPART_HOST).value_or(""));
    if (auto const port = get_part(u.get(), CURLUPART_PORT))
        url.port = static_cast<unsigned>(std::stoul(*port));
    url.path = get_part(u.get(), CURLUPART_PATH).value_or(std::string());
    if (url.path.empty())
        url.path.push_back('/');
    url.query = get_part(u.get(), CURLUPART_QUERY);
    // curl drops a lone "?"; pages can tell the difference, so keep it.
    if (!url.query) {
        std::string_view before_fragment = text.substr(0, text.find('#'));
        if (before_fragment.ends_with("?"))
            url.query = "";
    }
    url.fragment = get_part(u.get(), CURLUPART_FRAGMENT);
    return url;
}

std::string Url::origin() const {
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about chains of string additions.
    std::string out;
    out.append(scheme).append("://").append(host);
    if (port)
        out.append(1, ':').append(std::to_string(*port));
    return out;
}

std::string Url::to_string() const {
    std::string out;
    // These schemes print as scheme:path. All others print as origin plus path.
    if (host.empty() && (scheme == "data" || scheme == "about" || scheme == "blob" || scheme == "mailto" ||
                         scheme == "tel" || scheme == "javascript")) {
        out = scheme + ":" + path;
    } else {
        out = origin() + path;
    }
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]")
        return true;
    unsigned parts[4];
    for (int i = 0; i < 4; ++i) {
        std::size_t dot = host.find('.');
        std::string_view part = i < 3 ? host.substr(0, dot) : host;
        if ((i < 3 && dot == std::string_view::npos) || (i == 3 && part.find('.') != std::string_view::npos))
            return false;
        // Leading zeros are read as octal by some resolvers: such a host is not taken for loopback.
        if (part.size() > 1 && part.front() == '0')
            return false;
        auto value = loopback_part(part);
        if (!value)
            return false;
        parts[i] = *value;
        if (i < 3)
            host.remove_prefix(dot + 1);
    }
    // The other three parts are only range-checked, so any 127.x.y.z counts.
    return parts[0] == 127;
}

Result<std::string> resolve_url(std::string_view base, std::string_view reference) {
    // A reference with a scheme of its own replaces the base.
    if (auto const opaque = parse_opaque(reference))
        return opaque->to_string();
    QV_ASSIGN_OR_RETURN(UrlHandle u, parse_handle(base));
    std::string const ref(reference);
    if (ref.find('\0') != std::string::npos)
        return fail("invalid URL");
    // Setting a URL on a handle that already holds one makes curl resolve it against that URL.
    // Without CURLU_PATH_AS_IS, curl removes "." and ".." segments.
    CURLUcode const rc =
        curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
    if (rc != CURLUE_OK)
        return fail(curl_url_strerror(rc));
    auto out = get_part(u.get(), CURLUPART_URL);
    if (!out)
        return fail("invalid URL");
    return *out;
}

} // namespace quorvel
