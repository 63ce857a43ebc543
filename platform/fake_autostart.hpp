#pragma once

// A start-at-sign-in setting kept in memory, for tests: each operation can be told to fail, and changes can
// be told not to stick (a system that reports the old state after a change). Any thread.

#include "platform/autostart.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace quorvel::platform {

class FakeAutostart final : public Autostart {
  public:
    Result<void> enable() override { return change("enable", true); }
    Result<void> disable() override { return change("disable", false); }
    Result<bool> is_enabled() override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("is_enabled");
        if (!m_query_failure.empty())
            return fail(m_query_failure);
        return m_enabled;
    }

    void set_enabled(bool enabled) {
        std::lock_guard lock(m_mutex);
        m_enabled = enabled;
    }
    // An empty text clears the failure.
    void fail_enable(std::string message) { set(m_enable_failure, std::move(message)); }
    void fail_disable(std::string message) { set(m_disable_failure, std::move(message)); }
    void fail_query(std::string message) { set(m_query_failure, std::move(message)); }
    void set_changes_stick(bool stick) {
        std::lock_guard lock(m_mutex);
        m_changes_stick = stick;
    }
    // "enable", "disable" and "is_enabled", in call order.
    std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

  private:
    Result<void> change(char const* name, bool enabled) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(name);
        std::string const& failure = enabled ? m_enable_failure : m_disable_failure;
        if (!failure.empty())
            return fail(failure);
        if (m_changes_stick)
            m_enabled = enabled;
        return {};
    }
    void set(std::string& field, std::string message) {
        std::lock_guard lock(m_mutex);
        field = std::move(message);
    }

    mutable std::mutex m_mutex;
    bool m_enabled = false;
    bool m_changes_stick = true;
    std::string m_enable_failure;
    std::string m_disable_failure;
    std::string m_query_failure;
    std::vector<std::string> m_calls;
};

} // namespace quorvel::platform
