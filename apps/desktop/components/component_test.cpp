/*
 * Tests the component ids, the folders taken from the environment, the reading of
 * "component.json", and the status and open commands against a fake site. The record tests run
 * `read_meta` over tables of texts, checking each parsed value or the start of each error. The
 * status tests install records on disk and script the site's answer, then compare the JSON each
 * command gives and the single request it sends. Tests that change XDG_DATA_HOME or HOME put them
 * back before they end.
 */
#include "apps/desktop/components/component.hpp"

#include "apps/desktop/components/components_fixture.hpp"
#include "apps/desktop/components/editor_launcher.hpp"
#include "apps/desktop/components/site_query_async.hpp"
#include "base/json.hpp"
#include "testing/stall.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quorvel::components {
namespace {

namespace fs = std::filesystem;
using test::ComponentsTest;
using test::meta_json;

TEST(ComponentId, OnlyTheEditorIsKnownByteForByte) {
    EXPECT_TRUE(check_component_id("orx"));
    // Case variants, a trailing space and the empty id are all refused, each with the same message
    // built around the id as given.
    for (std::string_view id : {"ORX", "Orx", "", "orx ", "game"}) {
        SCOPED_TRACE(id);
        auto const checked = check_component_id(id);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), "Quorvel has no component called " + std::string(id) + ".");
    }
}

TEST(ComponentFolder, FollowsTheDataFolderOfTheEnvironment) {
    struct Case {
        char const* xdg;
        char const* home;
        fs::path expected;
    };
    // The second case shows that a relative XDG_DATA_HOME is passed over for HOME. The last shows
    // that without either the path is relative.
    Case const CASES[] = {
        {"/x/data", "/home/u", "/x/data/es.brivok.quorvel/components/orx/current"},
        {"relative", "/home/u", "/home/u/.local/share/es.brivok.quorvel/components/orx/current"},
        {nullptr, "/home/u", "/home/u/.local/share/es.brivok.quorvel/components/orx/current"},
        {nullptr, nullptr, "es.brivok.quorvel/components/orx/current"},
    };
    auto get = [](char const* name) {
        char const* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    // The environment is saved before the loop and restored after it. The loop uses only EXPECT,
    // so every case runs and the restore is always reached.
    auto const xdg = get("XDG_DATA_HOME");
    auto const home = get("HOME");
    auto set = [](char const* name, char const* value) {
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.expected);
        set("XDG_DATA_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(component_dir("es.brivok.quorvel", "orx"), c.expected);
        EXPECT_EQ(component_root("es.brivok.quorvel", "orx"), c.expected.parent_path());
    }
    set("XDG_DATA_HOME", xdg ? xdg->c_str() : nullptr);
    set("HOME", home ? home->c_str() : nullptr);
}

TEST(ComponentRecord, ReadsItsKeysWithDefaultsAndIgnoresOthers) {
    struct Case {
        std::string text;
        Meta meta;
    };
    // The third case shows that repeats of ignored keys, both a nested "x" and a top-level
    // "extra", are accepted, and that an "app" of null reads as none.
    Case const CASES[] = {
        {meta_json(), {"orx", "1.3.0", "x86_64-unknown-linux-gnu", 1, std::nullopt}},
        {meta_json("2", R"(,"plugin":2,"app":"bin/orx-app")"),
         {"orx", "2", "x86_64-unknown-linux-gnu", 2, "bin/orx-app"}},
        {meta_json("2", R"(,"app":null,"extra":{"x":1,"x":2},"extra":[])"),
         {"orx", "2", "x86_64-unknown-linux-gnu", 1, std::nullopt}},
        {" \n" + meta_json() + "\n\t", {"orx", "1.3.0", "x86_64-unknown-linux-gnu", 1, std::nullopt}},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.text);
        auto const meta = read_meta(c.text);
        ASSERT_TRUE(meta) << meta.error().message();
        EXPECT_EQ(*meta, c.meta);
    }
}

