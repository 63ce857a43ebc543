/*
 * Implements single-answer responders and the helpers around scheme requests. Each responder holds
 * its deliver callback in a unique_ptr, and the first answer moves it out, so later answers find
 * it empty and return false. The destructor and move assignment send a fixed rejection or a 500
 * response while an answer is still owed. RequestAbort keeps an aborted flag and one listener
 * under a mutex, and calls listeners only after releasing it. read_body gathers a response body of
 * any of its three kinds into one string.
 */
#include "shell/responders.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace quorvel::shell {

namespace {
// A linear scan that lowercases both names, so "content-type" finds "Content-Type". With
// duplicates, the first in order wins.
template <class Headers>
std::optional<std::string> find_header(Headers const& headers, std::string_view name) {
    auto const wanted = to_lower_ascii(name);
    for (auto const& [key, value] : headers)
        if (to_lower_ascii(key) == wanted)
            return value;
    return std::nullopt;
}
} // namespace

CommandResponder::CommandResponder(Deliver deliver)
    : m_deliver(std::make_unique<Deliver>(std::move(deliver))) {}

CommandResponder& CommandResponder::operator=(CommandResponder&& other) noexcept {
    if (this != &other) {
        // The answer this one still owed goes out before it is replaced.
        answer(Outcome::rejected(UNANSWERED_COMMAND_TEXT));
        m_deliver = std::move(other.m_deliver);
    }
    return *this;
}

CommandResponder::~CommandResponder() {
    answer(Outcome::rejected(UNANSWERED_COMMAND_TEXT));
}

// The callback is moved out before it is called, so a call made from inside the callback, or any
// later call, sees an empty responder. The callback is destroyed once this returns.
bool CommandResponder::answer(Outcome outcome) {
    if (!m_deliver)
        return false;
    auto deliver = std::move(m_deliver);
    (*deliver)(std::move(outcome));
    return true;
}

bool CommandResponder::resolve(Json value) {
    return answer(Outcome::resolved(std::move(value)));
}
bool CommandResponder::reject(std::string message) {
    return answer(Outcome::rejected(std::move(message)));
}

std::optional<std::string> SchemeRequest::header(std::string_view name) const {
    return find_header(headers, name);
}
std::optional<std::string> SchemeResponse::header(std::string_view name) const {
    return find_header(headers, name);
}

// When not yet aborted, the swap stores the new listener and leaves the old one in the argument,
// destroyed after the lock is released. When already aborted, the new listener runs at once on the
// caller's thread.
void RequestAbort::on_abort(std::function<void()> listener) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_aborted) {
            std::swap(m_listener, listener); // the one replaced goes after the lock, with the argument
            return;
        }
    }
    if (listener)
        listener();
}

// The flag check under the lock makes a second abort return early, so a listener runs at most
// once. It runs outside the lock, where it may call on_abort or aborted without deadlocking.
void RequestAbort::abort() {
    std::function<void()> listener;
    {
        std::lock_guard lock(m_mutex);
        if (m_aborted)
            return;
        m_aborted = true;
        listener = std::move(m_listener);
    }
    if (listener)
        listener();
}

bool RequestAbort::aborted() const {
    std::lock_guard lock(m_mutex);
    return m_aborted;
}

SchemeResponse unanswered_scheme_response() {
    return {500,
            {{"Content-Type", "text/plain; charset=utf-8"}},
            std::string("The request ended without an answer.")};
}

SchemeResponder::SchemeResponder(Deliver deliver)
    : m_deliver(std::make_unique<Deliver>(std::move(deliver))) {}

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
    if (this != &other) {
        respond(unanswered_scheme_response());
        m_deliver = std::move(other.m_deliver);
    }
    return *this;
}

SchemeResponder::~SchemeResponder() {
    respond(unanswered_scheme_response());
}

bool SchemeResponder::respond(SchemeResponse response) {
    if (!m_deliver)
        return false;
    auto deliver = std::move(m_deliver);
    (*deliver)(std::move(response));
    return true;
}

Result<std::string> read_body(SchemeResponse const& response) {
    if (auto const* bytes = std::get_if<std::string>(&response.body))
        return *bytes;
    if (auto const* stream = std::get_if<std::shared_ptr<BodyStream>>(&response.body)) {
        if (!*stream)
            return fail("The answer has no body stream.");
        std::string out;
        // The stream is read in 64 KiB steps; wait_read blocks this thread until bytes, the end or
        // a failure arrive.
        std::string buffer(64 * 1024, '\0');
        for (;;) {
            auto const read = (*stream)->wait_read(buffer);
            if (read.kind == BodyRead::Kind::end)
                return out;
            if (read.kind == BodyRead::Kind::failed)
                return unexpected(UserError("The answer broke off").because(read.error));
            out.append(buffer, 0, read.size);
        }
    }
    auto const& range = std::get<FileRange>(response.body);
    if (!range.file || range.file->get() < 0)
        return fail("The file can't be read: it is not open.");
    int const fd = range.file->get();
    // The whole range is allocated up front; a zero length returns an empty string without
    // reading.
    std::string out(range.length, '\0');
    std::uint64_t done = 0;
    while (done < range.length) {
        // pread reads at an explicit offset and leaves the descriptor's file position alone.
        auto n = ::pread(fd, out.data() + done, range.length - done, static_cast<off_t>(range.offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes before the range is done means the file ended. For a 10-byte file with offset
        // 8 and length 4, two bytes are read and the next pread gives 0.
        if (n <= 0) {
            auto err = n < 0 ? errno_text(errno) : std::string("the file is shorter than the range");
            return unexpected(UserError("The file can't be read").because(err));
        }
        done += static_cast<std::uint64_t>(n);
    }
    return out;
}

// The offset and length are not checked against the file's size here; a range past its end fails
// only when read.
std::optional<FileRange> FileRange::open(std::filesystem::path const& path, std::uint64_t offset,
                                         std::uint64_t length) {
    auto file = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file->get() < 0)
        return std::nullopt;
    return FileRange{std::move(file), offset, length};
}

} // namespace quorvel::shell
