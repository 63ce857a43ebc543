/*
 * Tests the updater's parts on their own: reading release descriptions, putting a new program file
 * in place, finding a replaceable AppImage, restarting through exec, building an updater from
 * settings, and a check against a server that never takes the connection. Files live in a
 * temporary folder and the network test uses a real listening socket on the loopback address.
 * Tables of input and expected message cover the refusals, and each row is wrapped in SCOPED_TRACE
 * so that a failure names its input. Every test builds what it needs, so they don't depend on each
 * other's order.
 */
#include "platform/updater.hpp"

#include "platform/test_signing_key.hpp"
#include "runtime/runtime.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TempDir;
using quorvel::testing::write_test_file;
using testing::TestSigningKey;

// Lists the names directly inside `folder`, sorted so that comparisons don't depend on the
// directory's iteration order; the tests use it to show that no temporary file is left beside the
// target.
std::vector<std::string> names_in(fs::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Version and signature are the same in every case, so only url and notes vary; a JSON null for
// "notes" gives nothing, the same as an absent key.
TEST(ReleaseDescription, ReadsThePackageOfThisPlatform) {
    struct Case {
        std::string_view body;
        std::string_view url;
        std::optional<std::string> notes;
    };
    // The second case finds its package only under "platforms" by the key "linux-x86_64", ignoring
    // the windows entry; in the third, the top-level url and signature win over the platform's own
    // entry.
    Case const CASES[] = {
        {R"({"version":"0.5.0","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z",
             "url":"https://dl.example/q.AppImage","signature":"c2ln"})",
         "https://dl.example/q.AppImage", "Fixes"},
        {R"({"version":"0.5.0","notes":null,"platforms":{
             "windows-x86_64":{"url":"https://dl.example/q.msi","signature":"d2lu"},
             "linux-x86_64":{"url":"https://dl.example/q.AppImage","signature":"c2ln"}}})",
         "https://dl.example/q.AppImage", std::nullopt},
        // A package at the top level serves every platform.
        {R"({"version":"0.5.0","url":"https://dl.example/q.AppImage","signature":"c2ln",
             "platforms":{"linux-x86_64":{"url":"https://dl.example/other","signature":"x"}}})",
         "https://dl.example/q.AppImage", std::nullopt},
        // Plain http reaches only this computer.
        {R"({"version":"0.5.0","url":"http://127.0.0.1:8080/q.AppImage","signature":"c2ln"})",
         "http://127.0.0.1:8080/q.AppImage", std::nullopt},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.body);
        auto const release = parse_release(c.body, "linux-x86_64");
        // ASSERT ends this case on a failed parse, because the lines below dereference the
        // release.
        ASSERT_TRUE(release) << release.error().message();
        EXPECT_EQ(release->version, "0.5.0");
        EXPECT_EQ(release->url, c.url);
        EXPECT_EQ(release->signature, "c2ln");
        EXPECT_EQ(release->notes, c.notes);
    }
}

