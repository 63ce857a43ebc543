/*
 * Replays a table of timed actions through BrowserLaunches, with a clock the test moves, and
 * checks each answer.
 */
#include "shell/browser_launches.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

namespace quorvel::shell {
namespace {

// One step of pages' actions, in time order: which window, what the user did, when, and whether the browser
// may open for it.
TEST(BrowserLaunches, OnlyTheUsersOwnActionsOpenTheBrowserEachOnce) {
    using std::chrono::milliseconds;
    struct Step {
        std::string_view what;
        std::string_view window;
        UserAction action;
        milliseconds at;
        bool admitted;
    };
    // Refused steps change no record: at 2000 ms main still holds input 1 from 0 ms, so input 1 is
    // refused as spent, while input 4, 2 s after that admission, is admitted.
    Step const STEPS[] = {
        {"a script alone", "main", {false, 1}, milliseconds(0), false},
        {"the user's click", "main", {true, 1}, milliseconds(0), true},
        {"its handler's synthetic clicks", "main", {true, 1}, milliseconds(5), false},
        {"another click within the second", "main", {true, 2}, milliseconds(500), false},
        {"a click in another window", "app-settings", {true, 3}, milliseconds(500), true},
        {"the spent click, later", "main", {true, 1}, milliseconds(2000), false},
        {"a new click, later", "main", {true, 4}, milliseconds(2000), true},
        {"a script alone, later", "main", {false, 5}, milliseconds(5000), false},
    };
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    auto const start = now;
    // The clock reads the local `now` by reference, so each step's assignment below is what admit
    // sees.
    BrowserLaunches launches([&] { return now; });
    for (auto const& step : STEPS) {
        SCOPED_TRACE(step.what);
        now = start + step.at;
        EXPECT_EQ(launches.admit(step.window, step.action), step.admitted);
    }
}

} // namespace
} // namespace quorvel::shell
