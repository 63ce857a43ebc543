#pragma once

// The values that differ between the editions of the program for each operating system, kept in one place.
// Everything here is the Linux edition's; no other file spells these texts out.

#include <string_view>

namespace quorvel::config {

// The URL schemes the program serves its own pages from.
inline constexpr std::string_view APP_SCHEME = "quorvel";
inline constexpr std::string_view LAUNCHER_SCHEME = "orx-launcher";

// What the web views show as the address of those pages: the scheme with the host "localhost".
inline constexpr std::string_view APP_ORIGIN = "quorvel://localhost/";
inline constexpr std::string_view LAUNCHER_ORIGIN = "orx-launcher://localhost/";
inline constexpr std::string_view LOCAL_PAGE_HOST = "localhost";

// What the updater puts into the update endpoint's "{{target}}" and "{{arch}}", and the key of the release
// description's "platforms" object (target and architecture joined by "-").
inline constexpr std::string_view UPDATER_TARGET = "linux";
inline constexpr std::string_view UPDATER_ARCH = "x86_64";
inline constexpr std::string_view UPDATER_KEY = "linux-x86_64";

// The `platform` that "app_info" answers.
inline constexpr std::string_view APP_INFO_PLATFORM = "linux";

// The build of the editor component that runs on this computer.
inline constexpr std::string_view EDITOR_COMPONENT_TARGET = "x86_64-unknown-linux-gnu";

} // namespace quorvel::config
