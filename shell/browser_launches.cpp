/*
 * Admits a user action to open the browser when it is a gesture, and records per window label,
 * under a lock, the last admitted input and when it came.
 */
#include "shell/browser_launches.hpp"

namespace quorvel::shell {

BrowserLaunches::BrowserLaunches(Clock now)
    : m_now(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool BrowserLaunches::admit(std::string_view label, UserAction const& action) {
    if (!action.gesture)
        return false;
    auto const now = m_now();
    return m_last.with_lock([&](auto& last) {
        auto const it = last.find(label);
        // An action is refused when it repeats the window's last admitted input, at any later
        // time, or comes within SPACING of that admission.
        if (it != last.end() && (it->second.input == action.input || now - it->second.at < SPACING))
            return false;
        last.insert_or_assign(std::string(label), Launch{action.input, now});
        return true;
    });
}

} // namespace quorvel::shell
