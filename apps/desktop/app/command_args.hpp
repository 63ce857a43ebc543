#pragma once

// The arguments of the application's commands, read from the call's argument object before a body runs.
// Missing required keys and values of the wrong type fail with messages that name the command and the key.

#include "apps/desktop/downloads/source.hpp"
#include "base/args.hpp"

#include <map>
#include <optional>
#include <string>

namespace quorvel::app {

struct NoArgs {
    static Result<NoArgs> read(ArgReader const&) { return NoArgs{}; }
};

struct IdArgs { // component_install, component_remove, component_status, game_cancel, game_remove
    std::string id;
    static Result<IdArgs> read(ArgReader const& r);
};

struct AppSettingsOpenArgs {
    std::optional<std::string> section;
    static Result<AppSettingsOpenArgs> read(ArgReader const& r);
};

struct GameInstallArgs {
    std::string id;
    std::string version;
    std::optional<downloads::Source> download;
    bool auto_ = false;
    std::map<std::string, std::string> notes;
    static Result<GameInstallArgs> read(ArgReader const& r);
};

struct GameRunningArgs {
    std::optional<std::string> id;
    static Result<GameRunningArgs> read(ArgReader const& r);
};

struct StartupSetArgs {
    bool enabled = false;
    bool minimized = false;
    static Result<StartupSetArgs> read(ArgReader const& r);
};

struct WindowFullscreenArgs {
    bool on = false;
    static Result<WindowFullscreenArgs> read(ArgReader const& r);
};

// A `Source` in either of its forms: an object with "url", "size" and "sha256" (other members ignored), or
// the array [url, size, sha256]. Gives the reader's cause on failure.
Result<downloads::Source> read_source(Json const& value);

} // namespace quorvel::app
