#pragma once

// Puts an application together: plug-ins in order, URL schemes, the command dispatcher and the setup step;
// then builds the App on a backend and runs its event loop. Used on the thread that becomes the main thread
// (for the headless backend, any thread: the backend runs a main thread of its own).

#include "base/result.hpp"
#include "shell/app.hpp"

#include <functional>
#include <memory>
#include <string>

namespace quorvel::shell {

enum class BackendKind { webkitgtk, headless };

class Builder {
  public:
    Builder& plugin(Plugin plugin);
    Builder& scheme(std::string name, SyncSchemeHandler handler);
    Builder& scheme_async(std::string name, AsyncSchemeHandler handler);
    Builder& invoke_handler(Dispatcher dispatcher);
    // Runs once on the main thread when the event loop is ready, after the plug-ins' setups. An error ends
    // the application.
    Builder& setup(std::function<Result<void>(App&)> setup);
    Builder& runtime_options(unsigned workers, unsigned blocking);
    // Runs once when the application ends, before its run time stops.
    Builder& on_exit(std::function<void(App&)> hook);

    // Builds the App and runs the setup steps; the event loop does not run yet (App::run does that). The
    // caller owns the App and calls App::shutdown on this thread once done with it.
    Result<std::shared_ptr<App>> build(ShellConfig config, BackendKind backend);
    // Builds and runs until the loop ends; gives the exit code.
    Result<int> run(ShellConfig config, BackendKind backend);

  private:
    App::Parts m_parts;
    std::function<Result<void>(App&)> m_setup;
    unsigned m_workers = 0;
    unsigned m_blocking = 0;
    std::string m_duplicate_scheme;
};

} // namespace quorvel::shell
