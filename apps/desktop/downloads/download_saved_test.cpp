/*
 * Checks the saved queue file and the start-up restore. A list written by `serialize_saved_list`
 * must read back equal and match the generic pretty writer text for text. Every awkward text must
 * survive in every member, and damaged files must be refused whole. `is_download_url`,
 * `checked_job` and `kept_notes` are checked case by case. The Restore tests run
 * `restore_downloads` on a QueueWorld without workers and replace `start_worker`, so jobs are only
 * marked, never run; they then inspect the queue, the game folders and the rewritten list.
 */
#include "apps/desktop/downloads/download_saved.hpp"

#include "apps/desktop/downloads/download_test_support.hpp"
#include "base/files.hpp"
#include "base/files_write_log.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace quorvel::downloads {
namespace {

namespace fs = std::filesystem;

TEST(SavedList, ReadsWhatItWritesAndRefusesDamagedFiles) {
    // The first record carries the largest 64-bit size, 18446744073709551615, so the size must
    // round-trip without loss; the second has no source, no notes and auto off.
    std::vector<Saved> const records{{"g",
                                      "1.0.0",
                                      Source{"https://d/games/g/p.zip", 18446744073709551615ull, "AB"},
                                      {{"", "/api/hosted-notes/g/1.0.0/"}},
                                      true},
                                     {"h", "2", std::nullopt, {}, false}};
    std::string const text = serialize_saved_list(records);
    EXPECT_EQ(read_saved_list(text).value(), records);
    EXPECT_EQ(serialize_saved_list({}), "[]");
    // A member the reader doesn't know ("other") is skipped, and the missing source, notes and
    // auto read as none, empty and false.
    EXPECT_EQ(read_saved_list(R"([{"id":"g","version":"1","other":[1]}])").value(),
              (std::vector<Saved>{{"g", "1", std::nullopt, {}, false}}));

    // Each of these must make the whole list unusable: a missing version, a repeated id, a size
    // that is negative, fractional or missing, a text auto, a number as a note path, an object
    // instead of an array, text after the array, bytes before it, and a text cut off mid-member.
    for (std::string_view bad :
         {R"([{"id":"g"}])", R"([{"id":"g","version":"1","id":"h"}])",
          R"([{"id":"g","version":"1","source":{"url":"u","size":-1,"sha256":"a"}}])",
          R"([{"id":"g","version":"1","source":{"url":"u","size":1.5,"sha256":"a"}}])",
          R"([{"id":"g","version":"1","source":{"url":"u","sha256":"a"}}])",
          R"([{"id":"g","version":"1","auto":"yes"}])", R"([{"id":"g","version":"1","notes":{"en":1}}])",
          R"({"id":"g"})", "[] x", "\xEF\xBB\xBF[]", "[{\"id\":\"g\",\"vers"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_saved_list(bad));
    }
}

// The list is built from `saved_to_json` and dumped with `dump_json(list, 2)`, and the text must
// be identical to what `serialize_saved_list` writes record by record.
TEST(SavedList, WritesTheTextOfThePrettyJsonWriterRecordByRecord) {
    // Texts the writer would escape or check (quotes, backslashes, controls, non-ASCII, invalid UTF-8) and
    // the empty and missing members.
    std::vector<Saved> const records{
        {"g", "1.0.0", Source{"https://dl/games/g/a\"b\\c.zip", 0, "AB"}, {{"", "/p"}, {"en", "/q"}}, true},
        {"h", "2", std::nullopt, {}, false},
        {"i",
         "3",
         Source{"https://dl/games/i/\x01\t\x7f\xC3\xA9\xFF", UINT64_MAX, ""},
         {{"n\xFF", "\n"}},
         false},
    };
    // Counting from zero compares the empty list too, and each longer prefix checks the separator
    // between records.
    for (std::size_t count = 0; count <= records.size(); ++count) {
        SCOPED_TRACE(count);
        std::vector<Saved> const some(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(count));
        Json list = Json::array();
        for (auto const& record : some)
            list.push_back(saved_to_json(record));
        EXPECT_EQ(serialize_saved_list(some), dump_json(list, 2));
    }
}

// Texts a page or the site may put in a record, each alone in each text member: the file must stay JSON and
// read back as it was written, or the whole queue is lost at the next start.
TEST(SavedList, ReadsBackEveryTextAsWrittenInEachMember) {
    // Fourteen texts: quotes and backslashes, an embedded zero byte (built with an explicit length
    // of 3 so it isn't cut there), control bytes, multi-byte UTF-8 of two to four bytes, and a
    // note path mixing them.
    std::string const TEXTS[] = {
        "a\"b",
        "a\\b",
        "\"",
        "\\",
        "a\\\"b",
        std::string("a\0b", 3),
        "\x01\x1f",
        "\t\n\r\b\f",
        "\x7f",
        "\xC3\xA9t\xC3\xA9",
        "\xE6\x97\xA5\xE6\x9C\xAC",
        "\xE2\x80\xA8\xE2\x80\xA9",
        "\xF0\x9F\x8E\xAE",
        "/api/hosted-notes/g/1.0/\"en\\\n\xC3\xA9",
    };
    using Set = void (*)(Saved&, std::string const&);
    // A member's name for the trace, and a setter that puts one text into that member of a record.
    struct Member {
        std::string_view name;
        Set set;
    };
    // The source setters rely on `plain` having a source; "notes name" adds a note keyed by the
    // text, and "notes path" sets the text as the path of "en".
    Member const MEMBERS[] = {
        {"id", [](Saved& s, std::string const& t) { s.id = t; }},
        {"version", [](Saved& s, std::string const& t) { s.version = t; }},
        {"source url", [](Saved& s, std::string const& t) { s.source->url = t; }},
        {"source sha256", [](Saved& s, std::string const& t) { s.source->sha256 = t; }},
        {"notes name",
         [](Saved& s, std::string const& t) { s.notes.emplace(t, "/api/hosted-notes/g/1.0/x"); }},
        {"notes path", [](Saved& s, std::string const& t) { s.notes["en"] = t; }},
    };
    Saved const plain{"g", "1.0", Source{"https://d/games/g/p.zip", 3, std::string(64, 'a')}, {}, true};
    // A second record follows the changed one, so a bad escape in the first would also break the
    // parse of the record after it.
    Saved const after{"h", "2", std::nullopt, {{"", "/api/hosted-notes/h/2/"}}, false};
    // 14 texts times 6 members gives 84 lists, each written and read back.
    for (auto const& text : TEXTS) {
        for (auto const& member : MEMBERS) {
            SCOPED_TRACE(std::string(member.name) + " " + dump_json(Json(text)));
            Saved record = plain;
            member.set(record, text);
            std::vector<Saved> const records{record, after};
            std::string const written = serialize_saved_list(records);
            auto const read = read_saved_list(written);
            // An unreadable list is reported with its text and the case skipped, so no comparison
            // is made against a failed result.
            if (!read) {
                ADD_FAILURE() << "the written list is unreadable (" << read.error().message() << "):\n"
                              << written;
                continue;
            }
            EXPECT_EQ(*read, records) << written;
        }
    }
}

TEST(JobChecks, TakeOnlyDownloadsOfTheGameFromTheDownloadServer) {
    // The base has a non-default port and its own path "/files", so every accepted URL must start
    // with "/files/games/g/".
    std::string const base = "https://dl.example:8443/files";
    struct Case {
        std::string_view url;
        bool ok;
    };
    // Accepted: a host in another case (hosts compare as parsed) and a query. Refused: another id
    // that shares the prefix "g", no file after the id, a host that begins with the port's text,
    // another port or scheme, a user name, plain or percent-encoded dot segments, an encoded
    // slash, and a fragment.
    Case const cases[]{
        {"https://dl.example:8443/files/games/g/pkg.zip", true},
        {"https://DL.example:8443/files/games/g/v1/pkg.zip?x=1", true},
        {"https://dl.example:8443/files/games/gx/pkg.zip", false},
        {"https://dl.example:8443/files/games/g", false},
        {"https://dl.example:8443/files/games/g/", false},
        {"https://dl.example:8443.evil.example/files/games/g/pkg.zip", false},
        {"https://dl.example:8444/files/games/g/pkg.zip", false},
        {"http://dl.example:8443/files/games/g/pkg.zip", false},
        {"https://user@dl.example:8443/files/games/g/pkg.zip", false},
        {"https://dl.example:8443/files/games/g/../h/pkg.zip", false},
        {"https://dl.example:8443/files/games/g/%2e%2E/h/pkg.zip", false},
        {"https://dl.example:8443/files/games/g/a%2fb.zip", false},
        {"https://dl.example:8443/files/games/g/p.zip#frag", false},
        {"not a url", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_download_url(c.url, base, "g"), c.ok);
    }
    // Https with no port and with ":443" name the same server.
    EXPECT_TRUE(is_download_url("https://d/games/g/p.zip", "https://d:443", "g"))
        << "default ports compare equal";

    // Turns a check into "ok" or its error message, so a case can assert which of the two rules
    // refused it.
    auto const checked = [&](std::string id, std::string version, std::optional<Source> source) {
        auto r = checked_job(Saved{std::move(id), std::move(version), std::move(source), {}, false}, base);
        return r ? std::string("ok") : r.error().message();
    };
    std::string const good_url = "https://dl.example:8443/files/games/g/p.zip";
    // "+" and "_" in a version and upper-case hex digits in the digest all pass.
    EXPECT_EQ(checked("g", "1.0.0+build_7", Source{good_url, 1, std::string(64, 'F')}), "ok");
    // An id with upper case and "-", or of 65 characters, and the versions ".." and ".download"
    // fail the id and version rule, with the game message.
    EXPECT_EQ(checked("My-Game", "1", std::nullopt), "That isn't a game the Hub lists.");
    EXPECT_EQ(checked(std::string(65, 'a'), "1", std::nullopt), "That isn't a game the Hub lists.");
    EXPECT_EQ(checked("g", "..", std::nullopt), "That isn't a game the Hub lists.");
    EXPECT_EQ(checked("g", ".download", std::nullopt), "That isn't a game the Hub lists.");
    // A 63-digit digest, and 64 characters ending in the non-hex "g", fail the source rule, with
    // the download message.
    EXPECT_EQ(checked("g", "1", Source{good_url, 1, std::string(63, 'a')}),
              "That isn't a download the Hub lists.");
    EXPECT_EQ(checked("g", "1", Source{good_url, 1, std::string(63, 'a') + "g"}),
              "That isn't a download the Hub lists.");
}

// Of the ten names only "", "en", "pt-BR" and "zh-Hant-TW" pass the name rule. "de" has a path
// through "..", and "fr" points to another game's folder. The map is iterated in key order, so the
// kept names come out sorted.
TEST(JobChecks, KeepOnlyNotesOfTheGameWithUsableNames) {
    std::map<std::string, std::string> notes;
    for (auto name : {"", "en", "pt-BR", "zh-Hant-TW", "EN", "-en", "en-", "en--us", "en_US", "../x"})
        notes[name] = "/api/hosted-notes/g/1.0.0/" + std::string(name);
    notes["de"] = "/api/hosted-notes/g/../h/de";
    notes["fr"] = "/api/hosted-notes/h/1.0.0/fr";
    std::vector<std::string> kept;
    for (auto const& [name, path] : kept_notes("g", notes))
        kept.push_back(name);
    EXPECT_EQ(kept, (std::vector<std::string>{"", "en", "pt-BR", "zh-Hant-TW"}));
}

// `save` writes the list atomically where restore reads it, `touch` creates a file with its parent
// folders, and `queue` lists each job as id:version:state.
class Restore : public ::testing::Test {
  protected:
    void save(std::string const& text) {
        ASSERT_TRUE(write_file_atomic(world.games_dir / DOWNLOADS_FILE, text));
    }
    void touch(fs::path const& p) {
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(write_file_atomic(p, "x"));
    }
    std::vector<std::string> queue() {
        std::vector<std::string> out;
        for (auto const& s : download_record_list(*world.downloads))
            out.push_back(s.id + ":" + s.version + ":" + s.state);
        return out;
    }

