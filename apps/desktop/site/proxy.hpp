#pragma once

// Forwarding the Hub's requests to the site through `Remote`'s shared client (which adds the session
// cookies), and the kept copies that answer some of them while the site can't be reached.
//
// Only a few headers cross in either direction: the page can't send the site a Cookie, Origin or Referer of
// its own, and the page never sees Set-Cookie. Redirects reach the page as they are. Any thread.

#include "shell/responders.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::shell {
class App;
}

namespace quorvel::site {

// The answer when the site can't be reached and no kept copy can stand in: 503, application/json.
inline constexpr std::string_view OFFLINE_BODY =
    R"({"error":"offline","message":"Quorvel can't reach the site."})";

// The answer (403) to a request that another site's page sent: the session is never lent to it.
inline constexpr std::string_view FOREIGN_PAGE_TEXT = "Only Quorvel's own pages can reach the site.";

inline constexpr std::string_view KEPT_FOLDER = "kept";
// The folder inside it of the copies of answers made to nobody (the user's copies lie in the kept folder
// itself): a copy answers only requests of the session it was fetched with.
inline constexpr std::string_view KEPT_FOR_ANYONE_FOLDER = "anyone";

// The answer (502) when a copy's answer without a declared length runs past the cap: it is not kept.
inline constexpr std::string_view TOO_LONG_TEXT = "The site's answer is longer than any of its files can be.";
// The start of the answer (500) when the copy a large answer streams into can't be written or read.
inline constexpr std::string_view COPY_FAILED_TEXT = "Quorvel can't keep the site's file";

// Headers of the page's request that the site receives, in this order, and headers of the site's answer that
// the page receives, in this order.
inline constexpr std::string_view FORWARDED_REQUEST_HEADERS[] = {
    "Accept", "Accept-Language", "Content-Type", "If-None-Match", "Authorization", "Range"};
inline constexpr std::string_view FORWARDED_ANSWER_HEADERS[] = {
    "Content-Type",        "Cache-Control", "ETag",         "Location",
    "Content-Disposition", "Content-Range", "Accept-Ranges"};

// Whether a forwarded request goes as the signed-in user: with the session cookies, the answer's Set-Cookie
// taken into the session; or withheld: no session cookie goes out and nothing the answer sets is taken.
enum class Session { lent, withheld };

shell::SchemeResponse offline_response();

// A single file name made of the text: ASCII letters, digits, "-" and "." stay; every other character (a
// multi-byte UTF-8 character counting as one) becomes "_".
std::string sanitize_file_name(std::string_view text);

// The kept-copy file of a site path inside `kept_dir`: only for "/api/hosted-files/" and "/api/hosted-notes/"
// paths without ".." anywhere.
std::optional<std::filesystem::path> kept_copy_path(std::filesystem::path const& kept_dir,
                                                    std::string_view site_path);
// The same in the application's kept-copy folder for copies of answers of `session`; nothing when the local
// data folder is not known.
std::optional<std::filesystem::path> kept_copy_path(shell::App& app, std::string_view site_path,
                                                    Session session);

// The session a request may use, from the request alone. It is lent only on evidence that one of the Hub's
// own documents (as the access check decides them) made the request: the view's top document, committed
// from a Hub address, and the request carrying the page interface's header (shell::TOP_DOCUMENT_HEADER)
// with no Origin but the application's. A frame of another origin, a sandboxed frame, a game page in any
// window, an image, a script, a style sheet, a no-cors fetch or a navigation of any of them goes as nobody.
Session request_session(shell::App& app, shell::SchemeRequest const& request);

// A game's file by id and version that the played-games store may hold ("/g/" files).
struct PlayedCopy {
    std::string id;
    std::string version;
    std::string file;
};

using ProxyDone = std::function<void(shell::SchemeResponse)>;

// Forwards the page's request to the site path (used exactly as given; the request's query follows it) with
// the session request_session gives it, and hands the answer to `done`, on a worker. Never fails: every
// outcome is an answer; a request whose Origin is not the application's own is refused with 403 and never
// reaches the site. Returns at once; no thread waits for the site. The coroutine form is in
// apps/desktop/site/proxy_async.hpp.
//
// A copy on disk answers whoever asks for its path later, so each store keeps only answers of the session
// it serves. A complete 200 answer to a GET (of the kinds kept_copy_path names) is kept for the session it
// was made with, and answers requests of that session while the site can't be reached. A GET of `played`
// made as nobody goes to the played-games store instead, which every game reads: with a Range, the store
// fetches the whole file in the background (as nobody) and the range is forwarded; without, the answer
// streams into the store as well. The user's answers of `played` are stored nowhere.
void proxy_to_site(shell::App& app, shell::SchemeRequest request, std::string site_path,
                   std::optional<PlayedCopy> played, ProxyDone done);

} // namespace quorvel::site
