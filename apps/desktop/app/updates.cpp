/*
 * Checks for and installs application updates through the updater service held in shared state.
 * find_update builds the updater settings from the configuration's public key, the current site's
 * URL and build constants. It runs the asynchronous check and compares the offered version with
 * the running one. update_check and update_install turn its result into command answers;
 * update_install also starts a download that emits progress to every window. updater_service
 * builds the service and ends the process with code 101 if it can't.
 */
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
#include "platform/autostart.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace quorvel::app {

namespace {

// The check's own sentence, then the one that says why.
Unexpected<UserError> check_failed(std::string_view why) {
    return fail(std::string(UPDATE_CHECK_FAILED) + " " + std::string(why));
}

// The key the configuration gives the updater; the configuration's endpoint list is not used, since the
// endpoint follows the site the application talks to.
std::optional<std::string> configured_public_key(config::AppContext const& context) {
    // A missing updater section, a non-object section or a non-string pubkey all give nothing,
    // which find_update reports as a failed check.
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

namespace {

// Runs a step of this process's own before the new version replaces it.
class RestarterAfter final : public platform::Restarter {
  public:
    RestarterAfter(std::function<void()> before, std::shared_ptr<platform::Restarter> restarter)
        : m_before(std::move(before)), m_restarter(std::move(restarter)) {}
    // m_before runs first and gives no result, so the restart goes ahead whatever it did.
    Result<void> restart(std::filesystem::path const& program, std::vector<std::string> const& args) override {
        m_before();
        return m_restarter->restart(program, args);
    }

  private:
    std::function<void()> m_before;
    std::shared_ptr<platform::Restarter> m_restarter;
};

} // namespace

platform::UpdaterService::Options updater_options(std::vector<std::string> args,
                                                  std::function<void()> before_restart) {
    auto const variable = [](char const* name) {
        auto const value = env(name);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    platform::UpdaterService::Options options;
    options.user_agent = remote::user_agent();
    options.appimage = platform::running_appimage(variable("APPIMAGE"), variable("APPDIR"));
    options.args = std::move(args);
    options.restarter = std::make_shared<platform::ExecRestarter>();
    // Without a before-step, the plain exec restarter is used. With one, it wraps that restarter
    // so the step runs just before it.
    if (before_restart)
        options.restarter = std::make_shared<RestarterAfter>(std::move(before_restart), options.restarter);
    return options;
}

std::shared_ptr<platform::UpdaterService> updater_service(std::vector<std::string> args,
                                                          std::function<void()> before_restart) {
    Result<std::shared_ptr<platform::UpdaterService>> service = fail("The HTTP client couldn't start");
    try {
        // Both a failed Result and an exception thrown by create end in the same fatal path below.
        service = platform::UpdaterService::create(updater_options(std::move(args), std::move(before_restart)));
    } catch (std::exception const& e) {
        service = fail(e.what());
    }
    if (!service) {
        std::fprintf(stderr, "fatal: the updater's HTTP client builds: %s\n",
                     service.error().message().c_str());
        std::fflush(stderr);
        // _Exit ends at once without running exit handlers or destructors, so stderr is flushed
        // first to keep the message.
        std::_Exit(101);
    }
    return std::move(*service);
}

void find_update(shell::App& app, std::function<void(Result<std::optional<Update>>)> done) {
    auto const context = context_state(app);
    auto const key = configured_public_key(*context);
    if (!key)
        return done(check_failed("This copy of Quorvel has no key to check updates with."));
    platform::UpdaterSettings const settings{
        .endpoint = remote_state(app)->url + std::string(config::UPDATE_ENDPOINT_PATH),
        .public_key = *key,
        .current_version = context->package.version.to_string(),
        .target = std::string(config::UPDATER_TARGET),
        .arch = std::string(config::UPDATER_ARCH),
        .platform_key = std::string(config::UPDATER_KEY),
    };
    auto updater = app.state<platform::UpdaterService>()->updater(settings);
    if (!updater)
        return done(check_failed(updater.error().message()));
    // The callback holds its own copy of the updater and the running version, so it needs nothing
    // from this frame once find_update returns.
    updater->check(app.runtime(), [updater = *updater, version = context->package.version,
                                   done = std::move(done)](Result<std::optional<platform::Release>> release) {
        if (!release)
            return done(check_failed(release.error().message()));
        // A successful check with no release answers no update.
        if (!*release)
            return done(std::optional<Update>());
        auto const offered = config::SemVer::parse((*release)->version);
        if (!offered)
            return done(check_failed("The update server's answer can't be read: \"" + (*release)->version +
                                     "\" is not a version number."));
        // Only a strictly newer version counts: offered 1.2.0 against running 1.2.0 gives no
        // update.
        if (*offered <= version)
            return done(std::optional<Update>());
        done(std::optional<Update>(Update{updater, std::move(**release)}));
    });
}

void update_check(shell::App& app, NoArgs, shell::CommandResponder responder) {
    // The responder moves into a shared pointer so the callback, stored as a copyable
    // std::function, can still answer later.
    auto answer = std::make_shared<shell::CommandResponder>(std::move(responder));
    find_update(app, [answer](Result<std::optional<Update>> update) {
        if (!update)
            return (void)answer->reject(update.error().message());
        if (!*update)
            return (void)answer->resolve(Json(nullptr));
        answer->resolve(serialize_update_info(
            {(*update)->release.version, (*update)->updater.current_version(), (*update)->release.notes}));
    });
}

void update_install(shell::App& app, NoArgs, shell::CommandResponder responder) {
    auto answer = std::make_shared<shell::CommandResponder>(std::move(responder));
    // A fresh check: what an earlier "update_check" saw may be gone.
    find_update(app, [&app, answer](Result<std::optional<Update>> update) {
        if (!update)
            return (void)answer->reject(update.error().message());
        if (!*update)
            return (void)answer->reject("Quorvel is up to date.");
        // The running total is shared across progress calls, each adding its chunk. Chunks of 100
        // and 50 emit received 100, then 150.
        auto received = std::make_shared<std::uint64_t>(0);
        auto const& found = **update;
        found.updater.download_and_install(
            app.runtime(), found.release,
            [&app, received](std::size_t length, std::optional<std::uint64_t> total) {
                *received += length;
                app.emit_all("update-download", serialize_update_progress({*received, total}));
            },
            [answer](Result<void> installed, platform::Updater::Placed placed) {
                // There are three outcomes: installed; placed but the new program not started; or
                // not placed at all. The last two wrap the updater's error under their own
                // sentence.
                if (installed) {
                    // The new program has taken this process's place; only a restarter that returns (in
                    // tests) gets here.
                    answer->resolve(Json(nullptr));
                } else if (placed == platform::Updater::Placed::yes) {
                    answer->reject(UserError(std::string(UPDATE_INSTALLED_NOT_STARTED))
                                       .because(installed.error())
                                       .message());
                } else {
                    answer->reject(
                        UserError("The update couldn't be installed").because(installed.error()).message());
                }
            });
    });
}

} // namespace quorvel::app
