/*
 * Works out the application's folders on Linux. Each Paths method returns the folder set in the
 * configuration when there is one, and otherwise builds the path from XDG environment variables,
 * HOME and the application identifier. It gives a Result error when HOME or the identifier is
 * missing. An environment value counts only when it is set, non-empty and absolute. The downloads
 * folder comes from user-dirs.dirs when that file names one, and from ~/Downloads otherwise.
 */
#include "shell/app.hpp"

#include "base/files.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace quorvel::shell {

namespace {
// Unset, empty and relative values all give nothing, so a relative XDG_DATA_HOME such as
// "relative/ignored" falls back to the default under HOME.
std::optional<std::filesystem::path> absolute_env(char const* name) {
    char const* value = std::getenv(name);
    if (!value || !*value || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

Result<std::filesystem::path> home_dir() {
    if (auto home = absolute_env("HOME"))
        return *home;
    return fail("The home folder can't be found: HOME is not set.");
}

// Reads XDG_DOWNLOAD_DIR from user-dirs.dirs: a quoted value where "$HOME/" may start the path.
std::optional<std::filesystem::path> user_dirs_download(std::filesystem::path const& file,
                                                        std::filesystem::path const& home) {
    std::ifstream in(file);
    std::string line;
    // Only the first line that starts with the key decides. A file that can't be opened yields no
    // lines, and so gives nothing.
    while (std::getline(in, line)) {
        constexpr std::string_view KEY = "XDG_DOWNLOAD_DIR=";
        if (!line.starts_with(KEY))
            continue;
        std::string value = line.substr(KEY.size());
        if (value.size() < 2 || value.front() != '"' || value.back() != '"')
            return std::nullopt;
        value = value.substr(1, value.size() - 2);
        // For example, "\"$HOME/Fetched\"" loses its quotes, then substr(6) drops "$HOME/", giving
        // home / "Fetched".
        if (value.starts_with("$HOME/"))
            return home / value.substr(6);
        if (value == "$HOME")
            return std::nullopt; // the home folder itself means "no downloads folder"
        if (value.starts_with("/"))
            return std::filesystem::path(value);
        // Any other form, such as a relative path or another variable, is not expanded and gives
        // nothing.
        return std::nullopt;
    }
    return std::nullopt;
}
} // namespace

// Without an override, the folder sits two levels above the executable. For /opt/x/bin/prog and
// identifier org.example.app, the last dot-separated part gives /opt/x/share/app.
Result<std::filesystem::path> Paths::resource_dir() const {
    if (!m_config.resource_dir.empty())
        return m_config.resource_dir;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return unexpected(UserError("The program's own path can't be read").because(ec.message()));
    auto const& id = m_config.identifier;
    auto dot = id.rfind('.');
    std::string name = dot == std::string::npos ? id : id.substr(dot + 1);
    return exe.parent_path().parent_path() / "share" / name;
}

Result<std::filesystem::path> Paths::data_dir() const {
    if (!m_config.data_dir.empty())
        return m_config.data_dir;
    // The identifier is checked only after the override, so an explicit data folder works without
    // one.
    if (m_config.identifier.empty())
        return fail("The application has no identifier.");
    if (auto xdg = absolute_env("XDG_DATA_HOME"))
        return *xdg / m_config.identifier;
    QV_ASSIGN_OR_RETURN(auto home, home_dir());
    return home / ".local" / "share" / m_config.identifier;
}

Result<std::filesystem::path> Paths::local_data_dir() const {
    if (!m_config.local_data_dir.empty())
        return m_config.local_data_dir;
    return data_dir();
}

Result<std::filesystem::path> Paths::cache_dir() const {
    if (!m_config.cache_dir.empty())
        return m_config.cache_dir;
    if (m_config.identifier.empty())
        return fail("The application has no identifier.");
    if (auto xdg = absolute_env("XDG_CACHE_HOME"))
        return *xdg / m_config.identifier;
    QV_ASSIGN_OR_RETURN(auto home, home_dir());
    return home / ".cache" / m_config.identifier;
}

// HOME is needed even when XDG_CONFIG_HOME is set, since both the "$HOME/" form and the fallback
// use it.
Result<std::filesystem::path> Paths::download_dir() const {
    QV_ASSIGN_OR_RETURN(auto home, home_dir());
    auto config = absolute_env("XDG_CONFIG_HOME").value_or(home / ".config");
    if (auto dir = user_dirs_download(config / "user-dirs.dirs", home))
        return *dir;
    return home / "Downloads";
}

} // namespace quorvel::shell
