// The real program quitting: what it started to live on its own keeps running, however Quorvel is ended.

#include "base/hash.hpp"
#include "testing/fake_site.hpp"
#include "testing/process_state.hpp"
#include "testing/temp_dir.hpp"
#include "testing/zip_builder.hpp"
#include "tests/e2e/program_run.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::e2e {
namespace {

namespace fs = std::filesystem;

// Polls `ready` every 50 ms until it holds or `limit` passes. The final check after the deadline
// still counts a condition that came true during the last sleep, so even a zero limit asks once.
bool eventually(std::function<bool()> const& ready, std::chrono::milliseconds limit) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

// Missing parent folders are created first, so fixtures can be written deep under the temporary
// folder in any order; the file is truncated and written as raw bytes.
void write_file(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Asks every shown top-level window of process `pid` to close, as a window manager's close button does.
// Without a window manager the top-level windows are the root's own children.
int close_windows_of(pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
    // With no display nothing is asked, and the 0 returned makes the caller's ASSERT_GT fail.
    if (display == nullptr)
        return 0;
    Atom const wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Atom const protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom const delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Window root_return, parent_return;
    Window* children = nullptr;
    unsigned count = 0;
    int closed = 0;
    XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // Unmapped windows are skipped, so windows the program keeps hidden are not counted.
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        // _NET_WM_PID is read as a single CARDINAL; windows that lack the property are skipped
        // here.
        if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) != Success ||
            data == nullptr)
            continue;
        // For format 32, Xlib returns each item as a C long, so the value is read through unsigned
        // long rather than a 32-bit type.
        bool const ours = items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
        XFree(data);
        if (!ours)
            continue;
        // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW is the request a close button
        // sends. With NoEventMask it goes to the client that created the window, and that client
        // decides whether to close.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = children[i];
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, children[i], False, NoEventMask, &event);
        ++closed;
    }
    if (children != nullptr)
        XFree(children);
    // XCloseDisplay flushes the queued requests to the server. The count is of messages sent, not
    // of windows that actually closed.
    XCloseDisplay(display);
    return closed;
}

