/*
 * Tests the desktop autostart entry from end to end. Each XdgAutostartTest case works in a folder
 * of its own under the test desktop root, where it writes entries through XdgAutostart and checks
 * the file text, the enabled answer and the error sentences. One case has GLib launch the entry
 * the way a session would, to see which path and argument the program receives. The Exec quoting
 * helpers are checked by round trips and by fixed inputs. The AppImage case starts a second run of
 * this test binary inside a mount, collects its answers from a file, and compares them with the
 * expected ones.
 */
#include "platform/autostart.hpp"

#include "base/files.hpp"
#include "platform/dirs.hpp"
#include "platform/private/glib_ptr.hpp"
#include "platform/test_desktop.hpp"
#include "testing/own_mount.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <utility>
#include <vector>

namespace quorvel::platform {
namespace {

using testing::TestDesktop;

// The identifier gives entry_file()'s file name, and "--at-login" is the argument the launch test
// expects to find in its log.
AutostartEntry quorvel_entry() {
    return {"es.brivok.quorvel", "Quorvel", "--at-login"};
}

class XdgAutostartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder is named after the running test, so no case sees another's entries or logs.
        m_dir = TestDesktop::get().root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(m_dir);
    }

    std::filesystem::path entry_file() const {
        // This must equal entry_path() for config home `m_dir/config`, which
        // WritesAPlainEntryAndRemovesIt checks.
        return m_dir / "config" / "autostart" / "es.brivok.quorvel.desktop";
    }

    // A program that writes its own path and arguments to `log`, one per line.
    std::filesystem::path recording_program(std::filesystem::path const& path,
                                            std::filesystem::path const& log) {
        std::filesystem::create_directories(path.parent_path());
        // printf writes $0 (the path the script was started by) and then each argument, one per
        // line, so the log ends in a newline only once all of it was written.
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << log.string() << "'\n";
        // Without the execute bit the launch would fail.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    std::filesystem::path m_dir;
};

TEST_F(XdgAutostartTest, TheDesktopStartsTheProgramWithItsArgumentWhateverItsPath) {
    // Characters that the Exec quoting and the key-file escapes each have to survive.
    for (std::string name : {"plain", "with space", "quo\"te", "do$llar `tick`", "back\\slash", "naïve"}) {
        SCOPED_TRACE(name);
        auto const log = m_dir / "log.txt";
        // Removing the old log keeps a log left over from the previous name from satisfying the
        // wait below.
        std::filesystem::remove(log);
        auto const program = recording_program(m_dir / "bin" / name / "quorvel", log);
        XdgAutostart autostart(quorvel_entry(), m_dir / "config", program);
        ASSERT_TRUE(autostart.enable());
        // value_or(false) counts an error as "not enabled", so an error fails this check.
        EXPECT_EQ(autostart.is_enabled().value_or(false), true);

        // Started the way the session starts autostart entries.
        GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(entry_file().c_str()));
        ASSERT_TRUE(info);
        GError* error = nullptr;
        ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &error))
            << (error ? error->message : "");
        // The launched script runs as a separate process, so the log is waited for rather than
        // read at once.
        ASSERT_TRUE(testing::eventually([&] { return read_file(log).value_or("").ends_with("\n"); }));
        // "$0" gives back the exact program path and "$@" the single argument, which shows that
        // both survived quoting and escaping unchanged.
        EXPECT_EQ(read_file(log).value_or(""), program.string() + "\n--at-login\n");
    }
}

