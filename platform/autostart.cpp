#include "platform/autostart.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/dirs.hpp"
#include "platform/private/glib_ptr.hpp"

#include <glib.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvel::platform {

namespace {

constexpr char GROUP[] = "Desktop Entry";

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileFree>;

UserError enable_error() {
    return UserError("Quorvel couldn't set itself to start with the computer");
}
UserError disable_error() {
    return UserError("Quorvel couldn't stop starting with the computer");
}
UserError query_error() {
    return UserError("Quorvel couldn't tell whether it starts with the computer");
}

constexpr std::string_view NO_CONFIG_HOME = "your configuration folder can't be found";

// A switched-off entry stays on disk: the desktop's own start-up settings write these keys.
bool switched_off(GKeyFile* file) {
    auto const flag = [&](char const* key, bool fallback) {
        GError* error = nullptr;
        gboolean const value = g_key_file_get_boolean(file, GROUP, key, &error);
        if (error) {
            g_error_free(error);
            return fallback;
        }
        return value != FALSE;
    };
    return flag("Hidden", false) || !flag("X-GNOME-Autostart-enabled", true);
}

// A path as /proc/self/mountinfo writes it, with space, tab, newline and backslash as three octal digits.
std::string unescape_mount_path(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        auto const octal = [&](std::size_t at) {
            return at < field.size() && field[at] >= '0' && field[at] <= '7';
        };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The mount points this process sees (the fifth field of each line of /proc/self/mountinfo), or nothing
// when the table can't be read. A table of thousands of mounts stays far below the cap.
std::optional<std::vector<std::filesystem::path>> mount_points() {
    auto const table = read_regular_file("/proc/self/mountinfo", 16 * 1024 * 1024);
    if (!table)
        return std::nullopt;
    std::vector<std::filesystem::path> points;
    std::string_view rest = *table;
    while (!rest.empty()) {
        std::size_t const end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        for (int field = 0; field < 4 && !line.empty(); ++field) {
            std::size_t const space = line.find(' ');
            line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        }
        if (!line.empty())
            points.emplace_back(unescape_mount_path(line.substr(0, line.find(' '))));
    }
    return points;
}

// Whether `path` is `folder` or lies below it, both canonical, compared by whole components.
bool is_within(std::filesystem::path const& path, std::filesystem::path const& folder) {
    auto const inside = path.lexically_relative(folder);
    return !inside.empty() && *inside.begin() != "..";
}

// Whether `dir` (canonical) is the mount point of the mount that holds `program` (the canonical path of the
// running file `exe`): the deepest mount point at or above the program is `dir` itself, and the file that
// runs lies on the file system mounted there.
bool is_mount_holding(std::filesystem::path const& dir, std::filesystem::path const& program,
                      std::filesystem::path const& exe) {
    auto const points = mount_points();
    if (!points)
        return false;
    std::optional<std::filesystem::path> deepest;
    for (auto const& point : *points) {
        if (point.is_absolute() && is_within(program, point) &&
            (!deepest || point.string().size() > deepest->string().size()))
            deepest = point;
    }
    if (!deepest || *deepest != dir)
        return false;
    struct stat dir_stat {};
    struct stat program_stat {};
    return ::stat(dir.c_str(), &dir_stat) == 0 && ::stat(exe.c_str(), &program_stat) == 0 &&
           dir_stat.st_dev == program_stat.st_dev;
}

} // namespace

std::optional<std::filesystem::path> running_appimage(std::optional<std::string> const& appimage,
                                                      std::optional<std::string> const& appdir,
                                                      std::filesystem::path const& exe) {
    std::error_code ec;
    if (!appimage || appimage->empty() || (*appimage)[0] != '/' ||
        !std::filesystem::is_regular_file(*appimage, ec))
        return std::nullopt;
    if (!appdir || appdir->empty() || (*appdir)[0] != '/')
        return std::nullopt;
    auto const dir = std::filesystem::canonical(*appdir, ec);
    if (ec || dir == dir.root_path())
        return std::nullopt;
    auto const running = std::filesystem::canonical(exe, ec);
    if (ec)
        return std::nullopt;
    if (running == dir || !is_within(running, dir))
        return std::nullopt;
    // Any folder above the program would hold it: only the AppImage's own mount, where its contents are
    // while it runs, says that the program runs from an AppImage.
    if (!is_mount_holding(dir, running, exe))
        return std::nullopt;
    return std::filesystem::path(*appimage);
}

std::optional<std::filesystem::path> running_program_path(std::optional<std::string> const& appimage,
                                                          std::optional<std::string> const& appdir) {
    if (auto image = running_appimage(appimage, appdir))
        return image;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    // The kernel marks a program file that was replaced while it ran; its path names the new file.
    constexpr std::string_view DELETED = " (deleted)";
    std::string const text = exe.string();
    if (text.ends_with(DELETED)) {
        std::filesystem::path replaced = text.substr(0, text.size() - DELETED.size());
        if (std::filesystem::is_regular_file(replaced, ec))
            return replaced;
    }
    return exe;
}

std::string quote_exec_argument(std::string_view argument) {
    std::string out = "\"";
    for (char const c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    out += '"';
    return out;
}

std::optional<std::string> first_exec_argument(std::string_view exec) {
    std::string raw;
    if (exec.starts_with('"')) {
        std::size_t i = 1;
        for (;; ++i) {
            if (i == exec.size())
                return std::nullopt;
            char const c = exec[i];
            if (c == '"')
                break;
            if (c == '\\') {
                if (++i == exec.size())
                    return std::nullopt;
                char const next = exec[i];
                if (next != '"' && next != '`' && next != '$' && next != '\\')
                    return std::nullopt;
                raw += next;
            } else {
                raw += c;
            }
        }
        if (i + 1 < exec.size() && exec[i + 1] != ' ')
            return std::nullopt;
    } else {
        raw = std::string(exec.substr(0, exec.find(' ')));
        // Reserved characters are allowed only inside quotes.
        if (raw.empty() || raw.find_first_of("\t\n\"'\\><~|&;$*?#`()") != std::string::npos)
            return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%') {
            // Only "%%" is a literal; any other field code means this is not a plain program path.
            if (i + 1 == raw.size() || raw[i + 1] != '%')
                return std::nullopt;
            ++i;
        }
        out += raw[i];
    }
    return out;
}

XdgAutostart::XdgAutostart(AutostartEntry entry, std::optional<std::filesystem::path> config_home,
                           std::optional<std::filesystem::path> program)
    : m_entry(std::move(entry)), m_config_home(std::move(config_home)), m_program(std::move(program)) {}

XdgAutostart XdgAutostart::for_this_program(AutostartEntry entry, XdgDirs const& dirs) {
    auto const variable = [](char const* name) {
        char const* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    return XdgAutostart(std::move(entry), dirs.config_home(),
                        running_program_path(variable("APPIMAGE"), variable("APPDIR")));
}

std::optional<std::filesystem::path> XdgAutostart::entry_path() const {
    if (!m_config_home)
        return std::nullopt;
    return *m_config_home / "autostart" / (m_entry.identifier + ".desktop");
}

Result<std::string> XdgAutostart::entry_text() const {
    if (!m_program)
        return unexpected(enable_error().because("the program's own path can't be read"));
    // Desktop entries are UTF-8 text: a program path that isn't can't be written into one faithfully.
    std::string const program = m_program->string();
    if (!is_valid_utf8(program))
        return unexpected(enable_error().because("the program's path isn't valid text"));
    // The format would have it written "%%", but GLib looks for the program under the doubled name and
    // drops the entry, so such a path can't be started at sign-in on common desktops.
    if (program.find('%') != std::string::npos)
        return unexpected(enable_error().because("the program's path holds a \"%\""));
    KeyFilePtr file(g_key_file_new());
    g_key_file_set_string(file.get(), GROUP, "Type", "Application");
    g_key_file_set_string(file.get(), GROUP, "Name", m_entry.name.c_str());
    std::string const exec = quote_exec_argument(program) + " " + quote_exec_argument(m_entry.argument);
    g_key_file_set_string(file.get(), GROUP, "Exec", exec.c_str());
    g_key_file_set_string(file.get(), GROUP, "Icon", m_entry.identifier.c_str());
    g_key_file_set_boolean(file.get(), GROUP, "Terminal", FALSE);
    g_key_file_set_boolean(file.get(), GROUP, "X-GNOME-Autostart-enabled", TRUE);
    gsize length = 0;
    GCharPtr data(g_key_file_to_data(file.get(), &length, nullptr));
    return std::string(data.get(), length);
}

Result<void> XdgAutostart::enable() {
    auto const path = entry_path();
    if (!path)
        return unexpected(enable_error().because(NO_CONFIG_HOME));
    QV_ASSIGN_OR_RETURN(auto const text, entry_text());
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec)
        return unexpected(enable_error().because(ec.message()));
    if (auto written = write_file_atomic(*path, text); !written)
        return unexpected(enable_error().because(written.error()));
    return {};
}

Result<void> XdgAutostart::disable() {
    auto const path = entry_path();
    if (!path)
        return unexpected(disable_error().because(NO_CONFIG_HOME));
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec)
        return unexpected(disable_error().because(ec.message()));
    return {};
}

Result<bool> XdgAutostart::is_enabled() {
    auto const path = entry_path();
    if (!path)
        return unexpected(query_error().because(NO_CONFIG_HOME));
    std::error_code ec;
    if (std::filesystem::symlink_status(*path, ec).type() == std::filesystem::file_type::not_found)
        return false;
    auto const text = read_file(*path);
    if (!text)
        return unexpected(query_error().because(text.error()));
    if (!m_program)
        return false;
    KeyFilePtr file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), text->data(), text->size(), G_KEY_FILE_NONE, nullptr))
        return false;
    GCharPtr exec(g_key_file_get_string(file.get(), GROUP, "Exec", nullptr));
    if (!exec || switched_off(file.get()))
        return false;
    return first_exec_argument(exec.get()) == m_program->string();
}

} // namespace quorvel::platform
