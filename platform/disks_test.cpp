/*
 * Tests the mountinfo parsing, the disk filter and the label-link decoding each on their own, then
 * MountinfoDisks::list end to end. The two list tests write a mountinfo file and a labels folder
 * under the test desktop's root and point a MountinfoDisks at them. The first reads real space
 * figures for its folders through statvfs. The second passes its own space reader, so the byte
 * figures can be checked exactly.
 */
#include "platform/disks.hpp"

#include "platform/test_desktop.hpp"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <fstream>

namespace quorvel::platform {
namespace {

TEST(Mountinfo, ReadsMountPointTypeAndSource) {
    std::string const text =
        "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
        "40 27 0:37 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
        // Optional fields of any number, and the kernel's escapes in names.
        "81 27 8:17 / /media/u/My\\040Disk\\134x rw,nosuid shared:5 master:2 - vfat /dev/sdb1 rw\n"
        "82 27 8:18 /sub /srv\\011tab rw - btrfs /dev/sdb\\0402 rw\n"
        // Malformed lines: too short, or no separator before the end.
        "90 27 8:1 / /broken\n"
        "91 27 8:1 / /broken rw shared:1 ext4 /dev/sda1\n"
        "\n"
        "92 27 8:1 / /last rw - ext4 /dev/sda1 rw";
    // The "90" line has only five fields, under the six required. The "91" line has nine fields
    // but no "-", so the search leaves the separator at 9, and 9 + 2 >= 9 drops it. The empty line
    // splits into no fields. The last line has no newline but is still read, because find gives
    // npos and the rest is taken whole.
    EXPECT_EQ(parse_mountinfo(text), (std::vector<Mount>{
                                         {"/", "ext4", "/dev/vda"},
                                         {"/sys/fs/cgroup/systemd", "cgroup", "cgroup"},
                                         {"/media/u/My Disk\\x", "vfat", "/dev/sdb1"},
                                         {"/srv\ttab", "btrfs", "/dev/sdb 2"},
                                         {"/last", "ext4", "/dev/sda1"},
                                     }));
}

TEST(Mountinfo, ListsOnlyDiskFileSystems) {
    struct Case {
        Mount mount;
        bool disk;
    };
    // Only the type and the source decide. fuseblk on /dev/sdc1 passes by its source, and zfs
    // passes with no /dev/ source. squashfs on /dev/loop3 is dropped by its type before the source
    // is looked at. ext4 on /dev/zram1 is dropped by its source.
    Case const CASES[] = {
        {{"/", "ext4", "/dev/nvme0n1p2"}, true},
        {{"/home", "btrfs", "/dev/mapper/luks-1"}, true},
        {{"/media/u/USB", "exfat", "/dev/sdb1"}, true},
        {{"/media/u/Win", "fuseblk", "/dev/sdc1"}, true},
        {{"/tank", "zfs", "tank/home"}, true},
        {{"/tmp", "tmpfs", "tmpfs"}, false},
        {{"/mnt/share", "nfs4", "server:/export"}, false},
        {{"/mnt/smb", "cifs", "//server/share"}, false},
        {{"/mnt/ssh", "fuse.sshfs", "u@host:"}, false},
        {{"/media/u/DVD", "iso9660", "/dev/sr0"}, false},
        {{"/media/u/BD", "udf", "/dev/sr0"}, false},
        {{"/snap/core/1", "squashfs", "/dev/loop3"}, false},
        {{"/var/tmp", "ext4", "/dev/zram1"}, false},
        {{"/proc", "proc", "proc"}, false},
        {{"/", "overlay", "overlay"}, false},
    };
    for (auto const& c : CASES) {
        // Every case shares one EXPECT, so the trace names the case that failed.
        SCOPED_TRACE(c.mount.mount_point + " " + c.mount.fs_type);
        EXPECT_EQ(is_disk_mount(c.mount), c.disk);
    }
}

TEST(Mountinfo, DecodesLabelLinkNames) {
    struct Case {
        std::string_view name;
        std::string_view label;
    };
    // "\\x5cx20" decodes to one backslash, and the index jumps past all four characters, so that
    // backslash never starts a new escape and "x20" stays as text. "short\\x2" fails the length
    // check. "bad\\xZZ" is kept as it stands. The two escaped bytes of "café" decode one by one.
    Case const CASES[] = {
        {"DATA", "DATA"},          {"My\\x20Disk", "My Disk"}, {"a\\x2fb", "a/b"},
        {"\\x5cx20", "\\x20"},     {"bad\\xZZ", "bad\\xZZ"},   {"short\\x2", "short\\x2"},
        {"caf\\xc3\\xa9", "café"},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_label_link_name(c.name), c.label);
    }
}

TEST(MountinfoDisks, ListsDiskMountsWithLabelsAndSpace) {
    auto const root = testing::TestDesktop::get().root() / "disks";
    std::filesystem::create_directories(root / "labels");
    std::filesystem::create_directories(root / "a");
    std::filesystem::create_directories(root / "b c");
    // Device nodes stand in for the disks: /dev/null has a label, /dev/zero has none.
    std::filesystem::create_symlink("/dev/null", root / "labels" / "Games\\x20Disk");
    // A link to a device that has gone away names nothing.
    std::filesystem::create_symlink(root / "missing-device", root / "labels" / "GONE");
    std::ofstream(root / "mountinfo")
        << "1 0 1:3 / " << root.string() << "/a rw - ext4 /dev/null rw\n"
        << "2 1 0:5 / " << root.string() << "/a/tmp rw - tmpfs tmpfs rw\n"
        << "3 1 1:5 / " << root.string() << "/b\\040c rw - xfs /dev/zero rw\n"
        << "4 1 1:3 / " << root.string() << "/missing rw - ext4 /dev/null rw\n"
        << "5 1 1:3 /x " << root.string() << "/b\\040c rw - ext4 /dev/null rw\n";

    // The GONE link can't be resolved, so read_labels passes over it and the other link still
    // counts.
    MountinfoDisks disks(root / "mountinfo", root / "labels");
    auto const listed = disks.list();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].mount_path, (root / "a").string());
    EXPECT_EQ(listed[0].label, "Games Disk");
    EXPECT_EQ(listed[1].mount_path, (root / "b c").string());
    EXPECT_EQ(listed[1].label, "");
    // A disk mounted twice is listed at each place.
    EXPECT_EQ(listed[2].mount_path, (root / "b c").string());
    EXPECT_EQ(listed[2].label, "Games Disk");
    for (auto const& disk : listed) {
        // These figures come from the real file system holding the test folders.
        EXPECT_GT(disk.total, 0u);
        EXPECT_LE(disk.free, disk.total);
    }

    // read_file fails, so list returns before it reads any label or space.
    EXPECT_TRUE(MountinfoDisks(root / "no-such-file", root / "labels").list().empty());
    // Without a labels folder (no disk has a label) the disks are still listed.
    EXPECT_EQ(MountinfoDisks(root / "mountinfo", root / "no-labels").list().size(), 3u);
}

