#pragma once

// Real windows for end-to-end tests: builds an App on the WebKitGTK backend in the test's own thread, which
// becomes the main thread, and pumps the GLib main loop until a condition holds (never a fixed sleep; the
// time-out only guards against a hang). Needs a display: scripts/test runs these tests under Xvfb.

#include "base/result.hpp"
#include "shell/builder.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace quorvel::e2e {

class RealShell {
  public:
    // Fails when there is no display.
    static Result<std::unique_ptr<RealShell>> create(shell::Builder builder, shell::ShellConfig config);
    ~RealShell();

    shell::App& app() { return *m_app; }

    // Runs the main loop until `done` gives true (true), or until `timeout` has passed (false).
    bool run_until(std::function<bool()> const& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // A scheme handler that serves the files below `root` (GET only; "/" is index.html; no ".." segments).
    static shell::SyncSchemeHandler serve_folder(std::filesystem::path root);

  private:
    explicit RealShell(std::shared_ptr<shell::App> app) : m_app(std::move(app)) {}
    std::shared_ptr<shell::App> m_app;
};

} // namespace quorvel::e2e
