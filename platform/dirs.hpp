#pragma once

// Where the application keeps its files, and the user's downloads folder.
//
// `XdgDirs` follows the XDG base-directory rules: the roaming and the local application-data folders are both
// $XDG_DATA_HOME (default ~/.local/share) joined with the application identifier, and the downloads folder is
// XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Downloads. It reads the environment and that
// file each time it is asked, through an injectable lookup. Any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

class Dirs {
  public:
    virtual ~Dirs() = default;

    // Nothing when no home folder is known. Neither folder is created.
    virtual std::optional<std::filesystem::path> roaming_data_dir() const = 0;
    virtual std::optional<std::filesystem::path> local_data_dir() const = 0;
    virtual std::optional<std::filesystem::path> downloads_dir() const = 0;
};

class XdgDirs final : public Dirs {
  public:
    // The value of an environment variable, or nothing when it is unset.
    using Environment = std::function<std::optional<std::string>(std::string_view name)>;

    // `identifier` is the application identifier ("es.brivok.quorvel"). The default environment is the
    // process's, with the password database as the home folder's fallback.
    explicit XdgDirs(std::string identifier, Environment environment = {});

    std::optional<std::filesystem::path> roaming_data_dir() const override;
    std::optional<std::filesystem::path> local_data_dir() const override;
    std::optional<std::filesystem::path> downloads_dir() const override;
    // $XDG_CONFIG_HOME, else ~/.config; nothing when neither is known.
    std::optional<std::filesystem::path> config_home() const;

  private:
    std::optional<std::filesystem::path> home() const;
    std::optional<std::filesystem::path> data_home() const;

    std::string m_identifier;
    Environment m_environment;
};

// The folder XDG_DOWNLOAD_DIR names in the text of a user-dirs.dirs file, or nothing when the file names none
// in a form the format allows ("$HOME/..." or an absolute path, in double quotes, with backslash escapes).
std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view text,
                                                                 std::filesystem::path const& home);

} // namespace quorvel::platform