TEST(ComponentRecord, RefusesWhatIsNotARecord) {
    struct Case {
        std::string text;
        std::string_view cause_start;
    };
    // Each expected text is only the start of the message. The empty text's case therefore checks
    // only that reading fails.
    Case const CASES[] = {
        {R"({"version":"1","target":"t"})", "missing field `id`"},
        {R"({"id":"orx","target":"t"})", "missing field `version`"},
        {R"({"id":"orx","version":"1"})", "missing field `target`"},
        {R"({"id":"orx","version":1,"target":"t"})", "invalid type: an unsigned integer, expected a string"},
        {meta_json("1", R"(,"plugin":-1)"), "invalid type: an integer, expected a u32"},
        {meta_json("1", R"(,"plugin":1.0)"), "invalid type: a floating-point number, expected a u32"},
        {meta_json("1", R"(,"plugin":4294967296)"), "invalid value: integer `4294967296`, expected a u32"},
        {meta_json("1", R"(,"plugin":null)"), "invalid type: null, expected a u32"},
        {meta_json("1", R"(,"app":7)"), "invalid type: an unsigned integer, expected a string or null"},
        {meta_json("1", R"(,"id":"orx")"), "duplicate field `id`"},
        {meta_json() + meta_json(), "trailing"},
        {R"(["orx","1","t"])", "invalid type: an array, expected struct Meta"},
        {"", ""},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.text);
        auto const meta = read_meta(c.text);
        ASSERT_FALSE(meta);
        EXPECT_TRUE(meta.error().message().starts_with(c.cause_start)) << meta.error().message();
    }
}

TEST(ComponentRecord, InstalledRecordIsNothingWhenUnreadable) {
    // Pointing XDG_DATA_HOME at the temporary folder makes `component_dir` resolve inside it.
    testing::TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    fs::path const file = component_dir(test::IDENTIFIER, "orx") / "component.json";
    EXPECT_EQ(read_installed_meta(test::IDENTIFIER, "orx"), std::nullopt);
    // A valid record followed by " {}" has trailing text, so the whole file is refused and reads
    // as not installed.
    testing::write_test_file(file, meta_json() + " {}");
    EXPECT_EQ(read_installed_meta(test::IDENTIFIER, "orx"), std::nullopt);
    testing::write_test_file(file, meta_json("1.2.0"));
    EXPECT_EQ(read_installed_meta(test::IDENTIFIER, "orx")->version, "1.2.0");
    ::unsetenv("XDG_DATA_HOME");
}

class ComponentStatus : public ComponentsTest {};

TEST_F(ComponentStatus, ReportsTheInstalledVersionAndWhatTheSiteOffers) {
    std::string const good_build = R"({"version":"1.3.0","size":1000,"sha256":"ab","url":"/f.zip","more":1})";
    struct Case {
        char const* name;
        std::optional<std::string> installed;
        int status;
        std::string body;
        std::string_view answer;
    };
    // A redirect is not followed: a 302 reads as offline. So do a build missing its digest and a
    // size given as text. A 404 reads as "none". An unparsable installed record shows as nothing
    // installed.
    Case const CASES[] = {
        {"nothing installed, no build", std::nullopt, 404, "",
         R"({"installed":null,"available":null,"missing":"none"})"},
        {"a build", meta_json("1.2.0"), 200, good_build,
         R"({"installed":"1.2.0","available":{"version":"1.3.0","size":1000},"missing":null})"},
        {"redirect", std::nullopt, 302, "", R"({"installed":null,"available":null,"missing":"offline"})"},
        {"server error", meta_json("1.2.0"), 500, "",
         R"({"installed":"1.2.0","available":null,"missing":"offline"})"},
        {"no digest", std::nullopt, 200, R"({"version":"1.3.0","size":1000,"url":"/f.zip"})",
         R"({"installed":null,"available":null,"missing":"offline"})"},
        {"size as text", std::nullopt, 200, R"({"version":"1","size":"1","sha256":"ab","url":"/f.zip"})",
         R"({"installed":null,"available":null,"missing":"offline"})"},
        {"unreadable record", "{", 404, "", R"({"installed":null,"available":null,"missing":"none"})"},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        // The component folder is cleared so that each case sees only its own installed record, if
        // it has one.
        fs::remove_all(root());
        if (c.installed)
            install_on_disk(*c.installed);
        m_site.add_handler("/api/components/orx", [c](testing::FakeRequest const&) {
            testing::FakeResponse r;
            r.status = c.status;
            r.body = c.body;
            if (c.status == 302)
                r.headers = {{"Location", "/elsewhere"}};
            return r;
        });
        m_site.clear_requests();
        auto const status = status_of("orx");
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(dump_json(*status), c.answer);
        auto const requests = m_site.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        // The query names the target and SUPPORTED_PLUGIN (2). Exactly one request is expected per
        // status call.
        EXPECT_EQ(requests[0].target, "/api/components/orx?target=x86_64-unknown-linux-gnu&plugin=2");
    }
}

