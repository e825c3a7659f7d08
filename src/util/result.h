// Result<T>: either a value or one user-facing error text.
// Used by every module whose operations can fail towards the UI or a worker; the
// error text is shown to the user unchanged, so it is never mixed up with a value.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace koru {

struct UserError {
    std::string text;
};

inline UserError Err(std::string text) { return UserError{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(UserError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(v_).text; }

private:
    std::variant<T, UserError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(UserError error) : error_(std::move(error.text)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace koru
