#include "apps/desktop/site/proxy.hpp"

#include "apps/desktop/games/content_type.hpp"
#include "apps/desktop/played/played.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "apps/desktop/site/proxy_async.hpp"
#include "apps/desktop/site/responses.hpp"
#include "apps/desktop/site/site_files.hpp"
#include "config/platform_constants.hpp"
#include "net/http_awaitable.hpp"
#include "runtime/asio.hpp"
#include "runtime/batched_writes.hpp"
#include "shell/app.hpp"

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

// A copy stands only for a whole answer: a body that ended early, or one whose length differs from what the
// site declared, would be served later as if it were the file.
bool worth_keeping(net::HttpHead const& head, std::uint64_t received, bool complete) {
    if (!complete || head.status != 200 || received == 0)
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

// The scheme sees requests from whatever page the view shows, and a forwarded request carries the user's
// session. A browser names the page that sent a cross-origin request in Origin; only our own pages may use
// the session. Requests without Origin (images, navigations, same-origin GETs) can't read a foreign answer.
bool is_foreign_sender(shell::SchemeRequest const& request) {
    auto const origin = request.header("Origin");
    std::string_view own = config::APP_ORIGIN;
    own.remove_suffix(own.ends_with('/') ? 1 : 0);
    return origin && *origin != own;
}

} // namespace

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

std::optional<std::filesystem::path> kept_copy_path(shell::App& app, std::string_view site_path) {
    auto local = app.paths().local_data_dir();
    if (!local)
        return std::nullopt;
    return kept_copy_path(*local / KEPT_FOLDER, site_path);
}

asio::awaitable<shell::SchemeResponse> proxy_to_site(shell::App& app, shell::SchemeRequest request,
                                                     std::string site_path,
                                                     std::optional<std::filesystem::path> kept_copy) {
    if (is_foreign_sender(request))
        co_return no_cache_response(403, "text/plain; charset=utf-8", std::string(FOREIGN_PAGE_TEXT));
    auto const remote = app.state<remote::Remote>();
    if (request.method == "GET") {
        if (!kept_copy)
            kept_copy = kept_copy_path(app, site_path);
    } else {
        kept_copy.reset();
    }

    auto stream = co_await net::open_async(*remote->client, site_request(remote->url, request, site_path));
    if (!stream) {
        if (kept_copy) {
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

    net::HttpHead const& head = stream->head();
    shell::SchemeResponse answer;
    answer.status = head.status >= 100 && head.status <= 999 ? head.status : 502;
    for (auto name : FORWARDED_ANSWER_HEADERS)
        if (auto value = head.header(name))
            answer.headers.emplace_back(std::string(name), std::string(*value));

    // A body that outgrows memory goes on to disk, beside its copy, and is answered from there: a game's big
    // data file then passes through a bounded buffer. Without a declared length, a copy stops at the cap.
    std::uint64_t cap = UINT64_MAX;
    if (kept_copy && !head.header("Content-Length")) {
        auto const played = app.try_state<played::Played>();
        cap = played ? played->undeclared_cap : played::UNDECLARED_COPY_CAP;
    }
    auto& rt = app.runtime();
    std::string body;
    std::shared_ptr<played::FilePart> part;
    std::optional<runtime::BatchedWrites> writes;
    std::optional<UserError> disk_failure;
    std::uint64_t received = 0;
    bool complete = false;
    bool too_long = false;
    for (;;) {
        auto piece = co_await stream->read_some();
        if (!piece) {
            body.clear();
            break;
        }
        if (piece->empty()) {
            complete = true;
            break;
        }
        if (piece->size() > cap - received) {
            too_long = true;
            break;
        }
        received += piece->size();
        if (!part) {
            body.append(*piece);
            if (!kept_copy || body.size() <= SMALL_FILE_LIMIT)
                continue;
            auto creating =
                runtime::run_blocking(rt, [&] { return std::make_shared<played::FilePart>(*kept_copy); });
            part = co_await std::move(creating);
            if (auto opened = part->opened(); !opened) {
                disk_failure = opened.error();
                break;
            }
            writes.emplace(rt, [&part](std::string_view batch) { return part->write(batch); });
            piece = std::exchange(body, std::string());
        }
        auto adding = writes->add(*piece);
        if (auto added = co_await std::move(adding); !added) {
            disk_failure = added.error();
            break;
        }
    }
    stream->cancel(); // a body cut short here is not read on

    std::optional<shell::SchemeResponse::Body> from_disk;
    if (part) {
        if (complete && !disk_failure) {
            auto flushing = writes->flush();
            if (auto flushed = co_await std::move(flushing); !flushed)
                disk_failure = flushed.error();
        }
        // Kept when whole; answered from the copy, or else from the part before it goes.
        bool const keep = !disk_failure && !too_long && worth_keeping(head, received, complete);
        auto finishing = runtime::run_blocking(rt, [&, part = std::exchange(part, nullptr)]() mutable {
            if (keep) {
                if (auto placed = part->place(); !placed)
                    disk_failure = placed.error();
            }
            if (complete && !disk_failure)
                from_disk = whole_file_body(keep ? *kept_copy : part->path());
            part.reset();
        });
        co_await std::move(finishing);
        if (complete && !disk_failure && !from_disk)
            disk_failure = UserError("the copy can't be read");
    }
    if (disk_failure)
        co_return copy_failed_response(*disk_failure);
    if (too_long)
        co_return no_cache_response(502, "text/plain; charset=utf-8", std::string(TOO_LONG_TEXT));
    if (from_disk) {
        answer.body = std::move(*from_disk);
        co_return answer;
    }

    if (kept_copy && worth_keeping(head, received, complete))
        co_await runtime::run_blocking(app.runtime(), [&] { played::write_file_via_temp(*kept_copy, body); });
    answer.body = std::move(body);
    co_return answer;
}

void proxy_to_site(shell::App& app, shell::SchemeRequest request, std::string site_path,
                   std::optional<std::filesystem::path> kept_copy, ProxyDone done) {
    runtime::spawn(app.runtime(),
                   [](shell::App& a, shell::SchemeRequest r, std::string p,
                      std::optional<std::filesystem::path> k, ProxyDone d) -> asio::awaitable<void> {
                       d(co_await proxy_to_site(a, std::move(r), std::move(p), std::move(k)));
                   }(app, std::move(request), std::move(site_path), std::move(kept_copy), std::move(done)));
}

} // namespace quorvel::site
