#pragma once

// Running an operation on the main thread from any thread and waiting for its result. Internal to the shell.

#include "base/result.hpp"
#include "shell/app.hpp"

#include <future>
#include <memory>

namespace quorvel::shell::detail {

inline constexpr char const* CLOSING_TEXT = "The application is closing.";

// On the main thread `op` runs at once. Elsewhere it is posted and waited for; the main thread never waits
// for a worker, so the wait ends. If the loop has ended, the posted task is dropped and the wait ends with
// the closing error.
template <class T> Result<T> call_on_main(App& app, std::function<Result<T>()> op) {
    if (app.on_main_thread())
        return op();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    // The task owns the only reference to the promise, so dropping it unrun breaks the promise.
    app.post_main([promise = std::move(promise), op = std::move(op)] { promise->set_value(op()); });
    try {
        return future.get();
    } catch (std::future_error const&) {
        return fail(CLOSING_TEXT);
    }
}

} // namespace quorvel::shell::detail
