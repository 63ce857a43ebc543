/*
 * Tests for turning a zip file into a folder of files and for reading single entries from it. The
 * ArchiveTest fixture writes bytes to archive.zip, opens it with Archive::open, unpacks it into a
 * fresh "out" folder and reports a verdict string with a map of what the folder holds. The cases
 * compare that pair against archives from real archivers, against hand-patched archives built with
 * the zip_records offsets, and against entry streams read in pieces. A stop rule is also driven,
 * to end an unpack early.
 */
#include "apps/desktop/archives/safe_unpack.hpp"

#include "apps/desktop/archives/zip_records.hpp"
#include "base/files.hpp"
#include "testing/probe.hpp"
#include "testing/temp_dir.hpp"
#include "testing/zip_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace quorvel::archives {
namespace {

namespace fs = std::filesystem;
using testing::raw_zip;
using testing::RawZipEntry;

TEST(EnclosedEntryPath, KeepsNamesInsideTheTop) {
    struct Case {
        std::string_view name;
        std::optional<std::string> path;
    };
    // Each name maps to its path below the top, or to nullopt when refused: "a/../b" climbs back
    // to "b", but "a/../../b" climbs one past the top. "a/.." leaves no name at all and is refused
    // like "". Backslashes count as separators, and a leading slash or any colon is refused.
    Case const cases[]{{"a/b.txt", "a/b.txt"}, {"a\\b.txt", "a/b.txt"}, {"./a//b", "a/b"},
                       {"a/../b", "b"},        {"../a", std::nullopt},  {"a/../../b", std::nullopt},
                       {"/a", std::nullopt},   {"\\a", std::nullopt},   {"C:/a", std::nullopt},
                       {"a:b", std::nullopt},  {"", std::nullopt},      {"a/..", std::nullopt}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const got = enclosed_entry_path(c.name);
        // The nullopt is compared as well as the text, so a refused name that came back as a path
        // fails.
        EXPECT_EQ(got ? std::optional<std::string>(got->generic_string()) : std::nullopt, c.path);
    }
}

// Every archive Archive::open refuses reports this text, so the refusing cases below compare their
// verdict against it.
constexpr std::string_view NOT_AN_ARCHIVE = "not an archive";

// Plain rules whose texts show which step spoke.
UnpackRules plain_rules() {
    // The stored mode is ignored (always 0644). The error rule's text becomes the verdict, so a
    // data failure on "a.bin" reads "damaged a.bin: CRC error". The last field, stop, is left
    // empty.
    return UnpackRules{
        [](std::optional<std::uint32_t>) { return 0644u; },
        [](std::string_view path) { return "link " + std::string(path); },
        [](std::string_view path, UnpackError const& error) {
            return (error.invalid_data ? "damaged " : "failed ") + std::string(path) + ": " + error.text;
        },
        {},
    };
}

// Every file under `root` with its bytes, and every folder (ending in "/"), relative.
std::map<std::string, std::string> files_of(fs::path const& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable root from throwing; the walk then
    // simply ends.
    for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
        std::string const name = fs::relative(it->path(), root).generic_string();
        // Folders get a key ending in "/" and an empty value, which is why the expected maps list
        // entries such as {"data/", ""}.
        if (it->is_directory())
            out[name + "/"];
        else
            out[name] = read_file(it->path()).value_or("<unreadable>");
    }
    return out;
}

// What an archive's unpack gave: "unpacked" or the failure's text, and what the folder then holds.
struct Unpacked {
    std::string verdict;
    std::map<std::string, std::string> files;
};

class ArchiveTest : public ::testing::Test {
  protected:
    // The out folder is emptied first, so files left by an earlier case never count toward this
    // one.
    Unpacked unpack_file(fs::path const& file, UnpackRules const& rules = plain_rules()) {
        fs::remove_all(m_out);
        fs::create_directories(m_out);
        auto archive = Archive::open(file, NOT_AN_ARCHIVE);
        if (!archive)
            return {archive.error().message(), files_of(m_out)};
        auto const unpacked = archive->unpack_into(m_out, rules);
        // The unpack's error carries an inner error whose message is the verdict.
        return {unpacked ? "unpacked" : unpacked.error().error.message(), files_of(m_out)};
    }
    Unpacked unpack(std::string const& bytes, UnpackRules const& rules = plain_rules()) {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void.
        EXPECT_TRUE(write_file_atomic(m_file, bytes));
        return unpack_file(m_file, rules);
    }

