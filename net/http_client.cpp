#include "net/http_client.hpp"

#include "net/http_pull.hpp"
#include "runtime/runtime.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorvel::net {

namespace detail {

struct Inbox;
struct Transfer;

// One share of the client's connections, and the transfers waiting for it. I/O thread only.
struct Lane {
    std::size_t limit = 1;
    std::size_t running = 0;
    std::list<std::shared_ptr<Transfer>> waiting; // oldest first
    // When a running transfer of the lane last received something or ended.
    std::chrono::steady_clock::time_point last_moved{};
};

// One request from `start` to its end. Everything but `inbox` is touched only on the I/O thread.
struct Transfer {
    std::shared_ptr<Inbox> inbox;
    std::shared_ptr<CookieStore> cookies;
    HttpRequest request;
    StreamHandlers handlers;

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_text[CURL_ERROR_SIZE] = {};
    HttpHead head;
    std::vector<std::string> set_cookies;
    // Why a callback gave up when something it called threw: the transfer fails with this text.
    std::optional<std::string> thrown;
    Lane* lane = nullptr; // once added
    bool queued = false;  // waiting in `lane->waiting` at `place`
    std::list<std::shared_ptr<Transfer>>::iterator place;
    std::chrono::steady_clock::time_point queued_at{};
    bool head_delivered = false;
    bool http1 = false; // the head came in HTTP/1's framing
    bool stopped = false;
    bool paused = false;
    bool finished = false;

    ~Transfer() {
        if (easy)
            curl_easy_cleanup(easy);
        if (header_list)
            curl_slist_free_all(header_list);
    }
};

enum class Command { Add, Cancel, Resume };

// Requests for the I/O thread from other threads; pushing one wakes the thread.
struct Inbox {
    std::mutex mutex;
    std::vector<std::pair<Command, std::shared_ptr<Transfer>>> commands;
    CURLM* multi = nullptr;
    bool closed = false;

    // False when the client is gone and nothing will run the command.
    bool push(Command command, std::shared_ptr<Transfer> transfer) {
        std::lock_guard lock(mutex);
        if (closed)
            return false;
        commands.emplace_back(command, std::move(transfer));
        curl_multi_wakeup(multi);
        return true;
    }
};

} // namespace detail

using detail::Command;
using detail::Transfer;

void TransferHandle::cancel() const {
    if (m_transfer)
        m_transfer->inbox->push(Command::Cancel, m_transfer);
}

void TransferHandle::resume() const {
    if (m_transfer)
        m_transfer->inbox->push(Command::Resume, m_transfer);
}

namespace {

std::once_flag s_global_init;

void global_init() {
    std::call_once(s_global_init, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // A peer that closes its end must give an error, never end the process.
        std::signal(SIGPIPE, SIG_IGN);
    });
}

char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower_ascii(x) == lower_ascii(y);
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// "HTTP/1.1 200 OK" or "HTTP/2 204": the three digits after the first space.
std::optional<int> parse_status_line(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4)
        return std::nullopt;
    int status = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return std::nullopt;
        status = status * 10 + (line[i] - '0');
    }
    return status;
}

// Runs the body of a curl callback, where no exception may pass (curl's own code would be unwound): one that
// is thrown ends the transfer, which then fails with the exception's text. A zero return tells curl to stop.
template <class F> std::size_t at_c_boundary(Transfer& t, F&& body) noexcept {
    try {
        return body();
    } catch (std::exception const& e) {
        t.thrown = e.what();
    } catch (...) {
        t.thrown = "The request failed unexpectedly";
    }
    return 0;
}

// An HTTP/1 answer's body ends at a declared length, at its last chunk, or, with neither, only where the
// connection closes. Statuses without a body have none to cut.
bool is_framed_by_close(HttpHead const& head) {
    if (head.status < 200 || head.status == 204 || head.status == 304 || head.header("Content-Length"))
        return false;
    for (auto coding : head.header_values("Transfer-Encoding")) {
        auto const last = coding.rfind(',');
        if (equals_ignoring_case(trim(last == std::string_view::npos ? coding : coding.substr(last + 1)),
                                 "chunked"))
            return false;
    }
    return true;
}

