// Error values: an immutable message with optional wrapped causes, returned up the call chain.
// Exceptions (Fault) are kept for faults only and caught at the process entry.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class Error;

// Base of every error kind. Subclasses add fields; the chain is walked through Causes().
class ErrorBase {
public:
    virtual ~ErrorBase() = default;
    virtual std::string Text() const = 0;  // the error's message
    // The wrapped causes, first first. Most errors have none or one.
    virtual std::vector<Error> Causes() const;
    // Lets a kind of error match a target that is not the same object (like Go's Is method).
    virtual bool Matches(const ErrorBase& target) const;
};

// A possibly absent error; absent means success. Copies share the same error object.
class [[nodiscard]] Error {
public:
    Error() = default;
    Error(std::nullptr_t) {}
    explicit Error(std::shared_ptr<ErrorBase> p) : p_(std::move(p)) {}

    explicit operator bool() const { return p_ != nullptr; }
    bool ok() const { return p_ == nullptr; }
    std::string Message() const { return p_ ? p_->Text() : std::string(); }
    ErrorBase* get() const { return p_.get(); }
    const std::shared_ptr<ErrorBase>& ptr() const { return p_; }

    // The first error of kind T in the chain (depth first, this one first), or nullptr.
    template <class T>
    T* As() const;
    // Whether target (by identity, or by Matches) is in the chain.
    bool Is(const Error& target) const;
    // The direct causes.
    std::vector<Error> Causes() const { return p_ ? p_->Causes() : std::vector<Error>{}; }
    // The single direct cause, when there is exactly one.
    Error Unwrap() const;

    friend bool operator==(const Error& a, const Error& b) { return a.p_ == b.p_; }

private:
    std::shared_ptr<ErrorBase> p_;
};

// A plain error with a message and optional causes.
class SimpleError : public ErrorBase {
public:
    explicit SimpleError(std::string msg, std::vector<Error> causes = {})
        : msg_(std::move(msg)), causes_(std::move(causes)) {}
    std::string Text() const override { return msg_; }
    std::vector<Error> Causes() const override { return causes_; }

private:
    std::string msg_;
    std::vector<Error> causes_;
};

// An error with exactly the given text and no cause.
Error NewError(std::string msg);
// An error with the given text whose cause is `cause`.
Error WrapError(std::string msg, Error cause);
// Joins several errors; their messages joined by newlines. Absent errors are dropped; none gives no error.
Error JoinErrors(const std::vector<Error>& errs);

template <class T, class... A>
Error MakeError(A&&... a) {
    return Error(std::make_shared<T>(std::forward<A>(a)...));
}

namespace detail {
template <class T>
T* findAs(const Error& e, int depth) {
    if (!e || depth > 64) return nullptr;
    if (auto* t = dynamic_cast<T*>(e.get())) return t;
    for (const auto& c : e.Causes())
        if (auto* t = findAs<T>(c, depth + 1)) return t;
    return nullptr;
}
}  // namespace detail

template <class T>
T* Error::As() const {
    return detail::findAs<T>(*this, 0);
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {
        if (!std::get<1>(v_)) throw std::logic_error("Result built from an absent error");
    }
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Error> &&
                                                !std::is_same_v<std::decay_t<U>, T> &&
                                                !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    Error error() const { return ok() ? Error() : std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// A fault: an unexpected failure that ends the process through the entry's catch.
class Fault : public std::runtime_error {
public:
    explicit Fault(const std::string& msg) : std::runtime_error(msg) {}
    explicit Fault(Error err) : std::runtime_error(err.Message()), err_(std::move(err)) {}
    // The error value the fault carries, when it was raised with one.
    const Error& error() const { return err_; }

private:
    Error err_;
};

[[noreturn]] void Panic(const std::string& msg);
[[noreturn]] void Panic(Error err);

}  // namespace platform
