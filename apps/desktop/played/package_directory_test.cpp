/*
 * Tests read_package_directory and fetch_range against a fake HTTP site that serves zip bytes
 * built by hand, so each test controls every header field. The helpers encode little-endian
 * fields, central directory headers, end records and ZIP64 records. The fixture makes an HTTP
 * client and a BuildConnection whose pause records each requested wait instead of sleeping, and it
 * shares a cancel flag with that connection. read_served publishes bytes at /pkg.zip, tells the
 * reader their size and runs the read to the end. ranges_asked then lists the Range headers the
 * site saw, in order, so tests check both the entries and the requests made.
 */
#include "apps/desktop/played/package_directory.hpp"

#include "apps/desktop/played/local_build_test_support.hpp"

#include "apps/desktop/games/package_test_support.hpp"
#include "net/http_client.hpp"
#include "testing/fake_site.hpp"
#include "testing/zip_builder.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace quorvel::played {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;

// Emits the low `width` bytes of `value`, least significant first; for example, le(0x0102, 2)
// gives the bytes 0x02 then 0x01. Bits above 8 * width are dropped.
std::string le(std::uint64_t value, int width) {
    std::string out;
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// Builds the reply for handlers that replace a static route and ignore its Range header.
FakeResponse answer(int status, std::string body) {
    FakeResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// zlib CRC-32 seeded with 0, the value the reader is expected to report for each entry.
std::uint32_t crc_of(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<Bytef const*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// One central directory header of a deflated entry whose local header starts at `offset`. The compressed
// size (one byte) is set apart from the real one so that a reader of the wrong field is caught.
std::string directory_header(std::string const& name, std::uint32_t crc, std::uint32_t size,
                             std::string const& extra = {}, std::string const& comment = {},
                             std::uint32_t offset = 0) {
    // Field order: signature, version made by, version needed, flags (bytes 8-9), method 8 (bytes
    // 10-11), time and date, CRC, compressed size, uncompressed size, the three lengths, disk,
    // internal and external attributes, and local header offset. The fixed part is 46 bytes. Tests
    // patch bytes 8-9 and 10-11 with substr to set the encryption flag or another method.
    return le(0x02014b50, 4) + le(20, 2) + le(20, 2) + le(0, 2) + le(8, 2) + le(0, 4) + le(crc, 4) +
           le(1, 4) + le(size, 4) + le(name.size(), 2) + le(extra.size(), 2) + le(comment.size(), 2) +
           le(0, 2) + le(0, 2) + le(0, 4) + le(offset, 4) + name + extra + comment;
}

// The 22-byte end record. `count` fills both the entries-on-disk field and the total-entries
// field, and `offset` is where the directory starts.
std::string end_record(std::uint16_t count, std::uint32_t size, std::uint32_t offset,
                       std::string const& comment = {}) {
    return le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(count, 2) + le(count, 2) + le(size, 4) +
           le(offset, 4) + le(comment.size(), 2) + comment;
}

// The record-size field of 44 excludes the 12 bytes of signature and size, so the record is 56
// bytes long. That is why a fetch of it ends at start + 55 inclusive.
std::string zip64_end_record(std::uint64_t size, std::uint64_t offset, std::uint64_t count = 1) {
    return le(0x06064b50, 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(count, 8) +
           le(count, 8) + le(size, 8) + le(offset, 8);
}

// The 20-byte locator: signature, disk 0, absolute offset of the ZIP64 end record, and 1 disk in
// total.
std::string zip64_locator(std::uint64_t record_offset) {
    return le(0x07064b50, 4) + le(0, 4) + le(record_offset, 8) + le(1, 4);
}

// An extended-information block (tag 0x0001, 8 data bytes) that holds only the uncompressed size,
// because directory_header leaves only that field at 0xFFFFFFFF.
std::string zip64_size_block(std::uint64_t size) {
    return le(0x0001, 2) + le(8, 2) + le(size, 8);
}

// `filler` bytes of data, then the directory of `count` records, then the end record.
std::string archive(std::string const& directory, std::size_t filler = 100, std::string const& comment = {},
                    std::uint16_t count = 1) {
    // The directory starts right after the filler, so the end record's offset is `filler`. The
    // entry's local header is taken to sit at offset 0 inside the filler.
    return std::string(filler, 'd') + directory +
           end_record(count, static_cast<std::uint32_t>(directory.size()), static_cast<std::uint32_t>(filler),
                      comment);
}

class PackageDirectory : public ::testing::Test {
  protected:
    PackageDirectory() {
        net::HttpClient::Options options;
        options.user_agent = "Quorvel-Test";
        // The HTTP client is shared with `connection`, which every request in these tests goes
        // through.
        http = net::HttpClient::create(std::move(options)).value();
        connection = BuildConnection{
            http, test::recorded_pause([this](std::chrono::seconds s) { pauses.push_back(s); }), cancel};
    }

    // Giving the known byte count lets the reader plan its tail range without first asking the
    // site for the size.
    Result<std::vector<PackageEntry>> read_served(std::string const& bytes) {
        site.add_static("/pkg.zip", bytes);
        return test::run_to_end(read_package_directory(connection, site.url() + "/pkg.zip", bytes.size()));
    }

    std::vector<std::string> ranges_asked() {
        std::vector<std::string> out;
        for (auto const& r : site.requests())
            out.push_back(r.header("Range").value_or("<none>"));
        return out;
    }

    testing::FakeSite site;
    std::shared_ptr<net::HttpClient> http;
    // Shared with `connection`, so a test can set it from inside a pause.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::chrono::seconds> pauses;
    BuildConnection connection;
};

// The whole archive is shorter than the tail, so a single range from 0 to size - 1 holds
// everything. The folder entry and the empty file both report size 0 and CRC 0.
TEST_F(PackageDirectory, ListsARealArchiveInDirectoryOrderWithOneRangeRequest) {
    std::string const big = testing::pattern_bytes(0, 3000);
    std::string const bytes = games::test::make_zip({{"zelmar.manifest.json", "{}", std::nullopt},
                                                     {"assets/", "", std::nullopt},
                                                     {"dist/\xC3\xA9t\xC3\xA9.bin", big, std::nullopt},
                                                     {"empty.txt", "", std::nullopt}});
    auto const entries = read_served(bytes);
    ASSERT_TRUE(entries) << entries.error().message();
    std::vector<PackageEntry> const want{{"zelmar.manifest.json", 2, crc_of("{}")},
                                         {"assets/", 0, 0},
                                         {"dist/\xC3\xA9t\xC3\xA9.bin", 3000, crc_of(big)},
                                         {"empty.txt", 0, 0}};
    EXPECT_EQ(*entries, want);
    // Range ends are inclusive: a 500-byte file is asked for as bytes=0-499.
    EXPECT_EQ(ranges_asked(), std::vector<std::string>{"bytes=0-" + std::to_string(bytes.size() - 1)});
}

TEST_F(PackageDirectory, AsksForTheTailAndThenOnlyWhatLiesBeforeIt) {
    struct Case {
        char const* what;
        std::string bytes;
        std::size_t entries;
    };
    // A large archive whose directory sits in the tail, and one whose directory is longer than the tail.
    std::string long_directory;
    // Each header is 46 bytes plus a name of 24 to 27 bytes, roughly 106 KB for 1500 headers.
    // Local headers are spaced 64 bytes apart, and the last one at 95936 still lies before the
    // directory at 100000.
    for (int i = 0; i < 1500; ++i)
        long_directory += directory_header("files/entry-number-" + std::to_string(i) + ".dat", 0, 1, {}, {},
                                           static_cast<std::uint32_t>(64 * i));
    // The 200000 filler bytes keep the archive longer than the tail, so the first request is a
    // true tail and not the whole file.
    Case const cases[] = {
        {"directory in the tail", archive(directory_header("a", 1, 2), 200000), 1},
        {"directory before the tail", archive(long_directory, 100000, {}, 1500), 1500},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        site.clear_requests();
        auto const entries = read_served(c.bytes);
        ASSERT_TRUE(entries) << entries.error().message();
        EXPECT_EQ(entries->size(), c.entries);
        std::uint64_t const size = c.bytes.size();
        // The first request covers the last PACKAGE_TAIL_LENGTH bytes. Only the long directory
        // needs a second request, which spans exactly the directory from its offset of 100000.
        std::vector<std::string> want{"bytes=" + std::to_string(size - PACKAGE_TAIL_LENGTH) + "-" +
                                      std::to_string(size - 1)};
        if (c.entries == 1500)
            want.push_back("bytes=100000-" + std::to_string(100000 + long_directory.size() - 1));
        EXPECT_EQ(ranges_asked(), want);
    }
}

TEST_F(PackageDirectory, ReadsZip64RecordsAndSizes) {
    // huge.bin carries an unrelated 3-byte block (tag 0x7075) before its ZIP64 block, so the
    // reader must step over blocks. no-block.bin keeps 0xFFFFFFFF as its size because it has no
    // block.
    std::string const directory =
        directory_header("huge.bin", 9, 0xFFFFFFFF,
                         le(0x7075, 2) + le(3, 2) + "abc" + zip64_size_block(5'000'000'000)) +
        directory_header("no-block.bin", 8, 0xFFFFFFFF, {}, {}, 100) +
        directory_header("small.bin", 7, 12, {}, {}, 200);
    std::size_t const filler = 300;
    std::uint64_t const record_at = filler + directory.size();
    // Every end record field is saturated, so the counts, directory size and offset can only come
    // from the ZIP64 record named by the locator. Everything fits in the tail, so one request is
    // made.
    std::string const bytes = std::string(filler, 'd') + directory +
                              zip64_end_record(directory.size(), filler, 3) + zip64_locator(record_at) +
                              end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
    auto const entries = read_served(bytes);
    ASSERT_TRUE(entries) << entries.error().message();
    std::vector<PackageEntry> const want{
        {"huge.bin", 5'000'000'000, 9}, {"no-block.bin", 0xFFFFFFFF, 8}, {"small.bin", 12, 7}};
    EXPECT_EQ(*entries, want);
    EXPECT_EQ(site.request_count(), 1u);
}

// The ZIP64 end record further before its locator than the tail reaches.
TEST_F(PackageDirectory, FetchesAZip64RecordOutsideTheTail) {
    // The 70000 filler bytes between the ZIP64 record and its locator push the record outside the
    // tail.
    std::string const directory = directory_header("a.bin", 1, 0xFFFFFFFF, zip64_size_block(70));
    std::size_t const filler = 100;
    std::uint64_t const record_at = filler + directory.size();
    std::string const bytes = std::string(filler, 'd') + directory +
                              zip64_end_record(directory.size(), filler) + std::string(70000, 'g') +
                              zip64_locator(record_at) + end_record(1, 0xFFFFFFFF, 0xFFFFFFFF);
    auto const entries = read_served(bytes);
    ASSERT_TRUE(entries) << entries.error().message();
    EXPECT_EQ(*entries, (std::vector<PackageEntry>{{"a.bin", 70, 1}}));
    auto const asked = ranges_asked();
    // The requests are: the tail, then the 56-byte record at record_at, then the directory from
    // 100 up to the byte before the record.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[1], "bytes=" + std::to_string(record_at) + "-" + std::to_string(record_at + 55));
    EXPECT_EQ(asked[2], "bytes=100-" + std::to_string(record_at - 1));
}

TEST_F(PackageDirectory, ReadsOddButUsableArchives) {
    std::string const one = directory_header("real.txt", 5, 6);
    std::size_t const filler = 100;
    // A comment that holds a whole end record 22 or more bytes before the end: that record is the one read.
    std::string const decoy = end_record(0, 0, 0) + std::string(8, 'c');
    // A signature within the last 21 bytes is never tested.
    std::string const late = le(0x06054b50, 4) + std::string(17, 'c');
    struct Case {
        char const* what;
        std::string bytes;
        std::vector<PackageEntry> want;
    };
    Case const cases[] = {
        {"decoy record in the comment", archive(one, filler, decoy), {}},
        {"signature in the last 21 bytes", archive(one, filler, late), {{"real.txt", 6, 5}}},
        {"ZIP64 asked for without a locator",
         std::string(filler, 'd') + one + end_record(0xFFFF, static_cast<std::uint32_t>(one.size()), filler),
         {{"real.txt", 6, 5}}},
        {"a name the Unicode path block gives",
         archive(directory_header("a.txt", 1, 1, testing::unicode_path_extra("a.txt", "\xC3\xA4.txt")),
                 filler),
         {{"\xC3\xA4.txt", 1, 1}}},
        {"an empty archive", end_record(0, 0, 0), {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const entries = read_served(c.bytes);
        ASSERT_TRUE(entries) << entries.error().message();
        EXPECT_EQ(*entries, c.want);
    }
}

TEST_F(PackageDirectory, RefusesBrokenArchives) {
    // real.txt has CRC 5, size 6 and its local header at 0.
    std::string const one = directory_header("real.txt", 5, 6);
    std::string const two = one + directory_header("b.txt", 1, 1, {}, {}, 40);
    // The locator points at offset 16, just after 16 filler bytes, where the cases put 56 'z'
    // bytes instead of a ZIP64 record.
    std::string const zip64_end = zip64_locator(16) + end_record(1, 0xFFFFFFFF, 0xFFFFFFFF);
    struct Case {
        char const* what;
        std::string bytes;
    };
    // Cutting a header at 50 bytes leaves 4 bytes after the fixed 46, fewer than its name, extra
    // field or comment declares. With 20 filler bytes, an entry at 0 can't fit even the 30-byte
    // fixed local header before the directory. A block length of 4 can't hold an 8-byte size.
    Case const cases[] = {
        {"shorter than an end record", std::string(21, 'x')},
        {"no end record", std::string(500, '\0')},
        {"bad ZIP64 record signature", std::string(16, 'd') + std::string(56, 'z') + zip64_end},
        {"directory past the end",
         std::string(16, 'd') + one + end_record(1, static_cast<std::uint32_t>(one.size()), 1000)},
        {"name past the directory", archive(one.substr(0, 50))},
        {"extra field past the directory", archive(directory_header("n", 1, 1, "abcdefgh").substr(0, 50))},
        {"ZIP64 size block too short",
         archive(directory_header("n", 1, 0xFFFFFFFF, le(1, 2) + le(4, 2) + "abcd"))},
        // What the installer refuses too.
        {"a signature record after the headers", archive(one + le(0x05054b50, 4) + le(0, 2))},
        {"a last comment running past the directory",
         archive(one + directory_header("b", 1, 1, {}, "long comment", 40).substr(0, 50), 100, {}, 2)},
        {"two entries at one place", archive(one + directory_header("b.txt", 1, 1), 100, {}, 2)},
        {"an entry running into the directory", archive(one, 20)},
        {"an end record counting another number of entries", archive(two, 100, {}, 3)},
        {"an encrypted entry", archive(one.substr(0, 8) + le(1, 2) + one.substr(10))},
        {"an entry compressed by another method", archive(one.substr(0, 10) + le(14, 2) + one.substr(12))},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const entries = read_served(c.bytes);
        ASSERT_FALSE(entries);
        EXPECT_EQ(entries.error().message(), "The package isn't a valid zip.");
    }
    // A name the installer would write as it stands but the site can't be asked for by name.
    auto const other_encoding = read_served(archive(directory_header("a\xFF", 1, 1)));
    ASSERT_FALSE(other_encoding);
    EXPECT_EQ(other_encoding.error().message(), "The package names a file in another encoding than UTF-8.");
}

TEST_F(PackageDirectory, AZip64RecordSaidToLiePastTheEndIsDamageAndNeverAskedFor) {
    // The locator names where the ZIP64 end record starts; the package is 16 + 20 + 22 bytes long, so a
    // record of 56 bytes fits nowhere past its start.
    std::uint64_t const size = 16 + 20 + 22;
    struct Case {
        char const* what;
        std::uint64_t record_at;
    };
    Case const cases[] = {
        {"running one byte past the end", size - 55},
        {"starting at the end", size},
        {"far past the end", 1'000'000},
        {"where the end would wrap around", UINT64_MAX - 10},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const bytes =
            std::string(16, 'd') + zip64_locator(c.record_at) + end_record(1, 0xFFFFFFFF, 0xFFFFFFFF);
        ASSERT_EQ(bytes.size(), size);
        using Range = std::pair<std::uint64_t, std::uint64_t>;
        std::vector<Range> asked;
        // Ranges here are half-open [start, end). Recording them shows the reader rejects the
        // locator's offset without ever fetching there.
        RangeFetcher const fetch = [&](std::uint64_t start, std::uint64_t end) -> Result<std::string> {
            asked.emplace_back(start, end);
            if (start >= end || end > bytes.size())
                return fail("a range outside the package");
            return bytes.substr(start, end - start);
        };
        auto const entries = read_package_directory(fetch, size);
        ASSERT_FALSE(entries);
        EXPECT_EQ(entries.error().message(), "The package isn't a valid zip.");
        // At 58 bytes the package is shorter than the tail, so the single expected fetch is the
        // whole file.
        EXPECT_EQ(asked, (std::vector<Range>{{0, size}})) << "only the tail is asked for";
    }
}

TEST_F(PackageDirectory, RangeRequestsFollowTheRetryPolicy) {
    std::string const body = "0123456789";
    struct Case {
        char const* what;
        std::function<void(testing::FakeSite&)> arrange;
        std::string want; // the bytes, or the failure
        std::vector<std::chrono::seconds> pauses;
        std::size_t requests;
    };
    using std::chrono::seconds;
    // Server errors are retried after pauses of 1, 2 and 3 seconds, for at most 4 requests. A cut
    // body is retried after 1 second. A 404, a 200 with the whole file and a short 206 end at once
    // without any pause.
    Case const cases[] = {
        {"three server errors, then the range",
         [](auto& s) { s.override_status(503, 3); },
         "3456789",
         {seconds(1), seconds(2), seconds(3)},
         4},
        {"four server errors",
         [](auto& s) { s.override_status(503, 4); },
         "The site answered 503 Service Unavailable.",
         {seconds(1), seconds(2), seconds(3)},
         4},
        {"a broken body", [](auto& s) { s.drop_after(2); }, "3456789", {seconds(1)}, 2},
        {"a client error",
         [](auto& s) { s.override_status(404); },
         "The site answered 404 Not Found.",
         {},
         1},
        {"the whole file instead of the range",
         [&](auto& s) {
             // The static route answers ranges, so it is swapped for a handler that ignores the
             // Range header.
             s.remove_route("/r");
             s.add_handler("/r", [&](FakeRequest const&) { return answer(200, body); });
         },
         "The downloads server didn't answer a range.",
         {},
         1},
        {"a short range",
         [](auto& s) {
             s.remove_route("/r");
             s.add_handler("/r", [](FakeRequest const&) { return answer(206, "345"); });
         },
         "The downloads server didn't answer a range.",
         {},
         1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Restored on each pass because earlier cases replace the route.
        site.remove_route("/r");
        site.add_static("/r", body);
        c.arrange(site);
        site.clear_requests();
        pauses.clear();
        // Offsets 3 to 10 are half-open, so every request carries the inclusive header bytes=3-9
        // and expects "3456789".
        auto const got = test::run_to_end(fetch_range(connection, site.url() + "/r", 3, 10));
        // Compares the bytes on success, or the error message on failure, against one expected
        // string.
        EXPECT_EQ(got ? *got : got.error().message(), c.want);
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(site.request_count(), c.requests);
        for (auto const& r : site.requests())
            EXPECT_EQ(r.header("Range"), "bytes=3-9");
    }
}

TEST_F(PackageDirectory, CancelDuringAPauseEndsBeforeTheNextAttempt) {
    site.add_static("/r", "0123456789");
    site.override_status(500, 4);
    // The pause sets the cancel flag instead of waiting, so the fetch must notice it before making
    // a second request after the first 500.
    connection.pause = test::recorded_pause([this](std::chrono::seconds) { cancel->store(true); });
    auto const got = test::run_to_end(fetch_range(connection, site.url() + "/r", 0, 4));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "cancelled");
    EXPECT_EQ(site.request_count(), 1u);
}

} // namespace
} // namespace quorvel::played
