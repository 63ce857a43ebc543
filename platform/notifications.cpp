#include "platform/notifications.hpp"

#include "base/text.hpp"
#include "platform/private/glib_ptr.hpp"
#include "platform/private/session_bus.hpp"

#include <libnotify/notify.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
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
    Clock::time_point deadline;
    Notifications::Done done; // emptied by whoever answers; under the thread's lock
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
// bus proxy all live there; notifications are handed to it as idle callbacks and shown in the order they
// came. A second thread answers the callers whose limit passed while the first one waits on the server.
// Both last as long as the process.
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
        {
            std::lock_guard lock(m_mutex);
            m_deadlines.emplace(request->deadline, request);
        }
        m_changed.notify_all();
        g_main_context_invoke_full(
            m_context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                get().show_one(*static_cast<std::shared_ptr<Request>*>(data));
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<Request>(std::move(request)),
            [](gpointer data) { delete static_cast<std::shared_ptr<Request>*>(data); });
    }

    // Answers every waiting notification of `sender` with `why`.
    void abandon(std::uint64_t sender, UserError const& why) {
        std::vector<Notifications::Done> answers;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_deadlines.begin(); it != m_deadlines.end();) {
                if (it->second->sender == sender) {
                    if (it->second->done)
                        answers.push_back(std::exchange(it->second->done, nullptr));
                    it = m_deadlines.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& done : answers)
            done(unexpected(why));
    }

  private:
    NotifyThread() : m_context(g_main_context_new()) {
        std::thread([this] {
            g_main_context_push_thread_default(m_context);
            GMainLoop* loop = g_main_loop_new(m_context, FALSE);
            g_main_loop_run(loop); // never quits
        }).detach();
        std::thread([this] { keep_limits(); }).detach();
    }

    // Takes the caller's answer out when it is still there.
    Notifications::Done claim(Request& request) {
        std::lock_guard lock(m_mutex);
        return std::exchange(request.done, nullptr);
    }

    bool answered(Request& request) {
        std::lock_guard lock(m_mutex);
        return !request.done;
    }

    void show_one(std::shared_ptr<Request> const& request) {
        // A notification whose caller has been answered already is old news: it is not shown late.
        if (answered(*request))
            return;
        auto result = show_now(*request);
        if (auto done = claim(*request))
            done(std::move(result));
    }

    void keep_limits() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_deadlines.empty()) {
                m_changed.wait(lock);
                continue;
            }
            auto const first = m_deadlines.begin();
            if (!first->second->done) {
                m_deadlines.erase(first);
                continue;
            }
            // A copy: the entry may go (its sender abandons it) while this waits.
            if (auto const deadline = first->first; Clock::now() < deadline) {
                m_changed.wait_until(lock, deadline);
                continue;
            }
            auto done = std::exchange(first->second->done, nullptr);
            m_deadlines.erase(first);
            lock.unlock();
            done(unexpected(UserError(NOT_SHOWN).because("the notification service didn't answer in time")));
            lock.lock();
        }
    }

    static inline std::atomic<bool> s_started{false};
    GMainContext* const m_context;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::multimap<Clock::time_point, std::shared_ptr<Request>> m_deadlines; // callers not yet answered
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
    request->deadline = Clock::now() + m_answer_limit;
    request->done = std::move(done);
    NotifyThread::get().submit(std::move(request));
}

} // namespace quorvel::platform