std::size_t take_header(Transfer& t, char* data, std::size_t length) {
    if (t.head_delivered)
        return length; // trailers of a chunked body
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        t.head = HttpHead{};
        t.http1 = line.starts_with("HTTP/1.") || line.starts_with("HTTP/0.");
        t.set_cookies.clear();
        if (auto status = parse_status_line(line)) {
            t.head.status = *status;
            t.head.reason = std::string(reason_phrase(*status));
        }
        return length;
    }
    if (trim(line).empty()) {
        // An interim answer (100 Continue, 103 Early Hints) is followed by the real one.
        if (t.head.status >= 100 && t.head.status < 200 && t.head.status != 101)
            return length;
        t.head_delivered = true;
        t.head.framed_by_close = t.http1 && is_framed_by_close(t.head);
        // The cookies go to the store as the answer arrives, before anyone sees the head.
        if (t.cookies && !t.set_cookies.empty())
            t.cookies->store_set_cookies(t.request.url, t.set_cookies);
        Flow flow = t.handlers.on_head ? t.handlers.on_head(t.head) : Flow::Continue;
        QV_CHECK(flow != Flow::Pause);
        if (flow == Flow::Stop) {
            t.stopped = true;
            return 0;
        }
        return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.head.headers.empty()) {
        t.head.headers.back().second.append(" ").append(trim(line)); // a folded header line
        return length;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return length;
    std::string name(line.substr(0, colon));
    std::string value(trim(line.substr(colon + 1)));
    if (equals_ignoring_case(name, "Set-Cookie"))
        t.set_cookies.push_back(value);
    t.head.headers.emplace_back(std::move(name), std::move(value));
    return length;
}

void note_moved(Transfer& t) {
    if (t.lane)
        t.lane->last_moved = std::chrono::steady_clock::now();
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    note_moved(t);
    return at_c_boundary(t, [&] { return take_header(t, data, size * count); });
}

std::size_t take_body(Transfer& t, char* data, std::size_t length) {
    if (length == 0)
        return 0;
    Flow flow = t.handlers.on_chunk ? t.handlers.on_chunk(std::string_view(data, length)) : Flow::Continue;
    switch (flow) {
    case Flow::Continue:
        return length;
    case Flow::Pause:
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    case Flow::Stop:
        t.stopped = true;
        return 0;
    }
    return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    note_moved(t);
    return at_c_boundary(t, [&] { return take_body(t, data, size * count); });
}

HttpResult<void> failure(HttpFailure kind, std::string message) {
    return unexpected(HttpError{kind, std::move(message)});
}

// Headers the client frames itself; a caller's copy could only contradict the body it sends.
bool is_framing_header(std::string_view name) {
    return equals_ignoring_case(name, "Content-Length") || equals_ignoring_case(name, "Transfer-Encoding");
}

bool has_header(HeaderList const& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](auto const& h) { return equals_ignoring_case(h.first, name); });
}

// The client's state, shared by the client and its I/O thread so that the thread can outlive a client dropped
// on it.
struct Core {
    HttpClient::Options options;
    std::shared_ptr<detail::Inbox> inbox = std::make_shared<detail::Inbox>();
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::size_t> queued{0};
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active; // I/O thread only
    std::vector<detail::Lane> lanes;                             // I/O thread only, once built

    ~Core() {
        if (inbox->multi)
            curl_multi_cleanup(inbox->multi);
    }