// A disk of 1,000 blocks of 4 KiB with 600 free, 50 of them kept for the administrator (as ext4 keeps 5%).
int disk_with_reserved_blocks(char const*, struct statvfs* out) {
    *out = {};
    // list multiplies both block counts by f_frsize.
    out->f_frsize = 4096;
    out->f_bsize = 4096;
    out->f_blocks = 1000;
    out->f_bfree = 600;
    out->f_bavail = 550;
    return 0;
}

TEST(MountinfoDisks, FreeSpaceLeavesOutTheAdministratorsReserve) {
    auto const root = testing::TestDesktop::get().root() / "reserved";
    std::filesystem::create_directories(root / "disk");
    // No labels folder is made here, so the label stays empty and only the space figures are
    // checked.
    std::ofstream(root / "mountinfo") << "1 0 1:3 / " << root.string() << "/disk rw - ext4 /dev/null rw\n";

    auto const listed =
        MountinfoDisks(root / "mountinfo", root / "labels", &disk_with_reserved_blocks).list();
    ASSERT_EQ(listed.size(), 1u);
    // The total is 1000 × 4096 = 4,096,000 bytes. The free figure is 550 × 4096 = 2,252,800 bytes,
    // not the 2,457,600 that the 600 blocks of f_bfree would give.
    EXPECT_EQ(listed[0].total, 1000u * 4096);
    EXPECT_EQ(listed[0].free, 550u * 4096);
}

} // namespace
} // namespace quorvel::platform