TEST_F(XdgAutostartTest, WritesAPlainEntryAndRemovesIt) {
    // The "$" is backslash-escaped by quote_exec_argument ("\$"), and the key-file layer then
    // doubles that backslash ("\\$"), as the expected Exec line shows.
    XdgAutostart autostart(quorvel_entry(), m_dir / "config",
                           std::filesystem::path("/opt/Quorvel $1/quorvel"));
    EXPECT_EQ(autostart.entry_path(), entry_file());
    // With no file yet, is_enabled answers false; value_or(true) makes an error fail this check.
    EXPECT_EQ(autostart.is_enabled().value_or(true), false);
    ASSERT_TRUE(autostart.enable());
    // Keys appear in the order entry_text sets them, and GLib writes booleans as "true" and
    // "false".
    EXPECT_EQ(read_file(entry_file()).value_or(""), "[Desktop Entry]\n"
                                                    "Type=Application\n"
                                                    "Name=Quorvel\n"
                                                    "Exec=\"/opt/Quorvel \\\\$1/quorvel\" \"--at-login\"\n"
                                                    "Icon=es.brivok.quorvel\n"
                                                    "Terminal=false\n"
                                                    "X-GNOME-Autostart-enabled=true\n");
    // Enabling twice just writes the entry again.
    ASSERT_TRUE(autostart.enable());
    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(std::filesystem::exists(entry_file()));
    // Once the file is gone, symlink_status reports not_found and is_enabled answers false without
    // reading anything.
    EXPECT_EQ(autostart.is_enabled().value_or(true), false);
    // Nothing left to remove is not a failure.
    EXPECT_TRUE(autostart.disable());
    // No temporary file stays behind.
    EXPECT_TRUE(std::filesystem::is_empty(entry_file().parent_path()));
}

TEST_F(XdgAutostartTest, IsEnabledOnlyWhenTheEntryStartsThisProgram) {
    struct Case {
        char const* name;
        char const* text;
        bool enabled;
    };
    // Each text is judged through first_exec_argument. "/opt/q/quorvel%f" gives no argument
    // because %f is a field code, and a key outside a [Desktop Entry] group makes loading fail,
    // which also reads as false.
    Case const CASES[] = {
        {"ours", "[Desktop Entry]\nType=Application\nExec=\"/opt/q/quorvel\" --at-login\n", true},
        {"ours, unquoted", "[Desktop Entry]\nExec=/opt/q/quorvel\n", true},
        {"another program", "[Desktop Entry]\nExec=\"/usr/bin/other\" --at-login\n", false},
        {"an older copy of us", "[Desktop Entry]\nExec=\"/home/u/Old/quorvel\" --at-login\n", false},
        {"switched off by the desktop",
         "[Desktop Entry]\nExec=/opt/q/quorvel\nX-GNOME-Autostart-enabled=false\n", false},
        {"hidden", "[Desktop Entry]\nExec=/opt/q/quorvel\nHidden=true\n", false},
        {"no Exec", "[Desktop Entry]\nType=Application\n", false},
        {"Exec in another group", "[Other]\nExec=/opt/q/quorvel\n", false},
        {"not a key file", "Exec=/opt/q/quorvel\n", false},
        {"a field code in the path", "[Desktop Entry]\nExec=/opt/q/quorvel%f\n", false},
    };
    XdgAutostart autostart(quorvel_entry(), m_dir / "config", std::filesystem::path("/opt/q/quorvel"));
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(entry_file().parent_path());
        // The stream truncates, so each case replaces the previous entry completely.
        std::ofstream(entry_file()) << c.text;
        auto const enabled = autostart.is_enabled();
        // Every case must come back as an answer rather than an error: unreadable or foreign text
        // means "not enabled".
        ASSERT_TRUE(enabled) << enabled.error().message();
        EXPECT_EQ(*enabled, c.enabled);
    }
}

