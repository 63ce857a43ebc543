#pragma once

// The progress shown on the application's launcher or taskbar button.
//
// `LauncherEntryTaskbar` sends the com.canonical.Unity.LauncherEntry "Update" signal on the session bus,
// which docks and panels (Ubuntu Dock, Dash to Dock, KDE's task manager, Plank) show as a progress bar on the
// button of the application with that desktop file. Best effort: with no bus, or no dock listening, nothing
// shows and nothing fails. Any thread; it never blocks. `FakeTaskbar` (fake_taskbar.hpp) records instead.

#include <memory>
#include <mutex>
#include <string>

namespace quorvel::platform {

enum class TaskbarState { none, normal, indeterminate, paused, error };

struct TaskbarProgress {
    TaskbarState state = TaskbarState::none;
    unsigned percent = 0; // 0 to 100; larger values count as 100

    bool operator==(TaskbarProgress const&) const = default;
};

class Taskbar {
  public:
    virtual ~Taskbar() = default;
    virtual void set_progress(TaskbarProgress progress) = 0;
};

class LauncherEntryTaskbar final : public Taskbar {
  public:
    // `desktop_id` names the application's desktop file ("es.brivok.quorvel.desktop").
    explicit LauncherEntryTaskbar(std::string desktop_id);
    void set_progress(TaskbarProgress progress) override;

    // The app URI the signal names, "application://" + the desktop id.
    std::string const& app_uri() const { return m_app_uri; }

  private:
    struct Bus;

    std::string m_app_uri;
    std::string m_object_path;
    // The session-bus connection, kept from the first update on: dropping it right after emitting would close
    // it with the signal still queued, and the dock would never see the update.
    std::mutex m_mutex;
    std::shared_ptr<Bus> m_bus;
};

} // namespace quorvel::platform
