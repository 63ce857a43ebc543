#include "apps/desktop/site/proxy.hpp"

#include "apps/desktop/games/content_type.hpp"
#include "apps/desktop/played/played.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "apps/desktop/remote/traffic.hpp"
#include "apps/desktop/site/proxy_async.hpp"
#include "apps/desktop/site/responses.hpp"
#include "apps/desktop/site/site_files.hpp"
#include "config/grants.hpp"
#include "config/platform_constants.hpp"
#include "net/http_awaitable.hpp"
#include "runtime/asio.hpp"
#include "runtime/batched_writes.hpp"
#include "runtime/wake_signal_wait.hpp"
#include "shell/app.hpp"
#include "shell/page_script.hpp"

#include <cstdint>
#include <utility>

namespace quorvel::site {

namespace {

bool is_ascii_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

net::HttpRequest site_request(std::string const& base_url, shell::SchemeRequest& request,
                              std::string const& site_path) {
    net::HttpRequest out;
    out.method = net::is_valid_method(request.method) ? request.method : "GET";
    out.url = base_url + site_path;
    if (auto const query = split_request_url(request.url).query)
        out.url.append("?").append(*query);
    for (auto name : FORWARDED_REQUEST_HEADERS) {
        auto value = request.header(name);
        if (value && net::is_valid_header_value(*value))
            out.headers.emplace_back(std::string(name), std::move(*value));
    }
    out.body = std::move(request.body);
    return out;
}

// A copy stands only for a whole answer: a body that ended early, one whose length differs from what the
// site declared, or one that ended only with its connection (which a cut looks just like) would be served
// later as if it were the file. Without a declared length, the end is known from the last chunk (or from
// the framing of HTTP/2 and later), which the client checks.
bool worth_keeping(net::HttpHead const& head, std::uint64_t received, bool complete) {
    if (!complete || head.status != 200 || received == 0 || head.framed_by_close)
        return false;
    if (!head.header("Content-Length"))
        return true;
    auto const declared = head.content_length();
    return declared && *declared == received;
}

shell::SchemeResponse copy_failed_response(UserError const& cause) {
    return no_cache_response(500, "text/plain; charset=utf-8",
                             UserError(std::string(COPY_FAILED_TEXT)).because(cause).message());
}

// The scheme sees requests from whatever page the view shows. A browser names the page that sent a
// cross-origin request in Origin (a sandboxed one as "null"); those are refused outright. Requests without
// Origin (images, navigations, same-origin calls) can't read a foreign answer, and request_session decides
// what they may use.
bool is_foreign_sender(shell::SchemeRequest const& request) {
    auto const origin = request.header("Origin");
    std::string_view own = config::APP_ORIGIN;
    own.remove_suffix(own.ends_with('/') ? 1 : 0);
    return origin && *origin != own;
}

} // namespace

Session request_session(shell::App& app, shell::SchemeRequest const& request) {
    if (!request.header(shell::TOP_DOCUMENT_HEADER) || is_foreign_sender(request))
        return Session::withheld;
    auto const hub = hub_dir(app);
    auto const hub_files = [&hub](std::string_view path) { return has_site_file(hub, path); };
    return config::is_hub_page(request.page_url, hub_files) ? Session::lent : Session::withheld;
}

shell::SchemeResponse offline_response() {
    return no_cache_response(503, "application/json", std::string(OFFLINE_BODY));
}

std::string sanitize_file_name(std::string_view text) {
    std::string const valid = to_valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        auto const byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) == 0x80)
            continue; // the rest of a character whose lead byte already became "_"
        out += is_ascii_name_char(c) ? c : '_';
    }
    return out;
}

std::optional<std::filesystem::path> kept_copy_path(std::filesystem::path const& kept_dir,
                                                    std::string_view site_path) {
    bool const kept_kind =
        site_path.starts_with("/api/hosted-files/") || site_path.starts_with("/api/hosted-notes/");
    if (!kept_kind || site_path.find("..") != std::string_view::npos)
        return std::nullopt;
    return kept_dir / sanitize_file_name(site_path);
}