TEST_F(XdgAutostartTest, FailuresSayWhatCouldNotBeDone) {
    // A configuration folder that is a file can't hold the entry; an entry that is a folder can't be read.
    std::ofstream(m_dir / "file") << "x";
    // The entry path becomes a folder with a child in it: removing it fails as "Directory not
    // empty", and reading it fails as "Is a directory".
    std::filesystem::create_directories(m_dir / "odd" / "autostart" / "es.brivok.quorvel.desktop");
    std::filesystem::create_directories(m_dir / "odd" / "autostart" / "es.brivok.quorvel.desktop" / "x");

    XdgAutostart no_home(quorvel_entry(), std::nullopt, std::filesystem::path("/opt/q/quorvel"));
    XdgAutostart no_program(quorvel_entry(), m_dir / "config", std::nullopt);
    // Here the configuration folder is a plain file, so create_directories for its autostart
    // folder fails with "Not a directory".
    XdgAutostart blocked(quorvel_entry(), m_dir / "file", std::filesystem::path("/opt/q/quorvel"));
    XdgAutostart odd(quorvel_entry(), m_dir / "odd", std::filesystem::path("/opt/q/quorvel"));
    // A lone 0xff byte is never valid UTF-8.
    XdgAutostart not_text(quorvel_entry(), m_dir / "config", std::filesystem::path("/opt/\xff/quorvel"));
    XdgAutostart percent(quorvel_entry(), m_dir / "config", std::filesystem::path("/opt/100%/quorvel"));

    std::string const ENABLE = "Quorvel couldn't set itself to start with the computer: ";
    std::string const DISABLE = "Quorvel couldn't stop starting with the computer: ";
    std::string const QUERY = "Quorvel couldn't tell whether it starts with the computer: ";
    struct Case {
        char const* name;
        Result<void> result;
        std::string message;
    };
    // The calls run while the array is built, once each and in the listed order. The no-program,
    // not-text and percent cases fail in entry_text before any folder is made.
    Case const CASES[] = {
        {"enable, no home", no_home.enable(), ENABLE + "your configuration folder can't be found"},
        {"disable, no home", no_home.disable(), DISABLE + "your configuration folder can't be found"},
        {"enable, no program path", no_program.enable(), ENABLE + "the program's own path can't be read"},
        {"enable, path not text", not_text.enable(), ENABLE + "the program's path isn't valid text"},
        {"enable, path with a percent sign", percent.enable(), ENABLE + "the program's path holds a \"%\""},
        {"enable, folder blocked", blocked.enable(), ENABLE + "Not a directory"},
        {"disable, entry is a full folder", odd.disable(), DISABLE + "Directory not empty"},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error().message(), c.message);
    }
    // The entry exists as a directory, so symlink_status is not not_found and read_file's error is
    // the one wrapped.
    auto const unreadable = odd.is_enabled();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), QUERY + "Is a directory");
    EXPECT_EQ(no_home.is_enabled().error().message(), QUERY + "your configuration folder can't be found");
    // No failing call created the configuration folder; every one stopped before
    // create_directories, or, for `blocked`, used another folder.
    EXPECT_FALSE(std::filesystem::exists(m_dir / "config"));
}

TEST(ExecArguments, QuotedArgumentsReadBackWhole) {
    // For example, "%" quotes to "\"%%\"" and reads back as "%", an empty argument quotes to
    // "\"\"" and reads back as "", and a tab is allowed because it sits inside quotes.
    for (std::string_view argument : {"", "/a b", "\"", "`$\\", "%", "%%u", "naïve", "a\tb"}) {
        SCOPED_TRACE(argument);
        EXPECT_EQ(first_exec_argument(quote_exec_argument(argument) + " --at-login"), std::string(argument));
    }
    struct Case {
        std::string_view exec;
        std::optional<std::string> first;
    };
    // The rejected forms are: a field code, an unclosed quote, text right after the closing quote,
    // a backslash before a letter the format doesn't escape, a reserved character outside quotes,
    // and an empty first word (also from a leading space).
    Case const CASES[] = {
        {"/usr/bin/q --at-login", "/usr/bin/q"},
        {"/usr/bin/q", "/usr/bin/q"},
        {"/a%%b", "/a%b"},
        {"\"/a\"", "/a"},
        {"/a%U", std::nullopt},
        {"\"/a", std::nullopt},
        {"\"/a\"b", std::nullopt},
        {"\"/a\\nb\"", std::nullopt},
        {"/a$b", std::nullopt},
        {"", std::nullopt},
        {" /a", std::nullopt},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.exec);
        EXPECT_EQ(first_exec_argument(c.exec), c.first);
    }
}