    games::test::TempFolder root;
    test::QueueWorld world{root.path(), /*workers=*/false};
};

// Three jobs drop out: "j5" (URL on another host), "Bad" (id rule) and the second "j1". The first
// two jobs are marked downloading. The user job "j4" goes ahead of the auto job "j3", which is
// still queued.
TEST_F(Restore, RequeuesCheckedRecordsInQueueOrderAndClearsLeftovers) {
    world.downloads->hooks.start_worker = [](WorkerJob) {};
    std::string const url = world.package_url("j4");
    save(R"([
  {"id":"j1","version":"1.0","auto":true},
  {"id":"j2","version":"1.0","auto":true,"notes":{"en":"/api/hosted-notes/j2/1.0/en","x":"/elsewhere"}},
  {"id":"j3","version":"1.0","auto":true},
  {"id":"j4","version":"1.0","source":{"url":")" +
         url + R"(","size":3,"sha256":")" + std::string(64, 'a') + R"("}},
  {"id":"j5","version":"1.0","source":{"url":"https://elsewhere.example/games/j5/p.zip","size":3,"sha256":")" +
         std::string(64, 'a') + R"("}},
  {"id":"Bad","version":"1.0"},
  {"id":"j1","version":"2.0"}
])");
    // Of j1's leftovers, ".download.zip", ".unpacking", "0.9.part", ".part" and "notes.txt" must
    // go, while the kept job's "1.0.part" and "1.0.json" stay.
    fs::path const j1 = world.games_dir / "j1";
    touch(j1 / ".download/1.0.part");
    touch(j1 / ".download/1.0.json");
    touch(j1 / ".download/0.9.part");
    touch(j1 / ".download/2.0.part"); // a second version's files survive this start
    touch(j1 / ".download/.part");
    touch(j1 / ".download/notes.txt");
    touch(j1 / ".unpacking/half/file");
    touch(j1 / ".download.zip");
    touch(world.games_dir / "Bad/.download/1.0.part");
    touch(world.games_dir / "j5/.download/1.0.part");

