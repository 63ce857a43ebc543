/*
 * Keeps at most one pending wake under one mutex: notify hands off to a stored waiter or sets the
 * permit, and take_or_wait takes the permit or stores the waiter, so no notify falls between the
 * two.
 */
#include "runtime/wake_signal.hpp"

#include <utility>

namespace quorvel::runtime {

void WakeSignal::notify() {
    std::function<void()> waiter;
    {
        std::lock_guard lock(m_mutex);
        if (m_waiter)
            waiter = std::exchange(m_waiter, nullptr);
        else
            m_permit = true;
    }
    // Called outside the lock, so the waiter may use this signal again without deadlocking on the
    // mutex.
    if (waiter)
        waiter();
}

bool WakeSignal::take_or_wait(std::function<void()> waiter) {
    std::lock_guard lock(m_mutex);
    if (m_permit) {
        m_permit = false;
        return true;
    }
    m_waiter = std::move(waiter);
    return false;
}

void WakeSignal::drop_waiter() {
    std::lock_guard lock(m_mutex);
    m_waiter = nullptr;
}

bool WakeSignal::has_permit_for_testing() const {
    std::lock_guard lock(m_mutex);
    return m_permit;
}

} // namespace quorvel::runtime
