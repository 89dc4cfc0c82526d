/*
 * Hides a callable behind a heap object with one virtual call, so the wrapper has one type
 * whatever it holds. The unique_ptr owns that object: moving the wrapper hands over the pointer
 * and leaves the source empty.
 */
#pragma once
// A move-only std::function: jobs and completion handlers often own move-only things (a
// Responder, a coroutine handler), which std::function cannot hold.

#include <memory>
#include <type_traits>
#include <utility>

namespace orvia {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
public:
    UniqueFunction() = default;
    UniqueFunction(std::nullptr_t) {}

    // Leaving out UniqueFunction itself keeps a move from being wrapped as a new callable. The
    // test uses F& because call invokes the stored object as an lvalue.
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFunction> &&
                 std::is_invocable_r_v<R, F&, Args...>)
    UniqueFunction(F&& f) : m_impl(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

    explicit operator bool() const noexcept { return m_impl != nullptr; }
    // Needs a callable: test operator bool first when it may be empty.
    R operator()(Args... args) { return m_impl->call(std::forward<Args>(args)...); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual R call(Args... args) = 0;
    };
    template <class F>
    struct Impl final : Base {
        template <class G>
        explicit Impl(G&& g) : f(std::forward<G>(g)) {}
        R call(Args... args) override { return f(std::forward<Args>(args)...); }
        F f;
    };
    std::unique_ptr<Base> m_impl;
};

}  // namespace orvia