    // Sets up the easy handle; an error is the reason the request cannot be sent.
    std::optional<std::string> prepare(Transfer& t) {
        auto const& r = t.request;
        if (!is_valid_method(r.method))
            return "The request's method can't be sent";
        for (auto const& [name, value] : r.headers) {
            if (!is_valid_method(name) || !is_valid_header_value(value))
                return "The request's headers can't be sent";
        }
        t.easy = curl_easy_init();
        if (!t.easy)
            return "The HTTP client couldn't start a request";
        CURL* e = t.easy;
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text);
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // A transfer removed while its host name is still being looked up must not wait for the lookup: this
        // one thread serves every transfer. Without this, curl joins its resolver thread on removal, and a
        // slow resolver would hold every other transfer (and the client's shutdown) until it answers.
        curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
        if (!options.user_agent.empty())
            curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
        if (options.extra_ca_file)
            curl_easy_setopt(e, CURLOPT_CAINFO, options.extra_ca_file->c_str());
        if (r.low_speed_bytes > 0 && r.low_speed_time.count() > 0) {
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(r.low_speed_bytes));
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.low_speed_time.count()));
        }
        if (options.connect_timeout)
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(options.connect_timeout->count()));
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

        bool const sends_body =
            r.method == "POST" || r.method == "PUT" || r.method == "PATCH" || !r.body.empty();
        if (r.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (r.method == "GET" && r.body.empty()) {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            if (r.method != "POST")
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
            if (sends_body) {
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
            }
        }

        // Headers exactly as given, in order; then blanks that keep curl from adding its own.
        auto add = [&](std::string const& line) {
            if (auto* grown = curl_slist_append(t.header_list, line.c_str()))
                t.header_list = grown;
        };
        for (auto const& [name, value] : r.headers) {
            if (is_framing_header(name))
                continue;
            add(value.empty() ? name + ";" : name + ": " + value);
        }
        for (char const* name : {"Accept", "Expect", "Content-Type"})
            if (!has_header(r.headers, name))
                add(std::string(name) + ":");
        if (t.cookies) {
            if (auto cookie = t.cookies->store_cookie_header(r.url); cookie && is_valid_header_value(*cookie))
                add("Cookie: " + *cookie);
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
        return std::nullopt;
    }

    void add(std::shared_ptr<Transfer> t) {
        std::optional<std::string> problem;
        try {
            problem = prepare(*t);
        } catch (std::exception const& e) {
            problem = e.what(); // the cookie store's header, say; this thread must go on serving the others
        }
        if (problem) {
            finish(*t, failure(HttpFailure::NoAnswer, *problem));
            return;
        }
        auto& lane = lanes[std::min(t->request.lane, lanes.size() - 1)];
        t->lane = &lane;
        if (lane.running < lane.limit) {
            send(std::move(t));
            return;
        }
        Transfer& waiting = *t;
        waiting.queued = true;
        waiting.queued_at = std::chrono::steady_clock::now();
        waiting.place = lane.waiting.insert(lane.waiting.end(), std::move(t));
        queued.fetch_add(1);
    }

    // Hands a transfer to curl, in its lane's share.
    void send(std::shared_ptr<Transfer> t) {
        if (curl_multi_add_handle(inbox->multi, t->easy) != CURLM_OK) {
            finish(*t, failure(HttpFailure::NoAnswer, "The HTTP client couldn't start a request"));
            return;
        }
        ++t->lane->running;
        active.emplace(t->easy, std::move(t));
    }

    // Sends what waits in a lane while the lane has room.
    void send_waiting(detail::Lane& lane) {
        while (lane.running < lane.limit && !lane.waiting.empty()) {
            auto t = std::move(lane.waiting.front());
            lane.waiting.pop_front();
            t->queued = false;
            queued.fetch_sub(1);
            send(std::move(t));
        }
    }

    // Ends what has waited too long in the queue, and gives the time of the next such end.
    std::optional<std::chrono::steady_clock::time_point> expire_waiting() {
        auto const now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> next;
        for (auto& lane : lanes) {
            // The oldest waits first, and every bound of a later one falls no sooner.
            while (!lane.waiting.empty()) {
                auto& oldest = *lane.waiting.front();
                auto const due = std::min(std::max(oldest.queued_at, lane.last_moved) + options.queue_stall,
                                          oldest.queued_at + options.queue_limit);
                if (due > now) {
                    next = next ? std::min(*next, due) : due;
                    break;
                }
                finish(oldest, failure(HttpFailure::NoAnswer, std::string(QUEUE_TIMEOUT_TEXT)));
            }
        }
        return next;
    }

    // Ends a transfer once: it leaves the queue or the multi handle, then its end handler runs.
    void finish(Transfer& t, HttpResult<void> result) {
        if (t.finished)
            return;
        t.finished = true;
        std::shared_ptr<Transfer> keep;
        detail::Lane* freed = nullptr;
        if (t.queued) {
            t.queued = false;
            queued.fetch_sub(1);
            keep = std::move(*t.place);
            t.lane->waiting.erase(t.place);
        } else if (t.easy) {
            if (auto it = active.find(t.easy); it != active.end()) {
                keep = std::move(it->second);
                active.erase(it);
                curl_multi_remove_handle(inbox->multi, t.easy);
                freed = t.lane;
                --freed->running;
                freed->last_moved = std::chrono::steady_clock::now();
            }
        }
        in_flight.fetch_sub(1);
        auto on_end = std::move(t.handlers.on_end);
        t.handlers = {};
        if (on_end)
            runtime::run_guarded([&] { on_end(std::move(result)); }, "an HTTP handler");
        if (freed)
            send_waiting(*freed);
    }

    void finish_with_code(Transfer& t, CURLcode code) {
        if (code == CURLE_OK) {
            // A transfer can end cleanly without a head only when the peer spoke no HTTP at all.
            finish(t, t.head_delivered ? HttpResult<void>()
                                       : failure(HttpFailure::NoAnswer, "No answer arrived"));
            return;
        }
        if (t.thrown) {
            finish(t, failure(t.head_delivered ? HttpFailure::BrokeOff : HttpFailure::NoAnswer,
                              std::move(*t.thrown)));
            return;
        }
        if (t.stopped) {
            finish(t, failure(HttpFailure::Cancelled, "The request was stopped"));
            return;
        }
        std::string message =
            t.error_text[0] ? std::string(t.error_text) : std::string(curl_easy_strerror(code));
        finish(t,
               failure(t.head_delivered ? HttpFailure::BrokeOff : HttpFailure::NoAnswer, std::move(message)));
    }

    void run() {
        for (;;) {
            std::vector<std::pair<Command, std::shared_ptr<Transfer>>> commands;
            bool closing = false;
            {
                std::lock_guard lock(inbox->mutex);
                commands.swap(inbox->commands);
                closing = inbox->closed;
            }
            for (auto& [command, t] : commands) {
                switch (command) {
                case Command::Add:
                    if (closing)
                        finish(*t, failure(HttpFailure::Cancelled, "The request was cancelled"));
                    else
                        add(t);
                    break;
                case Command::Cancel:
                    finish(*t, failure(HttpFailure::Cancelled, "The request was cancelled"));
                    break;
                case Command::Resume:
                    if (!t->finished && t->paused) {
                        t->paused = false;
                        curl_easy_pause(t->easy, CURLPAUSE_CONT);
                    }
                    break;
                }
            }
            if (closing) {
                for (auto& lane : lanes)
                    while (!lane.waiting.empty())
                        finish(*lane.waiting.front(),
                               failure(HttpFailure::Cancelled, "The request was cancelled"));
                while (!active.empty())
                    finish(*active.begin()->second,
                           failure(HttpFailure::Cancelled, "The request was cancelled"));
                return;
            }
            int running = 0;
            curl_multi_perform(inbox->multi, &running);
            int messages = 0;
            while (CURLMsg* message = curl_multi_info_read(inbox->multi, &messages)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                if (auto it = active.find(message->easy_handle); it != active.end()) {
                    auto t = it->second;
                    finish_with_code(*t, message->data.result);
                }
            }
            int wait_ms = 1000;
            if (auto const next = expire_waiting()) {
                auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *next - std::chrono::steady_clock::now());
                wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, wait_ms));
            }
            curl_multi_poll(inbox->multi, nullptr, 0, wait_ms, nullptr);
        }
    }
};

} // namespace

