/*
 * Finds the home, data, config and downloads folders from an injected environment lookup, or else
 * from the process environment with the password database as a last source of the home folder.
 * Values that are not absolute paths count as unset. The downloads folder comes from
 * user-dirs.dirs through download_dir_from_user_dirs, which reads each XDG_DOWNLOAD_DIR line
 * through unquote and keeps the last valid one.
 */
#include "platform/dirs.hpp"

#include "base/files.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quorvel::platform {

namespace {

std::optional<std::string> process_environment(std::string_view name) {
    std::string key(name);
    char const* value = std::getenv(key.c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> password_database_home() {
    // sysconf gives -1 when there is no fixed bound, and 16384 bytes is used then; a buffer too
    // small makes getpwuid_r fail, which yields nothing.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/')
        return std::nullopt;
    return std::string(found->pw_dir);
}

// The base-directory rules ignore a relative value, as if it were unset.
std::optional<std::filesystem::path> absolute_value(std::optional<std::string> const& value) {
    if (!value || value->empty() || (*value)[0] != '/')
        return std::nullopt;
    return std::filesystem::path(*value);
}

// Reads the quoted value of one line, undoing the backslash escapes the file format allows.
std::optional<std::string> unquote(std::string_view text) {
    if (text.size() < 2 || text.front() != '"')
        return std::nullopt;
    std::string out;
    // Starts after the opening quote and returns only at an unescaped closing quote, so an
    // unterminated value gives nothing.
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            // A backslash keeps the next character literally, so a value written as my \"dl\"
            // yields my "dl"; a backslash at the very end makes the value invalid.
            if (++i == text.size())
                return std::nullopt;
            out += text[i];
        } else if (c == '"') {
            // Only white space may follow the closing quote.
            for (std::size_t j = i + 1; j < text.size(); ++j)
                if (text[j] != ' ' && text[j] != '\t' && text[j] != '\r')
                    return std::nullopt;
            return out;
        } else {
            out += c;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view text,
                                                                 std::filesystem::path const& home) {
    constexpr std::string_view KEY = "XDG_DOWNLOAD_DIR";
    std::optional<std::filesystem::path> result;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line with no newline is still read.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        // The key must be followed directly by '=', so XDG_DOWNLOAD_DIRS, blanks before '=' and
        // comment lines are all skipped.
        if (!line.starts_with(KEY) || line.substr(KEY.size(), 1) != "=")
            continue;
        auto value = unquote(line.substr(KEY.size() + 1));
        if (!value)
            continue;
        // As in a shell, a later assignment replaces an earlier one.
        if (value->starts_with("$HOME") && (value->size() == 5 || (*value)[5] == '/')) {
            // Example: $HOME//Dl leaves rest as Dl once the leading slashes go, giving home/Dl,
            // while $HOME or $HOME/ alone give home itself. A value that fails unquote or is
            // neither form leaves the earlier result as it was.
            std::string rest = value->substr(5);
            while (!rest.empty() && rest.front() == '/')
                rest.erase(0, 1);
            result = rest.empty() ? home : home / rest;
        } else if (value->starts_with("/")) {
            result = std::filesystem::path(*value);
        }
    }
    return result;
}

XdgDirs::XdgDirs(std::string identifier, Environment environment)
    : m_identifier(std::move(identifier)), m_environment(std::move(environment)) {}

std::optional<std::filesystem::path> XdgDirs::home() const {
    // An injected lookup is the only source: without HOME in it there is no home, whatever the
    // password database holds.
    if (m_environment)
        return absolute_value(m_environment("HOME"));
    if (auto home = absolute_value(process_environment("HOME")))
        return home;
    return absolute_value(password_database_home());
}

std::optional<std::filesystem::path> XdgDirs::data_home() const {
    // XDG_DATA_HOME alone is enough; home is needed only for the default.
    auto env = m_environment ? m_environment : Environment(&process_environment);
    if (auto dir = absolute_value(env("XDG_DATA_HOME")))
        return dir;
    auto h = home();
    if (!h)
        return std::nullopt;
    return *h / ".local" / "share";
}

std::optional<std::filesystem::path> XdgDirs::roaming_data_dir() const {
    auto base = data_home();
    if (!base)
        return std::nullopt;
    return *base / m_identifier;
}

std::optional<std::filesystem::path> XdgDirs::local_data_dir() const {
    // Both data folders are the same path here.
    return roaming_data_dir();
}

std::optional<std::filesystem::path> XdgDirs::config_home() const {
    auto env = m_environment ? m_environment : Environment(&process_environment);
    if (auto dir = absolute_value(env("XDG_CONFIG_HOME")))
        return dir;
    auto h = home();
    if (!h)
        return std::nullopt;
    return *h / ".config";
}

std::optional<std::filesystem::path> XdgDirs::downloads_dir() const {
    // Home is needed before anything else, since both a $HOME value and the fallback are built
    // from it.
    auto h = home();
    if (!h)
        return std::nullopt;
    auto env = m_environment ? m_environment : Environment(&process_environment);
    auto config = absolute_value(env("XDG_CONFIG_HOME")).value_or(*h / ".config");
    // A missing or unreadable file, or one with no usable entry, falls back to ~/Downloads.
    if (auto text = read_file(config / "user-dirs.dirs"))
        if (auto dir = download_dir_from_user_dirs(*text, *h))
            return dir;
    return *h / "Downloads";
}

} // namespace quorvel::platform
