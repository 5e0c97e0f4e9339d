// Shared by the package's tests: a guard that puts a replaceable value back.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>

namespace desktoptest {

template <class T>
class Swap {
public:
    template <class U>
    Swap(T& slot, U&& value) : slot_(slot), saved_(std::move(slot)) {
        slot_ = std::forward<U>(value);
    }
    ~Swap() { slot_ = std::move(saved_); }
    Swap(const Swap&) = delete;

private:
    T& slot_;
    T saved_;
};
template <class T, class U>
Swap(T&, U&&) -> Swap<T>;

// Sets (or with nullptr unsets) an environment variable for a scope.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~EnvGuard() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

}  // namespace desktoptest
