#include "apps/desktop/components/site_query.hpp"

#include "apps/desktop/remote/remote.hpp"
#include "base/json.hpp"
#include "config/platform_constants.hpp"
#include "net/http_client.hpp"
#include "shell/app.hpp"

namespace quorvel::components {

namespace {

Unexpected<UserError> offline() {
    return fail("The site couldn't be asked.", std::string(OFFLINE_CODE));
}

} // namespace

Result<std::optional<Build>> fetch_build(remote::Remote const& remote, std::string_view id) {
    // The id has passed the component check, so it goes into the path as it is.
    std::string url = remote.url + "/api/components/" + std::string(id) +
                      "?target=" + std::string(config::EDITOR_COMPONENT_TARGET) +
                      "&plugin=" + std::to_string(SUPPORTED_PLUGIN);
    net::HttpRequest request;
    request.url = std::move(url);
    auto const answer = remote.client->fetch_blocking(std::move(request));
    if (!answer)
        return offline();
    if (answer->status == 404)
        return std::optional<Build>();
    if (answer->status < 200 || answer->status > 299)
        return offline();
    auto build = read_build(answer->body);
    if (!build)
        return offline();
    return std::optional<Build>(std::move(*build));
}

Result<Json> component_status(shell::App& app, std::string const& id) {
    QV_TRY(check_component_id(id));
    Json status = Json::object();
    auto const meta = read_installed_meta(app.config().identifier, id);
    status["installed"] = meta ? Json(meta->version) : Json(nullptr);
    auto const build = fetch_build(*app.state<remote::Remote>(), id);
    if (build && *build) {
        Json available = Json::object();
        available["version"] = (*build)->version;
        available["size"] = (*build)->size;
        status["available"] = std::move(available);
        status["missing"] = nullptr;
    } else {
        status["available"] = nullptr;
        status["missing"] = build ? std::string("none") : build.error().code();
    }
    return status;
}

} // namespace quorvel::components