// The real program with an installed editor component that brings a program of its own, and a Hub whose
// page opens the editor at once. The component's program records its pid and then runs until killed.
class ComponentProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        m_site.add_static("/api/me", "null", {{"Content-Type", "application/json"}});
        m_site.add_static("/api/games", "[]", {{"Content-Type", "application/json"}});
        // start_program sets XDG_DATA_HOME to m_dir/data, so this is where Quorvel looks for the
        // installed component.
        fs::path const current = m_dir.path() / "data/es.brivok.quorvel/components/orx/current";
        std::string const installed =
            R"({"id":"orx","version":"1.0.0","target":"x86_64-unknown-linux-gnu","app":"bin/orx-app"})";
        write_file(current / "component.json", installed);
        // A second copy, outside the component folder, that the install test compares against to
        // show 1.0.0 is still current.
        write_file(m_dir.path() / "installed.json", installed);
        // The script writes its pid to a temporary name and then renames it, so the wait on the
        // file never reads a half-written pid. $$ is the pid of the shell that then loops until
        // killed.
        write_file(current / "bin/orx-app", "#!/bin/sh\necho $$ > '" + m_pid_file.string() + ".tmp'\nmv '" +
                                                m_pid_file.string() + ".tmp' '" + m_pid_file.string() +
                                                "'\nwhile :; do sleep 0.1; done\n");
        // This gives the owner execute rights, so the script can be started through its #! line.
        fs::permissions(current / "bin/orx-app", fs::perms::owner_all);
        write_file(
            m_dir.path() / "hub/index.html",
            "<!doctype html><title>Hub</title><p id=state>opening</p><script src=\"/open.js\"></script>");
        write_file(m_dir.path() / "hub/open.js",
                   "window.quorvel.core.invoke('orx_open').then(() => { state.textContent = 'opened'; },"
                   " (e) => { state.textContent = String(e); });");
    }

    void TearDown() override {
        // SIGKILL followed by waitpid, so a Quorvel still running after a failed test neither
        // lingers nor stays a zombie.
        if (m_quorvel > 0) {
            ::kill(m_quorvel, SIGKILL);
            ::waitpid(m_quorvel, nullptr, 0);
        }
        // The component's program is not this process's child, so it is killed but not waited for.
        if (m_program > 0)
            ::kill(m_program, SIGKILL);
    }

    void start_quorvel() {
        m_quorvel = start_program(QV_QUORVEL_PROGRAM, {.site_url = m_site.url(),
                                                       .hub = m_dir.path() / "hub",
                                                       .folders = m_dir.path(),
                                                       .error_log = m_dir.path() / "stderr.txt"});
        // ASSERTs in this helper only return from the helper, so each test checks HasFatalFailure
        // after calling it.
        ASSERT_GT(m_quorvel, 0);
        // The pid file appears only after the Hub page has invoked orx_open and the component's
        // program has run, so this wait also covers Quorvel's own start-up.
        ASSERT_TRUE(eventually([&] { return fs::exists(m_pid_file); }, std::chrono::seconds(60)))
            << "the Hub never started the component's program; Quorvel said:\n"
            << log();
        // An unreadable or non-numeric file leaves m_program at 0 or -1, and the next check
        // rejects either.
        std::ifstream(m_pid_file) >> m_program;
        ASSERT_GT(m_program, 0);
    }

    // Whether Quorvel ended within a minute; it is reaped then.
    bool quorvel_ends() {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs and returns its pid once it has
        // ended, reaping it in that same call.
        bool const ended = eventually([&] { return ::waitpid(m_quorvel, &status, WNOHANG) == m_quorvel; },
                                      std::chrono::seconds(60));
        // Marked gone so TearDown neither signals nor waits for a pid that may already have been
        // reused.
        if (ended)
            m_quorvel = -1;
        return ended;
    }

    std::string log() const {
        std::ifstream in(m_dir.path() / "stderr.txt");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    testing::TempDir m_dir;
    testing::FakeSite m_site;
    // Declared after m_dir, so m_dir is built first and its path is ready for this initializer.
    fs::path const m_pid_file = m_dir.path() / "orx-app.pid";
    // -1 means not started or already reaped; TearDown acts only on values above 0.
    pid_t m_quorvel = -1;
    pid_t m_program = -1;
};

// The program keeps running after Quorvel is gone, in a session of its own. A moment after Quorvel's end
// is enough to tell: what ended children before did so at once.
void expect_lives_on(pid_t program) {
    // A session id equal to the pid means the program leads a session of its own, outside
    // Quorvel's.
    EXPECT_EQ(::getsid(program), program);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(testing::is_running(program)) << "the component's program ended with Quorvel";
}

TEST_F(ComponentProgram, KeepsRunningAfterSigtermToQuorvel) {
    start_quorvel();
    // start_quorvel's fatal failures return only from that helper, so the test stops here itself.
    if (HasFatalFailure())
        return;
    // SIGTERM lets Quorvel run its own shutdown, unlike the SIGKILL in TearDown.
    ASSERT_EQ(::kill(m_quorvel, SIGTERM), 0);
    ASSERT_TRUE(quorvel_ends()) << "Quorvel did not end after SIGTERM";
    expect_lives_on(m_program);
}

TEST_F(ComponentProgram, KeepsRunningAfterTheHubWindowCloses) {
    start_quorvel();
    if (HasFatalFailure())
        return;
    // At least one close request must have been sent, or Quorvel would never be asked to end.
    ASSERT_GT(close_windows_of(m_quorvel), 0) << "no window of Quorvel's was shown";
    ASSERT_TRUE(quorvel_ends()) << "Quorvel did not end when its Hub window closed";
    expect_lives_on(m_program);
}