// What lies under the record's name may be no file at all: the status and the opening of the editor take it
// for "not installed", and neither waits on it. A record just at the size cap still reads.
TEST_F(ComponentStatus, ARecordThatIsNoSmallRegularFileIsNotInstalledAndNeitherCallWaitsOnIt) {
    m_site.add_handler("/api/components/orx", [](testing::FakeRequest const&) {
        testing::FakeResponse r;
        r.status = 404;
        return r;
    });
    // The record is padded with spaces, which JSON allows after the value. It stays readable at
    // exactly `size` bytes and is refused only for its length.
    auto const padded = [](std::string record, std::uint64_t size) {
        record.resize(size, ' ');
        return record;
    };
    fs::path const file = current() / "component.json";
    struct Case {
        char const* name;
        std::function<void()> make;
        std::string_view status;
        std::string_view opened;
    };
    std::string_view const not_installed = R"({"installed":null,"available":null,"missing":"none"})";
    Case const CASES[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }, not_installed, "Install ORX first."},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, not_installed,
         "Install ORX first."},
        {"one byte over the cap",
         [&] { testing::write_test_file(file, padded(meta_json("1.2.0"), MAX_META_BYTES + 1)); },
         not_installed, "Install ORX first."},
        {"at the cap",
         [&] {
             // The record at exactly MAX_META_BYTES is read: the status shows version 1.2.0.
             // Opening then fails on the missing "bin/none" rather than with "Install ORX first.".
             testing::write_test_file(file,
                                      padded(meta_json("1.2.0", R"(,"app":"bin/none")"), MAX_META_BYTES));
         },
         R"({"installed":"1.2.0","available":null,"missing":"none"})",
         "ORX's app is missing. Install ORX again from My Library."},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        fs::create_directories(current());
        c.make();
        // Both commands are run through `answered_at_once`. Opening a FIFO for reading with no
        // writer would otherwise block.
        auto const status = testing::answered_at_once("component_status", [&] { return status_of("orx"); });
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(dump_json(*status), c.status);
        auto const opened = testing::answered_at_once("orx_open", [&] { return orx_open(app()); });
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), c.opened);
    }
}

TEST_F(ComponentStatus, UnknownIdFailsBeforeAnythingIsAsked) {
    auto const status = status_of("Orx");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "Quorvel has no component called Orx.");
    // The id is checked first, so the site receives no request at all.
    EXPECT_EQ(m_site.request_count(), 0u);
}

TEST_F(ComponentStatus, AnUnreachableSiteIsOffline) {
    std::string url;
    {
        testing::FakeSite gone;
        url = gone.url();
    }
    install_on_disk(meta_json("1.2.0"));
    remote::Remote const gone{url, m_client, nullptr};
    // The fetch runs as a coroutine on the application's I/O context, and `get` waits for its
    // result. An unreachable site gives the error code "offline".
    auto const build = asio::co_spawn(app().runtime().io(), fetch_build(gone, "orx"), asio::use_future).get();
    ASSERT_FALSE(build);
    EXPECT_EQ(build.error().code(), "offline");
}

} // namespace
} // namespace quorvel::components