std::optional<std::filesystem::path> kept_copy_path(shell::App& app, std::string_view site_path,
                                                    Session session) {
    auto local = app.paths().local_data_dir();
    if (!local)
        return std::nullopt;
    auto const kept = *local / KEPT_FOLDER;
    return kept_copy_path(session == Session::lent ? kept : kept / KEPT_FOR_ANYONE_FOLDER, site_path);
}

namespace {

// What a forwarded answer's body needs once its head has gone to the page.
struct Transfer {
    shell::App& app;
    net::AsyncStream stream;
    net::HttpHead head;
    std::optional<std::filesystem::path> kept_copy;
    std::uint64_t cap;
    std::shared_ptr<played::FilePart> part{};
};

// Moves the body from the site to the page, piece by piece, asking the site for more only while the page's
// window has room; the same bytes go to the copy's part, which is placed when the body came whole. The page's
// stream ends whole only after that, and with an error whenever the body did not come whole. A copy that
// can't be written is given up while the page's answer goes on.
asio::awaitable<void> pump(Transfer t, shell::BodyFeed feed, net::HttpResult<std::string> first) {
    auto& rt = t.app.runtime();
    std::optional<runtime::BatchedWrites> writes;
    if (t.part)
        writes.emplace(rt, [part = t.part](std::string_view batch) { return part->write(batch); });
    // A page that stops reading ends the transfer at once, even while the site sends nothing.
    feed.on_reader_gone([transfer = t.stream.transfer()] { transfer.cancel(); });
    auto const room = std::make_shared<runtime::WakeSignal>();
    std::optional<std::string> failure;
    std::uint64_t received = 0;
    bool complete = false;
    bool copy_failed = false;
    auto piece = std::move(first);
    for (;;) {
        if (!piece) {
            failure = piece.error().message;
            break;
        }
        if (piece->empty()) {
            complete = true;
            break;
        }
        if (piece->size() > t.cap - received) {
            failure = std::string(TOO_LONG_TEXT);
            break;
        }
        received += piece->size();
        if (writes && !copy_failed) {
            auto adding = writes->add(*piece);
            copy_failed = !(co_await std::move(adding));
        }
        if (!feed.write(std::move(*piece))) {
            failure = "The page stopped reading.";
            break;
        }
        while (!feed.room_or_wait([room] { room->notify(); }))
            co_await runtime::wait_for(room);
        if (feed.reader_gone()) {
            failure = "The page stopped reading.";
            break;
        }
        piece = co_await t.stream.read_some();
    }
    t.stream.cancel(); // a body cut short here is not read on

    if (t.part) {
        if (complete && !copy_failed) {
            auto flushing = writes->flush();
            copy_failed = !(co_await std::move(flushing));
        }
        bool const keep = complete && !copy_failed && worth_keeping(t.head, received, true);
        writes.reset();
        auto finishing = runtime::run_blocking(rt, [keep, part = std::exchange(t.part, nullptr)]() mutable {
            if (keep)
                (void)part->place();
            part.reset(); // an unplaced part goes with it
        });
        co_await std::move(finishing);
    }
    if (failure)
        feed.fail(std::move(*failure));
    else
        feed.finish();
}

} // namespace

