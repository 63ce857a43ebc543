#pragma once

// The disks files can be stored on, with their free and total space.
//
// `MountinfoDisks` lists the mounts of this process's mount namespace (/proc/self/mountinfo) that hold a
// disk's file system: those mounted from a block device (internal, external and encrypted disks alike) and
// ZFS data sets. Network shares, optical discs, RAM disks, read-only images and the kernel's virtual file
// systems are left out. Labels come from /dev/disk/by-label; space figures from statvfs, read afresh at each
// call: the free figure is what this user can fill (`f_bavail`, as `df` shows it), never the blocks kept for
// the administrator. A disk mounted at several places gives one record per place, in mount order. Any thread;
// `list` blocks for a few small reads. `FakeDisks` (fake_disks.hpp) gives fixed records instead.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct statvfs;

namespace quorvel::platform {

struct Disk {
    std::string mount_path; // where the volume is mounted, such as "/" or "/media/u/USB"
    std::string label;      // the volume's label, as bytes; empty when it has none
    std::uint64_t total = 0;
    std::uint64_t free = 0; // the space this user can fill; blocks kept for the administrator are not counted
    bool operator==(Disk const&) const = default;
};

class Disks {
  public:
    virtual ~Disks() = default;
    // Nothing is listed when the mounts can't be read.
    virtual std::vector<Disk> list() = 0;
};

class MountinfoDisks final : public Disks {
  public:
    // How a mount's space figures are read: statvfs(2), or a stand-in in tests.
    using SpaceReader = int (*)(char const* path, struct statvfs* out);

    // The files it reads; tests point them elsewhere.
    explicit MountinfoDisks(std::filesystem::path mountinfo = "/proc/self/mountinfo",
                            std::filesystem::path labels = "/dev/disk/by-label",
                            SpaceReader read_space = nullptr);
    std::vector<Disk> list() override;

  private:
    std::filesystem::path m_mountinfo;
    std::filesystem::path m_labels;
    SpaceReader m_read_space;
};

// One line of a mountinfo file, with the kernel's octal escapes ("\040" for a space) undone.
struct Mount {
    std::string mount_point;
    std::string fs_type;
    std::string source;
    bool operator==(Mount const&) const = default;
};

// The lines of a mountinfo text; malformed lines are passed over.
std::vector<Mount> parse_mountinfo(std::string_view text);

// Whether a mount holds a disk's file system (see MountinfoDisks).
bool is_disk_mount(Mount const& mount);

// The label a /dev/disk/by-label link name stands for: udev writes unsafe bytes as "\xHH".
std::string decode_label_link_name(std::string_view name);

} // namespace quorvel::platform
