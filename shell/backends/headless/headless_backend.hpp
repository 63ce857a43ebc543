#pragma once

// The headless backend: windows are records, and the main thread is a thread of the backend's own that runs
// a queue of tasks. What windows are sent (events, taskbar states, new-window requests) and which windows
// were closed is logged for tests to read. Internal to the shell; tests use HeadlessHarness.

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "shell/backend.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorvel::shell {

struct EmittedEvent {
    std::string event;
    Json payload;
};

struct TaskbarProgress {
    ProgressState state = ProgressState::none;
    unsigned percent = 0;
    bool operator==(TaskbarProgress const&) const = default;
};

namespace detail {

class HeadlessBackend final : public Backend {
  public:
    struct WindowLog {
        std::vector<EmittedEvent> events;
        std::vector<TaskbarProgress> taskbar;
        std::vector<std::string> new_window_requests;
    };
    struct Logs {
        std::map<std::string, WindowLog> windows;
        std::vector<std::string> closed;
    };

    HeadlessBackend() = default;
    ~HeadlessBackend() override;

    void bind(App& app) override { m_app = &app; }
    void post(std::function<void()> task) override;
    bool on_main_thread() const override;
    Result<void> start(std::function<Result<void>()> body) override;
    int run() override;
    void quit(int code) override;
    void stop() override;
    Result<std::unique_ptr<WindowBackend>> create_window(Window& window) override;

    // Waits up to `timeout` for the loop to end; its exit code, or nothing.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

    Guarded<Logs>& logs() { return m_logs; }
    // Main thread: the windows that have a record now.
    std::vector<Window*>& live_windows() { return m_live; }

  private:
    void loop();

    App* m_app = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_ended = false;
    int m_code = 0;
    std::thread m_thread;
    std::thread::id m_main_id;
    Guarded<Logs> m_logs;
    std::vector<Window*> m_live;
};

} // namespace detail
} // namespace quorvel::shell
