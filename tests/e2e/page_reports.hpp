#pragma once

// What a test's page tells the test: the command "plugin:e2e|report", which only tests provide. Its plug-in
// keeps every report's arguments in order; the access check passes it and meets every other call as it was.
// Main thread (the real shell's test thread) only.

#include "apps/desktop/app/startup.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "base/json.hpp"
#include "config/app_context.hpp"
#include "shell/builder.hpp"
#include "tests/e2e/real_shell.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::e2e {

// A plug-in named "e2e" whose command "report" appends its arguments to `reports` and answers null.
inline shell::Plugin report_plugin(std::vector<Json>& reports) {
    shell::Plugin reporter;
    reporter.name = "e2e";
    reporter.dispatch = [&reports](shell::App&, shell::Invocation& call) {
        reports.push_back(call.args);
        call.responder.resolve(nullptr);
        return true;
    };
    return reporter;
}

// Lets the report command through `config`'s access check.
inline void admit_reports(shell::ShellConfig& config) {
    config.access_check = [check = config.access_check](shell::App& app, std::string_view key,
                                                        std::string_view window, std::string_view webview,
                                                        std::string_view url) {
        return key == "plugin:e2e|report" ? std::nullopt : check(app, key, window, webview, url);
    };
}

// The parts of the application as started with no arguments from this process's environment, talking to the
// site at `site_url` with the cookies in `credentials` and opening links with `opener`.
inline Result<app::AppParts> site_app_parts(std::string const& site_url,
                                            std::shared_ptr<platform::Credentials> credentials,
                                            std::shared_ptr<platform::Opener> opener) {
    auto context = config::build_app_context();
    if (!context)
        return unexpected(std::move(context).error());
    app::AppParts parts;
    parts.context = std::make_shared<config::AppContext>(std::move(*context));
    parts.remote = remote::build_http_client(site_url, parts.context->config.identifier, site_url,
                                             std::move(credentials));
    parts.opener = std::move(opener);
    parts.args = {"quorvel"};
    return parts;
}

// The application made of `parts` in real windows, its folders under `dir`, with the report command.
inline Result<std::unique_ptr<RealShell>> reporting_app(app::AppParts parts, std::filesystem::path const& dir,
                                                        std::vector<Json>& reports) {
    auto config = app::app_shell_config(parts.context);
    admit_reports(config);
    config.data_dir = dir / "data";
    config.local_data_dir = dir / "local";
    auto builder = app::app_builder(std::move(parts));
    builder.plugin(report_plugin(reports));
    return RealShell::create(std::move(builder), std::move(config));
}

} // namespace quorvel::e2e
