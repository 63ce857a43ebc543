/*
 * Returns a copy of the records set_disks last stored, and none until then. The mutex lets a test
 * replace them while other threads call list.
 */
#pragma once

// Fixed disk records, for tests. Any thread.

#include "platform/disks.hpp"

#include <mutex>

namespace quorvel::platform {

class FakeDisks final : public Disks {
  public:
    std::vector<Disk> list() override {
        std::lock_guard lock(m_mutex);
        return m_disks;
    }
    void set_disks(std::vector<Disk> disks) {
        std::lock_guard lock(m_mutex);
        m_disks = std::move(disks);
    }

  private:
    std::mutex m_mutex;
    std::vector<Disk> m_disks;
};

} // namespace quorvel::platform
