#pragma once

// Hands URLs and folders to the user's default programs.
//
// `GioOpener` uses GIO's default handlers (the desktop's mimeapps settings) and, to show a file selected, the
// file manager's org.freedesktop.FileManager1 interface; nothing goes through a shell. Each call blocks until
// the program is started or the file manager answers (a D-Bus call of at most its limit), so call it from the
// blocking pool, never a worker. Any thread. `FakeOpener` (fake_opener.hpp) records instead.
//
// Error texts: `open_url` fails with the plain cause, for callers that put their own sentence in front;
// `open_folder` and `show_item` fail with a whole sentence that can be shown as it is.

#include "base/result.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace quorvel::platform {

class Opener {
  public:
    virtual ~Opener() = default;

    // Opens an "http", "https", "mailto" or "tel" URL with the default program for its scheme. Other schemes
    // (file, custom ones) are refused: a link must never start an arbitrary handler.
    virtual Result<void> open_url(std::string_view url) = 0;

    // Opens an existing folder in the file manager.
    virtual Result<void> open_folder(std::filesystem::path const& folder) = 0;

    // Shows a file or folder selected in the file manager; when no file manager offers that, opens the folder
    // that holds it.
    virtual Result<void> show_item(std::filesystem::path const& path) = 0;
};

class GioOpener final : public Opener {
  public:
    // How long `show_item` waits for the file manager before it opens the folder instead.
    static constexpr std::chrono::milliseconds SHOW_ITEMS_LIMIT{5000};

    explicit GioOpener(std::chrono::milliseconds show_items_limit = SHOW_ITEMS_LIMIT)
        : m_show_items_limit(show_items_limit) {}

    Result<void> open_url(std::string_view url) override;
    Result<void> open_folder(std::filesystem::path const& folder) override;
    Result<void> show_item(std::filesystem::path const& path) override;

  private:
    std::chrono::milliseconds m_show_items_limit;
};

// Whether `open_url` accepts the URL's scheme (compared without regard to ASCII case).
bool is_openable_url(std::string_view url);

} // namespace quorvel::platform
