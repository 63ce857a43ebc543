/*
 * Locates the editor runtime and starts an editor for a game folder under Bun, reading the
 * editor's standard error until it announces a URL, reports that it is already running elsewhere,
 * closes its output, writes text that isn't UTF-8, or misses the start deadline. A detached reader
 * thread runs forward_output_lines, which splits the stream into lines, copies each to our
 * standard error and passes it through a LineChannel. spawn_editor blocks on receive_until with
 * the deadline and sorts the lines it gets. Lines that are neither an announcement nor an
 * already-running notice go into KeptLines and become the text of a failed start. stop_child and
 * stop_children terminate editors and reap them, the first on a detached thread and the second on
 * the calling thread.
 */
#include "plugins/orx/editor.hpp"

#include "base/text.hpp"
#include "plugins/orx/state.hpp"
#include "plugins/orx/text_util.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>

namespace quorvel::orx {

namespace {

constexpr std::string_view ANNOUNCEMENT = "ORX: ";
constexpr std::string_view ALREADY_RUNNING = "already running for this game at ";

// "ORX: {name}[ ({note})] at {url}"
std::optional<Started> read_announcement(std::string_view line) {
    if (!line.starts_with(ANNOUNCEMENT))
        return std::nullopt;
    std::string_view rest = line.substr(ANNOUNCEMENT.size());
    auto const at = rest.find(" at ");
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view name = rest.substr(0, at);
    if (auto const note = name.find(" ("); note != std::string_view::npos)
        name = name.substr(0, note);
    Started started;
    started.name = std::string(name);
    // The 4 skips " at " itself; trimming drops the space and any line end around the URL.
    started.url = std::string(trim_white_space(rest.substr(at + 4)));
    return started;
}

// Takes off the end of a cut line the first bytes of a character that the cut split.
void drop_partial_character(std::string& line) {
    std::size_t const size = line.size();
    // A UTF-8 character is at most 4 bytes, so the lead byte of a split character lies within the
    // last 4. If all of them are continuation bytes, the line is left as it is.
    for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
        auto const byte = static_cast<unsigned char>(line[size - back]);
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte: look further back for the lead
        // ASCII counts as length 1, so it is never dropped. Any byte from 0xF0 up is read as a
        // 4-byte lead.
        std::size_t const length = byte < 0x80             ? 1
                                   : (byte & 0xE0) == 0xC0 ? 2
                                   : (byte & 0xF0) == 0xE0 ? 3
                                                           : 4;
        // A line ending in a lone 0xC3 has back 1 and length 2, so that byte is dropped. A line
        // ending in "\xc3\xa9" reaches the lead at back 2 with length 2, so it is kept whole.
        if (length > back)
            line.resize(size - back);
        return;
    }
}

// A failed start's sentence, then on the following lines what the editor said before it, if anything.
std::string after_lines(std::string sentence, KeptLines const& kept) {
    return kept.text().empty() ? sentence : sentence + "\n" + kept.text();
}

void copy_to_stderr(std::string_view line) {
    // Prefix, text and newline are built into one buffer so they go out in a single fwrite,
    // followed by a flush.
    std::string out = "[orx] ";
    out.append(line).push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

} // namespace

bool something_at(std::filesystem::path const& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink still counts as something. A
    // lookup error counts as nothing.
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

std::string exe_name(std::string_view name) {
    return std::string(name);
}

Result<Runtime> resolve_runtime(shell::App& app,
                                std::optional<std::filesystem::path> const& component_folder) {
    Runtime runtime;
    if (component_folder) {
        runtime.folder = *component_folder / "runtime";
        runtime.bun = *component_folder / "bin" / exe_name("bun");
        runtime.cli = *component_folder / "bin" / exe_name("quorvel");
    } else {
        std::error_code ec;
        // Without a component folder, bun and the CLI are taken from the folder of this running
        // program, read from /proc/self/exe.
        auto const self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec)
            return fail(ec.message());
        QV_ASSIGN_OR_RETURN(auto resources, app.paths().resource_dir());
        runtime.folder = resources / "runtime";
        runtime.bun = self.parent_path() / exe_name("bun");
        runtime.cli = self.parent_path() / exe_name("quorvel");
    }
    // The override applies in both branches but moves only the runtime folder; bun and the CLI
    // keep their paths.
    if (auto const dir = app.state<State>()->env("ORX_RUNTIME_DIR"))
        runtime.folder = *dir;
    return runtime;
}

Result<Runtime> runtime_command(shell::App& app) {
    QV_ASSIGN_OR_RETURN(Runtime runtime, resolve_runtime(app, app.state<State>()->component_folder));
    // Only the editor script and Bun are required. The CLI is optional, and editor_command passes
    // it on only when present.
    if (!something_at(runtime.folder / "editor-core/src/cli.ts"))
        return fail("The ORX runtime is missing from " + runtime.folder.string() + ".");
    if (!something_at(runtime.bun))
        return fail("ORX's Bun is missing at " + runtime.bun.string() + ".");
    return runtime;
}

Result<platform::CommandLine> editor_command(shell::App& app, std::vector<std::string> const& args) {
    QV_ASSIGN_OR_RETURN(Runtime runtime, runtime_command(app));
    platform::CommandLine command;
    command.program = runtime.bun;
    // For the args {"trust", dir} the command runs as: bun <folder>/editor-core/src/cli.ts trust
    // dir, from the runtime folder.
    command.args.push_back((runtime.folder / "editor-core/src/cli.ts").string());
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.working_dir = runtime.folder;
    command.set_env("PATH", app.state<State>()->path);
    command.set_env("NO_COLOR", "1");
    if (something_at(runtime.cli))
        command.set_env("ORX_QUORVEL_BIN", runtime.cli.string());
    return command;
}

void KeptLines::add(std::string_view line) {
    // Once one line doesn't fit, later lines are refused even if they are short. The kept text
    // therefore stays an unbroken prefix of what was written.
    if (m_full)
        return;
    std::size_t const separator = m_count == 0 ? 0 : 1;
    // The separator counts toward the limit. Lines of 32768 and 32767 bytes join to exactly 65536
    // bytes and fit; one byte more sets m_full.
    if (m_count == KEPT_LINES || m_text.size() + separator + line.size() > KEPT_BYTES) {
        m_full = true;
        return;
    }
    if (separator)
        m_text += '\n';
    m_text += line;
    ++m_count;
}

LineChannel::Sender::~Sender() {
    // A moved-from sender has no shared state. Marking the sender gone lets a waiting receiver
    // return closed once the queue is empty.
    if (!m_shared)
        return;
    std::lock_guard lock(m_shared->mutex);
    m_shared->sender_gone = true;
    m_shared->ready.notify_all();
}

void LineChannel::Sender::stop() {
    std::lock_guard lock(m_shared->mutex);
    // stopped is set together with sender_gone, so the receiver's wait ends and it reports stopped
    // rather than closed after the queued lines.
    m_shared->sender_gone = true;
    m_shared->stopped = true;
    m_shared->ready.notify_all();
}

bool LineChannel::Sender::send(std::string line) {
    std::lock_guard lock(m_shared->mutex);
    // A line is refused once the receiver is gone, so lines stop piling up in a queue that nobody
    // reads.
    if (m_shared->receiver_gone)
        return false;
    m_shared->lines.push_back(std::move(line));
    m_shared->ready.notify_all();
    return true;
}

LineChannel::Receiver::~Receiver() {
    if (!m_shared)
        return;
    std::lock_guard lock(m_shared->mutex);
    m_shared->receiver_gone = true;
    // Queued lines are freed at once. Later sends see receiver_gone and return false.
    m_shared->lines.clear();
}

LineChannel::Receiver::Status
LineChannel::Receiver::receive_until(std::chrono::steady_clock::time_point deadline, std::string& line) {
    std::unique_lock lock(m_shared->mutex);
    bool const woke = m_shared->ready.wait_until(
        lock, deadline, [&] { return !m_shared->lines.empty() || m_shared->sender_gone; });
    // Queued lines come before any end status, so every line sent before the sender went is
    // delivered first.
    if (!m_shared->lines.empty()) {
        line = std::move(m_shared->lines.front());
        m_shared->lines.pop_front();
        return Status::line;
    }
    // Reaching this line with nothing queued while the predicate held means the sender is gone. A
    // false result from the wait means the deadline passed first.
    if (!woke)
        return Status::timed_out;
    return m_shared->stopped ? Status::stopped : Status::closed;
}

std::pair<LineChannel::Sender, LineChannel::Receiver> LineChannel::open() {
    // Both ends hold the same Shared, which lives until the last of them is destroyed.
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
}

void forward_output_lines(UniqueFd stream, LineChannel::Sender sender) {
    // The line being read; only its first LINE_LIMIT bytes are kept, and each byte is looked at once.
    std::string pending;
    bool cut = false;
    // After a line that is not UTF-8 nothing more is copied or sent, but the stream is still read to its
    // end: an editor writing to a closed pipe would be killed by SIGPIPE (or fail with EPIPE).
    std::optional<LineChannel::Sender> to = std::move(sender);
    char buffer[8192];
    auto deliver = [&] {
        // pending is emptied even when nothing will be sent, so lines read after a bad one don't
        // build up.
        std::string line = std::exchange(pending, {});
        if (!to)
            return;
        // A cut line loses its end, so no '\r' is stripped from it; only a split character is
        // trimmed.
        if (std::exchange(cut, false))
            drop_partial_character(line);
        else if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!is_valid_utf8(line)) {
            to->stop();
            to.reset();
            return;
        }
        // Only lines that pass the UTF-8 check are copied to our standard error. Once spawn_editor
        // has returned and its receiver is gone, send fails, but the copying goes on.
        copy_to_stderr(line);
        (void)to->send(std::move(line));
    };
    bool open = false; // a line has begun and not ended
    for (;;) {
        ssize_t const r = ::read(stream.get(), buffer, sizeof buffer);
        if (r < 0 && errno == EINTR)
            continue;
        // Zero bytes is the end of the stream. Any error other than EINTR also ends the loop.
        if (r <= 0)
            break;
        if (!to)
            continue;
        std::string_view chunk(buffer, static_cast<std::size_t>(r));
        while (!chunk.empty() && to) {
            auto const nl = chunk.find('\n');
            std::string_view const part = chunk.substr(0, nl);
            // With 65530 bytes pending and a 20-byte part, room is 6: six bytes are appended and
            // cut is set.
            std::size_t const room = LINE_LIMIT - std::min(pending.size(), LINE_LIMIT);
            pending.append(part.substr(0, room));
            cut = cut || part.size() > room;
            open = true;
            // No newline in the rest of the chunk: the line goes on in the next read.
            if (nl == std::string_view::npos)
                break;
            open = false;
            deliver();
            // Skips the newline. A chunk ending exactly at '\n' leaves an empty chunk, and the
            // loop ends with no line open.
            chunk.remove_prefix(nl + 1);
        }
    }
    // A last line without a newline, such as "last" in "a\nb\r\nlast", is delivered once the
    // stream ends.
    if (open)
        deliver();
}

