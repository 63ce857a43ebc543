#include "apps/desktop/site/sign_in.hpp"

#include "apps/desktop/remote/remote.hpp"
#include "apps/desktop/remote/traffic.hpp"
#include "apps/desktop/site/site_files.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "net/http_awaitable.hpp"
#include "net/loopback_listener.hpp"
#include "platform/opener.hpp"
#include "runtime/asio.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

#include <array>

namespace quorvel::site {

namespace {

constexpr std::string_view CALLBACK_PATH = "/signed-in";
constexpr std::size_t CALLBACK_READ_LIMIT = 8192;

constexpr std::string_view NOT_FOUND_ANSWER =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

constexpr std::string_view SIGNED_IN_TEXT =
    "You're signed in to Quorvel. You can close this tab and go back to the app.";
constexpr std::string_view NOT_SIGNED_IN_TEXT =
    "Quorvel couldn't sign you in. Close this tab and try again from the app.";

// 32 bytes from the system's random source, as 43 characters of base64url.
std::string random_token() {
    std::array<std::uint8_t, 32> bytes{};
    random_bytes(bytes);
    return base64url_encode(bytes);
}

// Compares without stopping at the first difference, so that the time an answer takes says nothing about how
// much of a guessed state was right.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

bool carries_state(SignInCallback const& callback, std::string_view state) {
    auto const it = callback.find("state");
    return it != callback.end() && same_secret(it->second, state);
}

bool signed_in(SignInCallback const& callback) {
    auto const it = callback.find("quorvel-signin");
    return it != callback.end() && it->second == "ok" && callback.contains("code");
}

std::string decode_value(std::string_view raw) {
    std::string plus_as_space(raw);
    for (char& c : plus_as_space)
        if (c == '+')
            c = ' ';
    return to_valid_utf8(percent_decode(plus_as_space));
}

// Restoring and focusing are a courtesy to the user: a window that is gone or refuses changes nothing.
void bring_main_forward(shell::App& app) {
    if (auto const main = app.window("main")) {
        (void)main->unminimize();
        (void)main->focus();
    }
}

net::HttpRequest exchange_request(std::string const& base_url, std::string const& code,
                                  std::string const& verifier) {
    Json body = Json::object();
    body["code"] = code;
    body["verifier"] = verifier;
    net::HttpRequest request;
    request.method = "POST";
    request.url = base_url + "/api/auth/desktop/exchange";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = dump_json(body);
    return request;
}

// What the connections of one attempt share with the attempt. Used on the attempt's strand only.
struct Waiting {
    explicit Waiting(asio::any_io_executor executor) : wake(std::move(executor)) {}
    asio::steady_timer wake; // the attempt's pause between checks; cancelled when the callback came
    bool taken = false;      // a connection carries the callback: the others get the 404
    std::optional<SignInCallback> callback; // set once its page has been written
};

// Serves one connection: one read, limited in size and time, then the 404 or, for the callback, the page.
// Runs beside the attempt's other connections, so a silent one delays nothing.
asio::awaitable<void> serve_connection(net::LoopbackListener::Socket connection,
                                       std::shared_ptr<Waiting> waiting,
                                       std::shared_ptr<std::string const> state,
                                       std::chrono::milliseconds read_wait, net::LoopbackListener listener) {
    auto const text =
        to_valid_utf8(co_await net::LoopbackListener::read_once(*connection, CALLBACK_READ_LIMIT, read_wait));
    // A request line that doesn't end within the one read was cut off: its code can't be trusted.
    auto callback = text.find('\n') == std::string::npos ? std::nullopt : parse_sign_in_callback(text);
    if (!callback || !carries_state(*callback, *state) || waiting->taken) {
        co_await net::LoopbackListener::answer_and_close(*connection, NOT_FOUND_ANSWER);
        co_return;
    }
    waiting->taken = true;
    auto const page = sign_in_page_response(signed_in(*callback) ? SIGNED_IN_TEXT : NOT_SIGNED_IN_TEXT);
    co_await net::LoopbackListener::answer_and_close(*connection, page);
    waiting->callback = std::move(callback);
    // No further connections: the attempt goes on with this callback.
    listener.close();
    waiting->wake.cancel();
}

// Waits for the browser's callback on `listener`, answering every other request with a 404, while checking at
// least every `accept_wait` whether a newer attempt started or the time is up. Nothing when the attempt was
// superseded or ran out of time; `failure` then says which. Runs on the attempt's strand.
asio::awaitable<std::optional<SignInCallback>>
wait_for_callback(net::LoopbackListener& listener, std::atomic<std::uint64_t> const& attempts,
                  std::uint64_t number, std::string const& state, SignInTimings const& timings,
                  std::chrono::steady_clock::time_point deadline, std::string& failure) {
    auto const executor = co_await asio::this_coro::executor;
    auto const waiting = std::make_shared<Waiting>(executor);
    auto const shared_state = std::make_shared<std::string const>(state);
    auto const read_wait = timings.read_wait;
    asio::co_spawn(executor,
                   listener.accept_each([waiting, shared_state, read_wait,
                                         listener](net::LoopbackListener::Socket connection) {
                       return serve_connection(std::move(connection), waiting, shared_state, read_wait,
                                               listener);
                   }),
                   asio::detached);
    for (;;) {
        if (waiting->callback)
            co_return std::move(waiting->callback);
        if (attempts.load() != number) {
            failure = "superseded";
            co_return std::nullopt;
        }
        if (timings.now() > deadline) {
            failure = "Signing in took too long. Try again.";
            co_return std::nullopt;
        }
        waiting->wake.expires_after(timings.accept_wait);
        co_await waiting->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<Result<void>>
run_attempt(shell::App& app, std::shared_ptr<std::atomic<std::uint64_t>> attempts, SignInTimings timings) {
    if (!timings.now)
        timings.now = [] { return std::chrono::steady_clock::now(); };
    auto const number = attempts->fetch_add(1) + 1;
    auto const remote = app.state<remote::Remote>();
    auto const opener = app.state<platform::Opener>();

    // The verifier never leaves this attempt except in the exchange; the site sees only its hash.
    auto const verifier = random_token();
    auto const challenge = base64url_encode(sha256(verifier));
    auto const state = random_token();

    auto listener = net::LoopbackListener::open(co_await asio::this_coro::executor);
    if (!listener)
        co_return unexpected(listener.error());

    auto const callback_url = "http://127.0.0.1:" + std::to_string(listener->port()) +
                              std::string(CALLBACK_PATH) + "?challenge=" + challenge + "&state=" + state;
    auto const start_url = remote->url + "/api/auth/start?return=" + percent_encode(callback_url);
    // Starting the browser waits until it has started: on the blocking pool, never a worker.
    auto opening = runtime::run_blocking(app.runtime(), [&] { return opener->open_url(start_url); });
    if (auto opened = co_await std::move(opening); !opened)
        co_return fail("Quorvel couldn't open your browser: " + opened.error().message());
    auto const deadline = timings.now() + timings.limit;

    std::string failure;
    auto const callback =
        co_await wait_for_callback(*listener, *attempts, number, state, timings, deadline, failure);
    listener->close();
    if (!callback)
        co_return fail(failure);

    bring_main_forward(app);
    if (!signed_in(*callback))
        co_return fail("Signing in didn't finish. Try again.");

    // Only the status matters: the session comes as Set-Cookie on the head, which the client has already
    // given to the cookie store, and dropping the stream abandons the body.
    auto request = exchange_request(remote->url, callback->at("code"), verifier);
    request.lane = remote::lane(remote::Traffic::sign_in);
    auto const answer = co_await net::open_async(*remote->client, std::move(request));
    if (!answer)
        co_return fail("Quorvel can't reach the site. Check your connection and try again.");
    auto const status = answer->head().status;
    if (status < 200 || status > 299)
        co_return fail("This sign-in expired or was already used. Sign in again.");
    co_return Result<void>();
}

} // namespace

std::optional<SignInCallback> parse_sign_in_callback(std::string_view text) {
    auto line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (!line.starts_with("GET "))
        return std::nullopt;
    auto target = line.substr(4);
    target = target.substr(0, target.find(' '));
    auto const question = target.find('?');
    if (target.substr(0, question) != CALLBACK_PATH)
        return std::nullopt;
    auto query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    SignInCallback callback;
    for (;;) {
        auto const amp = query.find('&');
        auto const part = query.substr(0, amp);
        if (auto const eq = part.find('='); eq != std::string_view::npos)
            callback.insert_or_assign(std::string(part.substr(0, eq)), decode_value(part.substr(eq + 1)));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return callback;
}

std::string sign_in_page_response(std::string_view message) {
    std::string body =
        "<!doctype html><meta charset=utf-8><meta name=viewport content=\"width=device-width\">"
        "<title>Quorvel</title><body style=\"margin:0;min-height:100vh;display:grid;"
        "place-items:center;background:#080b1b;color:#eef1fb;font:18px system-ui,sans-serif\">"
        "<p style=\"max-width:32ch;text-align:center;line-height:1.5\">";
    body.append(message).append("</p>");
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body;
}

void sign_in(shell::App& app, std::shared_ptr<std::atomic<std::uint64_t>> attempts,
             shell::CommandResponder responder, SignInTimings timings) {
    // The attempt and its connections share a strand, so that they need no lock among themselves.
    asio::co_spawn(
        asio::make_strand(app.runtime().io()),
        [](shell::App& a, std::shared_ptr<std::atomic<std::uint64_t>> counter, shell::CommandResponder r,
           SignInTimings t) -> asio::awaitable<void> {
            auto const outcome = co_await run_attempt(a, std::move(counter), std::move(t));
            if (outcome)
                r.resolve(Json(nullptr));
            else
                r.reject(outcome.error().message());
        }(app, std::move(attempts), std::move(responder), std::move(timings)),
        [](std::exception_ptr e) {
            if (e)
                runtime::run_guarded([&] { std::rethrow_exception(e); }, "a sign-in");
        });
}

} // namespace quorvel::site
