#pragma once

// Starting the program when the user signs in.
//
// `XdgAutostart` keeps one desktop entry in the user's autostart folder ($XDG_CONFIG_HOME/autostart, default
// ~/.config/autostart) whose Exec line starts this program with one argument. The entry's presence is the
// setting: nothing else records it. Any thread; every call blocks for a small file operation.
// `FakeAutostart` (fake_autostart.hpp) keeps the setting in memory instead.
//
// Error texts are whole sentences that can be shown as they are.

#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

class XdgDirs;

class Autostart {
  public:
    virtual ~Autostart() = default;

    // Makes the program start at sign-in, replacing whatever entry of ours was there.
    virtual Result<void> enable() = 0;
    // Stops it starting at sign-in. Succeeds when there was nothing to remove.
    virtual Result<void> disable() = 0;
    // Whether the program starts at sign-in now.
    virtual Result<bool> is_enabled() = 0;
};

// What the entry says besides the program.
struct AutostartEntry {
    std::string identifier; // names the file "<identifier>.desktop" and the icon
    std::string name;       // what the desktop's start-up settings list
    std::string argument;   // the one argument the program is started with
};

class XdgAutostart final : public Autostart {
  public:
    // `config_home` is the user's configuration folder (nothing when it is unknown); `program` what the entry
    // starts (nothing when this program's path can't be read).
    XdgAutostart(AutostartEntry entry, std::optional<std::filesystem::path> config_home,
                 std::optional<std::filesystem::path> program);

    // The entry for this program as it runs now (`running_program_path`).
    static XdgAutostart for_this_program(AutostartEntry entry, XdgDirs const& dirs);

    Result<void> enable() override;
    Result<void> disable() override;
    // True only when the entry exists, is not switched off, and its Exec line starts `program`.
    Result<bool> is_enabled() override;

    // "<config home>/autostart/<identifier>.desktop".
    std::optional<std::filesystem::path> entry_path() const;
    // The text of the entry that `enable` writes.
    Result<std::string> entry_text() const;

  private:
    AutostartEntry m_entry;
    std::optional<std::filesystem::path> m_config_home;
    std::optional<std::filesystem::path> m_program;
};

// The AppImage this process runs from. `appimage` ($APPIMAGE) is believed only when it names an existing file
// by an absolute path and `appdir` ($APPDIR, where the AppImage's contents are mounted while it runs) is a
// mount point of its own, not "/", whose mount holds `exe`, the executable that runs (the deepest mount
// point above it in /proc/self/mountinfo, on the same device). An AppImage passes both variables on to every
// program it starts, and a program that is not inside it must not take that AppImage for its own; nor may a
// program take any folder above it (the root, its own install folder) for an AppImage's mount.
std::optional<std::filesystem::path> running_appimage(std::optional<std::string> const& appimage,
                                                      std::optional<std::string> const& appdir,
                                                      std::filesystem::path const& exe = "/proc/self/exe");

// The program a new start should run: the AppImage this process runs from (`running_appimage`), else the
// executable itself. A program file replaced while it runs (a package upgrade) is named by its path, not as
// the deleted file.
std::optional<std::filesystem::path> running_program_path(std::optional<std::string> const& appimage,
                                                          std::optional<std::string> const& appdir);

// One argument of an Exec line, quoted as the Desktop Entry format asks: in double quotes, with '"', '`',
// '$' and '\' escaped by a backslash and '%' doubled. The key-file layer escapes the backslashes again.
std::string quote_exec_argument(std::string_view argument);

// The first argument of an Exec value (after the key-file layer's escapes were undone), or nothing when the
// value does not begin with one in a form the format allows.
std::optional<std::string> first_exec_argument(std::string_view exec);

} // namespace quorvel::platform
