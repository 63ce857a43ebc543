#pragma once

// Data and the mutex that guards it, opened only through `with_lock`.
//
// No code holds two Guarded locks at once: a thread-local count turns an attempt into an abort with one line on
// standard error, instead of a deadlock some day. Inside the function: no I/O, no events, no callbacks; copy
// out, release, then act. Usable from any thread.

#include "base/result.hpp"

#include <mutex>
#include <type_traits>
#include <utility>

namespace quorvel {

namespace detail {
inline thread_local int t_guarded_locks_held = 0;

// Lets the one documented exception (a store written while its lock is held) take a second lock on purpose.
struct GuardedLockScope {
    GuardedLockScope() {
        QV_CHECK(t_guarded_locks_held == 0 && "a Guarded lock is already held on this thread");
        ++t_guarded_locks_held;
    }
    ~GuardedLockScope() { --t_guarded_locks_held; }
    GuardedLockScope(GuardedLockScope const&) = delete;
    GuardedLockScope& operator=(GuardedLockScope const&) = delete;
};
} // namespace detail

template <class T> class Guarded {
public:
    Guarded() = default;
    template <class... Args> explicit Guarded(std::in_place_t, Args&&... args) : m_value(std::forward<Args>(args)...) {}
    explicit Guarded(T value) : m_value(std::move(value)) {}

    Guarded(Guarded const&) = delete;
    Guarded& operator=(Guarded const&) = delete;

    template <class F> decltype(auto) with_lock(F&& fn) {
        detail::GuardedLockScope scope;
        std::lock_guard lock(m_mutex);
        return std::forward<F>(fn)(m_value);
    }
    template <class F> decltype(auto) with_lock(F&& fn) const {
        detail::GuardedLockScope scope;
        std::lock_guard lock(m_mutex);
        return std::forward<F>(fn)(static_cast<T const&>(m_value));
    }

    // A copy of the data, taken under the lock.
    T snapshot() const {
        return with_lock([](T const& v) { return v; });
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};
};

} // namespace quorvel
