#include "platform/disks.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <sys/statvfs.h>

#include <map>
#include <system_error>

namespace quorvel::platform {

namespace {

// "\NNN" with three octal digits, as the kernel writes space, tab, newline and backslash in mountinfo.
std::string unescape_octal(std::string_view field) {
    auto const octal = [&](std::size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                     (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        std::size_t const end = line.find(' ');
        if (end != 0)
            fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos)
            break;
        line.remove_prefix(end + 1);
    }
    return fields;
}

// Canonical device paths to labels: the by-label links point at the device nodes ("../../sda1"), and mount
// sources may name the same node another way (/dev/mapper/x for ../../dm-0).
std::map<std::string, std::string> read_labels(std::filesystem::path const& folder) {
    std::map<std::string, std::string> labels;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto const target = std::filesystem::canonical(it->path(), ec);
        if (ec) {
            ec.clear();
            continue;
        }
        labels[target.string()] = decode_label_link_name(it->path().filename().string());
    }
    return labels;
}

} // namespace

std::vector<Mount> parse_mountinfo(std::string_view text) {
    std::vector<Mount> mounts;
    while (!text.empty()) {
        std::size_t const end = text.find('\n');
        std::string_view const line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        // id, parent id, major:minor, root, mount point, options, optional fields..., "-", type, source, ...
        auto const fields = split_spaces(line);
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-")
            ++separator;
        if (fields.size() < 6 || separator + 2 >= fields.size())
            continue;
        mounts.push_back(Mount{unescape_octal(fields[4]), unescape_octal(fields[separator + 1]),
                               unescape_octal(fields[separator + 2])});
    }
    return mounts;
}

bool is_disk_mount(Mount const& mount) {
    // Optical discs, snap and other read-only images, which come from block devices too.
    for (std::string_view type : {"iso9660", "udf", "squashfs", "erofs"})
        if (mount.fs_type == type)
            return false;
    if (mount.fs_type == "zfs")
        return true;
    if (!mount.source.starts_with("/dev/"))
        return false;
    // RAM disks.
    return !mount.source.starts_with("/dev/zram") && !mount.source.starts_with("/dev/ram");
}

std::string decode_label_link_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
            int const high = hex_digit_value(name[i + 2]);
            int const low = hex_digit_value(name[i + 3]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 3;
                continue;
            }
        }
        out += name[i];
    }
    return out;
}

MountinfoDisks::MountinfoDisks(std::filesystem::path mountinfo, std::filesystem::path labels,
                               SpaceReader read_space)
    : m_mountinfo(std::move(mountinfo)), m_labels(std::move(labels)),
      m_read_space(read_space != nullptr ? read_space : &::statvfs) {}

std::vector<Disk> MountinfoDisks::list() {
    auto const text = read_file(m_mountinfo);
    if (!text)
        return {};
    auto const labels = read_labels(m_labels);
    std::vector<Disk> disks;
    for (auto const& mount : parse_mountinfo(*text)) {
        if (!is_disk_mount(mount))
            continue;
        struct statvfs space {};
        // A mount this user can't reach holds nothing of theirs.
        if (m_read_space(mount.mount_point.c_str(), &space) != 0)
            continue;
        Disk disk;
        disk.mount_path = mount.mount_point;
        std::error_code ec;
        auto const device = std::filesystem::weakly_canonical(mount.source, ec);
        if (auto const found = labels.find(ec ? mount.source : device.string()); found != labels.end())
            disk.label = found->second;
        disk.total = static_cast<std::uint64_t>(space.f_blocks) * space.f_frsize;
        // What the user can fill: the blocks only the administrator may use (`f_bfree` counts them) are no
        // room for games.
        disk.free = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
        disks.push_back(std::move(disk));
    }
    return disks;
}

} // namespace quorvel::platform
