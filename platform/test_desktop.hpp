#pragma once

// A private desktop session for the platform tests: a D-Bus session bus of their own (with no services that
// start by themselves), XDG folders in a temporary folder, and stand-in default programs that write what they
// were asked to open to a log. The test binary's main() builds it before any test runs, so that GIO,
// libsecret and libnotify only ever see this session. Tests only.

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::platform::testing {

class TestDesktop {
  public:
    // Builds the session and points this process's environment at it. Call before any thread starts.
    static void start();
    // The session of this process; aborts when start() was not called.
    static TestDesktop& get();

    ~TestDesktop();

    std::filesystem::path const& root() const { return m_root; }
    // Starts an unlocked GNOME Keyring on the bus, once; false (with the reason) when it can't be started.
    bool start_keyring(std::string& why_not);
    // Starts dunst, a real notification server, on the bus; it needs a display. False (with the reason) when
    // it can't be started. Stopping it gives the name back for the tests that play the server themselves.
    bool start_notification_server(std::string& why_not);
    void stop_notification_server();
    // The warnings and criticals GLib logged in this process so far (libraries report misuse that way).
    static std::vector<std::string> glib_warnings();
    // What the stand-in default programs were asked to open, one line each, waiting up to a few seconds
    // until there are at least `count` lines (they are separate processes that GIO starts).
    std::vector<std::string> opened(std::size_t count);

  private:
    TestDesktop() = default;
    void build();

    std::filesystem::path m_root;
    std::string m_bus_address;
    pid_t m_bus_pid = -1;
    pid_t m_keyring_pid = -1;
    pid_t m_notification_pid = -1;
};

// A second connection to the bus, running its own main context on a thread of its own, that plays a desktop
// service: it owns names, exports objects and watches signals. Handlers run on its thread.
class BusPeer {
  public:
    using MethodHandler = std::function<GVariant*(std::string const& method, GVariant* parameters)>;
    using SignalHandler = std::function<void(std::string const& path, GVariant* parameters)>;

    BusPeer();
    ~BusPeer();

    // Exports one interface described by `introspection_xml` at `path` and takes the well-known `name`. False
    // when the name is owned by someone else already.
    bool serve(std::string const& name, std::string const& path, std::string const& introspection_xml,
               MethodHandler handler);
    void watch_signal(std::string const& interface_name, std::string const& member, SignalHandler handler);

  private:
    template <class F> void run_on_peer(F&& fn);

    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_connection = nullptr;
    std::thread m_thread;
    std::vector<guint> m_registrations;
    std::vector<guint> m_subscriptions;
    std::vector<GDBusNodeInfo*> m_nodes;
    std::vector<std::unique_ptr<MethodHandler>> m_method_handlers;
    std::vector<std::unique_ptr<SignalHandler>> m_signal_handlers;
};

// Waits up to a few seconds for `ready` to hold, checking it now and then. For processes and bus messages
// that arrive on their own time; never for retry delays.
bool eventually(std::function<bool()> const& ready);

} // namespace quorvel::platform::testing
