/*
 * Drives the start-up commands through the test application's command path with a fake
 * launch-at-login service. It checks what startup_get answers for many record texts and how
 * startup_set handles each mix of change and query failures. It also checks that the answer
 * re-reads the service and how the record is created and written. A last test, outside the
 * fixture, checks through a file-write log how the record is written.
 */
#include "apps/desktop/app/startup_commands.hpp"

#include "apps/desktop/app/app_test_fixture.hpp"
#include "apps/desktop/app/startup_record.hpp"
#include "base/files.hpp"
#include "base/files_write_log.hpp"

namespace quorvel::app {
namespace {

// The commands come from the settings pages, the only ones allowed them.
class StartupCommandsTest : public AppTest {
  protected:
    // The commands are accepted only from the settings pages, so each test opens them first and
    // invokes through "app-settings".
    void SetUp() override {
        start();
        ASSERT_TRUE(invoke("main", "app_settings_open").ok());
    }
    shell::Outcome settings(std::string const& command, Json args = Json::object()) {
        return invoke("app-settings", command, std::move(args));
    }
    std::filesystem::path record() const { return m_dir.path() / "data" / "startup.json"; }
};

TEST_F(StartupCommandsTest, GetAsksTheServiceAndReadsOnlyMinimizedFromTheRecord) {
    struct Case {
        std::optional<std::string_view> record;
        bool service;
        bool minimized;
    };
    // Each case removes the record, optionally writes one, and sets the service. enabled follows
    // the service and never the record: the fourth case has enabled true in the file with the
    // service off. A repeated minimized, a non-boolean, trailing text, a top-level array and an
    // empty file all read as false.
    Case const CASES[] = {
        {std::nullopt, true, false},
        {std::nullopt, false, false},
        {R"({"minimized":true})", false, true},
        {R"({"enabled":true,"minimized":true})", false, true},
        {" {\"other\":[1,{}],\"minimized\":true}\r\n\t", true, true},
        {R"({"minimized":true,"minimized":false})", true, false},
        {R"({"minimized":1})", true, false},
        {R"({"minimized":true} x)", true, false},
        {R"([true])", true, false},
        {"", true, false},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(std::string(c.record.value_or("(no record)")));
        std::filesystem::remove(record());
        if (c.record)
            testing::write_test_file(record(), *c.record);
        m_autostart->set_enabled(c.service);
        auto const got = settings("startup_get");
        ASSERT_TRUE(got.ok()) << got.error;
        EXPECT_EQ(dump_json(*got.value), dump_json(Json{{"enabled", c.service}, {"minimized", c.minimized}}));
    }
    // A service that can't say counts as off.
    m_autostart->fail_query("no answer");
    // The last loop case left an empty record, so minimized also reads false here.
    EXPECT_EQ(dump_json(*settings("startup_get").value), R"({"enabled":false,"minimized":false})");
}

TEST_F(StartupCommandsTest, SetChangesTheServiceFirstAndGoesOnWhenTheSystemAlreadyAgrees) {
    std::string const OLD = R"({"enabled":false,"minimized":false})";
    struct Case {
        char const* name;
        bool enabled;
        bool was_enabled;
        char const* change_failure; // "" for none
        char const* query_failure;
        // The command's error ("" when it answers), what it logs, and the record afterwards.
        std::string error;
        std::string log;
        std::string record;
        bool answer_enabled;
    };
    std::string const SET = R"({"enabled":true,"minimized":true})";
    std::string const UNSET = R"({"enabled":false,"minimized":true})";
    // change_failure feeds both enable and disable, since a case calls only one. Trace "disable
    // fails, state unknown": the disable fails and the query fails, so already is !false, true.
    // The failure is logged, the record becomes UNSET, and enabled answers false because the
    // failed query counts as off.
    Case const CASES[] = {
        {"enable", true, false, "", "", "", "", SET, true},
        {"disable", false, true, "", "", "", "", UNSET, false},
        {"disable fails, already off", false, false, "no entry", "", "",
         "Starting with the computer: no entry\n", UNSET, false},
        {"enable fails, already on", true, true, "busy", "", "", "Starting with the computer: busy\n", SET,
         true},
        {"enable fails, still off", true, false, "denied", "", "denied", "", OLD, false},
        {"disable fails, still on", false, true, "denied", "", "denied", "", OLD, false},
        {"enable fails, state unknown", true, false, "denied", "unknown", "denied", "", OLD, false},
        {"disable fails, state unknown", false, true, "denied", "unknown", "",
         "Starting with the computer: denied\n", UNSET, false},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        testing::write_test_file(record(), OLD);
        m_autostart->set_enabled(c.was_enabled);
        m_autostart->fail_enable(c.change_failure);
        m_autostart->fail_disable(c.change_failure);
        m_autostart->fail_query(c.query_failure);
        ::testing::internal::CaptureStderr();
        auto const set = settings("startup_set", {{"enabled", c.enabled}, {"minimized", true}});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
        if (c.error.empty()) {
            ASSERT_TRUE(set.ok()) << set.error;
            EXPECT_EQ(dump_json(*set.value),
                      dump_json(Json{{"enabled", c.answer_enabled}, {"minimized", true}}));
        } else {
            EXPECT_EQ(set.error, c.error);
        }
        // The refused cases keep OLD unchanged, showing the record is written only after the
        // service step passes.
        EXPECT_EQ(read_file(record()).value_or(""), c.record);
    }
}

TEST_F(StartupCommandsTest, TheAnswerSaysWhatTheServiceReportsAfterTheChange) {
    // With changes not sticking, enable reports success yet the service still says off. The record
    // keeps the asked true while the answer reports false.
    m_autostart->set_changes_stick(false);
    auto const set = settings("startup_set", {{"enabled", true}, {"minimized", false}});
    ASSERT_TRUE(set.ok()) << set.error;
    EXPECT_EQ(dump_json(*set.value), R"({"enabled":false,"minimized":false})");
    EXPECT_EQ(read_file(record()).value_or(""), R"({"enabled":true,"minimized":false})");
}

TEST_F(StartupCommandsTest, SetCreatesTheDataFolderAndReportsWriteFailures) {
    std::filesystem::remove_all(m_dir.path() / "data");
    ASSERT_TRUE(settings("startup_set", {{"enabled", true}, {"minimized", true}}).ok());
    EXPECT_EQ(read_file(record()).value_or(""), R"({"enabled":true,"minimized":true})");

    // A record that can't be replaced fails the command with the system's text; the service was changed
    // before and stays changed.
    std::filesystem::remove(record());
    // A non-empty folder standing at the record's path makes writing the record fail.
    std::filesystem::create_directories(record() / "x");
    auto const blocked = settings("startup_set", {{"enabled", false}, {"minimized", false}});
    EXPECT_EQ(blocked.error, "Is a directory");
    EXPECT_EQ(m_autostart->calls().back(), "disable");
    EXPECT_EQ(m_autostart->is_enabled().value_or(true), false);
    // Only the record's own folder ever holds its temporary files.
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(m_dir.path() / "data"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"startup.json"});
}

TEST(StartupRecord, IsSyncedUnderATemporaryNameAndRenamedIntoPlace) {
    testing::TempDir dir;
    for (bool minimized : {false, true}) {
        test::FileWriteLog log;
        ASSERT_TRUE(write_startup(dir.path(), Startup{true, minimized}));
        // An empty answer from the log's check means it found nothing amiss for that path. Each
        // pass uses its own log, so the two writes are checked separately.
        EXPECT_EQ(log.check_atomic_write(startup_file_path(dir.path())), "");
    }
}

} // namespace
} // namespace quorvel::app
