#pragma once

// Dialogs that answer from a script instead of asking anyone, and log what they were asked, for tests. An
// unscripted call answers "cancelled". Any thread.

#include "platform/dialogs.hpp"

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
        std::lock_guard lock(m_mutex);
        m_windows.emplace_back(window);
        m_asked.push_back("ask " + q.title + "|" + q.message + "|" + q.accept_label + "|" + q.cancel_label);
        if (m_answers.empty())
            return false;
        bool const answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    }

  private:
    Choice next_choice(std::string_view window, std::string entry) {
        std::lock_guard lock(m_mutex);
        m_windows.emplace_back(window);
        m_asked.push_back(std::move(entry));
        if (m_choices.empty())
            return std::optional<std::filesystem::path>();
        Choice choice = std::move(m_choices.front());
        m_choices.pop_front();
        return choice;
    }

    mutable std::mutex m_mutex;
    std::deque<Choice> m_choices;
    std::deque<bool> m_answers;
    std::vector<std::string> m_asked;
    std::vector<std::string> m_windows;
};

} // namespace quorvel::platform
