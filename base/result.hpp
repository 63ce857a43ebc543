#pragma once

// Results of operations that can fail with a message for the user.
//
// `Result<T>` holds either a value or a `UserError`. It is a small stand-in for std::expected (C++23), with the
// parts of its interface this program uses.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel {

// A failure the user reads: a whole sentence, optionally followed by ": " and a cause, and an optional code
// that pages use to tell failures apart ("offline").
class UserError {
public:
    UserError() = default;
    explicit UserError(std::string message, std::string code = {})
        : m_message(std::move(message)), m_code(std::move(code)) {}

    std::string const& message() const { return m_message; }
    std::string const& code() const { return m_code; }

    // The same error with ": cause" appended.
    UserError because(std::string_view cause) const {
        UserError e = *this;
        e.m_message.append(": ").append(cause);
        return e;
    }
    UserError because(UserError const& cause) const { return because(cause.message()); }

    UserError with_code(std::string code) const {
        UserError e = *this;
        e.m_code = std::move(code);
        return e;
    }

    bool operator==(UserError const&) const = default;

private:
    std::string m_message;
    std::string m_code;
};

template <class E> struct Unexpected {
    E error;
};

template <class E> Unexpected<std::decay_t<E>> unexpected(E&& e) { return {std::forward<E>(e)}; }

// Shorthand for the common case: fail with a sentence.
inline Unexpected<UserError> fail(std::string message, std::string code = {}) {
    return {UserError(std::move(message), std::move(code))};
}

[[noreturn]] inline void check_failed(char const* what, char const* file, int line) {
    std::fprintf(stderr, "fatal: check failed: %s (%s:%d)\n", what, file, line);
    std::fflush(stderr);
    std::abort();
}

template <class T, class E = UserError> class Expected {
public:
    using value_type = T;
    using error_type = E;

    template <class U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Expected>)
    Expected(U&& value) : m_storage(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Expected(Unexpected<G> u) : m_storage(std::in_place_index<1>, std::move(u.error)) {}
    Expected()
        requires std::is_default_constructible_v<T>
        : m_storage(std::in_place_index<0>) {}

    bool has_value() const { return m_storage.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return checked_value(); }
    T const& value() const& { return const_cast<Expected*>(this)->checked_value(); }
    T&& value() && { return std::move(checked_value()); }
    T& operator*() & { return value(); }
    T const& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    T const* operator->() const { return &value(); }

    template <class U> T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(m_storage) : static_cast<T>(std::forward<U>(fallback));
    }

    E& error() & { return checked_error(); }
    E const& error() const& { return const_cast<Expected*>(this)->checked_error(); }
    E&& error() && { return std::move(checked_error()); }

private:
    T& checked_value() {
        if (!has_value())
            check_failed("value() of a failed Result", __FILE__, __LINE__);
        return std::get<0>(m_storage);
    }
    E& checked_error() {
        if (has_value())
            check_failed("error() of a successful Result", __FILE__, __LINE__);
        return std::get<1>(m_storage);
    }

    std::variant<T, E> m_storage;
};

template <class E> class Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Expected(Unexpected<G> u) : m_failed(true), m_error(std::move(u.error)) {}

    bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }
    void value() const {
        if (m_failed)
            check_failed("value() of a failed Result", __FILE__, __LINE__);
    }

    E& error() & { return checked_error(); }
    E const& error() const& { return const_cast<Expected*>(this)->checked_error(); }
    E&& error() && { return std::move(checked_error()); }

private:
    E& checked_error() {
        if (!m_failed)
            check_failed("error() of a successful Result", __FILE__, __LINE__);
        return m_error;
    }

    bool m_failed = false;
    E m_error{};
};

template <class T> using Result = Expected<T, UserError>;

} // namespace quorvel

// Aborts with one line on standard error when an invariant does not hold. Never for expected failures.
#define QV_CHECK(cond)                                                                                          \
    do {                                                                                                        \
        if (!(cond)) [[unlikely]]                                                                               \
            ::quorvel::check_failed(#cond, __FILE__, __LINE__);                                                 \
    } while (0)

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// Returns the error of a failed Result from the enclosing function.
#define QV_TRY(expr)                                                                                            \
    do {                                                                                                        \
        auto&& qv_try_result_ = (expr);                                                                         \
        if (!qv_try_result_)                                                                                    \
            return ::quorvel::unexpected(std::move(qv_try_result_).error());                                   \
    } while (0)

// Declares `lhs` from the value of a Result, or returns its error from the enclosing function.
#define QV_ASSIGN_OR_RETURN(lhs, expr) QV_ASSIGN_OR_RETURN_IMPL(QV_CONCAT(qv_result_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                                                                \
    auto tmp = (expr);                                                                                          \
    if (!tmp)                                                                                                   \
        return ::quorvel::unexpected(std::move(tmp).error());                                                  \
    lhs = std::move(*tmp)
