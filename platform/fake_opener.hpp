#pragma once

// An opener that records what it was asked to open, for tests, and can be told to fail. Any thread.

#include "platform/opener.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace quorvel::platform {

class FakeOpener final : public Opener {
  public:
    Result<void> open_url(std::string_view url) override { return record("url " + std::string(url)); }
    Result<void> open_folder(std::filesystem::path const& folder) override {
        return record("folder " + folder.string());
    }
    Result<void> show_item(std::filesystem::path const& path) override {
        return record("show " + path.string());
    }

    // While set, every call fails with this text and nothing is recorded.
    void set_failure(std::string message) {
        std::lock_guard lock(m_mutex);
        m_failure = std::move(message);
    }
    // "url {url}", "folder {path}" and "show {path}", in call order.
    std::vector<std::string> opened() const {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }

  private:
    Result<void> record(std::string entry) {
        std::lock_guard lock(m_mutex);
        if (!m_failure.empty())
            return fail(m_failure);
        m_opened.push_back(std::move(entry));
        return {};
    }

    mutable std::mutex m_mutex;
    std::string m_failure;
    std::vector<std::string> m_opened;
};

} // namespace quorvel::platform
