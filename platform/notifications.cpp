#include "platform/notifications.hpp"

#include "base/text.hpp"
#include "platform/private/glib_ptr.hpp"
#include "platform/private/session_bus.hpp"

#include <libnotify/notify.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvel::platform {

namespace {

constexpr char const* NOT_SHOWN = "The notification wasn't shown";

using Clock = std::chrono::steady_clock;

// The server takes UTF-8 only; text from elsewhere is made valid rather than refused.
std::string valid_text(std::string_view text) {
    if (is_valid_utf8(text))
        return std::string(text);
    GCharPtr fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return fixed.get();
}

struct Request {
    std::uint64_t sender = 0;
    std::string app_name;
    std::string title;
    std::string body;
    std::chrono::milliseconds limit{0}; // from when it is handed to the server
    Notifications::Done done;           // emptied by whoever answers; under the thread's lock
};

// Blocks for libnotify's D-Bus calls. Only ever on the notification thread.
Result<void> show_now(Request const& request) {
    // Checked first so that libnotify never tries to autolaunch a bus of its own.
    if (auto bus = check_session_bus_address(); !bus)
        return unexpected(UserError(NOT_SHOWN).because(bus.error()));
    static bool const ready = notify_init(request.app_name.c_str());
    if (!ready)
        return unexpected(UserError(NOT_SHOWN).because("the notification library couldn't start"));
    std::string summary = valid_text(request.title), text = valid_text(request.body);
    GObjectPtr<NotifyNotification> notification(
        notify_notification_new(summary.c_str(), text.c_str(), nullptr));
    ErrorSlot error;
    if (!notify_notification_show(notification.get(), error.out()))
        return unexpected(UserError(NOT_SHOWN).because(error.message()));
    return {};
}

// The process's one notification thread and the callers' clock. The thread runs a main context of its own,
// made its thread default before libnotify is first used, so that libnotify's objects and the signals of its
// bus proxy all live there; notifications wait in a queue of bounded length and are handed to the server one
// at a time, in the order they came. A caller's limit counts from when its notification is handed to the
// server, so a healthy server shows a burst whole. A second thread watches the one handed out: when the
// server doesn't answer it within its limit, that caller and every one waiting behind it hear the failure
// then, and later ones at once, until the server answers or the call ends. Both last as long as the process.
class NotifyThread {
  public:
    static NotifyThread& get() {
        static NotifyThread* const thread = new NotifyThread;
        s_started = true;
        return *thread;
    }
    // Whether the threads run (a sender that never showed anything has nothing waiting).
    static bool started() { return s_started; }

    void submit(std::shared_ptr<Request> request) {
        std::optional<UserError> refused;
        {
            std::lock_guard lock(m_mutex);
            if (m_stalled)
                refused = UserError(NOT_SHOWN).because(NO_ANSWER);
            else if (m_waiting.size() >= WAITING_LIMIT)
                refused = UserError(NOT_SHOWN).because("too many notifications are waiting");
            else
                m_waiting.push_back(request);
        }
        if (refused) {
            request->done(unexpected(*refused));
            return;
        }
        g_main_context_invoke_full(
            m_context, G_PRIORITY_DEFAULT,
            [](gpointer) -> gboolean {
                get().show_next();
                return G_SOURCE_REMOVE;
            },
            nullptr, nullptr);
    }

    // Answers every waiting notification of `sender` with `why`.
    void abandon(std::uint64_t sender, UserError const& why) {
        std::vector<Notifications::Done> answers;
        {
            std::lock_guard lock(m_mutex);
            auto const take = [&](std::shared_ptr<Request> const& request) {
                if (request->sender != sender)
                    return false;
                if (request->done)
                    answers.push_back(std::exchange(request->done, nullptr));
                return true;
            };
            std::erase_if(m_waiting, take);
            if (m_current)
                (void)take(m_current);
        }
        for (auto& done : answers)
            done(unexpected(why));
    }

  private:
    // How many notifications may wait for their turn.
    static constexpr std::size_t WAITING_LIMIT = 256;
    static constexpr char const* NO_ANSWER = "the notification service didn't answer in time";

    NotifyThread() : m_context(g_main_context_new()) {
        std::thread([this] {
            g_main_context_push_thread_default(m_context);
            GMainLoop* loop = g_main_loop_new(m_context, FALSE);
            g_main_loop_run(loop); // never quits
        }).detach();
        std::thread([this] { keep_limits(); }).detach();
    }

    // Each submitted notification queues one call of this; one that was abandoned leaves a call too many,
    // which finds nothing to do.
    void show_next() {
        std::shared_ptr<Request> request;
        {
            std::lock_guard lock(m_mutex);
            if (m_waiting.empty())
                return;
            request = std::move(m_waiting.front());
            m_waiting.pop_front();
            m_current = request;
            m_deadline = Clock::now() + request->limit;
        }
        m_changed.notify_all();
        auto result = show_now(*request);
        Notifications::Done done;
        {
            std::lock_guard lock(m_mutex);
            m_current.reset();
            m_stalled = false;
            done = std::exchange(request->done, nullptr);
        }
        // A caller answered already heard the failure; a notification shown late can't be taken back.
        if (done)
            done(std::move(result));
    }

    void keep_limits() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_current || m_stalled) {
                m_changed.wait(lock);
                continue;
            }
            if (auto const deadline = m_deadline; Clock::now() < deadline) {
                m_changed.wait_until(lock, deadline);
                continue;
            }
            // The server holds the one thread: what waits behind it would wait just as long.
            m_stalled = true;
            std::vector<Notifications::Done> answers;
            if (m_current->done)
                answers.push_back(std::exchange(m_current->done, nullptr));
            for (auto& waiting : m_waiting)
                if (waiting->done)
                    answers.push_back(std::exchange(waiting->done, nullptr));
            m_waiting.clear();
            lock.unlock();
            for (auto& done : answers)
                done(unexpected(UserError(NOT_SHOWN).because(NO_ANSWER)));
            lock.lock();
        }
    }

    static inline std::atomic<bool> s_started{false};
    GMainContext* const m_context;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::shared_ptr<Request>> m_waiting; // not yet handed to the server
    std::shared_ptr<Request> m_current;             // handed to the server
    Clock::time_point m_deadline;                   // of the one handed out
    bool m_stalled = false; // the one handed out passed its limit and the server still holds it
};

std::atomic<std::uint64_t> s_senders{0};

} // namespace

LibnotifyNotifications::LibnotifyNotifications(std::string app_name, std::chrono::milliseconds answer_limit)
    : m_app_name(std::move(app_name)), m_answer_limit(answer_limit), m_id(++s_senders) {}

LibnotifyNotifications::~LibnotifyNotifications() {
    if (NotifyThread::started())
        NotifyThread::get().abandon(m_id, UserError(NOT_SHOWN).because("Quorvel is closing"));
}

void LibnotifyNotifications::show(std::string_view title, std::string_view body, Done done) {
    auto request = std::make_shared<Request>();
    request->sender = m_id;
    request->app_name = m_app_name;
    request->title = std::string(title);
    request->body = std::string(body);
    request->limit = m_answer_limit;
    request->done = std::move(done);
    NotifyThread::get().submit(std::move(request));
}

} // namespace quorvel::platform