// SIGTERM while a component installation unpacks an archive that weighs little and unpacks to 1.5 GiB:
// Quorvel ends without writing on to the end, and the next start, which installs nothing, leaves neither
// the half-unpacked copy nor the download; the installed version still opens.
TEST_F(ComponentProgram, AnExitDuringAnInstallLeavesNothingBehindAndTheInstalledVersionStillOpens) {
    // This is the folder the installed 1.0.0 lives in; the working copies .unpacking,
    // .download.zip and .old are checked beneath it.
    fs::path const root = m_dir.path() / "data/es.brivok.quorvel/components/orx";
    fs::path const archive = m_dir.path() / "orx-2.0.0.zip";
    std::vector<testing::FilledZipEntry> entries{
        {"component.json", R"({"id":"orx","version":"2.0.0","target":"x86_64-unknown-linux-gnu"})", 0, 0},
        {"runtime/editor-core/src/cli.ts", "cli", 0, 0},
        {"launcher/index.html", "<p>launcher</p>", 0, 0}};
    // Each of the 24 entries is 64u << 20 bytes, which is 64 MiB, so together they unpack to 24 ×
    // 64 MiB = 1536 MiB (1.5 GiB) while the archive itself stays small.
    for (int i = 0; i < 24; ++i)
        entries.push_back({"data/" + std::to_string(i) + ".bin", "", 64u << 20, 0});
    testing::write_filled_zip(archive, entries);
    std::ifstream in(archive, std::ios::binary);
    std::string const bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The site announces 2.0.0 with the archive's real size and SHA-256, so the download passes
    // its checks and the installation goes on to unpack.
    m_site.add_static("/api/components/orx",
                      R"({"version":"2.0.0","size":)" + std::to_string(bytes.size()) + R"(,"sha256":")" +
                          sha256_hex(bytes) + R"(","url":"/files/orx-2.0.0.zip"})",
                      {{"Content-Type", "application/json"}});
    m_site.add_static("/files/orx-2.0.0.zip", bytes);
    // This Hub installs instead of opening, so no pid file will appear and start_quorvel cannot be
    // used; Quorvel is started directly below.
    write_file(m_dir.path() / "hub/open.js",
               "window.quorvel.core.invoke('component_install', {id: 'orx'}).then(() => {}, () => {});");

    m_quorvel = start_program(QV_QUORVEL_PROGRAM, {.site_url = m_site.url(),
                                                   .hub = m_dir.path() / "hub",
                                                   .folders = m_dir.path(),
                                                   .error_log = m_dir.path() / "stderr.txt"});
    ASSERT_GT(m_quorvel, 0);
    // A data folder inside .unpacking shows the unpack has reached the large entries, so the
    // SIGTERM lands in the middle of the unpack.
    ASSERT_TRUE(eventually([&] { return fs::exists(root / ".unpacking/data"); }, std::chrono::seconds(60)))
        << "the installation never began to unpack; Quorvel said:\n"
        << log();
    ASSERT_EQ(::kill(m_quorvel, SIGTERM), 0);
    auto const signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(quorvel_ends()) << "Quorvel did not end after SIGTERM";
    // The time to end is only printed, not asserted; quorvel_ends allows up to a minute.
    std::printf("Quorvel ended %lld ms after SIGTERM\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - signalled)
                                           .count()));
    EXPECT_FALSE(fs::exists(root / ".unpacking")) << "the unpack wrote on after Quorvel's end began";
    auto const text_of = [](fs::path const& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    };
    // installed.json holds the 1.0.0 descriptor, so equal text means the installed version was not
    // replaced.
    ASSERT_EQ(text_of(root / "current/component.json"), text_of(m_dir.path() / "installed.json"))
        << "the installation ran on to its end after SIGTERM";

    write_file(m_dir.path() / "hub/open.js",
               "window.quorvel.core.invoke('orx_open').then(() => { state.textContent = 'opened'; },"
               " (e) => { state.textContent = String(e); });");
    // The first run never opened the component, so no pid file exists yet and start_quorvel's wait
    // is for this run's open of 1.0.0.
    start_quorvel();
    if (HasFatalFailure())
        return;
    // The leftovers may be removed some time after start-up, which is why this waits instead of
    // checking once.
    EXPECT_TRUE(
        eventually([&] { return !fs::exists(root / ".unpacking") && !fs::exists(root / ".download.zip"); },
                   std::chrono::seconds(60)))
        << "what the interrupted installation left is still there";
    EXPECT_FALSE(fs::exists(root / ".old"));
}

} // namespace
} // namespace quorvel::e2e
