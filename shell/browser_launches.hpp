#pragma once

// Which of a page's actions may open the default browser, for any window that hands links to it.

#include "base/guarded.hpp"
#include "shell/types.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quorvel::shell {

// Only an action the user made opens the browser (the web view says so): a script acting alone, a frame's
// load or a form sent by script opens nothing. Each real input of the user opens it at most once, and each
// window at most once a second, so that a click handler that fires fifty synthetic clicks opens one page.
// Any thread (the window handlers call it on the main thread); its lock guards only its own record.
class BrowserLaunches {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds SPACING{1};

    // `now`: null for the steady clock.
    explicit BrowserLaunches(Clock now = {});

    // Whether `action` in the window `label` may open the browser now; a yes is counted against the window.
    bool admit(std::string_view label, UserAction const& action);

  private:
    struct Launch {
        std::uint64_t input;
        std::chrono::steady_clock::time_point at;
    };
    Clock const m_now;
    Guarded<std::map<std::string, Launch, std::less<>>> m_last;
};

} // namespace quorvel::shell
