/*
 * Asks the site which build it offers for a component and builds the status answer for the Hub.
 * Each command body is a coroutine started through `start_answered`. That catches a throw and
 * calls `answer` once with either the result or a failure. `fetch_build` turns every failure
 * except 404 into one "offline" failure, and `status_body` reports that code under "missing".
 */
#include "apps/desktop/components/site_query.hpp"

#include "apps/desktop/components/site_query_async.hpp"
#include "base/json.hpp"
#include "config/platform_constants.hpp"
#include "net/http_awaitable.hpp"
#include "shell/app.hpp"

#include <exception>

namespace quorvel::components {

namespace {

// Every failure to ask the site carries the same message and `OFFLINE_CODE`; callers tell failures
// apart only by that code.
Unexpected<UserError> offline() {
    return fail("The site couldn't be asked.", std::string(OFFLINE_CODE));
}

net::HttpRequest build_request(std::string const& base_url, std::string const& id) {
    // The id has passed the component check, so it goes into the path as it is.
    net::HttpRequest request;
    // The query names this computer's target and the plugin version this build supports, so the
    // site answers with a build fit for both.
    request.url = base_url + "/api/components/" + id +
                  "?target=" + std::string(config::EDITOR_COMPONENT_TARGET) +
                  "&plugin=" + std::to_string(SUPPORTED_PLUGIN);
    return request;
}

// An exception from the body becomes a failure that names the command and the exception's text.
// `answer` is called exactly once, after the try.
asio::awaitable<void> answered(char const* name, asio::awaitable<Result<Json>> body, Answer answer) {
    Result<Json> result = fail(std::string("The command ") + name + " failed.");
    try {
        result = co_await std::move(body);
    } catch (std::exception const& e) {
        result = fail(std::string("The command ") + name + " failed: " + e.what());
    }
    answer(std::move(result));
}

asio::awaitable<Result<Json>> status_body(shell::App& app, std::string id) {
    if (auto checked = check_component_id(id); !checked)
        co_return unexpected(std::move(checked).error());
    Json status = Json::object();
    auto const meta = read_installed_meta(app.config().identifier, id);
    status["installed"] = meta ? Json(meta->version) : Json(nullptr);
    auto const remote = app.state<remote::Remote>(); // named: no temporary inside the co_await
    auto const build = co_await fetch_build(*remote, id);
    if (build && *build) {
        Json available = Json::object();
        available["version"] = (*build)->version;
        available["size"] = (*build)->size;
        status["available"] = std::move(available);
        status["missing"] = nullptr;
    } else {
        status["available"] = nullptr;
        // "none" means the site answered 404; any other failure gives its code, which is always
        // "offline".
        status["missing"] = build ? std::string("none") : build.error().code();
    }
    co_return status;
}

} // namespace

asio::awaitable<Result<std::optional<Build>>> fetch_build(remote::Remote remote, std::string id) {
    net::HttpRequest request = build_request(remote.url, id);
    auto const answer = co_await net::fetch_async(*remote.client, std::move(request));
    if (!answer)
        co_return offline();
    // A 404 is not a failure: it answers with no build.
    if (answer->status == 404)
        co_return std::optional<Build>();
    if (answer->status < 200 || answer->status > 299)
        co_return offline();
    auto build = read_build(answer->body);
    if (!build)
        co_return offline();
    co_return std::optional<Build>(std::move(*build));
}

void start_answered(runtime::Runtime& rt, char const* name, asio::awaitable<Result<Json>> body,
                    Answer answer) {
    runtime::spawn(rt, answered(name, std::move(body), std::move(answer)));
}

void component_status(shell::App& app, std::string id, Answer answer) {
    start_answered(app.runtime(), "component_status", status_body(app, std::move(id)), std::move(answer));
}

} // namespace quorvel::components
