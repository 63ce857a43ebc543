/*
 * Builds a throwaway desktop session for the platform tests. It makes a temporary folder tree and
 * starts a private dbus-daemon, writes desktop files and default handlers, and points GLib at all
 * of it through environment variables. TestDesktop::start must create the single instance before
 * get() is used. The instance is destroyed at exit, which stops any keyring or notification daemon
 * it started and then the bus. BusPeer opens its own connection to that bus and runs it on a
 * dedicated thread with its own main context, so tests can serve methods and watch signals from
 * outside the code under test.
 */
#include "platform/test_desktop.hpp"

#include "base/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>

namespace quorvel::platform::testing {

namespace {

// Holds the single TestDesktop: start() fills it and the atexit handler empties it.
std::unique_ptr<TestDesktop> s_desktop;

// Prints why and exits with status 2. Because exit() runs the exit handlers registered so far, the
// desktop's clean-up still happens once start() has registered it.
[[noreturn]] void die(std::string const& what) {
    std::fprintf(stderr, "test desktop: %s\n", what.c_str());
    std::exit(2);
}

void write_or_die(std::filesystem::path const& path, std::string const& text) {
    if (!write_file_atomic(path, text))
        die("can't write " + path.string());
}

// Starts a program with an explicit argv; `stdin_fd` and `fd3` (when not -1) become its standard input and
// file descriptor 3, its output goes nowhere, and it inherits nothing else. It is told to end with this
// process, so that a test that aborts leaves no bus or keyring behind (and no pipe held open that gtest waits
// on).
pid_t spawn(std::vector<std::string> const& args, int stdin_fd, int fd3) {
    // execvp needs a null-terminated array of non-const pointers. The strings themselves stay
    // owned by args.
    std::vector<char*> argv;
    for (auto const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Taken before the fork so the child can tell whether the parent died before the death signal
    // was armed.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Only async-signal-safe calls from here on: the parent may have threads.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent has already gone, the death signal will never come, so the child quits instead
    // of outliving it.
    if (::getppid() != parent)
        ::_exit(127);
    // The new descriptors that dup2 makes are not close-on-exec, so the O_CLOEXEC pipe ends reach
    // the program only as 0 and 3. close_range then drops everything from 4 up, or from 3 up when
    // there is no fd3.
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(stdin_fd >= 0 ? stdin_fd : null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (fd3 >= 0)
        ::dup2(fd3, 3);
    ::close_range(fd3 >= 0 ? 4 : 3, ~0u, 0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

// Signals and then reaps the child, so no zombie remains. Setting pid to -1 makes a second call do
// nothing.
void stop(pid_t& pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// NoDisplay keeps the entries out of menus. The callers pass types already separated by
// semicolons.
std::string desktop_entry(std::string const& name, std::string const& exec, std::string const& types) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\nMimeType=" + types +
           "\nNoDisplay=true\n";
}

// Asks the bus daemon through GIO's shared session connection, which uses the address that build()
// exported. Any failure counts as not owned.
bool name_has_owner(char const* name) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // Drops only this call's reference to the shared connection.
    g_object_unref(bus);
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// record_warnings fills this from whatever thread logs, hence the mutex.
std::mutex s_warnings_mutex;
std::vector<std::string> s_warnings;

// Records GLib's warnings and criticals, then logs everything as GLib would.
GLogWriterOutput record_warnings(GLogLevelFlags level, GLogField const* fields, gsize count, gpointer data) {
    // Only the MESSAGE field of each error, critical or warning is kept.
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
        for (gsize i = 0; i < count; ++i) {
            if (std::string_view(fields[i].key) != "MESSAGE")
                continue;
            std::lock_guard lock(s_warnings_mutex);
            s_warnings.emplace_back(static_cast<char const*>(fields[i].value));
        }
    }
    // Passing every record on to the default writer keeps GLib's normal output.
    return g_log_writer_default(level, fields, count, data);
}

// Waits until the service started as `pid` owns `name`; stops it when it doesn't.
bool wait_for_name(pid_t& pid, std::string const& program, char const* name, std::string& why_not) {
    // spawn gives -1 only when the fork fails. A failed exec still yields a pid, and shows up
    // instead as the name never being taken.
    if (pid <= 0) {
        why_not = program + " can't be started";
        return false;
    }
    // After eventually's ten seconds this gives up and stops the process, so it cannot take the
    // name later.
    if (!eventually([name] { return name_has_owner(name); })) {
        why_not = program + " did not take its name on the bus";
        stop(pid);
        return false;
    }
    return true;
}

} // namespace

// Returns a copy, so the caller can read it while logging goes on.
std::vector<std::string> TestDesktop::glib_warnings() {
    std::lock_guard lock(s_warnings_mutex);
    return s_warnings;
}

// Checks ready at once and then every 20 ms for about ten seconds. A condition that only turns
// true after the deadline counts as a failure.
bool eventually(std::function<bool()> const& ready) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void TestDesktop::start() {
    // Calling start() a second time is a setup error, not a no-op.
    if (s_desktop)
        die("started twice");
    s_desktop.reset(new TestDesktop());
    s_desktop->build();
    // Warnings logged from here on are recorded.
    g_log_set_writer_func(&record_warnings, nullptr, nullptr);
    // Runs at exit() too, which is how death-test children end: their bus and keyring go with them.
    std::atexit([] { s_desktop.reset(); });
}

// Dies instead of handing out a reference to nothing.
TestDesktop& TestDesktop::get() {
    if (!s_desktop)
        die("TestDesktop::start() was not called");
    return *s_desktop;
}

void TestDesktop::build() {
    // A death-test child may end by abort(), which runs no clean-up: its folder goes inside its parent's,
    // which the parent removes.
    char const* parent = std::getenv("QV_TEST_DESKTOP_ROOT");
    std::string pattern =
        parent ? std::string(parent) + "/child.XXXXXX" : std::string("/tmp/qv-platform-test.XXXXXX");
    // mkdtemp fills in the X's in place, so pattern becomes the new folder's path.
    if (!::mkdtemp(pattern.data()))
        die("can't make a temporary folder");
    m_root = pattern;
    if (!parent)
        ::setenv("QV_TEST_DESKTOP_ROOT", pattern.c_str(), 1);
    for (char const* dir : {"home", "data/applications", "config", "data-dirs", "run", "bin"})
        std::filesystem::create_directories(m_root / dir);
    ::chmod((m_root / "run").c_str(), 0700);

    // A bus with no service folders: nothing starts by itself, so each test decides which services exist.
    write_or_die(m_root / "bus.conf",
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>session</type><listen>unix:dir=" +
                     (m_root / "run").string() +
                     "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                     "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                     "<allow own=\"*\"/></policy></busconfig>\n");
    // The daemon prints its address on descriptor 3, and build() blocks reading that line before
    // going on.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        die("no pipe");
    // With --nofork the daemon stays the spawned child, so stop() signals and reaps the real
    // process.
    m_bus_pid = spawn(
        {"dbus-daemon", "--nofork", "--print-address=3", "--config-file=" + (m_root / "bus.conf").string()},
        -1, fds[1]);
    ::close(fds[1]);
    char c;
    // Reading ends at the newline or at end of file. If the daemon dies, its write end closes,
    // read returns 0 and the address stays empty.
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        m_bus_address += c;
    ::close(fds[0]);
    if (m_bus_pid <= 0 || m_bus_address.empty())
        die("can't start dbus-daemon");

    // Stand-ins for the browser and the file manager: they log their role and their argument.
    auto script = m_root / "bin" / "fake-open";
    // Each run appends one line, the role and then the first argument, which opened() reads back.
    write_or_die(script, "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" >> '" +
                             (m_root / "opened.log").string() + "'\n");
    ::chmod(script.c_str(), 0755);
    // GIO finds these handlers through XDG_DATA_HOME/applications and the defaults through
    // XDG_CONFIG_HOME/mimeapps.list, both exported below.
    write_or_die(m_root / "data/applications/qv-test-browser.desktop",
                 desktop_entry("Browser", script.string() + " browser %u",
                               "x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                               "x-scheme-handler/tel;x-scheme-handler/file;"));
    write_or_die(m_root / "data/applications/qv-test-files.desktop",
                 desktop_entry("Files", script.string() + " files %u", "inode/directory;"));
    write_or_die(m_root / "config/mimeapps.list", "[Default Applications]\n"
                                                  "x-scheme-handler/http=qv-test-browser.desktop\n"
                                                  "x-scheme-handler/https=qv-test-browser.desktop\n"
                                                  "x-scheme-handler/mailto=qv-test-browser.desktop\n"
                                                  "x-scheme-handler/tel=qv-test-browser.desktop\n"
                                                  "x-scheme-handler/file=qv-test-browser.desktop\n"
                                                  "inode/directory=qv-test-files.desktop\n");

    ::setenv("HOME", (m_root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (m_root / "data-dirs").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (m_root / "run").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", m_bus_address.c_str(), 1);
    ::setenv("GIO_USE_VFS", "local", 1);
}

// The helper daemons stop first, while the bus they registered on is still up.
TestDesktop::~TestDesktop() {
    stop(m_notification_pid);
    stop(m_keyring_pid);
    // The process's shared session connection raises SIGTERM when its bus goes away, from whichever thread
    // runs its main context (the notification thread does): this bus going is the end of the test, not a
    // reason to end.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
    }
    stop(m_bus_pid);
    std::error_code ec;
    // Errors go into ec, so the removal never throws from the destructor.
    std::filesystem::remove_all(m_root, ec);
}

bool TestDesktop::start_keyring(std::string& why_not) {
    // A daemon already started counts as success without any further check.
    if (m_keyring_pid > 0)
        return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        why_not = "no pipe";
        return false;
    }
    // The password comes on standard input; an empty one would make it try to prompt.
    m_keyring_pid = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                           "--control-directory=" + (m_root / "run" / "keyring").string()},
                          fds[0], -1);
    ::close(fds[0]);
    (void)!::write(fds[1], "quorvel-test", 12);
    ::close(fds[1]);
    // The write end is closed first, so the daemon sees end of input after the password. Success
    // is then judged only by its taking org.freedesktop.secrets.
    return wait_for_name(m_keyring_pid, "gnome-keyring-daemon", "org.freedesktop.secrets", why_not);
}

bool TestDesktop::start_notification_server(std::string& why_not) {
    if (m_notification_pid > 0)
        return true;
    // Returns the reason in why_not, so a caller can report or skip.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        why_not = "dunst needs a display and there is none";
        return false;
    }
    m_notification_pid = spawn({"dunst"}, -1, -1);
    return wait_for_name(m_notification_pid, "dunst", "org.freedesktop.Notifications", why_not);
}

void TestDesktop::stop_notification_server() {
    stop(m_notification_pid);
    // stop() only guarantees that the process has ended. This also waits until the bus has dropped
    // the name, so a following test sees no server.
    eventually([] { return !name_has_owner("org.freedesktop.Notifications"); });
}

// Polls the log until it has at least count lines or time runs out, and returns the lines read
// last, which may be fewer.
std::vector<std::string> TestDesktop::opened(std::size_t count) {
    std::vector<std::string> lines;
    auto read_lines = [&] {
        lines.clear();
        auto text = read_file(m_root / "opened.log");
        // A missing log means nothing has been opened yet, which satisfies only a count of zero.
        if (!text)
            return count == 0;
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines.size() >= count;
    };
    eventually(read_lines);
    return lines;
}

BusPeer::BusPeer() {
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    GError* error = nullptr;
    // Connects by address instead of through the shared connection, so this peer has its own
    // unique name and is a separate sender from the code under test.
    char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    m_connection = g_dbus_connection_new_for_address_sync(
        address ? address : "",
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!m_connection)
        die(std::string("bus peer: ") + error->message);
    // The loop thread makes m_context its thread default. Callbacks set up inside run_on_peer are
    // therefore dispatched on this thread.
    m_thread = std::thread([this] {
        g_main_context_push_thread_default(m_context);
        g_main_loop_run(m_loop);
        g_main_context_pop_thread_default(m_context);
    });
}

// Runs fn on the peer thread and blocks until it has finished. call lives in this frame, and the
// wait keeps the frame alive until the callback has set the value.
template <class F> void BusPeer::run_on_peer(F&& fn) {
    struct Call {
        std::function<void()> fn;
        std::promise<void> done;
    } call{std::forward<F>(fn), {}};
    auto future = call.done.get_future();
    g_main_context_invoke(
        m_context,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            c->fn();
            c->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &call);
    future.wait();
}

BusPeer::~BusPeer() {
    // Registrations and subscriptions are undone on the peer thread, where they were made. Only
    // after that are the loop quit and the thread joined.
    run_on_peer([this] {
        for (guint id : m_registrations)
            g_dbus_connection_unregister_object(m_connection, id);
        for (guint id : m_subscriptions)
            g_dbus_connection_signal_unsubscribe(m_connection, id);
    });
    g_main_loop_quit(m_loop);
    m_thread.join();
    // The connection and the introspection data are freed only once the thread has stopped and can
    // no longer use them.
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
    for (auto* node : m_nodes)
        g_dbus_node_info_unref(node);
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

// Registers the first interface of the XML at path, then asks for name without queueing. Returns
// true only if both succeed.
bool BusPeer::serve(std::string const& name, std::string const& path, std::string const& introspection_xml,
                    MethodHandler handler) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml.c_str(), nullptr);
    if (!node || !node->interfaces || !node->interfaces[0])
        die("bad introspection XML");
    m_nodes.push_back(node);
    // Each handler sits in its own heap block, so the pointer given to GDBus survives later growth
    // of the vector.
    m_method_handlers.push_back(std::make_unique<MethodHandler>(std::move(handler)));
    auto* user_data = m_method_handlers.back().get();

    // A single static table serves every registration, because GDBus keeps the pointer. Each
    // handler is found through data.
    static GDBusInterfaceVTable const vtable = {
        [](GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
            GVariant* reply = (*static_cast<MethodHandler*>(data))(method, parameters);
            g_dbus_method_invocation_return_value(invocation, reply);
        },
        nullptr,
        nullptr,
        {}};
    bool owned = false;
    run_on_peer([&] {
        guint id = g_dbus_connection_register_object(m_connection, path.c_str(), node->interfaces[0], &vtable,
                                                     user_data, nullptr, nullptr);
        if (id)
            m_registrations.push_back(id);
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            // Reply 1 means this connection became the primary owner. Any other reply, or a failed
            // registration, counts as not owned.
            owned = id && result == 1;
            g_variant_unref(reply);
        }
    });
    return owned;
}

void BusPeer::watch_signal(std::string const& interface_name, std::string const& member,
                           SignalHandler handler) {
    // A heap block per handler, so its address survives later additions to the vector.
    m_signal_handlers.push_back(std::make_unique<SignalHandler>(std::move(handler)));
    auto* user_data = m_signal_handlers.back().get();
    run_on_peer([&] {
        // Sender, path and arg0 are left null, so a signal from any emitter on any object path
        // matches.
        m_subscriptions.push_back(g_dbus_connection_signal_subscribe(
            m_connection, nullptr, interface_name.c_str(), member.c_str(), nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, gchar const*, gchar const* path, gchar const*, gchar const*,
               GVariant* parameters,
               gpointer data) { (*static_cast<SignalHandler*>(data))(path, parameters); },
            user_data, nullptr));
    });
    // The bus applies the match rule asynchronously; a round trip makes sure it is in place before a test
    // emits.
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply)
        g_variant_unref(reply);
}

} // namespace quorvel::platform::testing
