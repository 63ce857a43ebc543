#pragma once

// The editor's processes: where the editor runtime lives, the command line of the editor's tool, starting an
// editor for a game folder and reading its announcement, copying its output, and stopping it.
//
// `spawn_editor` blocks its thread up to the start deadline (90 seconds): call it on a thread that may
// wait. Stopping one editor reaps it on a detached thread of its own; the exit stops all editors together on
// the calling thread, with one wait for them all.

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::shell {
class App;
}

namespace quorvel::orx {

struct State;

// Where the editor runs from.
struct Runtime {
    std::filesystem::path folder; // the editor runtime folder, holding the editor's scripts
    std::filesystem::path bun;    // the JavaScript runtime's program
    std::filesystem::path cli;    // the product's own command-line program
};

// An editor process the application started and owns: the process and the write end of its standard input,
// which the application never writes to and keeps open for as long as it tracks the process. Dropping a
// record closes the pipe and lets the process run on.
struct EditorProcess {
    platform::ChildProcess child;
    UniqueFd input;
};

struct Started {
    EditorProcess process;
    std::string url;
    std::string name;
};
struct AlreadyRunning {
    std::string url;
};
using Spawned = std::variant<Started, AlreadyRunning>;

// Whether any file system object is at `path` (a failure to look counts as nothing).
bool something_at(std::filesystem::path const& path);

// Programs on this system carry no suffix: the name is the program's file name as it is.
std::string exe_name(std::string_view name);

// The runtime's paths for the component folder (or, without one, the resource folder and the programs
// beside this one); `ORX_RUNTIME_DIR`, when set, names the runtime folder. Nothing is checked.
Result<Runtime> resolve_runtime(shell::App& app,
                                std::optional<std::filesystem::path> const& component_folder);
// The same for the plug-in's component folder, after checking that the editor script and the runtime exist.
Result<Runtime> runtime_command(shell::App& app);
// The editor's tool with these arguments, not yet started.
Result<platform::CommandLine> editor_command(shell::App& app, std::vector<std::string> const& args);

Result<Spawned> spawn_editor(shell::App& app, std::string const& dir);

// The lines an editor writes before it announces itself, kept for the text of a failed start: the first
// KEPT_LINES lines, or as many whole lines as fit in KEPT_BYTES once joined with "\n", whichever limit comes
// first. Later lines are not kept (each still went to standard error), so an editor that talks without end
// neither grows memory nor holds up the answer.
inline constexpr std::size_t KEPT_LINES = 200;
inline constexpr std::size_t KEPT_BYTES = 64 * 1024;
class KeptLines {
  public:
    void add(std::string_view line);
    // The kept lines joined with "\n".
    std::string const& text() const { return m_text; }

  private:
    std::string m_text;
    std::size_t m_count = 0;
    bool m_full = false;
};

// Text lines from a reader thread to one receiver; closed once the sender is gone and every line was taken.
class LineChannel {
    struct Shared;

  public:
    class Sender {
      public:
        explicit Sender(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
        Sender(Sender&&) noexcept = default;
        ~Sender();
        // False when the receiver is gone.
        bool send(std::string line);
        // Closes the channel while the stream goes on: the receiver hears `stopped` after the lines sent.
        void stop();

      private:
        std::shared_ptr<Shared> m_shared;
    };
    class Receiver {
      public:
        enum class Status { line, closed, stopped, timed_out };
        explicit Receiver(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
        Receiver(Receiver&&) noexcept = default;
        ~Receiver();
        Status receive_until(std::chrono::steady_clock::time_point deadline, std::string& line);

      private:
        std::shared_ptr<Shared> m_shared;
    };
    static std::pair<Sender, Receiver> open();

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::string> lines;
        bool sender_gone = false;
        bool stopped = false;
        bool receiver_gone = false;
    };
};

// How much of one output line is kept; the rest of a longer line is dropped.
inline constexpr std::size_t LINE_LIMIT = 64 * 1024;

// The body of an editor's reader thread: copies each line of its standard error to ours with the prefix
// "[orx] " and sends it on, until the stream ends or fails. A line that is not UTF-8 ends the copying and
// stops the channel, but the stream is still read (and dropped) to its end, so the editor never writes to a
// closed pipe. Of a line longer than LINE_LIMIT only its first LINE_LIMIT bytes are kept (less a character
// the cut would split).
void forward_output_lines(UniqueFd stream, LineChannel::Sender sender);

using platform::real_sleeper;
using platform::Sleeper;

// Stops one editor: SIGTERM to its group now; the reaping (up to 50 looks 100 ms apart, then the rest of the
// group ended at once by its guard, which is waited for, and the leader reaped) runs on a detached thread of
// its own.
void stop_child(EditorProcess process, Sleeper const& sleep);
// The same stop for several editors at once, on the calling thread (the exit's): SIGTERM to every editor's
// group first (and to the runs of `tools`, which start no more), then one shared wait, over once all have
// ended, then each group ended at once and every editor reaped; a guard that hasn't ended what it holds
// within `platform::EXIT_REPORT_WAIT` is let go to finish after Quorvel has ended.
void stop_children(std::vector<EditorProcess> processes, Sleeper const& sleep,
                   platform::ToolRuns* tools = nullptr);

} // namespace quorvel::orx