TEST(ReleaseDescription, RefusesDescriptionsWithoutAUsablePackage) {
    struct Case {
        std::string_view body;
        std::string_view error;
    };
    Case const CASES[] = {
        {"", "The release description is not valid JSON: "},
        {R"(["0.5.0"])", "The release description is not a JSON object."},
        {R"({"version":"0.5.0","version":"0.6.0","url":"https://a/b","signature":"s"})",
         "The release description is not valid JSON: "},
        {R"({"url":"https://a/b","signature":"s"})", "The release description has no \"version\"."},
        {R"({"version":5,"url":"https://a/b","signature":"s"})",
         "The release description's \"version\" is not text."},
        {R"({"version":"0.5.0","notes":["x"],"url":"https://a/b","signature":"s"})",
         "The release description's \"notes\" is not text."},
        {R"({"version":"0.5.0","url":"https://a/b"})", "The release description has no \"signature\"."},
        {R"({"version":"0.5.0"})", "The release description names no package."},
        {R"({"version":"0.5.0","platforms":{"windows-x86_64":{"url":"https://a/b","signature":"s"}}})",
         "The release description has no package for linux-x86_64."},
        {R"({"version":"0.5.0","url":"http://a/b","signature":"s"})",
         "The release package's address is not an https URL: http://a/b"},
        {R"({"version":"0.5.0","url":"file:///tmp/q","signature":"s"})",
         "The release package's address is not an https URL: file:///tmp/q"},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.body);
        auto const release = parse_release(c.body, "linux-x86_64");
        ASSERT_FALSE(release);
        EXPECT_TRUE(release.error().message().starts_with(c.error)) << release.error().message();
    }
}

TEST(ReplaceProgram, PutsAWholeExecutableInPlace) {
    TempDir dir;
    auto const target = dir.path() / "Quorvel.AppImage";
    // The old file is shorter and has mode 0600, so the checks below show that the content and the
    // 0755 mode both come from replace_program.
    write_test_file(target, "old program");
    ::chmod(target.c_str(), 0600);
    // 300 * 1024 = 307200 bytes of one byte value, far longer than the old content.
    std::string const package(300 * 1024, '\x7f');

    ASSERT_TRUE(replace_program(target, package));
    EXPECT_EQ(testing::read_whole_file(target), package);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits of
    // st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Only the target is left: the new file written beside it was renamed over it, not copied.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Quorvel.AppImage"});
}

TEST(ReplaceProgram, LeavesNothingBehindWhenItFails) {
    TempDir dir;
    // A folder where the program should be: the rename fails after the new file was written.
    auto const target = dir.path() / "Quorvel.AppImage";
    // A non-empty folder at the target lets the new file be written beside it but makes the rename
    // fail.
    fs::create_directories(target / "inside");
    auto const replaced = replace_program(target, "new program");
    ASSERT_FALSE(replaced);
    // The message names the folder that holds the target, with the system's reason after ": ".
    EXPECT_TRUE(replaced.error().message().starts_with("Quorvel can't write its new version to " +
                                                       dir.path().string() + ": "))
        << replaced.error().message();
    // The new file was removed and the folder in the way was left untouched.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Quorvel.AppImage"});
    EXPECT_TRUE(fs::is_directory(target / "inside"));

    // Here the parent folder is missing, so the new file can't even be created and the message
    // names that missing folder.
    auto const missing = replace_program(dir.path() / "gone" / "Quorvel.AppImage", "new program");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Quorvel can't write its new version to " +
                                             (dir.path() / "gone").string() + ": No such file or directory");
}

TEST(ReplaceableAppImage, OnlyAnAppImageFileReplacesItself) {
    TempDir dir;
    auto const file = dir.path() / "Quorvel.AppImage";
    write_test_file(file, "program");
    fs::create_symlink(file, dir.path() / "link");
    fs::create_directories(dir.path() / "folder");

    auto const through_link = replaceable_appimage(dir.path() / "link");
    ASSERT_TRUE(through_link) << through_link.error().message();
    // The symbolic link resolves to the real file, so a later rename replaces the AppImage itself
    // rather than the link.
    EXPECT_EQ(*through_link, file);

    struct Case {
        std::optional<fs::path> appimage;
        std::string error;
    };
    std::string const managed =
        "This copy of Quorvel is managed by the system: update it the way it was installed.";
    // No path and an empty path both mean the program isn't an AppImage; a relative path is
    // refused, as are a missing path and a folder.
    Case const CASES[] = {
        {std::nullopt, managed},
        {fs::path(), managed},
        {fs::path("Quorvel.AppImage"), "Quorvel can't tell where its AppImage is: Quorvel.AppImage"},
        {dir.path() / "missing", "Quorvel can't find its AppImage " + (dir.path() / "missing").string() +
                                     ": No such file or directory"},
        {dir.path() / "folder", "Quorvel's AppImage " + (dir.path() / "folder").string() + " is not a file."},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.appimage ? c.appimage->string() : "(unset)");
        auto const found = replaceable_appimage(c.appimage);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message(), c.error);
    }
}

