#pragma once

// What travels through the shell's two pipelines: command invocations with their responders, and URL-scheme
// requests with theirs. A responder answers exactly once, from any thread; the answer is finished on the main
// loop. A responder dropped unanswered answers for its owner (a fixed rejection, or a 500 response), so a
// page never waits forever for a command body that threw or forgot to answer.

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "shell/body_stream.hpp"
#include "shell/types.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::shell {

// The answer of a command: a JSON value, or the error string the page's Promise rejects with.
struct Outcome {
    std::optional<Json> value{};
    std::string error{};

    bool ok() const { return value.has_value(); }
    static Outcome resolved(Json v) { return {std::move(v), {}}; }
    static Outcome rejected(std::string e) { return {std::nullopt, std::move(e)}; }
};

// The rejection of a command whose responder was dropped unanswered.
inline constexpr char const* UNANSWERED_COMMAND_TEXT = "The command ended without an answer.";

class CommandResponder {
  public:
    // `deliver` receives the one answer; it may be called on any thread.
    using Deliver = std::function<void(Outcome)>;

    CommandResponder() = default;
    explicit CommandResponder(Deliver deliver);
    CommandResponder(CommandResponder&&) noexcept = default;
    CommandResponder& operator=(CommandResponder&& other) noexcept;
    CommandResponder(CommandResponder const&) = delete;
    CommandResponder& operator=(CommandResponder const&) = delete;
    ~CommandResponder();

    // Each answers once; later calls, and calls on an empty (moved-from) responder, do nothing and give
    // false.
    bool resolve(Json value);
    bool reject(std::string message);
    bool answer(Outcome outcome);

    // Whether it can still answer.
    explicit operator bool() const { return static_cast<bool>(m_deliver); }

  private:
    std::unique_ptr<Deliver> m_deliver;
};

// One call from a page, as a dispatcher receives it. The window label and page URL come from the view that
// sent the call, never from the message.
struct Invocation {
    std::string command{}; // without the "plugin:NAME|" prefix for plug-in calls
    Json args{};
    std::string window_label{};
    std::string webview_label{};
    std::string page_url{};
    CommandResponder responder{};
};

// A byte range of an open file, streamed to the page without reading the file whole. It holds the descriptor
// that was opened and checked when the answer was made, so the bytes sent are those of that file even when
// the path has since been replaced; nothing opens the path again.
struct FileRange {
    std::shared_ptr<UniqueFd const> file{};
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    // Opens `path` for reading; nothing when it can't be opened.
    static std::optional<FileRange> open(std::filesystem::path const& path, std::uint64_t offset,
                                         std::uint64_t length);
};

// Tells a scheme request's handler that the page gave the request up before its answer went out (its load was
// stopped, or its page went away), so that whatever the answer waits for can stop at once. The backend
// aborts; the handler listens. Any thread.
class RequestAbort {
  public:
    // Calls `listener` once, on the aborting thread, when the request is aborted (at once, here, when it
    // already was). Replaces an earlier listener; an empty one stops listening.
    void on_abort(std::function<void()> listener);
    void abort();
    bool aborted() const;

  private:
    mutable std::mutex m_mutex;
    bool m_aborted = false;
    std::function<void()> m_listener;
};

struct SchemeRequest {
    std::string method = "GET";
    std::string url{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    std::string webview_label{};
    // The address the sending view's top document was loaded from, taken when it was committed (its scripts
    // can't change it); empty when the request comes from no known view. Any frame of that document may
    // have sent the request.
    std::string page_url{};
    // Aborted when the page gives the request up before it is answered; null when nobody can tell.
    std::shared_ptr<RequestAbort> abort{};

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

struct SchemeResponse {
    // A whole body, a range of an open file, or a body that streams in while the page reads it.
    using Body = std::variant<std::string, FileRange, std::shared_ptr<BodyStream>>;

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    Body body{};

    std::optional<std::string> header(std::string_view name) const;
};

// The answer made for a scheme request whose responder was dropped unanswered.
SchemeResponse unanswered_scheme_response();

class SchemeResponder {
  public:
    using Deliver = std::function<void(SchemeResponse)>;

    SchemeResponder() = default;
    explicit SchemeResponder(Deliver deliver);
    SchemeResponder(SchemeResponder&&) noexcept = default;
    SchemeResponder& operator=(SchemeResponder&& other) noexcept;
    SchemeResponder(SchemeResponder const&) = delete;
    SchemeResponder& operator=(SchemeResponder const&) = delete;
    ~SchemeResponder();

    // Answers once; later calls do nothing and give false.
    bool respond(SchemeResponse response);

    explicit operator bool() const { return static_cast<bool>(m_deliver); }

  private:
    std::unique_ptr<Deliver> m_deliver;
};

// Handlers of a URL scheme, both called on the main thread. The synchronous one answers before it returns;
// the asynchronous one must return at once and answer later through its responder.
using SyncSchemeHandler = std::function<SchemeResponse(App& app, SchemeRequest const& request)>;
using AsyncSchemeHandler = std::function<void(App& app, SchemeRequest request, SchemeResponder responder)>;

// A dispatcher takes a call (true: it owns the call and its responder from now on) or leaves it (false: not
// found). Called on the main thread; it posts command bodies to the run time's workers.
using Dispatcher = std::function<bool(App& app, Invocation& invocation)>;

// Reads a response body whole: the bytes, the file range, or a streamed body to its end (waiting for it on
// this thread; a body that ended with an error gives that error). For tests and small answers.
Result<std::string> read_body(SchemeResponse const& response);

} // namespace quorvel::shell
