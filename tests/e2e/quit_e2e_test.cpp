// The real program quitting: what it started to live on its own keeps running, however Quorvel is ended.

#include "testing/fake_site.hpp"
#include "testing/process_state.hpp"
#include "testing/temp_dir.hpp"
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
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::e2e {
namespace {

namespace fs = std::filesystem;

bool eventually(std::function<bool()> const& ready, std::chrono::milliseconds limit) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

void write_file(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Asks every shown top-level window of process `pid` to close, as a window manager's close button does.
// Without a window manager the top-level windows are the root's own children.
int close_windows_of(pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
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
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) != Success ||
            data == nullptr)
            continue;
        bool const ours = items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
        XFree(data);
        if (!ours)
            continue;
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
        fs::path const current = m_dir.path() / "data/es.brivok.quorvel/components/orx/current";
        write_file(
            current / "component.json",
            R"({"id":"orx","version":"1.0.0","target":"x86_64-unknown-linux-gnu","app":"bin/orx-app"})");
        write_file(current / "bin/orx-app", "#!/bin/sh\necho $$ > '" + m_pid_file.string() + ".tmp'\nmv '" +
                                                m_pid_file.string() + ".tmp' '" + m_pid_file.string() +
                                                "'\nwhile :; do sleep 0.1; done\n");
        fs::permissions(current / "bin/orx-app", fs::perms::owner_all);
        write_file(
            m_dir.path() / "hub/index.html",
            "<!doctype html><title>Hub</title><p id=state>opening</p><script src=\"/open.js\"></script>");
        write_file(m_dir.path() / "hub/open.js",
                   "window.quorvel.core.invoke('orx_open').then(() => { state.textContent = 'opened'; },"
                   " (e) => { state.textContent = String(e); });");
    }

    void TearDown() override {
        if (m_quorvel > 0) {
            ::kill(m_quorvel, SIGKILL);
            ::waitpid(m_quorvel, nullptr, 0);
        }
        if (m_program > 0)
            ::kill(m_program, SIGKILL);
    }

    void start_quorvel() {
        m_quorvel = start_program(QV_QUORVEL_PROGRAM, {.site_url = m_site.url(),
                                                       .hub = m_dir.path() / "hub",
                                                       .folders = m_dir.path(),
                                                       .error_log = m_dir.path() / "stderr.txt"});
        ASSERT_GT(m_quorvel, 0);
        ASSERT_TRUE(eventually([&] { return fs::exists(m_pid_file); }, std::chrono::seconds(60)))
            << "the Hub never started the component's program; Quorvel said:\n"
            << log();
        std::ifstream(m_pid_file) >> m_program;
        ASSERT_GT(m_program, 0);
    }

    // Whether Quorvel ended within a minute; it is reaped then.
    bool quorvel_ends() {
        int status = 0;
        bool const ended = eventually([&] { return ::waitpid(m_quorvel, &status, WNOHANG) == m_quorvel; },
                                      std::chrono::seconds(60));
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
    fs::path const m_pid_file = m_dir.path() / "orx-app.pid";
    pid_t m_quorvel = -1;
    pid_t m_program = -1;
};

// The program keeps running after Quorvel is gone, in a session of its own. A moment after Quorvel's end
// is enough to tell: what ended children before did so at once.
void expect_lives_on(pid_t program) {
    EXPECT_EQ(::getsid(program), program);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(testing::is_running(program)) << "the component's program ended with Quorvel";
}

TEST_F(ComponentProgram, KeepsRunningAfterSigtermToQuorvel) {
    start_quorvel();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(::kill(m_quorvel, SIGTERM), 0);
    ASSERT_TRUE(quorvel_ends()) << "Quorvel did not end after SIGTERM";
    expect_lives_on(m_program);
}

TEST_F(ComponentProgram, KeepsRunningAfterTheHubWindowCloses) {
    start_quorvel();
    if (HasFatalFailure())
        return;
    ASSERT_GT(close_windows_of(m_quorvel), 0) << "no window of Quorvel's was shown";
    ASSERT_TRUE(quorvel_ends()) << "Quorvel did not end when its Hub window closed";
    expect_lives_on(m_program);
}

} // namespace
} // namespace quorvel::e2e
