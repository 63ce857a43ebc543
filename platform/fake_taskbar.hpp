#pragma once

// A taskbar that records every progress it is given, for tests. Any thread.

#include "platform/taskbar.hpp"

#include <mutex>
#include <vector>

namespace quorvel::platform {

class FakeTaskbar final : public Taskbar {
  public:
    void set_progress(TaskbarProgress progress) override {
        std::lock_guard lock(m_mutex);
        m_history.push_back(progress);
    }
    std::vector<TaskbarProgress> history() const {
        std::lock_guard lock(m_mutex);
        return m_history;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<TaskbarProgress> m_history;
};

} // namespace quorvel::platform
