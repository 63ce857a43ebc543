#pragma once

// The update commands' work ("update_check" and "update_install" are declared with the other command bodies
// in app_commands.hpp): finding a newer release through the updater service, and the two records the pages
// receive. Worker threads; every call checks afresh and keeps nothing.

#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "platform/updater.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell {
class App;
}

namespace quorvel::app {

// Every failed check, whatever its cause, reads so; the cause is not shown.
inline constexpr std::string_view UPDATE_CHECK_FAILED = "Quorvel can't check for updates right now.";

// The answer of "update_check" when a newer release is offered.
struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
};

// The payload of "update-download": the bytes received so far in this install and the declared length.
struct UpdateProgress {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
};

// The records as pages receive them (compact JSON, keys in this order).
Json serialize_update_info(UpdateInfo const& info);
Json serialize_update_progress(UpdateProgress const& progress);

// A newer release, and the updater that found it and can install it.
struct Update {
    platform::Updater updater;
    platform::Release release;
};

// The updater service of this process: its own HTTP client, the AppImage it runs from ($APPIMAGE) and the
// restart by exec with the process's arguments `args`. Aborts when its HTTP client can't be built. Main
// thread, before the run time starts.
std::shared_ptr<platform::UpdaterService> updater_service(std::vector<std::string> args);

// Asks the site's update endpoint (on `Remote`'s base URL) whether a release newer than this version
// exists. Blocks on the calling worker.
Result<std::optional<Update>> find_update(shell::App& app);

} // namespace quorvel::app
