#include "apps/desktop/app/updates.hpp"

#include "apps/desktop/app/app_commands.hpp"
#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/app/environment.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "base/json.hpp"
#include "config/app_context.hpp"
#include "config/build_settings.hpp"
#include "config/platform_constants.hpp"
#include "config/semver.hpp"
#include "shell/app.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvel::app {

namespace {

Unexpected<UserError> check_failed() {
    return fail(std::string(UPDATE_CHECK_FAILED));
}

// The key the configuration gives the updater; the configuration's endpoint list is not used, since the
// endpoint follows the site the application talks to.
std::optional<std::string> configured_public_key(config::AppContext const& context) {
    Json const* const settings = context.config.plugin_settings.find("updater");
    if (settings == nullptr || !settings->is_object())
        return std::nullopt;
    auto const key = settings->find("pubkey");
    if (key == settings->end() || !key->is_string())
        return std::nullopt;
    return key->get<std::string>();
}

} // namespace

Json serialize_update_info(UpdateInfo const& info) {
    Json out = Json::object();
    out["version"] = info.version;
    out["currentVersion"] = info.current_version;
    out["notes"] = info.notes ? Json(*info.notes) : Json(nullptr);
    return out;
}

Json serialize_update_progress(UpdateProgress const& progress) {
    Json out = Json::object();
    out["received"] = progress.received;
    out["total"] = progress.total ? Json(*progress.total) : Json(nullptr);
    return out;
}

std::shared_ptr<platform::UpdaterService> updater_service(std::vector<std::string> args) {
    platform::UpdaterService::Options options;
    options.user_agent = remote::user_agent();
    if (auto const appimage = env("APPIMAGE"))
        options.appimage = std::filesystem::path(*appimage);
    options.args = std::move(args);
    options.restarter = std::make_shared<platform::ExecRestarter>();
    auto service = platform::UpdaterService::create(std::move(options));
    if (!service) {
        std::fprintf(stderr, "fatal: the updater's HTTP client builds: %s\n",
                     service.error().message().c_str());
        std::fflush(stderr);
        std::abort();
    }
    return std::move(*service);
}

Result<std::optional<Update>> find_update(shell::App& app) {
    auto const context = context_state(app);
    auto const key = configured_public_key(*context);
    if (!key)
        return check_failed();
    platform::UpdaterSettings const settings{
        .endpoint = remote_state(app)->url + std::string(config::UPDATE_ENDPOINT_PATH),
        .public_key = *key,
        .current_version = context->package.version.to_string(),
        .target = std::string(config::UPDATER_TARGET),
        .arch = std::string(config::UPDATER_ARCH),
        .platform_key = std::string(config::UPDATER_KEY),
    };
    // The service's own errors are dropped on purpose: the page shows one sentence for every failed check.
    auto updater = app.state<platform::UpdaterService>()->updater(settings);
    if (!updater)
        return check_failed();
    auto release = updater->check();
    if (!release)
        return check_failed();
    if (!*release)
        return std::optional<Update>();
    auto const offered = config::SemVer::parse((*release)->version);
    if (!offered)
        return check_failed();
    if (*offered <= context->package.version)
        return std::optional<Update>();
    return std::optional<Update>(Update{std::move(*updater), std::move(**release)});
}

Result<Json> update_check(shell::App& app, NoArgs const&) {
    QV_ASSIGN_OR_RETURN(auto const update, find_update(app));
    if (!update)
        return Json(nullptr);
    return serialize_update_info(
        {update->release.version, update->updater.current_version(), update->release.notes});
}

Result<Json> update_install(shell::App& app, NoArgs const&) {
    // A fresh check: what an earlier "update_check" saw may be gone.
    QV_ASSIGN_OR_RETURN(auto const update, find_update(app));
    if (!update)
        return fail("Quorvel is up to date.");
    std::uint64_t received = 0;
    auto const installed = update->updater.download_and_install(
        update->release, [&](std::size_t length, std::optional<std::uint64_t> total) {
            received += length;
            app.emit_all("update-download", serialize_update_progress({received, total}));
        });
    if (!installed)
        return unexpected(UserError("The update couldn't be installed").because(installed.error()));
    // The new program has taken this process's place; only a restarter that returns (in tests) gets here.
    return Json(nullptr);
}

} // namespace quorvel::app
