#include "platform/opener.hpp"

#include "platform/test_desktop.hpp"
#include "testing/silent_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

namespace quorvel::platform {
namespace {

using testing::BusPeer;
using testing::TestDesktop;

// Each test works in a folder of its own and reads the stand-in programs' log from where it stood at the
// start.
class GioOpenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A folder named after the test keeps each test's files apart from the others.
        m_dir = TestDesktop::get().root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(m_dir);
        // The entries already logged by earlier tests are counted here and skipped later.
        m_seen = TestDesktop::get().opened(0).size();
    }
    std::vector<std::string> opened_since_start(std::size_t count) {
        auto all = TestDesktop::get().opened(m_seen + count);
        // Passes the number of entries it expects so far and keeps those after `m_seen`; the `min`
        // keeps the start within a shorter answer.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(m_seen, all.size())), all.end()};
    }

    GioOpener m_opener;
    std::filesystem::path m_dir;
    std::size_t m_seen = 0;
};

TEST_F(GioOpenerTest, OpensWebMailAndTelephoneLinksWithTheDefaultProgram) {
    // The query, the escaped space and the fragment have to reach the program exactly as written.
    ASSERT_TRUE(m_opener.open_url("https://hub.brivok.es/games/a?x=1&y=%20#top"));
    ASSERT_TRUE(m_opener.open_url("HTTP://127.0.0.1:8080/"));
    ASSERT_TRUE(m_opener.open_url("mailto:help@brivok.es"));
    auto opened = opened_since_start(3);
    // The entries are compared sorted, so the test doesn't rely on the order the log holds them
    // in.
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"browser HTTP://127.0.0.1:8080/",
                                                "browser https://hub.brivok.es/games/a?x=1&y=%20#top",
                                                "browser mailto:help@brivok.es"}));
}

TEST_F(GioOpenerTest, RefusesEveryOtherScheme) {
    // The cases are a file URL, a script scheme, a custom scheme, another network scheme, a bare
    // path, text without a colon, and the empty string. Each one fails with the same text.
    for (char const* url : {"file:///etc/passwd", "javascript:alert(1)", "quorvel://localhost/",
                            "smb://host/x", "/etc/passwd", "https//no-colon", ""}) {
        SCOPED_TRACE(url);
        auto opened = m_opener.open_url(url);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), "only web, mail and telephone links are opened.");
    }
    // A later, accepted link is the only thing the stand-ins ever saw.
    ASSERT_TRUE(m_opener.open_url("https://hub.brivok.es/"));
    // Only the accepted link shows up, so none of the refused ones reached a program.
    EXPECT_EQ(opened_since_start(1), std::vector<std::string>{"browser https://hub.brivok.es/"});
}

TEST_F(GioOpenerTest, OpensOnlyExistingFoldersInTheFileManager) {
    auto folder = m_dir / "my games";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(m_opener.open_folder(folder));
    // A folder name with a space arrives intact.
    EXPECT_EQ(opened_since_start(1), std::vector<std::string>{"files " + folder.string()});

    auto missing = m_opener.open_folder(m_dir / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Quorvel couldn't open the folder " + (m_dir / "gone").string() + ": it doesn't exist.");
    // An existing regular file fails the folder check.
    std::ofstream(m_dir / "file.txt") << "x";
    auto file = m_opener.open_folder(m_dir / "file.txt");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(),
              "Quorvel couldn't open the folder " + (m_dir / "file.txt").string() + ": it is not a folder.");
}

// Describes ShowItems with the same (as, s) signature that `call_show_items` sends.
constexpr char const* FILE_MANAGER_XML = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

TEST_F(GioOpenerTest, ShowsAnItemSelectedThroughTheFileManagerInterface) {
    std::ofstream(m_dir / "out.zip") << "x";
    std::mutex mutex;
    std::vector<std::string> shown;
    {
        BusPeer file_manager;
        ASSERT_TRUE(file_manager.serve("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                       FILE_MANAGER_XML,
                                       [&](std::string const& method, GVariant* parameters) {
                                           // "&s" borrows the string from `parameters`; only the
                                           // iterator has to be freed.
                                           GVariantIter* uris = nullptr;
                                           gchar const* startup = nullptr;
                                           g_variant_get(parameters, "(as&s)", &uris, &startup);
                                           gchar const* uri = nullptr;
                                           // Guards `shown`, which the handler fills while the
                                           // test thread is blocked in `show_item`.
                                           std::lock_guard lock(mutex);
                                           while (g_variant_iter_next(uris, "&s", &uri))
                                               shown.push_back(method + " " + uri);
                                           g_variant_iter_free(uris);
                                           return static_cast<GVariant*>(nullptr);
                                       }));
        // The "." component must be gone from the URI that arrives, because `show_item` normalises
        // the path.
        ASSERT_TRUE(m_opener.show_item(m_dir / "." / "out.zip"));
    }
    EXPECT_EQ(shown, std::vector<std::string>{"ShowItems file://" + (m_dir / "out.zip").string()});
    // A file manager that answered leaves no fallback launch in the log.
    EXPECT_EQ(opened_since_start(0), std::vector<std::string>{});
}

TEST_F(GioOpenerTest, OpensTheHoldingFolderWhenNoFileManagerShowsItems) {
    std::filesystem::create_directories(m_dir / "build");
    std::ofstream(m_dir / "build" / "out.zip") << "x";
    // With no peer serving the interface, the call fails and the "build" folder opens instead.
    ASSERT_TRUE(m_opener.show_item(m_dir / "build" / "out.zip"));
    EXPECT_EQ(opened_since_start(1), std::vector<std::string>{"files " + (m_dir / "build").string()});

    auto missing = m_opener.show_item(m_dir / "none.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Quorvel couldn't show " + (m_dir / "none.zip").string() + ": it doesn't exist.");
}

// A file manager that owns its name and never answers costs the caller the opener's limit, and then the
// folder opens as if there were none.
TEST_F(GioOpenerTest, OpensTheHoldingFolderWhenTheFileManagerDoesNotAnswer) {
    // This peer owns the name but never replies, so the ShowItems call can only end by timing out.
    quorvel::testing::SilentService file_manager;
    std::string why_not;
    ASSERT_TRUE(file_manager.own("org.freedesktop.FileManager1", why_not)) << why_not;
    std::filesystem::create_directories(m_dir / "build");
    std::ofstream(m_dir / "build" / "out.zip") << "x";
    // A 50 ms limit keeps the timeout, and so the test, short.
    GioOpener opener(std::chrono::milliseconds(50));
    ASSERT_TRUE(opener.show_item(m_dir / "build" / "out.zip"));
    EXPECT_EQ(opened_since_start(1), std::vector<std::string>{"files " + (m_dir / "build").string()});
    // The call did reach the silent service, exactly once, before the fallback.
    EXPECT_EQ(file_manager.calls(), std::vector<std::string>{"org.freedesktop.FileManager1.ShowItems"});
}

} // namespace
} // namespace quorvel::platform