TEST(RunningProgramPath, IsTheExecutableWhenNoAppImageMountHoldsIt) {
    std::error_code ec;
    auto const exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    auto const image = TestDesktop::get().root() / "Quorvel.AppImage";
    std::ofstream(image) << "x";
    // The folder of the test's own executable holds it, but is no mount of its own: here no AppImage runs,
    // whatever the variables say (the AppImage's own mount is the case of RunningAppImage below).
    std::string const mounted = exe.parent_path().string();
    struct Case {
        std::string_view name;
        std::optional<std::string> appimage;
        std::optional<std::string> appdir;
        std::filesystem::path expected;
    };
    // The rejections here come from different places: APPIMAGE fails its checks for not being
    // absolute, not existing or not being a regular file; APPDIR fails for being "/", for being
    // relative, or for being the executable itself; and the program's folder is rejected by
    // is_mount_holding because it is no mount point.
    Case const CASES[] = {
        {"APPDIR the program's folder", image.string(), mounted, exe},
        {"the program's folder with a trailing slash", image.string(), mounted + "/", exe},
        {"APPDIR the root", image.string(), "/", exe},
        {"set by a parent AppImage, no APPDIR", image.string(), std::nullopt, exe},
        {"set by a parent AppImage, its own APPDIR", image.string(), TestDesktop::get().root().string(), exe},
        {"APPDIR is the executable itself", image.string(), exe.string(), exe},
        {"APPDIR relative", image.string(), "bin", exe},
        {"no APPIMAGE", std::nullopt, mounted, exe},
        {"empty APPIMAGE", "", mounted, exe},
        {"relative APPIMAGE", "Quorvel.AppImage", mounted, exe},
        {"missing APPIMAGE", (TestDesktop::get().root() / "missing.AppImage").string(), mounted, exe},
        {"APPIMAGE a folder", TestDesktop::get().root().string(), mounted, exe},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        // With no AppImage believed, running_program_path falls back to /proc/self/exe, which is
        // the same link `exe` was read from.
        EXPECT_EQ(running_program_path(c.appimage, c.appdir), c.expected);
        EXPECT_EQ(running_appimage(c.appimage, c.appdir), std::nullopt);
    }
}

// $APPDIR for each case of RunningAppImage, from where the program runs and the mount.
std::vector<std::pair<std::string, std::string>> appdir_cases(std::filesystem::path const& mount) {
    std::error_code ec;
    // Each process reads its own executable, so in the second run "a folder of the mount above the
    // program" lies inside the mount.
    auto const exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Both runs build this list in the same order; the first run uses only its names, and the
    // second run's folders are the ones tested.
    return {
        {"the root", "/"},
        {"the folder that holds the mount", mount.parent_path().string()},
        {"a folder of the mount above the program", exe.parent_path().string()},
        {"an unrelated folder", TestDesktop::get().root().string()},
        {"the mount", mount.string()},
        {"the mount with a trailing slash", mount.string() + "/"},
    };
}