void stop_child(EditorProcess process, Sleeper const& sleep) {
    // Termination is requested at once on the caller's thread; only the waiting and reaping move
    // to another thread.
    process.child.terminate();
    // The closure owns the process through a shared_ptr. The write end of its input is closed only
    // after finish_stop returns.
    runtime::Runtime::spawn_thread([process = std::make_shared<EditorProcess>(std::move(process)), sleep] {
        process->child.finish_stop(sleep);
        process->input.close();
    });
}

void stop_children(std::vector<EditorProcess> processes, Sleeper const& sleep, platform::ToolRuns* tools) {
    if (tools != nullptr)
        tools->terminate_all();
    std::vector<platform::ChildProcess*> children;
    for (auto& process : processes) {
        // Every editor is terminated before the single finish_stops call, so the wait happens once
        // for all of them rather than once per editor. The pointers stay valid because processes
        // is not resized after this loop.
        process.child.terminate();
        children.push_back(&process.child);
    }
    platform::finish_stops(children, sleep, tools, platform::EXIT_REPORT_WAIT);
    for (auto& process : processes)
        process.input.close();
}

Result<Spawned> spawn_editor(shell::App& app, std::string const& dir) {
    auto const state = app.state<State>();
    QV_ASSIGN_OR_RETURN(platform::CommandLine command,
                        editor_command(app, {"open", dir, "--no-open", "--attached"}));
    command.in = platform::Stdio::pipe;
    // Standard output is discarded; the announcement and all other messages are read from standard
    // error.
    command.out = platform::Stdio::null;
    command.err = platform::Stdio::pipe;
    auto spawned = platform::spawn_process(command);
    if (!spawned)
        return fail("Could not start ORX: " + spawned.error().message());
    EditorProcess process{std::move(spawned->child), std::move(spawned->in)};

    auto [sender, receiver] = LineChannel::open();
    // The thread owns the stream and the sender. When the stream ends, the sender's destructor
    // closes the channel, which wakes receive_until.
    std::thread([stream = std::move(spawned->err), sender = std::move(sender)]() mutable {
        forward_output_lines(std::move(stream), std::move(sender));
    }).detach();

    auto const deadline = std::chrono::steady_clock::now() + state->start_timeout;
    auto const timeout_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(state->start_timeout).count();
    KeptLines kept;
    // The process has told us what it is going to do and is expected to end now; an editor that keeps running
    // after closing its output is not waited for past the start deadline. Its exit code, or nothing when it
    // was still running then and is being stopped.
    auto wait_until_deadline = [&]() -> std::optional<int> {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A deadline already past becomes a zero wait, which checks the exit once without
        // blocking.
        auto code = process.child.wait_for(std::max(left, std::chrono::milliseconds(0)));
        if (!code)
            stop_child(std::move(process), state->sleep);
        return code;
    };
    for (;;) {
        std::string line;
        switch (receiver.receive_until(deadline, line)) {
        case LineChannel::Receiver::Status::line:
            if (auto started = read_announcement(line)) {
                started->process = std::move(process);
                return Spawned(std::move(*started));
            }
            if (auto const at = line.find(ALREADY_RUNNING); at != std::string::npos) {
                (void)wait_until_deadline();
                return Spawned(
                    AlreadyRunning{std::string(trim_white_space(line.substr(at + ALREADY_RUNNING.size())))});
            }
            // Kept only while KeptLines has room; every line was already copied to standard error
            // by the reader.
            kept.add(line);
            break;
        case LineChannel::Receiver::Status::closed: {
            auto const code = wait_until_deadline();
            // What the editor said is the message; an editor that said nothing is told by how it ended.
            if (!kept.text().empty())
                return fail(kept.text());
            if (code)
                return fail("ORX ended before it started (exit code " + std::to_string(*code) + ").");
            return fail("ORX closed its output before it started.");
        }
        case LineChannel::Receiver::Status::stopped:
            // What it says can't be read any more, so it can't announce itself: it is stopped.
            stop_child(std::move(process), state->sleep);
            return fail(
                after_lines("ORX's output couldn't be read: it wrote a line that isn't UTF-8.", kept));
        case LineChannel::Receiver::Status::timed_out:
            stop_child(std::move(process), state->sleep);
            return fail("ORX did not start within " + std::to_string(timeout_seconds) + "s.\n" + kept.text());
        }
    }
}

} // namespace quorvel::orx