asio::awaitable<shell::SchemeResponse> proxy_to_site(shell::App& app, shell::SchemeRequest request,
                                                     std::string site_path,
                                                     std::optional<PlayedCopy> played) {
    if (is_foreign_sender(request))
        co_return no_cache_response(403, "text/plain; charset=utf-8", std::string(FOREIGN_PAGE_TEXT));
    auto const session = request_session(app, request);
    auto const remote = app.state<remote::Remote>();
    std::optional<std::filesystem::path> kept_copy;
    auto const store = app.try_state<played::Played>();
    if (request.method == "GET" && !played) {
        kept_copy = kept_copy_path(app, site_path, session);
    } else if (request.method == "GET" && session == Session::withheld && store) {
        auto const range = request.header("Range");
        if (range && is_usable_range_value(*range))
            played::played_file(*store, played->id, played->version, played->file, remote->url + site_path);
        else
            kept_copy = played::played_cache_path(*store, played->id, played->version, played->file);
    }

    auto outgoing = site_request(remote->url, request, site_path);
    if (session == Session::withheld)
        outgoing.cookies = net::CookieUse::none;
    outgoing.lane = remote::lane(session == Session::lent ? remote::Traffic::hub : remote::Traffic::pages);
    // A request the page gives up leaves the client's queue unsent, or ends its transfer, at once.
    auto started = remote->client->open_pull(std::move(outgoing));
    if (request.abort)
        request.abort->on_abort([transfer = started->m_transfer] { transfer.cancel(); });
    auto stream = co_await net::open_async(std::move(started));
    if (!stream) {
        if (kept_copy && !(request.abort && request.abort->aborted())) {
            std::optional<shell::SchemeResponse::Body> copy;
            co_await runtime::run_blocking(app.runtime(), [&] { copy = whole_file_body(*kept_copy); });
            if (copy) {
                auto answer = no_cache_response(200, games::content_type_for(site_path), std::string());
                answer.body = std::move(*copy);
                co_return answer;
            }
        }
        co_return offline_response();
    }

    net::HttpHead const head = stream->head();
    shell::SchemeResponse answer;
    answer.status = head.status >= 100 && head.status <= 999 ? head.status : 502;
    for (auto name : FORWARDED_ANSWER_HEADERS)
        if (auto value = head.header(name))
            answer.headers.emplace_back(std::string(name), std::string(*value));

    // A body whose end can't be known is never kept; without a declared length, a copy stops at the cap.
    if (head.framed_by_close)
        kept_copy.reset();
    Transfer transfer{app, std::move(*stream), head, kept_copy, UINT64_MAX};
    if (kept_copy && !head.header("Content-Length")) {
        transfer.cap = store ? store->undeclared_cap : played::UNDECLARED_COPY_CAP;
    }

    // The first piece comes before the answer goes out, so that what can still be said as a whole answer is.
    auto first = co_await transfer.stream.read_some();
    if (first && first->empty()) {
        transfer.stream.cancel();
        co_return answer; // the body ended at once: nothing to keep
    }
    if (first && first->size() > transfer.cap) {
        transfer.stream.cancel();
        co_return no_cache_response(502, "text/plain; charset=utf-8", std::string(TOO_LONG_TEXT));
    }
    if (first && kept_copy) {
        auto& rt = app.runtime();
        auto creating =
            runtime::run_blocking(rt, [&] { return std::make_shared<played::FilePart>(*kept_copy); });
        transfer.part = co_await std::move(creating);
        if (auto opened = transfer.part->opened(); !opened) {
            transfer.stream.cancel();
            co_return copy_failed_response(opened.error());
        }
    }

    // From here on the page reads the body as it comes, and a failure ends it with an error.
    std::optional<std::uint64_t> length;
    if (request.method == "GET" && (head.status == 200 || head.status == 206))
        length = head.content_length();
    auto [feed, body] = shell::open_body_stream(length);
    answer.body = std::move(body);
    if (request.abort)
        request.abort->on_abort(nullptr); // from here on, the page's reading of the body tells

    runtime::spawn(app.runtime(), pump(std::move(transfer), std::move(feed), std::move(first)));
    co_return answer;
}

void proxy_to_site(shell::App& app, shell::SchemeRequest request, std::string site_path,
                   std::optional<PlayedCopy> played, ProxyDone done) {
    runtime::spawn(app.runtime(),
                   [](shell::App& a, shell::SchemeRequest r, std::string p, std::optional<PlayedCopy> c,
                      ProxyDone d) -> asio::awaitable<void> {
                       d(co_await proxy_to_site(a, std::move(r), std::move(p), std::move(c)));
                   }(app, std::move(request), std::move(site_path), std::move(played), std::move(done)));
}

} // namespace quorvel::site
