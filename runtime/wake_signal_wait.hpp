#pragma once

// Waiting for a WakeSignal in a coroutine. The wait takes part in Asio's per-operation cancellation, so it
// can race another wait (`co_await (sleep || wait_for(signal))`); a cancelled wait gives false and leaves the
// permit where it was. Includes Asio: only for .cpp files.

#include "runtime/asio.hpp"
#include "runtime/wake_signal.hpp"

#include <atomic>
#include <memory>

namespace quorvel::runtime {

namespace detail {

template <class Handler> struct WakeOp : std::enable_shared_from_this<WakeOp<Handler>> {
    WakeOp(std::shared_ptr<WakeSignal> s, Handler h)
        : signal(std::move(s)), handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                            asio::execution::outstanding_work.tracked)) {}

    void begin() {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([self = this->shared_from_this()](asio::cancellation_type) {
                self->signal->drop_waiter();
                self->complete(false);
            });
        }
        if (signal->take_or_wait([self = this->shared_from_this()] { self->complete(true); }))
            complete(true);
    }

    void complete(bool woken) {
        if (done.exchange(true))
            return;
        auto executor = asio::get_associated_executor(handler, asio::system_executor());
        asio::post(executor, [self = this->shared_from_this(), woken]() mutable {
            auto h = std::move(self->handler);
            self->work = {};
            std::move(h)(woken);
        });
    }

    std::shared_ptr<WakeSignal> signal;
    Handler handler;
    std::decay_t<decltype(asio::prefer(
        std::declval<asio::associated_executor_t<Handler, asio::system_executor>>(),
        asio::execution::outstanding_work.tracked))>
        work;
    std::atomic<bool> done{false};
};

} // namespace detail

// Completes with true when the signal comes (or a permit was kept), false when the wait was cancelled.
template <class Token = asio::use_awaitable_t<>>
auto wait_for(std::shared_ptr<WakeSignal> signal, Token&& token = {}) {
    return asio::async_initiate<Token, void(bool)>(
        [](auto handler, std::shared_ptr<WakeSignal> s) {
            using Op = detail::WakeOp<decltype(handler)>;
            std::make_shared<Op>(std::move(s), std::move(handler))->begin();
        },
        token, std::move(signal));
}

} // namespace quorvel::runtime