TEST(ExecRestarterDeathTest, StartsTheProgramWithTheSameArgumentsAndNoOtherDescriptors) {
    // EXPECT_EXIT runs this in a child process, so the exec replaces only the child.
    auto const restart = [] {
        int const fd = ::open("/dev/null", O_RDONLY); // inheritable on purpose
        // With sh -c the argument after the script becomes $0, so the script checks that "zero"
        // and the single argument "a b" arrived unchanged and that the descriptor opened above is
        // closed in the new program; only then does it exit with 7.
        std::string const script = "[ \"$0\" = zero ] && [ \"$1\" = 'a b' ] && [ ! -e /proc/$$/fd/" +
                                   std::to_string(fd) + " ] && exit 7; exit 1";
        (void)ExecRestarter().restart("/bin/sh", {"quorvel", "-c", script, "zero", "a b"});
        // Reached only if restart returned, giving an exit code distinct from the script's 7 and
        // 1.
        std::exit(2);
    };
    EXPECT_EXIT(restart(), ::testing::ExitedWithCode(7), "");

    // A program that doesn't exist makes the exec fail, so restart returns its error in this
    // process instead of ending it.
    auto const failed = ExecRestarter().restart("/nonexistent/Quorvel.AppImage", {"quorvel"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Quorvel couldn't start its new version: No such file or directory");
}

TEST(UpdaterService, RefusesEndpointsThatAreNotHttpsAndUnreadableKeys) {
    auto service = UpdaterService::create({});
    ASSERT_TRUE(service) << service.error().message();
    TestSigningKey const signer;
    // All three placeholders appear; building an updater makes no request, so the unreachable port
    // doesn't matter here.
    UpdaterSettings settings{"https://127.0.0.1:1/u/{{target}}-{{arch}}/{{current_version}}",
                             signer.public_key(),
                             "0.4.0",
                             "linux",
                             "x86_64",
                             "linux-x86_64"};
    auto const good = (*service)->updater(settings);
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(good->current_version(), "0.4.0");

    struct Case {
        std::string endpoint;
        std::string key;
        std::string error;
    };
    Case const CASES[] = {
        {"http://updates.example.invalid/u/{{target}}", signer.public_key(),
         "The update endpoint is not an https URL: http://updates.example.invalid/u/linux"},
        {"http://127.0.0.1.example.invalid/u", signer.public_key(),
         "The update endpoint is not an https URL: http://127.0.0.1.example.invalid/u"},
        {"https:/no-host", signer.public_key(), "The update endpoint is not an https URL: https:/no-host"},
        {"https://127.0.0.1:1/u", "", "The public key is not a minisign public key."},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.endpoint);
        auto const updater =
            (*service)->updater({c.endpoint, c.key, "0.4.0", "linux", "x86_64", "linux-x86_64"});
        ASSERT_FALSE(updater);
        EXPECT_EQ(updater.error().message(), c.error);
    }
}

// A server whose handshake never completes: the one place in its queue is taken by a connection nobody
// accepts, so the system drops every later handshake and a connect waits until its limit ends it.
TEST(UpdaterService, AServerThatNeverTakesTheConnectionEndsTheCheckAtTheConnectLimit) {
    int const server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int const filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    ASSERT_GE(filler, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Binding to port 0 lets the system pick a free port, which getsockname reads back for the
    // endpoint.
    ASSERT_EQ(::listen(server, 0), 0);
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The filler's connection completes into the queue and is never accepted.
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    UpdaterService::Options options;
    // A short connect limit, so the check's end is measured against 200 ms rather than the 30 s
    // default.
    options.connect_timeout = std::chrono::milliseconds(200);
    auto service = UpdaterService::create(std::move(options));
    ASSERT_TRUE(service) << service.error().message();
    TestSigningKey const signer;
    // An https endpoint is fine because the TLS handshake never starts, so no certificate is
    // needed.
    auto const updater = (*service)->updater({"https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                                                  "/u",
                                              signer.public_key(), "0.4.0", "linux", "x86_64", "linux-x86_64"});
    ASSERT_TRUE(updater) << updater.error().message();
    runtime::Runtime rt(runtime::Runtime::Options{1, 1});
    // The promise sits behind a shared_ptr so that the callback's copy keeps it alive; it gets
    // true when the check failed.
    auto checked = std::make_shared<std::promise<bool>>();
    auto ended = checked->get_future();
    updater->check(rt, [checked](Result<std::optional<Release>> result) { checked->set_value(!result); });
    // Far beyond the limit, and far below the transfer's own stall limit (30 s).
    bool const in_time = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    (*service)->shutdown();
    ASSERT_TRUE(in_time) << "the check was still connecting long after its limit";
    // True means the check ended in a failure rather than with a release or nothing.
    EXPECT_TRUE(ended.get()) << "a server that never took the connection answered";
    ::close(filler);
    ::close(server);
}

} // namespace
} // namespace quorvel::platform
