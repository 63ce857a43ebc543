#pragma once

// A wake-up signal that keeps one permit: `notify` given while nobody waits is kept, and the next wait
// returns at once. One waiter at a time. The coroutine wait is in runtime/wake_signal_wait.hpp (it needs
// Asio). Shared through std::shared_ptr; any thread.

#include <functional>
#include <mutex>

namespace quorvel::runtime {

class WakeSignal {
  public:
    // Wakes the waiter, or keeps one permit for the next wait.
    void notify();

    // Takes the permit and gives true when there is one; otherwise keeps `waiter` (replacing an older one),
    // calls it once on the notifying thread at the next `notify`, and gives false.
    bool take_or_wait(std::function<void()> waiter);
    // Forgets the kept waiter, so that a wait abandoned early does not swallow a later notify.
    void drop_waiter();

    bool has_permit_for_testing() const;

  private:
    mutable std::mutex m_mutex;
    bool m_permit = false;
    std::function<void()> m_waiter;
};

} // namespace quorvel::runtime