    restore_downloads(*world.downloads);

    EXPECT_EQ(queue(), (std::vector<std::string>{"j1:1.0:downloading", "j2:1.0:downloading", "j4:1.0:queued",
                                                 "j3:1.0:queued"}));
    // The job after the first is j2, whose note "x" is dropped because its path lies outside the
    // hosted-notes path.
    auto const notes = world.downloads->list.with_lock(
        [](Downloads::List& l) { return std::next(l.jobs.begin())->saved.notes; });
    EXPECT_EQ(notes, (std::map<std::string, std::string>{{"en", "/api/hosted-notes/j2/1.0/en"}}));
    std::set<std::string> left;
    for (auto const& e : fs::recursive_directory_iterator(j1))
        left.insert(fs::relative(e.path(), j1).generic_string());
    EXPECT_EQ(left, (std::set<std::string>{".download", ".download/1.0.part", ".download/1.0.json",
                                           ".download/2.0.part"}));
    EXPECT_FALSE(fs::exists(world.games_dir / "Bad/.download"));
    EXPECT_FALSE(fs::exists(world.games_dir / "j5/.download")) << "a record pointing elsewhere is dropped";
    // The list is rewritten in queue order, so j4 is now third, ahead of j3.
    auto const saved = read_saved_list(read_file(world.games_dir / DOWNLOADS_FILE).value()).value();
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved[2].id, "j4");
}