struct HttpClient::Impl {
    std::shared_ptr<Core> core;
    std::thread thread;
    std::mutex join_mutex;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Result<std::shared_ptr<HttpClient>> HttpClient::create(Options options) {
    global_init();
    auto core = std::make_shared<Core>();
    core->options = std::move(options);
    core->inbox->multi = curl_multi_init();
    if (!core->inbox->multi)
        return fail("The HTTP client couldn't start");
    auto shares = core->options.lane_connections;
    if (shares.empty())
        shares.push_back(core->options.max_connections);
    std::size_t total = 0;
    for (auto share : shares) {
        core->lanes.emplace_back().limit = std::max<std::size_t>(share, 1);
        total += core->lanes.back().limit;
    }
    // Our queue keeps within the shares, so curl's own queue, which no timeout covers, is never used.
    curl_multi_setopt(core->inbox->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(total));
    auto impl = std::make_unique<Impl>();
    impl->core = core;
    impl->thread = std::thread([core] { core->run(); });
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::~HttpClient() {
    shutdown();
}

void HttpClient::shutdown() {
    {
        std::lock_guard lock(m_impl->core->inbox->mutex);
        m_impl->core->inbox->closed = true;
        curl_multi_wakeup(m_impl->core->inbox->multi);
    }
    std::lock_guard lock(m_impl->join_mutex);
    if (!m_impl->thread.joinable())
        return;
    // Dropped by a handler on the I/O thread itself: that thread ends on its own once the handler returns.
    if (m_impl->thread.get_id() == std::this_thread::get_id())
        m_impl->thread.detach();
    else
        m_impl->thread.join();
}

TransferHandle HttpClient::start(HttpRequest request, StreamHandlers handlers) {
    auto t = std::make_shared<Transfer>();
    t->inbox = m_impl->core->inbox;
    t->request = std::move(request);
    if (t->request.cookies == CookieUse::store)
        t->cookies = m_impl->core->options.cookies;
    t->handlers = std::move(handlers);
    m_impl->core->in_flight.fetch_add(1);
    if (!t->inbox->push(Command::Add, t)) {
        m_impl->core->in_flight.fetch_sub(1);
        if (t->handlers.on_end)
            t->handlers.on_end(failure(HttpFailure::Cancelled, "The request was cancelled"));
    }
    return TransferHandle(t);
}

void HttpClient::fetch(HttpRequest request, std::function<void(HttpResult<HttpResponse>)> done) {
    auto response = std::make_shared<HttpResponse>();
    StreamHandlers handlers;
    handlers.on_head = [response](HttpHead const& head) {
        static_cast<HttpHead&>(*response) = head;
        return Flow::Continue;
    };
    handlers.on_chunk = [response](std::string_view chunk) {
        response->body.append(chunk);
        return Flow::Continue;
    };
    handlers.on_end = [response, done = std::move(done)](HttpResult<void> end) {
        if (!end)
            done(unexpected(std::move(end).error()));
        else
            done(std::move(*response));
    };
    start(std::move(request), std::move(handlers));
}

HttpResult<HttpResponse> HttpClient::fetch_blocking(HttpRequest request) {
    QV_CHECK(std::this_thread::get_id() != m_impl->thread.get_id());
    std::promise<HttpResult<HttpResponse>> promise;
    auto future = promise.get_future();
    fetch(std::move(request), [&promise](HttpResult<HttpResponse> r) { promise.set_value(std::move(r)); });
    return future.get();
}

std::shared_ptr<detail::PullState> HttpClient::open_pull(HttpRequest request, PullBatching batching) {
    if (batching.limit == 0)
        batching.limit = m_impl->core->options.stream_buffer_limit;
    auto state = std::make_shared<detail::PullState>(batching);
    StreamHandlers handlers;
    // The transfer holds the state only weakly, so that a reader that goes away lets it be cancelled.
    std::weak_ptr<detail::PullState> weak = state;
    handlers.on_head = [weak](HttpHead const& head) {
        auto s = weak.lock();
        return s ? s->push_head(head) : Flow::Stop;
    };
    handlers.on_chunk = [weak](std::string_view chunk) {
        auto s = weak.lock();
        return s ? s->push_chunk(chunk) : Flow::Stop;
    };
    handlers.on_end = [weak](HttpResult<void> end) {
        if (auto s = weak.lock())
            s->push_end(std::move(end));
    };
    state->m_transfer = start(std::move(request), std::move(handlers));
    return state;
}

HttpResult<BlockingStream> HttpClient::open_blocking(HttpRequest request) {
    QV_CHECK(std::this_thread::get_id() != m_impl->thread.get_id());
    auto state = open_pull(std::move(request));
    auto head = state->wait_head();
    if (!head)
        return unexpected(std::move(head).error());
    return BlockingStream(std::move(state));
}

std::size_t HttpClient::in_flight_for_testing() const {
    return m_impl->core->in_flight.load();
}

std::size_t HttpClient::queued_for_testing() const {
    return m_impl->core->queued.load();
}

BlockingStream::BlockingStream(std::shared_ptr<detail::PullState> state) : m_state(std::move(state)) {}
BlockingStream::BlockingStream(BlockingStream&&) noexcept = default;
BlockingStream& BlockingStream::operator=(BlockingStream&& other) noexcept {
    if (this != &other) {
        cancel();
        m_state = std::move(other.m_state);
    }
    return *this;
}
BlockingStream::~BlockingStream() {
    cancel();
}

HttpHead const& BlockingStream::head() const {
    return m_state->head();
}
HttpResult<std::string> BlockingStream::read_some() {
    return m_state->wait_read();
}
void BlockingStream::cancel() {
    if (m_state)
        m_state->cancel();
}

} // namespace quorvel::net
