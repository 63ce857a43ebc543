#pragma once

// Dialogs that answer from a script instead of asking anyone, and log what they were asked, for tests. An
// unscripted call answers "cancelled". Held, each call stays open, as a dialog the user has not answered yet,
// until it is let go. Any thread.

#include "platform/dialogs.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace quorvel::platform {

class FakeDialogs final : public Dialogs {
  public:
    using Choice = Result<std::optional<std::filesystem::path>>;

    // The next answers of the pickers (both kinds share the queue) and of the questions, in order.
    void script_choice(Choice choice) {
        std::lock_guard lock(m_mutex);
        m_choices.push_back(std::move(choice));
    }
    void script_answer(bool accept) {
        std::lock_guard lock(m_mutex);
        m_answers.push_back(accept);
    }

    // From hold() on, every call waits until let_go() before it answers.
    void hold() {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void let_go() {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_let_go.notify_all();
    }
    // Whether a call waits now.
    bool waiting() const {
        std::lock_guard lock(m_mutex);
        return m_waiting > 0;
    }

    // "folder {title}", "save {title}" and "ask {title}|{message}|{accept}|{cancel}", in call order.
    // windows() has the asking window of each, in the same order.
    std::vector<std::string> asked() const {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

    std::vector<std::string> windows() const {
        std::lock_guard lock(m_mutex);
        return m_windows;
    }

    Choice pick_folder(std::string_view window, std::string_view title) override {
        return next_choice(window, "folder " + std::string(title));
    }
    Choice save_path(std::string_view window, std::string_view title) override {
        return next_choice(window, "save " + std::string(title));
    }
    bool ask(std::string_view window, Question const& q) override {
        std::unique_lock lock(m_mutex);
        m_windows.emplace_back(window);
        m_asked.push_back("ask " + q.title + "|" + q.message + "|" + q.accept_label + "|" + q.cancel_label);
        wait_if_held(lock);
        if (m_answers.empty())
            return false;
        bool const answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    }

  private:
    void wait_if_held(std::unique_lock<std::mutex>& lock) {
        ++m_waiting;
        m_let_go.wait(lock, [&] { return !m_held; });
        --m_waiting;
    }

    Choice next_choice(std::string_view window, std::string entry) {
        std::unique_lock lock(m_mutex);
        m_windows.emplace_back(window);
        m_asked.push_back(std::move(entry));
        wait_if_held(lock);
        if (m_choices.empty())
            return std::optional<std::filesystem::path>();
        Choice choice = std::move(m_choices.front());
        m_choices.pop_front();
        return choice;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_let_go;
    bool m_held = false;
    int m_waiting = 0;
    std::deque<Choice> m_choices;
    std::deque<bool> m_answers;
    std::vector<std::string> m_asked;
    std::vector<std::string> m_windows;
};

} // namespace quorvel::platform
