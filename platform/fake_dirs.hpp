/*
 * Hands back the three folders given at construction. Every getter returns a value and none is
 * ever empty, so code under test always finds each folder.
 */
#pragma once

// Fixed folders, for tests: usually inside a temporary folder. Any thread.

#include "platform/dirs.hpp"

#include <utility>

namespace quorvel::platform {

class FakeDirs final : public Dirs {
  public:
    FakeDirs(std::filesystem::path roaming, std::filesystem::path local, std::filesystem::path downloads)
        : m_roaming(std::move(roaming)), m_local(std::move(local)), m_downloads(std::move(downloads)) {}

    // Nothing is created or checked here; a folder that doesn't exist is returned all the same.
    std::optional<std::filesystem::path> roaming_data_dir() const override { return m_roaming; }
    std::optional<std::filesystem::path> local_data_dir() const override { return m_local; }
    std::optional<std::filesystem::path> downloads_dir() const override { return m_downloads; }

  private:
    std::filesystem::path m_roaming;
    std::filesystem::path m_local;
    std::filesystem::path m_downloads;
};

} // namespace quorvel::platform