// With i % 3 == 0 auto, 667 of the 2000 jobs are auto and 1333 are user jobs. j0000 and j0001
// start. The other 1332 user jobs fill positions 2 to 1333, ending with j1999, and the auto jobs
// follow from j0003 at 1334.
TEST_F(Restore, ALongSavedQueueIsRequeuedWholeWithOneWriteOfTheList) {
    std::atomic<int> started = 0;
    world.downloads->hooks.start_worker = [&started](WorkerJob) { ++started; };
    std::vector<Saved> records;
    for (int i = 0; i < 2000; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "j%04d", i);
        records.push_back(Saved{id, "1.0", std::nullopt, {}, i % 3 == 0});
        touch(world.games_dir / id / ".download/1.0.part");
    }
    std::string const text = serialize_saved_list(records);
    save(text);
    // The log records file steps from here on; exactly one rename onto the list shows that restore
    // writes the list once, not once per job.
    quorvel::test::FileWriteLog log;
    restore_downloads(*world.downloads);

    fs::path const list = world.games_dir / DOWNLOADS_FILE;
    EXPECT_EQ(std::count_if(log.steps().begin(), log.steps().end(),
                            [&](std::string const& s) {
                                return s.starts_with("rename ") && s.ends_with(list.string());
                            }),
              1);
    EXPECT_EQ(log.check_atomic_write(list), "");
    // Only the two jobs marked downloading reached `start_worker`.
    EXPECT_EQ(started.load(), 2);
    auto const queued = queue();
    ASSERT_EQ(queued.size(), 2000u);
    // Restored jobs pass the insertion rule one by one: the user jobs come before the auto jobs still queued.
    EXPECT_EQ(queued[0], "j0000:1.0:downloading");
    EXPECT_EQ(queued[1], "j0001:1.0:downloading");
    EXPECT_EQ(queued[2], "j0002:1.0:queued");
    EXPECT_EQ(queued[1333], "j1999:1.0:queued");
    EXPECT_EQ(queued[1334], "j0003:1.0:queued");
    auto const saved = read_saved_list(read_file(list).value()).value();
    ASSERT_EQ(saved.size(), 2000u);
    // The rewritten file holds the jobs in the same order as the queue.
    for (std::size_t i = 0; i < saved.size(); ++i)
        ASSERT_EQ(saved[i].id + ":1.0:" + (i < 2 ? "downloading" : "queued"), queued[i]);
    EXPECT_TRUE(fs::exists(world.games_dir / "j1999/.download/1.0.part"))
        << "kept jobs keep their partial files";
}

