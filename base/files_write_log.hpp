#pragma once

// Test code only: watches how files are written. While a `FileWriteLog` lives, the calls of its thread to
// fsync and rename are recorded (the program's own calls pass through unchanged), so that a test can tell a
// record written in place, or renamed into place without being synced first, from one written whole through a
// temporary file. A log made for every thread also records what the program's workers and blocking pool do;
// it must outlive those writes, and its steps are read once they have ended.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::test {

class FileWriteLog {
  public:
    enum class Threads { this_one, every };
    explicit FileWriteLog(Threads threads = Threads::this_one);
    ~FileWriteLog();
    FileWriteLog(FileWriteLog const&) = delete;
    FileWriteLog& operator=(FileWriteLog const&) = delete;

    // "fsync PATH" and "rename FROM TO", in the order they were made.
    std::vector<std::string> const& steps() const { return m_steps; }

    // Empty when `target` was last replaced by renaming a temporary file from its own folder over it, after
    // that file was synced; else what went wrong, for the test's message.
    std::string check_atomic_write(std::filesystem::path const& target) const;

    void record(std::string step) {
        std::lock_guard lock(m_mutex);
        m_steps.push_back(std::move(step));
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_steps;
    Threads m_threads;
    FileWriteLog* m_outer;
};

} // namespace quorvel::test
