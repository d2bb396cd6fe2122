// A small value-or-error type; errors travel as values across module boundaries.
#pragma once
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavrin {

// Marks a value as an error, so that Expected can tell it from a success even when T and E are the
// same type, such as two strings.
template <class E>
struct Unexpected {
    E error;
};
// Decays the argument so that the tag holds its own copy or moved value; a string literal becomes
// a character pointer, which Expected later converts to E.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

// Holds either a T at index 0 or an E at index 1. Access goes by index, not by type, which keeps
// it unambiguous when both types are equal.
template <class T, class E>
class [[nodiscard]] Expected {
public:
    Expected(const T& v) : v_(std::in_place_index<0>, v) {}
    Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    // Lets a function return anything T can be built from, such as a literal for a string. The
    // exclusions leave T and Expected themselves to their own constructors.
    template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Expected> &&
                                            !std::is_same_v<std::decay_t<U>, T>,
                                        int> = 0>
    Expected(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
    template <class G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    // Check has_value first. Where asserts are compiled out, std::get still throws
    // std::bad_variant_access on the wrong side.
    T& value() & {
        assert(has_value());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(v_);
    }
    // Chosen for temporaries and std::move, so the value can be moved out rather than copied.
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    E& error() & {
        assert(!has_value());
        return std::get<1>(v_);
    }
    const E& error() const& {
        assert(!has_value());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(v_));
    }
    template <class U>
    T value_or(U&& d) const& {
        return has_value() ? value() : T(std::forward<U>(d));
    }

private:
    std::variant<T, E> v_;
};

// With no value to hold, default construction means success, which is what `return {};` gives. E
// must be default-constructible, because err_ exists even then.
template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    template <class G>
    Expected(Unexpected<G> u) : err_(E(std::move(u.error))), ok_(false) {}
    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void value() const { assert(ok_); }
    // Does not assert, unlike the general template: after a success it gives the
    // default-constructed E.
    E& error() & { return err_; }
    const E& error() const& { return err_; }
    E&& error() && { return std::move(err_); }

private:
    E err_{};
    bool ok_ = true;
};

/// The common error of operations whose failure is only a message.
struct Error {
    std::string message;
};

template <class T>
using Result = Expected<T, Error>;

}  // namespace tavrin
