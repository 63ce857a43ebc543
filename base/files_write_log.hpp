#pragma once

// Test code only: watches how files are written. While a `FileWriteLog` lives, the calls of its thread to
// fsync and rename are recorded (the program's own calls pass through unchanged), so that a test can tell a
// record written in place, or renamed into place without being synced first, from one written whole through a
// temporary file.

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::test {

class FileWriteLog {
  public:
    FileWriteLog();
    ~FileWriteLog();
    FileWriteLog(FileWriteLog const&) = delete;
    FileWriteLog& operator=(FileWriteLog const&) = delete;

    // "fsync PATH" and "rename FROM TO", in the order they were made.
    std::vector<std::string> const& steps() const { return m_steps; }

    // Empty when `target` was last replaced by renaming a temporary file from its own folder over it, after
    // that file was synced; else what went wrong, for the test's message.
    std::string check_atomic_write(std::filesystem::path const& target) const;

    void record(std::string step) { m_steps.push_back(std::move(step)); }

  private:
    std::vector<std::string> m_steps;
    FileWriteLog* m_outer;
};

} // namespace quorvel::test
