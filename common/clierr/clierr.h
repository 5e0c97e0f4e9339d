// CLIError: the one error type that reaches the user. Its Code is the exit status.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/base/format.h"

namespace common::clierr {

using platform::Error;

enum Code : int {
    kFatal = 1,
    kUsage = 2,
    kNotFound = 3,
    kAuth = 4,
    kConflict = 5,
    kValidation = 6,
    kRateLimited = 7,
    kUpstream = 8,
};

struct CodeMetadata {
    std::string Name;
    std::string Description;
    bool Retryable;
};

// The fixed category table, code -> metadata, codes 1 to 8.
const std::map<int, CodeMetadata>& Codes();
const std::map<int, std::string>& CodeNames();
const std::map<int, std::string>& CodeDescriptions();

class CLIError : public platform::ErrorBase {
public:
    int Code = kFatal;
    std::string CodeName;
    std::string Message;
    Error Err;  // the one wrapped cause, when exactly one
    std::string RetryAfter;
    bool Retryable = false;
    std::string ResourceType;
    std::string ResourceID;
    std::string Suggestion;
    std::string TeePath;

    std::string Text() const override { return Message; }
    std::vector<Error> Causes() const override;
};

// A CLIError handled by reference: the modifiers change the error and return the same one.
class CLIErrorRef {
public:
    CLIErrorRef() = default;
    explicit CLIErrorRef(std::shared_ptr<CLIError> p) : p_(std::move(p)) {}
    CLIError* operator->() const { return p_.get(); }
    CLIError& operator*() const { return *p_; }
    CLIError* get() const { return p_.get(); }
    explicit operator bool() const { return p_ != nullptr; }

    const CLIErrorRef& WithSuggestion(const std::string& s) const;
    const CLIErrorRef& WithResource(const std::string& type, const std::string& id) const;
    const CLIErrorRef& WithTeePath(const std::string& path) const;

    // The error value (shares the same object).
    operator Error() const { return Error(p_); }
    Error err() const { return Error(p_); }

private:
    std::shared_ptr<CLIError> p_;
};

CLIErrorRef newCLIErrorV(int code, std::string_view format, const platform::FmtArg* args, size_t n);

template <class... A>
CLIErrorRef newCLIError(int code, std::string_view format, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
        return newCLIErrorV(code, format, nullptr, 0);
    } else {
        const platform::FmtArg args[] = {platform::FmtArg(a)...};
        return newCLIErrorV(code, format, args, sizeof...(A));
    }
}

#define VYRNA_CLIERR_SHORTHAND(Name, CodeValue)                          \
    template <class... A>                                                \
    CLIErrorRef Name(std::string_view format, const A&... a) {           \
        return newCLIError(CodeValue, format, a...);                     \
    }
VYRNA_CLIERR_SHORTHAND(NewFatalError, kFatal)
VYRNA_CLIERR_SHORTHAND(NewUsageError, kUsage)
VYRNA_CLIERR_SHORTHAND(NewNotFoundError, kNotFound)
VYRNA_CLIERR_SHORTHAND(NewAuthError, kAuth)
VYRNA_CLIERR_SHORTHAND(NewConflictError, kConflict)
VYRNA_CLIERR_SHORTHAND(NewValidationError, kValidation)
VYRNA_CLIERR_SHORTHAND(NewRateLimitError, kRateLimited)
VYRNA_CLIERR_SHORTHAND(NewUpstreamError, kUpstream)
#undef VYRNA_CLIERR_SHORTHAND

// The first CLIError in the chain, or nullptr.
CLIError* AsCLIError(const Error& e);

struct EnvelopeBody {
    std::string code;
    int exit_code = 1;
    std::string message;
    std::string resource_type;
    std::string resource_id;
    std::string suggestion;
    std::string tee_path;
    bool retryable = false;
};

struct Envelope {
    EnvelopeBody error;
};

Envelope BuildEnvelope(const CLIError& e);
// The compact one-line JSON of an envelope (no line end).
std::string EnvelopeJSON(const Envelope& env);
// The TOON form of an envelope; an error when it cannot be encoded.
platform::Result<std::string> marshalEnvelopeToon(const EnvelopeBody& body);

// Prints a failure: the envelope on out for "json"/"toon" plus the "Error:" line on err, else plain lines on err.
void Render(const Error& e, std::ostream& out, std::ostream& err, const std::string& format);

}  // namespace common::clierr
