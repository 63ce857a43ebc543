#pragma once

// Signing in through the system browser, never inside the application.
//
// "sign_in" opens the site's sign-in page with a loopback callback address and a PKCE challenge (S256), waits
// for the browser to come back to a listener on 127.0.0.1, answers the browser with a short page, brings the
// window "main" forward and exchanges the one-time code together with the verifier at the site. The session
// arrives as the exchange's Set-Cookie headers, which the shared client hands to its cookie store. The wait
// is a coroutine on the run time's workers, so an attempt that waits ten minutes holds no thread. The
// listener reads its connections side by side (each read limited to 8,192 bytes and its wait), so connections
// that say nothing delay neither the callback nor noticing a newer attempt; a request line that doesn't end
// within the one read is not the callback.
//
// Besides the site's parameters, the callback address carries a random `state` that only this attempt knows;
// a request to the listener without it is treated like any other stray request (a 404), so that another
// program on this computer can neither end the attempt nor slip in a code of its own.

#include "shell/responders.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::shell {
class App;
}

namespace quorvel::site {

// The parameters of the browser's callback, by name; a name given twice keeps its last value.
using SignInCallback = std::map<std::string, std::string>;

// Reads what the browser sent on a loopback connection: the parameters of a "GET /signed-in" request, or
// nothing when the text is not that request. Names are taken verbatim; values turn "+" into a space, are then
// percent-decoded and read as UTF-8 with invalid sequences replaced. Pure; any thread.
std::optional<SignInCallback> parse_sign_in_callback(std::string_view text);

// The complete raw HTTP answer that shows `message` to the browser on a small page. Pure; any thread.
std::string sign_in_page_response(std::string_view message);

// How long an attempt waits, and the clock it reads. Tests shorten the waits and move the clock; the
// application keeps the defaults.
struct SignInTimings {
    std::chrono::steady_clock::duration limit = std::chrono::seconds(600); // from opening the browser
    std::chrono::milliseconds accept_wait = std::chrono::seconds(1); // between checks for a newer attempt
    std::chrono::milliseconds read_wait = std::chrono::seconds(5);   // for a connection's request
    std::function<std::chrono::steady_clock::time_point()> now;      // null: the steady clock
};

// Runs one sign-in attempt and answers `responder` once: JSON null when the site accepted the code, otherwise
// the message to show ("superseded" when a newer attempt started). Returns at once; the attempt runs on the
// run time's workers. It uses the application's `remote::Remote`, its `platform::Opener` and the window
// "main". `attempts` is the application's counter of sign-in attempts: each attempt adds one and keeps
// waiting only while the counter still holds its number. Any thread.
void sign_in(shell::App& app, std::shared_ptr<std::atomic<std::uint64_t>> attempts,
             shell::CommandResponder responder, SignInTimings timings = {});

} // namespace quorvel::site