// $APPIMAGE is believed only when $APPDIR is the mount point of the mount the running program lies on, as an
// AppImage's contents are mounted while it runs. The test binary runs again from a tmpfs of its own to play
// that program; there it writes, for each case, the AppImage it believes in and the program a new start runs.
TEST(RunningAppImage, IsBelievedOnlyForTheMountThatHoldsTheProgram) {
    // The second run sees this variable, answers every case, and returns so that its test passes
    // and it exits with status 0.
    if (char const* out = std::getenv("QV_APPIMAGE_ANSWERS")) {
        std::string const image = std::getenv("QV_APPIMAGE");
        std::ofstream answers(out);
        // Three lines are written per case: the name, the believed AppImage or "none", and the
        // program a new start would run.
        for (auto const& [name, appdir] : appdir_cases(std::getenv("QV_APPIMAGE_MOUNT"))) {
            auto const believed = running_appimage(image, appdir);
            auto const program = running_program_path(image, appdir);
            answers << name << "\n"
                    << (believed ? believed->string() : "none") << "\n"
                    << (program ? program->string() : "none") << "\n";
        }
        return;
    }
    auto const dir = TestDesktop::get().root() / "running-appimage";
    std::filesystem::remove_all(dir);
    auto const mount = dir / ".mount_Quorvel";
    std::filesystem::create_directories(mount);
    auto const image = dir / "Quorvel.AppImage";
    std::ofstream(image) << "x";
    auto const answers = dir / "answers";
    std::error_code ec;
    auto const exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec) << ec.message();
    // This is where the copy of the executable lies inside the mount, and so what
    // running_program_path names when no AppImage is believed.
    auto const inside = std::filesystem::path("usr") / "bin" / "quorvel";
    // The filter makes the second run execute only this test, which takes the answering branch
    // above.
    auto const run = quorvel::testing::run_from_own_mount(
        exe, mount, inside, {"--gtest_filter=RunningAppImage.IsBelievedOnlyForTheMountThatHoldsTheProgram"},
        {"QV_APPIMAGE_ANSWERS=" + answers.string(), "QV_APPIMAGE=" + image.string(),
         "QV_APPIMAGE_MOUNT=" + mount.string()});
    if (!run)
        GTEST_SKIP() << "this system gives no unprivileged process a mount namespace of its own";
    ASSERT_EQ(run->status, 0) << run->output;

    std::ifstream in(answers);
    // The trailing slash disappears under canonicalisation. Every other folder either is "/", or
    // is not the deepest mount point above the program, or does not contain it.
    std::set<std::string> const BELIEVED{"the mount", "the mount with a trailing slash"};
    auto const cases = appdir_cases(mount);
    for (auto const& c : cases) {
        std::string const& name = c.first;
        SCOPED_TRACE(name);
        std::string seen_name, believed, program;
        // The answers are read back in the order they were written, three lines per case.
        ASSERT_TRUE(std::getline(in, seen_name) && std::getline(in, believed) && std::getline(in, program));
        EXPECT_EQ(seen_name, name);
        bool const is_believed = BELIEVED.contains(name);
        EXPECT_EQ(believed, is_believed ? image.string() : "none");
        EXPECT_EQ(program, is_believed ? image.string() : (mount / inside).string());
    }
    std::filesystem::remove_all(dir);
}

TEST_F(XdgAutostartTest, AnAppImageSetByAParentIsNotWrittenIntoTheLoginItem) {
    std::error_code ec;
    auto const exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    auto const image = m_dir / "Other.AppImage";
    std::ofstream(image) << "x";
    // The lookup supplies only XDG_CONFIG_HOME, so the entry lands in this test's folder.
    XdgDirs const dirs("es.brivok.quorvel", [&](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_CONFIG_HOME")
            return (m_dir / "config").string();
        return std::nullopt;
    });
    ::setenv("APPIMAGE", image.c_str(), 1);
    ::unsetenv("APPDIR");
    // The variables are read here, while the object is built, so unsetting APPIMAGE afterwards
    // leaves its program path as it is.
    auto autostart = XdgAutostart::for_this_program(quorvel_entry(), dirs);
    ::unsetenv("APPIMAGE");

    ASSERT_TRUE(autostart.enable());
    auto const text = read_file(entry_file());
    ASSERT_TRUE(text) << text.error().message();
    // With APPDIR unset, running_appimage rejects the image, so Exec begins with this executable's
    // quoted path.
    EXPECT_NE(text->find("Exec=" + quote_exec_argument(exe.string())), std::string::npos) << *text;
    EXPECT_EQ(text->find(image.string()), std::string::npos) << *text;
    auto const enabled = autostart.is_enabled();
    ASSERT_TRUE(enabled) << enabled.error().message();
    // is_enabled compares Exec's first argument with the same path the entry was written from, so
    // it answers true.
    EXPECT_TRUE(*enabled);
}

} // namespace
} // namespace quorvel::platform
