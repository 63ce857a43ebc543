#pragma once

// The ORX plug-in's shared state: the program search path for its children, the component folder, and the
// three maps that tie a game window's label to its editor process and its game folder, plus the downloads
// game windows have under way.
//
// Placed once by the plug-in's setup step and kept for the whole process. `path`, `component_folder` and the
// timing never change after setup (tests set the timing before any command runs) and are read without a
// lock; each map has its own lock, and no code holds two of them at once. Any thread.

#include "base/guarded.hpp"
#include "plugins/orx/editor.hpp"
#include "shell/browser_launches.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel::orx {

struct State {
    using Environment = std::function<std::optional<std::string>(std::string_view name)>;

    std::string path;
    std::optional<std::filesystem::path> component_folder;
    Guarded<std::unordered_map<std::string, EditorProcess>> editors;
    Guarded<std::unordered_map<std::string, std::filesystem::path>> games;
    Guarded<std::unordered_map<std::string, std::filesystem::path>> downloads;
    // The game windows being opened, by label: an open of a folder whose window is being made waits until
    // that open has ended, then brings the window forward (or opens the folder itself, when none was made).
    struct Opening {
        std::shared_future<void> done;
        int waiting = 0; // opens waiting for this one
    };
    Guarded<std::unordered_map<std::string, Opening>> opening;
    // The tools' runs under way (trust, the game starter, the product's program), which the exit stops.
    platform::ToolRuns tools;
    // Which actions in the game windows may open the browser.
    shell::BrowserLaunches launches;

    // How long an editor may take to announce itself.
    std::chrono::milliseconds start_timeout{std::chrono::seconds(90)};
    Sleeper sleep = real_sleeper();
    // Where `ORX_RUNTIME_DIR` is looked up; the process's environment unless a test says otherwise.
    Environment environment;

    std::optional<std::string> env(std::string_view name) const;
};

// The value of PATH, or the empty text when it is unset or not valid UTF-8.
std::string read_path_env();

} // namespace quorvel::orx
