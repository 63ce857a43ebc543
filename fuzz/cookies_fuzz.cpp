// The session cookies: the stored secret text read at start, then Set-Cookie lines of the site's answers.
// Whatever arrives, the map holds only sendable names and values, the keyring entry always reads back to the
// map, a restart loads the same map, and the Cookie header is made of the map's pairs.
//
// Input: the saved secret text, a NUL, then one Set-Cookie value per line.

#include "apps/desktop/remote/session_cookies.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/fake_credentials.hpp"

#include <chrono>

using namespace quorvel;

namespace {

constexpr std::string_view SITE = "https://hub.example.test";

bool sendable(std::string_view text) {
    if (text.find(';') != std::string_view::npos)
        return false;
    if (!text.empty() &&
        (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t'))
        return false;
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c > 0x7E)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const [secret, lines] = fuzz::split_at_nul(fuzz::as_text(data, size));

    // The stored text alone: what reads is written back to the same map.
    auto const parsed = remote::parse_session_secret(secret);
    if (parsed) {
        auto const again = remote::parse_session_secret(remote::session_secret_text(*parsed));
        QV_FUZZ_CHECK(again.has_value() && *again == *parsed);
    }

    auto credentials = std::make_shared<platform::FakeCredentials>();
    auto const entry = remote::session_credential("org.example.quorvel");
    credentials->preload(entry.service, entry.user, secret);
    remote::SessionCookies::Options options{std::string(SITE), "", credentials, entry};
    auto cookies = remote::SessionCookies::load(options);
    QV_FUZZ_CHECK(cookies->snapshot_for_testing() == parsed.value_or(remote::CookieMap{}));

    std::vector<std::string> values;
    std::string_view rest = lines;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        values.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    cookies->store_set_cookies(std::string(SITE) + "/api/auth/exchange", values);
    // Cookies never come from or go to another origin.
    cookies->store_set_cookies("https://elsewhere.example.test/", {"stray=1"});
    QV_FUZZ_CHECK(!cookies->store_cookie_header("https://elsewhere.example.test/").has_value());

    auto const map = cookies->snapshot_for_testing();
    for (auto const& [name, value] : map) {
        if (parsed && parsed->contains(name) && parsed->at(name) == value)
            continue; // kept from the saved text as it was
        QV_FUZZ_CHECK(sendable(name));
        QV_FUZZ_CHECK(sendable(value));
        QV_FUZZ_CHECK(!value.empty());
    }

    // After a change the entry holds the map (once its writer has caught up), or is gone when the map is empty.
    QV_FUZZ_CHECK(cookies->flush(std::chrono::seconds(5)));
    if (map != parsed.value_or(remote::CookieMap{})) {
        auto const saved = credentials->secret(entry.service, entry.user);
        QV_FUZZ_CHECK(saved.has_value() != map.empty());
        if (saved) {
            auto const read_back = remote::parse_session_secret(*saved);
            QV_FUZZ_CHECK(read_back.has_value() && *read_back == map);
        }
    }
    auto const restarted = remote::SessionCookies::load(options);
    QV_FUZZ_CHECK(restarted->snapshot_for_testing() == map);

    auto const header = cookies->store_cookie_header(std::string(SITE) + "/api/me");
    if (header) {
        std::string joined;
        for (auto const& pair : remote::format_cookie_pairs(map))
            joined += (joined.empty() ? "" : "; ") + pair;
        QV_FUZZ_CHECK(*header == joined);
    }
    return 0;
}