    testing::TempDir m_root;
    // The members are initialised in declaration order, so m_root already exists when these paths
    // are built from it.
    fs::path const m_file = m_root.path() / "archive.zip";
    fs::path const m_out = m_root.path() / "out";
};

RawZipEntry plain(std::string name, std::string data) {
    // Name and data only; the other three fields (extra block, record comment and the last one)
    // stay empty.
    return RawZipEntry{std::move(name), std::move(data), {}, {}, {}};
}

// The archive's bytes with the little-endian `value` written over [at, at + width).
std::string patched(std::string bytes, std::size_t at, std::uint64_t value, std::size_t width) {
    // Least significant byte first: value 4000 with width 4 writes 0xA0, 0x0F, 0x00, 0x00 from
    // `at` on.
    for (std::size_t i = 0; i < width; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// Where the data of the archive's first entry starts.
std::size_t first_data_at(std::string const& bytes) {
    // The fixed local header, then the name length (offset 26) and extra length (offset 28) read
    // from the first local header, which starts at byte 0.
    return zip_records::LOCAL_HEADER_LENGTH + zip_records::u16(bytes, 26) + zip_records::u16(bytes, 28);
}

// Where the `n`th directory record (from 0) of a raw archive without comments starts.
std::size_t record_at(std::string const& bytes, std::size_t n) {
    // Each search after the first starts one byte past the previous match, so n = 2 gives the
    // third record.
    std::size_t at = bytes.find("PK\x01\x02");
    for (; n > 0; --n)
        at = bytes.find("PK\x01\x02", at + 1);
    return at;
}

// Folders of files zipped by the tools people package games with, in the forms build pipelines give: each
// unpacks whole, every file with its bytes.
TEST_F(ArchiveTest, WhatInfoZipAndPythonMakeUnpacksWhole) {
    fs::path const tree = m_root.path() / "tree";
    // Folders expected besides the files: "dist/" and "dist/js/" come from the files put below,
    // and "empty/" from the folder made without files.
    std::map<std::string, std::string> expected{{"dist/", ""}, {"dist/js/", ""}, {"empty/", ""}};
    auto const put = [&](std::string const& name, std::string const& bytes) {
        fs::create_directories((tree / name).parent_path());
        ASSERT_TRUE(write_file_atomic(tree / name, bytes));
        expected[name] = bytes;
    };
    fs::create_directories(tree / "empty");
    put("zelmar.manifest.json", R"({"id":"g","version":"1.0.0"})");
    put("dist/index.html", "<h1>g</h1>");
    put("dist/empty.txt", "");
    // 300,000 repeated bytes compress to very little, and the tail checks that the end survives
    // the long run.
    put("dist/js/app.js", std::string(300000, 'a') + "tail");
    std::string noise;
    // A linear congruential sequence keeping each value's top byte: deterministic data that hardly
    // compresses.
    for (std::uint32_t i = 0, x = 1; i < 200000; ++i, x = x * 1103515245 + 12345)
        noise.push_back(static_cast<char>(x >> 24));
    put("dist/noise.bin", noise);
    // A name with non-ASCII UTF-8 bytes must come out with the same bytes.
    put("dist/caf\xC3\xA9.txt", "utf-8");

    auto const shell = [&](std::string const& command) {
        // Each command runs in the tree folder, so the archivers store relative names.
        auto const run = testing::run_probe({"/bin/sh", "-c", "cd '" + tree.string() + "' && " + command}, {},
                                            m_root.path() / "shell-output");
        EXPECT_EQ(run.status, 0) << command;
    };
    std::string const out = (m_root.path() / "made.zip").string();
    // The script adds folders with write and files through open with force_zip64, which puts ZIP64
    // fields in each file's local header; [2:] drops the leading "./".
    std::string const python =
        "python3 -c 'import sys, zipfile, os\n"
        "z = zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED)\n"
        "for top, folders, files in sorted(os.walk(\".\")):\n"
        "    for f in sorted(folders): z.write(os.path.join(top, f))\n"
        "    for f in sorted(files):\n"
        "        with z.open(os.path.join(top, f)[2:], \"w\", force_zip64=True) as w:\n"
        "            w.write(open(os.path.join(top, f), \"rb\").read())\n"
        "z.close()' ";
    struct Case {
        char const* what;
        std::string command;
        std::string after; // appended to the archive, or put before it when it starts with "stub"
    };
    Case const cases[] = {
        {"zip -r", "zip -qr " + out + " .", ""},
        {"zip -r, stored", "zip -qr0 " + out + " .", ""},
        {"zip -r, bzip2", "zip -qr -Z bzip2 " + out + " .", ""},
        {"zip -r through a pipe", "zip -qr - . | cat > " + out, ""},
        {"zip -r -fz, ZIP64 with folder entries", "zip -qr -fz " + out + " .", ""},
        {"bytes after the end record", "zip -qr " + out + " .", "trailing bytes"},
        {"behind a stub whose offsets were not adjusted", "zip -qr " + out + " .", "stub"},
        {"ZIP64 behind a stub", "zip -qr -fz " + out + " .", "stub"},
        {"Python's zipfile, ZIP64 local headers", python + out, ""},
        {"Python's zipfile, ZIP64 local headers, through a pipe", python + "/dev/stdout | cat > " + out, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // zip adds to an archive that already exists, so the previous case's archive is removed
        // first.
        fs::remove(out);
        shell(c.command);
        auto bytes = read_file(out);
        ASSERT_TRUE(bytes);
        // The stub moves every entry without changing the offsets stored in the archive;
        // place_directory finds the directory back from the end record and takes the difference as
        // its shift.
        if (c.after == "stub")
            bytes = "#!/bin/sh\necho a self-extracting stub\nexit 0\n" + *bytes;
        else
            *bytes += c.after;
        auto const got = unpack(*bytes);
        EXPECT_EQ(got.verdict, "unpacked");
        // Compared with == so a failure prints only a count, not a 300,000-byte diff.
        EXPECT_TRUE(got.files == expected) << got.files.size() << " files";
    }
}

// Archives that only a crafted file has, each with one verdict, and nothing outside the folder.
TEST_F(ArchiveTest, CraftedArchivesHaveOneVerdict) {
    using namespace zip_records;
    std::string const manifest = R"({"id":"g"})";
    std::map<std::string, std::string> const base{{"m.json", manifest}};
    // Adds the manifest that package always puts first to an expected map.
    auto const with = [&](std::map<std::string, std::string> more) {
        more.insert(base.begin(), base.end());
        return more;
    };
    auto const package = [&](std::vector<RawZipEntry> extra, std::string const& comment = {}) {
        // m.json (6 bytes of name) is always the first entry, which makes the second entry's local
        // header start at LOCAL_HEADER_LENGTH + 6 + manifest.size().
        std::vector<RawZipEntry> entries{plain("m.json", manifest)};
        for (auto& e : extra)
            entries.push_back(std::move(e));
        return raw_zip(entries, comment);
    };
    std::vector<RawZipEntry> const three{plain("data/a.txt", "a"), plain("data/b.txt", "b"),
                                         plain("data/c.txt", "c")};
    std::map<std::string, std::string> const three_files{
        {"data/", ""}, {"data/a.txt", "a"}, {"data/b.txt", "b"}, {"data/c.txt", "c"}};

    // ZIP64 end records with eight bytes between the ZIP64 end record and its locator.
    std::string const gap_before_locator = [&] {
        std::string bytes = package(three);
        std::string_view const end = std::string_view(bytes).substr(bytes.size() - END_RECORD_LENGTH);
        // The classic end record's entry count (offset 10), directory size (12) and directory
        // offset (16) feed the ZIP64 records that replace it.
        std::uint64_t const size = u32(end, 12), offset = u32(end, 16), count = u16(end, 10);
        bytes.resize(bytes.size() - END_RECORD_LENGTH);
        std::string records = testing::directory_end_records(offset, size, count, true);
        // The eight zero bytes go right after the ZIP64 end record, so it no longer ends where the
        // locator begins.
        records.insert(ZIP64_END_RECORD_LENGTH, 8, '\0');
        return bytes + records;
    }();

    // The last record's comment ends in an end record of a directory of "dist/smuggled.js", which lies with
    // its entry inside the data of "dist/carrier.bin".
    std::string const smuggling = [&] {
        std::string const one = raw_zip({plain("dist/smuggled.js", "smuggled")});
        // The inner archive's local header with its 16-byte name and 8 bytes of data, then its one
        // directory record.
        std::size_t const local = LOCAL_HEADER_LENGTH + 16 + 8, record = DIRECTORY_HEADER_LENGTH + 16;
        // Where carrier.bin's data starts in the outer archive: m.json's header, name and data,
        // then the carrier's header and its 16-byte name.
        std::uint64_t const carrier_data =
            (LOCAL_HEADER_LENGTH + 6 + manifest.size()) + LOCAL_HEADER_LENGTH + 16;
        std::string const inner =
            one.substr(0, local) + patched(one.substr(local, record), 42, carrier_data, 4);
        std::string const end = testing::directory_end_records(carrier_data + local, record, 1, false);
        return package({plain("dist/carrier.bin", inner),
                        RawZipEntry{"dist/last.js", "last", {}, patched(end, 20, END_RECORD_LENGTH, 2), {}}});
    }();
    // The bytes that carrier.bin must hold once unpacked: the inner local header with its data,
    // and the inner record.
    std::string const carried = smuggling.substr(LOCAL_HEADER_LENGTH * 2 + 6 + 16 + manifest.size(),
                                                 LOCAL_HEADER_LENGTH + 24 + DIRECTORY_HEADER_LENGTH + 16);

    // A name that holds the bytes of an end record, near the archive's end; its NULs are spaces in the name
    // the archive gives.
    std::string const end_record_in_a_name = "data/" + testing::directory_end_records(0, 0, 0, false);
    std::string named_file = end_record_in_a_name;
    // record_facts turns each NUL in a stored name into a space, so that is the name written.
    std::replace(named_file.begin(), named_file.end(), '\0', ' ');

    // Two records of one name for one local header: the second entry's bytes are the first's.
    std::string const shared_data = [&] {
        std::string bytes = package({plain("data/a.txt", "aaaa"), plain("data/a.txt", "aaaa")});
        std::uint64_t const first_local = LOCAL_HEADER_LENGTH + 6 + manifest.size();
        // The third record (m.json, a.txt, a.txt) is given the second's local offset;
        // walk_directory requires every entry to start after the end of the one before, so this is
        // refused.
        return patched(bytes, record_at(bytes, 2) + 42, first_local, 4);
    }();

    // The local header of the middle entry names another file than its record.
    std::string const damaged_local_name = [&] {
        std::string bytes =
            package({plain("data/a.txt", "a"), plain("data/middle.txt", "m"), plain("data/c.txt", "c")});
        // The first match is in the local header, since local headers come before the directory;
        // +5 changes the "m" of "middle".
        bytes[bytes.find("data/middle.txt") + 5] = 'M';
        return bytes;
    }();

    // An entry flagged as encrypted in both of its headers.
    std::string const encrypted = [&] {
        std::string bytes = package({plain("data/a.txt", "a")});
        std::size_t const local = LOCAL_HEADER_LENGTH + 6 + manifest.size();
        // Bit 0 of the flags is set at offset 6 of the local header and offset 8 of the record.
        return patched(patched(bytes, local + 6, 1, 2), record_at(bytes, 1) + 8, 1, 2);
    }();

    std::string const counts_one_more = [&] {
        std::string const bytes = package(three);
        std::size_t const end = bytes.size() - END_RECORD_LENGTH;
        // The directory holds four records, but both classic counts (at 8 and 10) say 5; changing
        // both keeps find_end_record from reading it as a multi-disk archive.
        return patched(patched(bytes, end + 8, 5, 2), end + 10, 5, 2);
    }();

    // One byte between the directory and the end record: zipfile reads the directory right before the end
    // record, finds no record there, and so does this reader.
    std::string const gap_before_end = [&] {
        std::string bytes = package(three);
        bytes.insert(bytes.size() - END_RECORD_LENGTH, 1, '\0');
        return bytes;
    }();

    struct Case {
        char const* what;
        std::string bytes;
        std::string verdict;
        std::map<std::string, std::string> files;
    };
    // The first six cases unpack; the rest are refused as a whole with nothing written.
    Case const cases[] = {
        {"a gap before the ZIP64 locator", gap_before_locator, "unpacked", with(three_files)},
        {"a record comment holding an end record", smuggling, "unpacked",
         with({{"dist/", ""}, {"dist/carrier.bin", carried}, {"dist/last.js", "last"}})},
        {"a name holding an end record",
         package({plain(end_record_in_a_name, "x"), plain("data/z.txt", "z")}), "unpacked",
         with({{"data/", ""}, {named_file, "x"}, {"data/z.txt", "z"}})},
        {"UTF-8 names of other lengths than the stored ones",
         package(
             {RawZipEntry{"dist/a.txt",
                          "a",
                          testing::unicode_path_extra("dist/a.txt", "dist/\xC3\xA4-longer.txt"),
                          {},
                          {}},
              RawZipEntry{"dist/zz.txt", "z", testing::unicode_path_extra("dist/zz.txt", "dist/z"), {}, {}}}),
         "unpacked", with({{"dist/", ""}, {"dist/\xC3\xA4-longer.txt", "a"}, {"dist/z", "z"}})},
        {"a repeated name: the last entry's bytes",
         package({plain("dup.txt", "first"), plain("data/b.txt", "b"), plain("dup.txt", "last")}), "unpacked",
         with({{"dup.txt", "last"}, {"data/", ""}, {"data/b.txt", "b"}})},
        {"an escaping name is passed over", package({plain("data/a.txt", "a"), plain("../escape.txt", "x")}),
         "unpacked", with({{"data/", ""}, {"data/a.txt", "a"}})},
        {"the end record copied into the archive comment",
         [&] {
             std::string const bytes = package(three);
             // The copy is the last end-record signature in the file, so it is the one found, and
             // the directory it places is wrong.
             return package(three, bytes.substr(bytes.size() - END_RECORD_LENGTH));
         }(),
         std::string(NOT_AN_ARCHIVE),
         {}},
        {"a byte between the directory and the end record", gap_before_end, std::string(NOT_AN_ARCHIVE), {}},
        {"two records sharing one entry's bytes", shared_data, std::string(NOT_AN_ARCHIVE), {}},
        {"a local header naming another file", damaged_local_name, std::string(NOT_AN_ARCHIVE), {}},
        {"an encrypted entry", encrypted, std::string(NOT_AN_ARCHIVE), {}},
        {"an end record counting more entries than the directory holds",
         counts_one_more,
         std::string(NOT_AN_ARCHIVE),
         {}},
        {"a last entry whose data runs one byte into the directory",
         package({plain("data/a.txt", "a"), RawZipEntry{"data/last.txt", "last", {}, {}, 5}}),
         std::string(NOT_AN_ARCHIVE),
         {}},
        {"not an archive", "just some bytes", std::string(NOT_AN_ARCHIVE), {}},
        {"cut short",
         package({plain("big.bin", std::string(4096, 'z'))}).substr(0, 3000),
         std::string(NOT_AN_ARCHIVE),
         {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const got = unpack(c.bytes);
        EXPECT_EQ(got.verdict, c.verdict);
        EXPECT_EQ(got.files, c.files);
        // Checks the fixture's whole root, the parent of out, for the escaping name.
        EXPECT_EQ(files_of(m_root.path()).count("escape.txt"), 0u);
    }
}

// A directory of more than 65,535 records whose classic end record counts them modulo 65,536, as archivers
// without ZIP64 write it, or stays at its largest value.
TEST_F(ArchiveTest, ClassicCountsPastTheirFieldAreRead) {
    std::vector<RawZipEntry> entries;
    // 65,539 escaping names that are passed over, plus last.txt, give 65,540 records: 65,540
    // modulo 65,536 is 4.
    for (int i = 0; i < 65536 + 3; ++i)
        entries.push_back(plain("../skipped/" + std::to_string(i), ""));
    entries.push_back(plain("last.txt", "last"));
    std::string const bytes = raw_zip(entries);
    // The total count sits at offset 10 of the end record, and the count on this disk two bytes
    // before it.
    std::size_t const count = bytes.size() - zip_records::END_RECORD_LENGTH + 10;
    ASSERT_EQ(zip_records::u16(bytes, count), 4);
    for (std::uint16_t const field : {4, 0xFFFF}) {
        SCOPED_TRACE(field);
        // Both counts are set together, since unequal counts would read as a multi-disk archive.
        std::string const shaped = patched(patched(bytes, count, field, 2), count - 2, field, 2);
        auto const got = unpack(shaped);
        EXPECT_EQ(got.verdict, "unpacked");
        EXPECT_EQ(got.files, (std::map<std::string, std::string>{{"last.txt", "last"}}));
    }
    // 5 matches neither the count modulo 65,536 nor the largest value, so the archive is refused.
    EXPECT_EQ(unpack(patched(patched(bytes, count, 5, 2), count - 2, 5, 2)).verdict, NOT_AN_ARCHIVE);
}

// Damage inside an entry's data shows when it is copied, with the reader's text, as invalid data.
TEST_F(ArchiveTest, DamagedDataIsInvalidData) {
    std::string const data(5000, 'q');
    auto const zipped = testing::make_zip({{"a.bin", data, std::nullopt}}, testing::ZipCompression::Deflate);
    std::string bad_crc = zipped;
    bad_crc[record_at(zipped, 0) + 16] ^= 1; // in the directory only: the local header's check goes too
    std::string const header_and_record_crc = [&] {
        std::string bytes = zipped;
        // The local CRC (at 14) is flipped too, so both headers agree and the mismatch only shows
        // when the data is checked.
        bytes[14] ^= 1;
        bytes[record_at(zipped, 0) + 16] ^= 1;
        return bytes;
    }();
    std::string const size_lies = [&] {
        // Both headers claim 4,000 bytes for 5,000 bytes of data.
        std::string bytes = patched(zipped, 22, 4000, 4);
        return patched(bytes, record_at(bytes, 0) + 24, 4000, 4);
    }();
    // The compressed data said to end four bytes early, in both headers.
    std::string const cut_stream = [&] {
        std::uint32_t const compressed = zip_records::u32(zipped, 18);
        // Both compressed sizes are cut by four, so the deflate stream ends before it is complete.
        std::string bytes = patched(zipped, 18, compressed - 4, 4);
        return patched(bytes, record_at(bytes, 0) + 20, compressed - 4, 4);
    }();
    struct Case {
        char const* what;
        std::string bytes;
        std::string verdict;
    };
    Case const cases[] = {
        {"a local header that disagrees with its record", bad_crc, std::string(NOT_AN_ARCHIVE)},
        {"a checksum that fails", header_and_record_crc, "damaged a.bin: CRC error"},
        {"more data than the declared size", size_lies, "damaged a.bin: Zip archive inconsistent"},
        {"a compressed stream that is damaged", cut_stream, "damaged a.bin: Compressed data invalid"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(unpack(c.bytes).verdict, c.verdict);
    }
}

// The stream of a repeated name is its last entry's; its checksum failure arrives with its last read.
TEST_F(ArchiveTest, OpenEntryGivesTheLastOfANameAndChecksItsData) {
    ASSERT_TRUE(write_file_atomic(
        m_file, raw_zip({plain("dup.txt", "first"), plain("b.txt", "b"), plain("dup.txt", "last")})));
    auto archive = Archive::open(m_file, NOT_AN_ARCHIVE);
    ASSERT_TRUE(archive) << archive.error().message();
    // A prefix of a name is not that name.
    EXPECT_FALSE(archive->open_entry("dup.tx"));
    auto stream = archive->open_entry("dup.txt");
    ASSERT_TRUE(stream);
    std::string text(16, '\0');
    auto const n = stream->read(text);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(text.substr(0, *n), "last");
    // After the last bytes, a read gives 0 to mark the end.
    auto const end = stream->read(text);
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(*end, 0u);

    std::string damaged = testing::make_zip({{"m.json", std::string(100, 'm'), std::nullopt}});
    // One byte of the entry's data changes while both stored checksums stay as they were.
    damaged[first_data_at(damaged) + 50] = 'X';
    ASSERT_TRUE(write_file_atomic(m_file, damaged));
    auto opened = Archive::open(m_file, NOT_AN_ARCHIVE);
    ASSERT_TRUE(opened) << opened.error().message();
    auto entry = opened->open_entry("m.json");
    ASSERT_TRUE(entry);
    std::string all;
    for (;;) {
        auto const got = entry->read(text);
        if (!got) {
            EXPECT_EQ(got.error().message(), "CRC error");
            break;
        }
        // A read of 0 before any error would mean the stream ended without reporting the bad
        // checksum.
        ASSERT_NE(*got, 0u) << "the damaged entry ended without its checksum failure";
        all.append(text.data(), *got);
    }
    // All 100 bytes arrive before the CRC error, which comes on a later read.
    EXPECT_EQ(all.size(), 100u);
}

// A deflated entry read in pieces of any size gives its bytes whole, also when the last of its compressed
// bytes were taken before the last of its output had room.
TEST_F(ArchiveTest, ADeflatedEntryReadInPiecesOfAnySizeIsWhole) {
    // Over a mebibyte of one byte compresses so far that the whole compressed input is taken long
    // before the output has been handed out.
    std::string const spaces(1048577, ' ');
    std::string const text = [] {
        std::string made = "compressible text " + std::string(5000, 'x');
        // Varied digits make a stream less uniform than the long runs before it.
        for (int i = 0; i < 2000; ++i)
            made += std::to_string(i * 7919 % 1000);
        return made;
    }();
    for (std::string const* data : {&spaces, &text}) {
        ASSERT_TRUE(write_file_atomic(
            m_file, testing::make_zip({{"entry", *data, std::nullopt}}, testing::ZipCompression::Deflate)));
        auto archive = Archive::open(m_file, NOT_AN_ARCHIVE);
        ASSERT_TRUE(archive) << archive.error().message();
        for (std::size_t const piece : {1u, 7u, 4096u, 65536u, 1u << 20}) {
            SCOPED_TRACE(piece);
            // Opened anew for each piece size, so each loop reads the entry from its start.
            auto entry = archive->open_entry("entry");
            ASSERT_TRUE(entry);
            std::string all, buffer(piece, '\0');
            for (;;) {
                auto const got = entry->read(buffer);
                ASSERT_TRUE(got) << got.error().message() << " after " << all.size() << " bytes";
                if (*got == 0)
                    break;
                all.append(buffer.data(), *got);
            }
            EXPECT_TRUE(all == *data) << all.size() << " bytes of " << data->size();
        }
    }
}

// The rules' stop ends an unpack between entries and within a large entry.
TEST_F(ArchiveTest, AStopEndsTheUnpackBetweenEntriesAndWithinOne) {
    std::string const big(8u << 20, 'b');
    struct Case {
        char const* what;
        testing::ZipCompression compression;
        // How many times stop answers false before it answers true.
        int answers_before_stop;
    };
    Case const cases[] = {
        {"before the first entry", testing::ZipCompression::Store, 0},
        {"within a large stored entry", testing::ZipCompression::Store, 4},
        {"within a large deflated entry", testing::ZipCompression::Deflate, 4},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> asked{0};
        UnpackRules rules = plain_rules();
        // Each call counts once: with 0 the first call stops before any entry, and with 4 the stop
        // comes after a few answers, inside the 8 MiB entry.
        rules.stop = [&] { return asked++ >= c.answers_before_stop; };
        auto const got = unpack(testing::make_zip({{"big.bin", big, std::nullopt}}, c.compression), rules);
        EXPECT_EQ(got.verdict, UNPACK_STOPPED);
        auto const written = got.files.find("big.bin");
        // The entry may be missing or partly written, but never complete.
        EXPECT_TRUE(written == got.files.end() || written->second.size() < big.size());
    }
}

} // namespace
} // namespace quorvel::archives
