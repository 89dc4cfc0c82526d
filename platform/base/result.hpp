#pragma once
// Errors as values. g++ 12 has no std::expected; this is the small part of it we use.
//
//   Result<int> parse(std::string_view s) {
//     if (s.empty()) return fail("empty input");
//     return 42;
//   }
//   Result<void> use() { auto n = ORVIA_TRY(parse("x")); ... return {}; }

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvia {

// The default error: one display text, exactly what a caller (or the interface) is shown.
struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    const std::string& what() const noexcept { return message; }
    bool operator==(const Error&) const = default;
};

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}
inline Unexpected<Error> fail(const char* text) { return {Error{text}}; }
inline Unexpected<Error> fail(std::string text) { return {Error{std::move(text)}}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <class U = T>
        requires std::is_constructible_v<T, U&&> &&
                 (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
                 (!std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
    Result(U&& value) : m_state(std::in_place_index<0>, std::forward<U>(value)) {}

    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Unexpected<G> error) : m_state(std::in_place_index<1>, std::move(error.error)) {}

    bool ok() const noexcept { return m_state.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(m_state); }
    const T& value() const& { assert(ok()); return std::get<0>(m_state); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(m_state)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!ok()); return std::get<1>(m_state); }
    const E& error() const& { assert(!ok()); return std::get<1>(m_state); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(m_state)); }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> m_state;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Unexpected<G> error) : m_error(std::move(error.error)), m_failed(true) {}

    bool ok() const noexcept { return !m_failed; }
    explicit operator bool() const noexcept { return ok(); }
    void value() const { assert(ok()); }

    E& error() & { assert(!ok()); return m_error; }
    const E& error() const& { assert(!ok()); return m_error; }
    E&& error() && { assert(!ok()); return std::move(m_error); }

private:
    E m_error{};
    bool m_failed = false;
};

namespace detail {
template <class R>
decltype(auto) take_value(R&& result) {
    if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
        return std::forward<R>(result).value();
    }
}
}  // namespace detail

}  // namespace orvia

// Early return of the error, keeping the main path flat. Uses a statement expression
// (g++ and clang): the value of the expression is the success value.
#define ORVIA_TRY(expr)                                                        \
    ({                                                                         \
        auto&& orvia_try_result_ = (expr);                                     \
        if (!orvia_try_result_.ok())                                           \
            return ::orvia::fail(std::move(orvia_try_result_).error());        \
        ::orvia::detail::take_value(std::move(orvia_try_result_));             \
    })
