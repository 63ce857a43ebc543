#pragma once

// Native dialogs: a folder picker, a save dialog for a new name, and a question with two buttons.
//
// Each call shows the dialog and waits for the user, so it must never run on the main thread: callers wait
// on a thread of their own. A dialog belongs to the window whose command asked (named by its label): it is
// transient for and modal to that window only, so the application's other windows stay usable, and closing
// that window answers the dialog as cancelled. `GtkDialogs` builds the dialogs on the main thread through the
// poster it is given (GtkFileChooserNative, which goes through the desktop portal where there is one, and
// GtkMessageDialog) and hands the answer back to the waiting thread. `FakeDialogs` (fake_dialogs.hpp) answers
// from a script instead. Any thread but the main one.

#include "base/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

struct Question {
    std::string title;
    std::string message;
    std::string accept_label;
    std::string cancel_label;
};

class Dialogs {
  public:
    virtual ~Dialogs() = default;

    // The chosen folder; nothing when the user chose none. Fails when the choice is not a path on this
    // computer's file system.
    virtual Result<std::optional<std::filesystem::path>> pick_folder(std::string_view window,
                                                                     std::string_view title) = 0;
    // The path the user named for something new; nothing when the user cancelled. Fails like pick_folder.
    virtual Result<std::optional<std::filesystem::path>> save_path(std::string_view window,
                                                                   std::string_view title) = 0;
    // True when the user pressed the accepting button; closing the dialog any other way is a no.
    virtual bool ask(std::string_view window, Question const& question) = 0;
};

class GtkDialogs final : public Dialogs {
  public:
    // Runs a task on the main thread; a task dropped unrun (the loop has ended) counts as a cancelled dialog.
    using MainPoster = std::function<void(std::function<void()>)>;
    // The native toplevel (a GtkWindow) of the window with that label, or null when there is none. Called
    // on the main thread.
    using WindowResolver = std::function<void*(std::string const& window)>;

    // Without a resolver, dialogs have no parent.
    explicit GtkDialogs(MainPoster post_main, WindowResolver resolve_window = {});

    Result<std::optional<std::filesystem::path>> pick_folder(std::string_view window,
                                                             std::string_view title) override;
    Result<std::optional<std::filesystem::path>> save_path(std::string_view window,
                                                           std::string_view title) override;
    bool ask(std::string_view window, Question const& question) override;

  private:
    Result<std::optional<std::filesystem::path>> choose(std::string_view window, std::string_view title,
                                                        bool folder);

    MainPoster m_post_main;
    WindowResolver m_resolve_window;
};

} // namespace quorvel::platform
