// printf-style formatting with the verbs the program's messages use:
// %s %d %q %v %+v %w %x %X %f %g %t %c %%, with flags "-+ #0", width and precision.
// %w formats an error like %v and records it as a cause (see Errorf).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform {

class FmtArg {
public:
    enum class Kind { Str, Int, Uint, Float, Bool, Err, StrList, IntList, Nil };

    FmtArg(const char* s) : kind_(s ? Kind::Str : Kind::Nil), s_(s ? s : "") {}
    FmtArg(std::string_view s) : kind_(Kind::Str), s_(s) {}
    FmtArg(const std::string& s) : kind_(Kind::Str), s_(s) {}
    FmtArg(char c) : kind_(Kind::Int), i_(static_cast<unsigned char>(c)) {}
    FmtArg(bool b) : kind_(Kind::Bool), b_(b) {}
    FmtArg(signed char v) : kind_(Kind::Int), i_(v) {}
    FmtArg(short v) : kind_(Kind::Int), i_(v) {}
    FmtArg(unsigned short v) : kind_(Kind::Uint), u_(v) {}
    FmtArg(int v) : kind_(Kind::Int), i_(v) {}
    FmtArg(long v) : kind_(Kind::Int), i_(v) {}
    FmtArg(long long v) : kind_(Kind::Int), i_(v) {}
    FmtArg(unsigned v) : kind_(Kind::Uint), u_(v) {}
    FmtArg(unsigned long v) : kind_(Kind::Uint), u_(v) {}
    FmtArg(unsigned long long v) : kind_(Kind::Uint), u_(v) {}
    FmtArg(unsigned char v) : kind_(Kind::Uint), u_(v) {}
    FmtArg(double v) : kind_(Kind::Float), f_(v) {}
    FmtArg(float v) : kind_(Kind::Float), f_(v) {}
    FmtArg(const Error& e) : kind_(e ? Kind::Err : Kind::Nil), e_(&e) {}
    FmtArg(const std::vector<std::string>& l) : kind_(Kind::StrList), sl_(&l) {}
    FmtArg(const std::vector<int>& l) : kind_(Kind::IntList), il_(&l) {}
    // Durations print as Go-style texts such as "1m30s".
    template <class R, class P>
    FmtArg(std::chrono::duration<R, P> d)
        : kind_(Kind::Str), owned_(DurationText(d)), s_(owned_) {}

    static std::string DurationText(std::chrono::nanoseconds d);

    Kind kind() const { return kind_; }
    std::string_view str() const { return s_; }
    int64_t i() const { return i_; }
    uint64_t u() const { return u_; }
    double f() const { return f_; }
    bool b() const { return b_; }
    const Error* err() const { return e_; }
    const std::vector<std::string>* strList() const { return sl_; }
    const std::vector<int>* intList() const { return il_; }

    FmtArg(const FmtArg& o) { *this = o; }
    FmtArg& operator=(const FmtArg& o);

private:
    Kind kind_;
    std::string owned_;
    std::string_view s_;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    double f_ = 0;
    bool b_ = false;
    const Error* e_ = nullptr;
    const std::vector<std::string>* sl_ = nullptr;
    const std::vector<int>* il_ = nullptr;
};

// Formats; errors given to %w are appended to *wrapped when it is not null.
std::string VSprintf(std::string_view fmt, const FmtArg* args, size_t n, std::vector<Error>* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
        return VSprintf(fmt, nullptr, 0);
    } else {
        const FmtArg args[] = {FmtArg(a)...};
        return VSprintf(fmt, args, sizeof...(A));
    }
}

// An error whose message is the formatted text and whose causes are the %w arguments.
template <class... A>
Error Errorf(std::string_view fmt, const A&... a) {
    std::vector<Error> wrapped;
    std::string msg;
    if constexpr (sizeof...(A) == 0) {
        msg = VSprintf(fmt, nullptr, 0, &wrapped);
    } else {
        const FmtArg args[] = {FmtArg(a)...};
        msg = VSprintf(fmt, args, sizeof...(A), &wrapped);
    }
    return MakeError<SimpleError>(std::move(msg), std::move(wrapped));
}

// A text in double quotes with backslash escapes (the %q form).
std::string Quote(std::string_view s);
// The shortest text that reads back as the same double (the %v form of a float).
std::string FormatFloatShortest(double v);
// Go-style duration text: "1m30s", "250ms", "2h0m0s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace platform