// Note paths with a quote and a backslash must come through restore and the rewrite unchanged.
TEST_F(Restore, AQueueWhoseTextsNeedEscapesIsRequeuedWhole) {
    world.downloads->hooks.start_worker = [](WorkerJob) {};
    std::vector<Saved> const records{
        {"j1", "1.0", std::nullopt, {{"en", "/api/hosted-notes/j1/1.0/\"en\".html"}}, false},
        {"j2", "1.0", std::nullopt, {{"fr", "/api/hosted-notes/j2/1.0/a\\b.html"}}, false},
    };
    save(serialize_saved_list(records));

    restore_downloads(*world.downloads);

    EXPECT_EQ(queue(), (std::vector<std::string>{"j1:1.0:downloading", "j2:1.0:downloading"}));
    auto const saved = read_saved_list(read_file(world.games_dir / DOWNLOADS_FILE).value());
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, records);
}

// A record without a version and a list with trailing text are unusable. The empty list "[]"
// behaves the same way: nothing is queued and the file is left byte for byte. In each case the
// leftover "g/.download" is still cleared.
TEST_F(Restore, AnUnusableFileRestoresNothingAndStaysAsItIs) {
    for (std::string text :
         {std::string("[{\"id\":\"g\"}]"), std::string("[] trailing"), std::string("[]")}) {
        SCOPED_TRACE(text);
        save(text);
        touch(world.games_dir / "g/.download/1.0.part");
        restore_downloads(*world.downloads);
        EXPECT_TRUE(queue().empty());
        EXPECT_EQ(read_file(world.games_dir / DOWNLOADS_FILE).value(), text);
        EXPECT_FALSE(fs::exists(world.games_dir / "g/.download"));
    }
    // With no file at all, restore creates none.
    fs::remove(world.games_dir / DOWNLOADS_FILE);
    restore_downloads(*world.downloads);
    EXPECT_FALSE(fs::exists(world.games_dir / DOWNLOADS_FILE));
}

} // namespace
} // namespace quorvel::downloads
